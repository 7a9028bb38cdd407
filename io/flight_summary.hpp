// Reading a trajectory file back and summarising the flight it records.
//
// The input is streamed one line at a time and only what the report needs is
// kept, so a file of any size is read in constant memory; a line longer than
// the longest record is rejected as soon as that is known.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "io/escape.hpp"
#include "sim/constants.hpp"
#include "sim/scenario.hpp"
#include "io/record_format.hpp"

namespace io {

// One record: t (s), x, y (km), vx, vy (km/s), altitude (km), speed (m/s),
// acceleration (m/s^2).
struct record {
    double t, x, y, vx, vy, alt, speed, accel;
};

// Bad input: the message names the file, the line and what is wrong.
class bad_input : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The records of a trajectory file of either layout (decided by its first
// line), one at a time.
class trajectory_reader {
public:
    // Opens a file; throws bad_input when it cannot be opened or is a directory.
    explicit trajectory_reader(const std::string& path);
    // Reads text already in memory; `name` is used in messages.
    trajectory_reader(std::string name, std::string_view text);
    ~trajectory_reader();
    trajectory_reader(const trajectory_reader&) = delete;
    trajectory_reader& operator=(const trajectory_reader&) = delete;

    // The next record; false at the end of the input.  Throws bad_input for
    // an empty input, a line that is not a record, a torn last record (no
    // CR LF), or a read error.
    bool next(record& out);

    const std::string& name() const noexcept { return name_; }
    io::record_layout layout() const noexcept { return layout_; }
    std::size_t line() const noexcept { return line_; }  // number of the last line read
    // The last record's fields as written, without padding, comma-separated.
    const std::string& csv_fields() const noexcept { return csv_; }

private:
    bool read_line();  // into line_text_; false at the end
    bool fill();       // more input into the buffer; false at the end
    [[noreturn]] void reject(const std::string& what) const;
    void reject_csv(std::string_view first_line) const;  // rejects a CSV file for what it is

    std::string name_;
    int fd_ = -1;
    std::string_view text_;  // the input when read from memory
    std::vector<char> buffer_;
    std::size_t begin_ = 0, end_ = 0;
    bool at_end_ = false;
    bool terminated_ = false;  // the last line read ended in LF
    io::record_layout layout_ = io::record_layout::plain;
    std::size_t line_ = 0;
    std::string line_text_;
    std::string csv_;
};

// The Earth radius of the run that writes the files, and the parachute
// altitude assumed unless the user gives the scenario's: the built-in
// scenario's.
inline double earth_radius_km() { return sim::scenario::planet_t{}.radius_km; }
inline const double chute_alt_km = sim::scenario::parachute_t{}.deploy_altitude_km;
inline constexpr double standard_gravity = sim::standard_gravity_m_s2;

struct summary {
    std::string name;
    io::record_layout layout = io::record_layout::plain;
    std::size_t records = 0;
    record first{}, last{};
    record peak_accel{};           // the record of the largest acceleration
    record max_speed{};            // the record of the largest speed
    double parachute_altitude_km = chute_alt_km;  // the scenario's deploy altitude
    bool chute = false;            // a record at parachute_altitude_km or below exists
    record chute_record{};         // the first of them
    double downrange_km = 0;       // along the surface: central angle swept, first to last record
    std::size_t repeated_count = 0;                 // records whose time repeats the previous one
    std::vector<std::size_t> repeated_lines;       // their line numbers, the first max_listed
    std::size_t first_off_grid_line = 0;           // first line whose time is not a whole second (0: none)
    double first_off_grid_t = 0;

    static constexpr std::size_t max_listed = 200;

    // The file ends near the ground: below the parachute altitude and falling.
    bool ends_near_ground() const noexcept;
};

// Reads the rest of `in` and summarises it; the parachute opened at the
// first record at or below `parachute_altitude_km`.
summary summarise(trajectory_reader& in, double parachute_altitude_km = chute_alt_km);

// The aligned report.
void print_report(std::ostream& out, const summary& s);
// Copies the records of `in` to `out` as CSV with a header row, record by
// record; stops early when `out` fails.
void copy_csv(trajectory_reader& in, std::ostream& out);

}  // namespace io
