// The landing footprint of a study over a globe: the summary's section, the
// points in east/north km for the picture, the map files and the picture's
// script.  The study writer calls it once its runs.csv is complete.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "study/dispersion.hpp"
#include "study/ellipse.hpp"
#include "study/study.hpp"

namespace study {

// Hands every landing point, in run order, to the function given; called
// once per pass over the runs.
using landing_scan = std::function<void(const std::function<void(geo_point)>&)>;

// The map files carry at most this many landing points (the first in run
// order); runs.csv and footprint.csv carry all.
inline constexpr std::size_t max_map_points = 100000;

// Segments of an ellipse's outline on the map.
inline constexpr int ellipse_segments = 72;

struct footprint {
    landing_ellipse ellipse;
    std::string summary_text;  // appended to summary.txt
    double reach_km = 0;       // the largest |east| or |north| of a landing point
};

// Computes the footprint; writes footprint.csv's text ("east_km,north_km" and
// a row per landed run, in run order) through `points_csv` as it goes.
footprint landing_footprint_of(const settings& s, const landing_scan& scan,
                               const std::function<void(std::string_view)>& points_csv);

// Writes footprint.geojson's and footprint.kml's text through `geojson` and
// `kml` as it goes: the landing points (the first max_map_points in run
// order) on one more pass of `scan`, then the mean point and the ellipses of
// `e`, so that no run count makes them take more memory.
void write_footprint_maps(const settings& s, const landing_scan& scan, const landing_ellipse& e,
                          const std::function<void(std::string_view)>& geojson,
                          const std::function<void(std::string_view)>& kml);

// footprint.gp of a study over a globe: the landing points and the 1, 2,
// 3 sigma ellipses on east/north km, and a panel for each drawn key against
// the landing's downrange and crossrange.
// `figure_panels`: the study's panels of its figures, `n_figure_panels` of them, drawn after the landing's.
std::string globe_plot_script(const settings& s, const std::vector<variable>& vars, const footprint& f,
                              const std::string& figure_panels, std::size_t n_figure_panels);

}  // namespace study
