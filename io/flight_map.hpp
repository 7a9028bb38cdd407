// A run's map files: the ground track collected while the records pass on to
// the other outputs, then fall.geojson and fall.kml written whole (temporary
// names, renamed with the run's other files as one set).
#pragma once

#include <string>
#include <vector>

#include "io/geo_export.hpp"
#include "io/run_output.hpp"
#include "sim/engine.hpp"
#include "sim/scenario.hpp"

namespace io {

// Passes every record on to `next` and keeps its time, latitude, longitude
// and altitude.
template <class Real>
class track_recorder final : public sim::record_sink<Real> {
public:
    explicit track_recorder(sim::record_sink<Real>& next) : next_(next) {}
    bool record(const sim::flight_record<Real>& r) override {
        track_.push_back({r.state_time_s, {r.latitude_deg, r.longitude_deg, static_cast<double>(r.altitude_km)}});
        return next_.record(r);
    }
    void stopped(sim::stop_reason why) override { next_.stopped(why); }
    bool shows_crossrange() const override { return next_.shows_crossrange(); }
    const std::vector<geo_sample>& track() const { return track_; }

private:
    sim::record_sink<Real>& next_;
    std::vector<geo_sample> track_;
};

// The flight on a map: its ground track, the entry point with the entry's
// values, the last point ("landing", or "end" when the run did not land) with
// the run's figures.
geo_document flight_map(const sim::scenario& s, const std::string& source, const sim::flight_figures& f,
                        const std::vector<geo_sample>& track);

class map_outputs {
public:
    bool geojson = false, kml = false;  // fall.geojson, fall.kml
    bool any() const { return geojson || kml; }
    // Opens the files asked for under temporary names, before the flight, so
    // that a directory that takes no files fails before any work; then writes
    // them.  false: see error().
    bool open(const std::string& dir);
    bool write(const geo_document& d);
    // Adds the files opened to the run's set (see run_outputs::add_to).
    void add_to(std::vector<output_file*>& set);
    void discard() noexcept;
    const std::string& error() const { return error_; }

private:
    output_file geojson_file_, kml_file_;
    std::string error_;
};

}  // namespace io
