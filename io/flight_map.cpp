/*
 * Builds a flight's map document and writes it as GeoJSON, KML or both. flight_map puts the entry
 * point in front of the recorded track and attaches the entry values and the run's figures to the
 * first and last points. map_outputs opens the requested files before the flight, then writes the
 * finished document into them in pieces, then adds them to the run's set of files.
 */
#include "io/flight_map.hpp"

#include <algorithm>
#include <tuple>

#include "io/figure_table.hpp"

namespace io {

geo_document flight_map(const sim::scenario& s, const std::string& source, const sim::flight_figures& f,
                        const std::vector<geo_sample>& track) {
    const auto& e = s.entry;
    geo_properties entry = {{"altitude_km", e.altitude_km},
                            {"speed_km_s", e.speed_km_s},
                            {"flight_path_angle_deg", e.flight_path_angle_deg},
                            {"heading_deg", e.heading_deg},
                            {"frame", std::string(e.frame == sim::entry_frame::rotating ? "rotating" : "inertial")}};
    geo_properties end = {{"outcome", std::string(sim::outcome_name(f.end))}};
    // Each figure that for_each_figure yields is appended after the outcome, in the order it
    // yields them.
    for_each_figure(in_map, f, s.parachutes.size, [&end](std::string name, double v) { end.emplace_back(std::move(name), v); });
    // The records start after t = 0: the track starts at the entry point.
    std::vector<geo_sample> whole{{0, {e.latitude_deg, e.longitude_deg, e.altitude_km}}};
    whole.insert(whole.end(), track.begin(), track.end());
    geo_document d = flight_document(source, whole, std::move(entry), std::move(end));
    // With a non-empty track, flight_document gives ground track, entry and last point, so index 2
    // is the last point; it is renamed when the run did not land.
    if (f.end != sim::outcome::landed && d.features.size() == 3) d.features[2].name = "end";
    return d;
}

bool map_outputs::open(const std::string& dir) {
    // GeoJSON is opened before KML; a file not wanted is skipped, and the first failure copies
    // that file's error and stops.
    for (auto [wanted, file, name] : {std::tuple{geojson, &geojson_file_, "fall.geojson"},
                                      std::tuple{kml, &kml_file_, "fall.kml"}}) {
        if (!wanted || file->open(dir, name)) continue;
        error_ = file->error();
        return false;
    }
    return true;
}

bool map_outputs::write(const geo_document& d) {
    // output_file takes a write no larger than its buffer: the text goes in pieces.
    constexpr std::size_t piece = 4096;
    const auto put = [&](output_file& file, const std::string& text) {
        bool ok = true;
        // Example: 10000 bytes go as 4096, 4096 and 1808; the loop stops at the first failed
        // write.
        for (std::size_t at = 0; ok && at < text.size(); at += piece)
            ok = file.write(text.data() + at, std::min(piece, text.size() - at));
        if (!ok) error_ = file.error();
        return ok;
    };
    // && short-circuits: if GeoJSON fails, the KML text is never built, and error_ keeps the
    // GeoJSON file's message.
    return (!geojson || put(geojson_file_, geojson_text(d))) && (!kml || put(kml_file_, kml_text(d)));
}

void map_outputs::add_to(std::vector<output_file*>& set) {
    if (geojson) set.push_back(&geojson_file_);
    if (kml) set.push_back(&kml_file_);
}

void map_outputs::discard() noexcept {
    geojson_file_.discard();
    kml_file_.discard();
}

}  // namespace io
