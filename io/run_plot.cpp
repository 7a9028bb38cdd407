/*
 * Builds a gnuplot script that draws one run from fall.csv as a grid of panels: altitude,
 * air-relative speed, sensed load, heat flux and dynamic pressure against time, then altitude
 * against speed, plus the ground track for the spherical model. openings_of takes the parachute
 * openings from the flight figures, and opening_marks draws them as arrows and labels numbered 1
 * to n. These marks stay through the time panels, are unset before the altitude-against-speed
 * panel, are redrawn there as horizontal lines at the opening altitudes, and are unset again.
 * load_panel numbers its own labels after n and removes them after its plot.
 */
#include "io/run_plot.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include "io/figure_table.hpp"
#include "io/number_text.hpp"
#include "io/plot_script.hpp"

namespace io {
namespace {

// A column of fall.csv by its name.
std::string column(const char* name) { return gnuplot_string(name); }

// A parachute's opening as the figures give it: when and where it opened,
// and its opening load with the time of that load.
struct opening {
    std::string name;
    double time_s, altitude_km, load_g, load_time_s;
};

// Every opening the run had, from its figures (the continuous solution, not
// the records): each [[parachute]] stage, or the [parachute] table's.
std::vector<opening> openings_of(const sim::scenario& s, const sim::flight_figures& f) {
    std::vector<opening> out;
    if (s.parachutes.empty()) {
        if (!std::isnan(f.parachute_time_s))
            out.push_back({"parachute", f.parachute_time_s, f.parachute_altitude_km, f.parachute_opening_g,
                           f.parachute_time_s});
        return out;
    }
    for (std::size_t i = 0; i < s.parachutes.size && i < f.stages.size(); ++i) {
        const sim::stage_figures& g = f.stages[i];
        // Stages that never opened are left out, so the arrow ids and the alternating label
        // heights count only real openings.
        if (std::isnan(g.time_s)) continue;
        const std::string_view name = s.parachutes.stage[i].name_view();
        // An unnamed stage is called by its zero-based index, as in "parachute 0".
        out.push_back({name.empty() ? "parachute " + std::to_string(i) : std::string(name), g.time_s, g.altitude_km,
                       g.peak_load_g, g.peak_load_time_s});
    }
    return out;
}

// Dashed lines at each opening's time, labelled with its name and altitude.
std::string opening_marks(const std::vector<opening>& openings) {
    std::string t;
    for (std::size_t i = 0; i < openings.size(); ++i) {
        const opening& o = openings[i];
        // Ids start at 1, matching unmark and the ids load_panel numbers after these.
        const std::string id = std::to_string(i + 1), x = shortest_text(o.time_s);
        t += "set arrow " + id + " from " + x + ", graph 0 to " + x + ", graph 1 nohead dashtype 2 linecolor " +
             plot_colour(1) + "\n";
        t += "set label " + id + " " + gnuplot_string(o.name + ", " + fixed_text(o.altitude_km, 3) + " km") + " at " +
             x + ", graph " + shortest_text(0.03 + 0.47 * static_cast<double>(i % 2)) +
             " left rotate by 90 offset -0.8, 0 textcolor " + plot_colour(1) + "\n";
    }
    return t;
}

std::string unmark(std::size_t n) {
    std::string t;
    for (std::size_t i = 1; i <= n; ++i) t += "unset arrow " + std::to_string(i) + "\nunset label " + std::to_string(i) + "\n";
    return t;
}

// The sensed load from the records, with the peaks the figures located on
// the solution marked over it (labels with a point, numbered after the
// opening marks): the records fall a second apart and miss them.
std::string load_panel(const sim::flight_figures& f, const std::vector<opening>& openings) {
    // Late in the flight a label goes left of its point, inside the panel.
    const auto side = [&f](double t) {
        // Past half the flight time a label is right-justified to the left of its point, so it
        // stays inside the panel.
        return t > 0.5 * f.flight_time_s ? " right offset -1, 0" : " left offset 1, 0";
    };
    std::string marks;
    // The point labels take ids after the n opening labels, so they never replace them.
    std::size_t id = openings.size();
    double highest = 0;
    const auto mark = [&](double t, double g, const std::string& what) {
        // A peak with no time or no value is left unmarked and does not raise the range.
        if (std::isnan(t) || std::isnan(g)) return;
        highest = std::max(highest, g);
        marks += "set label " + std::to_string(++id) + " " + gnuplot_string(what + " " + fixed_text(g, 2) + " g") +
                 " at " + shortest_text(t) + ", " + shortest_text(g) + side(t) +
                 " point pointtype 7 pointsize 1 linecolor " + plot_colour(4) + " front\n";
    };
    mark(f.peak_deceleration_time_s, f.peak_deceleration_g, "peak");
    for (const opening& o : openings) mark(o.load_time_s, o.load_g, o.name);
    // The range reaches the marks too (autoscale sees only the records).
    std::string t = marks + "set yrange [0:" + shortest_text(1.1 * highest) + " < *]\n" + panel_labels("Sensed load (aerodynamic: drag and lift); points: the figures", "time (s)",
                                         "load (g)");
    t += "plot data using " + column("t_s") + ":" + column("g_load") + " with lines linewidth 1.5 linecolor " +
         plot_colour(0) + " notitle\n";
    // Removes only this panel's point labels, n+1 to id, and keeps the opening marks for the
    // panels that follow.
    for (std::size_t i = openings.size() + 1; i <= id; ++i) t += "unset label " + std::to_string(i) + "\n";
    return t + "set autoscale y\n";
}

// Each heat flux: the total, and its convective and radiative parts.
std::string heat_panel(const sim::flight_figures& f) {
    std::string t = panel_labels("Stagnation-point heat flux: peak total " +
                                     fixed_text(f.peak_total_heat_flux_w_cm2, 2) + " W/cm^2",
                                 "time (s)", "heat flux (W/cm^2)");
    t += "plot data using " + column("t_s") + ":" + column("total_heat_flux_w_cm2") + " with lines linewidth 2 linecolor " +
         plot_colour(0) + " title " + gnuplot_string("total") + ", data using " + column("t_s") + ":" +
         column("heat_flux_w_cm2") + " with lines linewidth 1.2 dashtype 2 linecolor " + plot_colour(1) + " title " +
         gnuplot_string("convective");
    // The radiative curve is drawn only when radiative_peak holds, as in the report.
    if (radiative_peak(f))
        t += ", data using " + column("t_s") + ":" + column("radiative_heat_flux_w_cm2") +
             " with lines linewidth 1.2 dashtype 3 linecolor " + plot_colour(2) + " title " + gnuplot_string("radiative");
    return t + "\n";
}

std::string title_of(const sim::scenario& s, const std::string& source, const sim::flight_figures& f) {
    std::string title = source + ": " + sim::precision_name(s.run.prec) + " precision, " +
                        sim::stepping_name(s.run.stepping) + " stepping, ";
    title += f.end == sim::outcome::landed
                 ? "landed at t " + shortest_text(std::round(f.touchdown_time_s * 10) / 10) + " s"
                 : std::string(sim::outcome_name(f.end));
    if (std::isnan(f.parachute_time_s))
        title += s.parachute.enabled || !s.parachutes.empty() ? ", parachute not deployed" : ", no parachute";
    return title;
}

}  // namespace

std::string run_plot_script(const sim::scenario& s, const std::string& source, const sim::flight_figures& f) {
    const bool spherical = s.run.model == sim::flight_model::spherical;
    const std::vector<opening> openings = openings_of(s, f);
    plot_page page;
    page.what = "One descent, drawn from fall.csv in this directory:";
    page.usage = "gnuplot fall.gp      (writes fall.png; set data= and out= with -e to change)";
    page.defaults = {{"data", "fall.csv"}, {"out", "fall.png"}};
    page.column_headers = true;
    // The CSV writer's to_chars spells NaN as "nan", which this setting makes gnuplot treat as
    // missing.
    page.missing = "nan";
    // Seven panels in four columns with the ground track, otherwise six in three.
    std::tie(page.rows, page.columns) = panel_grid(spherical ? 7 : 6, spherical ? 4 : 3);
    page.title = title_of(s, source, f);
    std::string t = plot_preamble(page);
    t += "set key top right\nset autoscale xfix\n";
    t += opening_marks(openings);
    const auto against_time = [&t](const std::string& title, const std::string& label, const char* name) {
        t += panel_labels(title, "time (s)", label);
        t += "plot data using " + column("t_s") + ":" + column(name) + " with lines linewidth 1.5 linecolor " +
             plot_colour(0) + " notitle\n";
    };
    t += "set yrange [0:*]\n";  // altitudes from the ground up
    against_time("Altitude", "altitude (km)", "altitude_km");
    // Only the altitude panel is pinned to zero; the other time panels autoscale.
    t += "set autoscale y\n";
    against_time("Air-relative speed", "air-relative speed (m/s)", "speed_m_s");
    t += load_panel(f, openings);
    t += heat_panel(f);
    against_time("Dynamic pressure", "dynamic pressure (Pa)", "dynamic_pressure_pa");
    // Time arrows would fall at meaningless x values on the speed axis, so they are replaced by
    // horizontal lines at each opening's altitude, which reuse ids 1 to n but have no labels.
    t += unmark(openings.size());
    for (std::size_t i = 0; i < openings.size(); ++i) {
        const std::string id = std::to_string(i + 1), y = shortest_text(openings[i].altitude_km);
        t += "set arrow " + id + " from graph 0, first " + y + " to graph 1, first " + y +
             " nohead dashtype 2 linecolor " + plot_colour(1) + "\n";
    }
    t += panel_labels("Altitude against air-relative speed", "air-relative speed (m/s)", "altitude (km)");
    t += "set yrange [0:*]\n";
    t += "plot data using " + column("speed_m_s") + ":" + column("altitude_km") +
         " with lines linewidth 1.5 linecolor " + plot_colour(0) + " notitle\n";
    t += unmark(openings.size());
    if (spherical) {
        // Undoes the yrange [0:*] left from the panel before, which would cut off negative
        // latitudes.
        t += "set autoscale\n";
        t += panel_labels("Ground track", "longitude (deg)", "latitude (deg)");
        t += "plot data using " + column("longitude_deg") + ":" + column("latitude_deg") +
             " with lines linewidth 1.5 linecolor " + plot_colour(0) + " notitle\n";
    }
    return t + "unset multiplot\n";
}

}  // namespace io
