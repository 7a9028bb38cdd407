// What reentry-sim writes: the fixed layouts for double runs, CSV rows, the
// run's files as one set (io/file_set.hpp), and the report.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "sim/engine.hpp"
#include "io/figure_table.hpp"
#include "io/file_set.hpp"
#include "io/record_format.hpp"

namespace io {

// Exit statuses of reentry-sim.
inline constexpr int exit_landed = 0;
inline constexpr int exit_usage = 1;       // bad command line or scenario; nothing written
inline constexpr int exit_file = 2;        // an output file failed; nothing left behind
inline constexpr int exit_simulation = 3;  // the run ended before the ground; files written

// The CSV header, with units, and one row; shortest round-trip numbers.
std::string_view csv_header() noexcept;

// Hands every CSV column's value of a record to `put`, in the header's order:
// a Real where the column is the run's own arithmetic, a double otherwise.
// The row writer and the Python module's arrays both read the columns here.
template <class Real, class Put>
void for_each_csv_value(const sim::flight_record<Real>& r, Put&& put) {
    put(r.state_time_s);
    for (Real v : r.state) put(v);
    put(r.altitude_km);
    put(r.speed_m_s);
    put(r.acceleration_m_s2);
    put(r.downrange_km);
    put(r.flight_path_angle_deg);
    put(r.dynamic_pressure_pa);
    put(r.mach);
    put(r.heat_flux_w_cm2);
    put(r.heat_load_j_cm2);
    put(r.g_load);
    put(r.radiative_heat_flux_w_cm2);
    put(r.total_heat_flux_w_cm2());
    put(r.radiative_heat_load_j_cm2);
    put(r.total_heat_load_j_cm2());
}
template <class Real>
std::size_t format_csv_row(const sim::flight_record<Real>& r, char* out) noexcept;
// The spherical model's columns, after the others: header and values.
std::string_view csv_spherical_header() noexcept;  // ",latitude_deg,...,crossrange_km\n"
// Hands their values to `put`, in the header's order (the row writer's and
// the Python module's one list of them).
template <class Real, class Put>
void for_each_csv_spherical_value(const sim::flight_record<Real>& r, Put&& put) {
    for (const double v : {r.latitude_deg, r.longitude_deg, r.heading_deg, r.crossrange_km}) put(v);
}
template <class Real>
std::size_t format_csv_spherical_columns(const sim::flight_record<Real>& r, char* out) noexcept;  // ",lat,...\n"
inline constexpr std::size_t max_csv_row_length = 23 * 32;

// The outputs of one run as a record sink.
template <class Real>
class run_outputs final : public sim::record_sink<Real> {
public:
    bool fixed = false, csv = false;
    bool spherical = false;  // the CSV carries the spherical model's columns
    output_file plain, underscored, table;
    std::string stop_reason;

    bool record(const sim::flight_record<Real>& r) override;
    void stopped(sim::stop_reason why) override;
    bool shows_crossrange() const override { return csv; }  // the fixed layouts have no such column
    // Set: record() fails, so the run stops at its next record.
    const std::atomic<bool>* cancel = nullptr;

    bool open(const std::string& dir);
    // Adds the files opened to `set`, which the command commits as one
    // (commit_set) with its other files.
    void add_to(std::vector<output_file*>& set);
    void discard() noexcept;
    std::string error() const;  // the first failure and what holds after it
};

// The report printed after a run.
std::string report_text(const sim::scenario& s, const std::string& source, const sim::flight_figures& f);

}  // namespace io
