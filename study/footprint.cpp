/*
 * Turns a study's landing points into its reports: a text table of the mean landing point and the
 * 1, 2, 3 sigma ellipses, a CSV of each point's east/north offsets, GeoJSON and KML maps, and a
 * gnuplot script. landing_footprint_of computes the ellipse through landing_footprint, streaming
 * offsets to the CSV and tracking the largest one. write_footprint_maps needs that ellipse and
 * scans the points once more to stream them onto the maps. The script reads footprint.csv and
 * runs.csv from its dir variable, so its column numbers follow the runs.csv layout.
 */
#include "study/footprint.hpp"

#include <algorithm>
#include <tuple>

#include "io/escape.hpp"
#include "io/geo_export.hpp"
#include "study/plot_text.hpp"
#include "study/text.hpp"

namespace study {

namespace {

// Latitude and longitude to a micro-degree (0.1 m).
std::string degrees(double x) {
    // NaN coordinates print as "-".
    return std::isnan(x) ? "-" : io::fixed_text(x, 6);
}

// A fraction 0.6827 prints as "68.3 %".
std::string percent(double fraction) {
    return io::fixed_text(100 * fraction, 1) + " %";
}

// Returns early with no runs landed or only one, so the share column below always divides by a
// nonzero count.
std::string summary_section(const landing_ellipse& e) {
    std::string t = "\nLanding footprint of the " + std::to_string(e.landed) + " runs with a landing point\n";
    if (e.landed == 0) return t + "  (none)\n";
    t += "  (east/north: km from the mean landing point along the geodesic; azimuth: degrees clockwise from "
         "north)\n";
    t += "  " + pad_right("mean landing point", 30) + "latitude " + degrees(e.mean.latitude_deg) +
         " deg, longitude " + degrees(e.mean.longitude_deg) + " deg\n";
    if (!e.has_ellipse()) return t + "  no ellipse: it needs two runs with a landing point\n";
    t += "  " + pad_right("sd east / north (km)", 30) + six_digits(e.sd_east_km) + " / " + six_digits(e.sd_north_km) +
         ", correlation " + six_digits(e.correlation) + "\n";
    t += "  " + pad_right("ellipse", 10);
    for (const char* h : {"semi-major km", "semi-minor km", "azimuth deg", "runs inside", "share", "normal"})
        t += pad_left(h, 15);
    t += "\n";
    // Semi-axes scale linearly with sigma: 2 km at 1 sigma is 6 km at 3. The normal column gives
    // 39.3, 86.5 and 98.9 % for k 1, 2, 3, against which the runs-inside shares can be compared.
    for (std::size_t k = 0; k < ellipse_sigmas.size(); ++k) {
        const double sigma = ellipse_sigmas[k];
        t += "  " + pad_right(std::to_string(ellipse_sigmas[k]) + " sigma", 10) +
             pad_left(six_digits(sigma * e.semi_major_km), 15) + pad_left(six_digits(sigma * e.semi_minor_km), 15) +
             pad_left(six_digits(e.azimuth_deg), 15) + pad_left(std::to_string(e.inside[k]), 15) +
             pad_left(percent(static_cast<double>(e.inside[k]) / static_cast<double>(e.landed)), 15) +
             pad_left(percent(normal_share_inside(sigma)), 15) + "\n";
    }
    return t + "  (normal: the share a two-dimensional normal distribution has inside)\n";
}

// The map: its first feature the landing points, which are left out here
// (write_footprint_maps streams them), then the mean point and the ellipses.
io::geo_document map_of(const settings& s, const landing_ellipse& e) {
    io::geo_document d{s.scenario_name + ": landing footprint", {}};
    // The map holds at most max_map_points points; both the total and the number shown are
    // recorded as properties.
    const auto shown = static_cast<double>(std::min<std::uint64_t>(e.landed, max_map_points));
    d.features.push_back({"landing points", io::geo_shape::points, {},
                          {{"landed", static_cast<double>(e.landed)}, {"shown", shown}}});
    if (e.landed == 0) return d;
    d.features.push_back({"mean landing point",
                          io::geo_shape::point,
                          {{e.mean.latitude_deg, e.mean.longitude_deg, 0}},
                          {{"sd_east_km", e.sd_east_km}, {"sd_north_km", e.sd_north_km}}});
    if (!e.has_ellipse()) return d;
    // Outline points are kilometres about the mean, so the plane is centred on the mean landing
    // point to turn them back into latitude and longitude.
    const local_plane plane(s.planet, e.mean);
    for (std::size_t k = 0; k < ellipse_sigmas.size(); ++k) {
        const double sigma = ellipse_sigmas[k];
        io::geo_feature ring{std::to_string(ellipse_sigmas[k]) + " sigma ellipse", io::geo_shape::ring, {}, {}};
        for (const east_north q : ellipse_outline(e, sigma, ellipse_segments)) {
            const geo_point p = plane.to_globe(q);
            ring.positions.push_back({p.latitude_deg, p.longitude_deg, 0});
        }
        ring.properties = {{"sigma", sigma},
                           {"semi_major_km", sigma * e.semi_major_km},
                           {"semi_minor_km", sigma * e.semi_minor_km},
                           {"azimuth_deg", e.azimuth_deg},
                           {"runs_inside", static_cast<double>(e.inside[k])}};
        d.features.push_back(std::move(ring));
    }
    return d;
}

// The landing points and the 1, 2, 3 sigma ellipses on east/north km, on
// square ranges that hold every point and the outer ellipse.
std::string landing_panel(const footprint& f) {
    const landing_ellipse& e = f.ellipse;
    if (e.landed == 0) return empty_panel("Landing points", "No run landed: no landing point to draw");
    std::string t = "set title \"Landing points and the 1, 2, 3 sigma ellipses about the mean landing point\\n"
                    "(latitude " + degrees(e.mean.latitude_deg) + ", longitude " + degrees(e.mean.longitude_deg) +
                    ")\"\n";
    t += "set xlabel \"east (km)\"\nset ylabel \"north (km)\"\nset size ratio -1\n";
    // The range covers the farthest offset or the 3 sigma semi-major axis, whichever is larger,
    // plus 5 %: reach_km 4 and semi-major 2 give max(4, 6) * 1.05 = 6.3. With reach 0, a single
    // landing at the mean, gnuplot chooses the ranges.
    const double reach = 1.05 * std::max(f.reach_km, e.has_ellipse() ? ellipse_sigmas.back() * e.semi_major_km : 0);
    if (reach > 0) t += "set xrange [" + shortest(-reach) + ":" + shortest(reach) + "]\nset yrange [" +
                        shortest(-reach) + ":" + shortest(reach) + "]\n";
    if (e.has_ellipse()) {
        // gnuplot turns an ellipse counterclockwise from the x axis (east).
        for (std::size_t k = 0; k < ellipse_sigmas.size(); ++k) {
            const double sigma = ellipse_sigmas[k];
            // gnuplot takes full axis lengths, hence 2 * sigma * semi-axis, and an angle from
            // east, hence 90 - azimuth: azimuth 90 gives 0. Line widths 3, 2, 1 go with 1, 2, 3
            // sigma.
            t += "set object " + std::to_string(k + 1) + " ellipse center 0,0 size " +
                 shortest(2 * sigma * e.semi_major_km) + "," + shortest(2 * sigma * e.semi_minor_km) + " angle " +
                 shortest(90 - e.azimuth_deg) + " back fillstyle empty border lc " + io::plot_colour(1) + " lw " +
                 std::to_string(4 - ellipse_sigmas[k]) + "\n";
        }
    }
    t += "plot dir.\"/footprint.csv\" skip 1 using 1:2 with points pt 7 ps 0.3 lc " + io::plot_colour(0) +
         " title \"landing points\"\n";
    // Removes the three ellipses so later panels on the page do not draw them; the object numbers
    // match the k + 1 used above.
    return t + "unset object 1\nunset object 2\nunset object 3\n";
}

}  // namespace

// The CSV header is written before any scan, and the visitor runs only in landing_footprint's last
// pass, so each row is a point's offset about the final mean; row is reused to avoid a new string
// per point.
footprint landing_footprint_of(const settings& s, const landing_scan& scan,
                               const std::function<void(std::string_view)>& points_csv) {
    footprint f;
    std::string row;
    points_csv("east_km,north_km\n");
    f.ellipse = landing_footprint(s.planet, scan, [&](geo_point, east_north q) {
        row = shortest(q.east_km) + "," + shortest(q.north_km) + "\n";
        points_csv(row);
        f.reach_km = std::max({f.reach_km, std::abs(q.east_km), std::abs(q.north_km)});
    });
    f.summary_text = summary_section(f.ellipse);
    return f;
}

// Both writers get the same calls in the same order: begin, the points feature with the map's
// first feature, each point, then the remaining features and end.
void write_footprint_maps(const settings& s, const landing_scan& scan, const landing_ellipse& e,
                          const std::function<void(std::string_view)>& geojson,
                          const std::function<void(std::string_view)>& kml) {
    const io::geo_document map = map_of(s, e);
    io::geo_writer writers[] = {{io::geo_format::geojson, geojson}, {io::geo_format::kml, kml}};
    for (io::geo_writer& w : writers) {
        w.begin(map.name);
        w.points_begin(map.features.front());
    }
    std::size_t shown = 0;
    scan([&](geo_point p) {
        // Points past max_map_points are skipped, but the scan still visits them.
        if (shown == max_map_points) return;
        ++shown;
        for (io::geo_writer& w : writers) w.point({p.latitude_deg, p.longitude_deg, 0});
    });
    for (io::geo_writer& w : writers) {
        w.points_end();
        for (std::size_t i = 1; i < map.features.size(); ++i) w.feature(map.features[i]);
        w.end();
    }
}

// The page holds one landing panel, two scatter panels per variable and the figure panels: two
// variables and four figure panels make 9 panels in 3 columns.
std::string globe_plot_script(const settings& s, const std::vector<variable>& vars, const footprint& f,
                              const std::string& figure_panels, std::size_t n_figure_panels) {
    const landing_ellipse& e = f.ellipse;
    // runs.csv columns are 1-based: run, the drawn values, status, the figures.
    const auto figure_column = [&](std::size_t figure) { return std::to_string(vars.size() + 3 + figure); };
    io::plot_page page;
    page.what = "The landing footprint of a dispersion study, drawn from footprint.csv and runs.csv:";
    page.usage = "gnuplot footprint.gp      (writes footprint.png; set dir= and out= with -e to change)";
    page.defaults = {{"dir", "."}, {"out", "footprint.png"}};
    page.panel_height = 480;
    // The landing, each drawn key's downrange and crossrange, the figures.
    std::tie(page.rows, page.columns) = io::panel_grid(1 + 2 * vars.size() + n_figure_panels, 3);
    page.title = s.scenario_name + ": " + std::to_string(s.runs) + " runs, seed " + std::to_string(s.seed) + ", " +
                 std::to_string(e.landed) + " with a landing point";
    std::string t = io::plot_preamble(page);
    t += "data = dir.\"/runs.csv\"\n";
    t += "set key top right\n";
    t += landing_panel(f);
    // Undoes the landing panel's equal scaling and fixed ranges before the scatter panels.
    t += "set size noratio\nset autoscale\n";
    for (std::size_t v = 0; v < vars.size(); ++v) {
        for (const auto& [figure, label, colour] :
             {std::tuple{geodesic_downrange_figure, "downrange along the entry geodesic (km)", 0},
              std::tuple{crossrange_figure, "crossrange, right of the entry geodesic (km)", 2}}) {
            const std::string title = std::string(figure == crossrange_figure ? "Crossrange" : "Downrange") +
                                      " against " + vars[v].key;
            if (e.landed == 0) {
                // An empty panel still fills the slot counted for the grid, so the figure panels
                // keep their places.
                t += empty_panel(title, "No run landed: no landing to draw");
                continue;
            }
            t += io::panel_labels(title, vars[v].key, label);
            t += "plot data skip 1 using " + std::to_string(v + 2) + ":" + figure_column(figure) +
                 " with points pt 7 ps 0.3 lc " + io::plot_colour(static_cast<std::size_t>(colour)) + " notitle\n";
        }
    }
    return t + figure_panels + "unset multiplot\n";
}

}  // namespace study
