// The figures of a flight, in one table: name, unit, what it is, how it is
// taken, and which outputs carry it.  The JSON report, the map files'
// properties, a study's runs.csv, summary.txt and Python's `figures` all list
// their figures from here, so a figure added here reaches each output that
// its `outputs` names (and a test checks that each does).
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "sim/engine.hpp"

namespace io {

// The outputs a figure goes to.  `report` is the text report, which words
// its lines itself: the flag says it shows the figure's value, to
// `decimals` decimals.
enum figure_output : unsigned {
    in_json = 1,   // the JSON report's "figures"
    in_map = 2,    // fall.geojson / fall.kml, the landing point's properties
    in_study = 4,  // runs.csv, summary.txt, Python's figures
    in_report = 8,
    everywhere = in_json | in_map | in_study | in_report
};

struct flight_figure {
    std::string_view name, unit, description, taken;
    double (*of)(const sim::flight_figures&);
    unsigned outputs;
    int decimals;                 // as the text report shows it
    int study_column = -1;        // its place among a study's figures (runs.csv's order); -1: none
    bool globe_only = false;      // exists only over a globe: a planar study leaves it out
};

// Whether the flight had radiative heating: without it the radiative peak is
// zero at the entry, a figure with no time or altitude of its own.
inline bool radiative_peak(const sim::flight_figures& f) noexcept { return f.peak_radiative_heat_flux_w_cm2 > 0; }

namespace figure_detail {
constexpr std::string_view solution = "on the continuous solution (free stepping) or at the records (legacy)";
constexpr std::string_view at_event = "at the event, located on the solution";
constexpr std::string_view integrated = "integrated over the solution (free) or trapezoidal over the records (legacy)";
constexpr std::string_view opening = "at the state where the parachute opens";
constexpr std::string_view landing = "at the landing event, on the planet's ellipsoid";
}  // namespace figure_detail

// In the JSON report's order.  The study's columns keep their places
// (study_column) and new ones follow the old.
inline constexpr std::array<flight_figure, 31> flight_figure_table = [] {
    using F = sim::flight_figures;
    using namespace figure_detail;
    constexpr unsigned jrm = in_json | in_report | in_map;
    return std::array<flight_figure, 31>{{
        {"touchdown_time_s", "s", "time of the touchdown", at_event, [](const F& f) { return f.touchdown_time_s; },
         everywhere, 3, 0},
        {"touchdown_downrange_km", "km", "downrange at the touchdown (over a globe: the ground track's length)",
         at_event, [](const F& f) { return f.touchdown_downrange_km; }, everywhere, 1, 1},
        {"touchdown_latitude_deg", "deg", "geodetic latitude of the landing point", landing,
         [](const F& f) { return f.touchdown_latitude_deg; }, everywhere, 4, 9, true},
        {"touchdown_longitude_deg", "deg", "longitude of the landing point, planet-fixed", landing,
         [](const F& f) { return f.touchdown_longitude_deg; }, everywhere, 4, 10, true},
        {"touchdown_geodesic_downrange_km", "km", "distance along the entry's geodesic", landing,
         [](const F& f) { return f.touchdown_geodesic_downrange_km; }, everywhere, 1, 11, true},
        {"touchdown_crossrange_km", "km", "distance across the entry's geodesic, positive to the right", landing,
         [](const F& f) { return f.touchdown_crossrange_km; }, everywhere, 1, 12, true},
        {"parachute_time_s", "s", "time the (first) parachute opens", opening,
         [](const F& f) { return f.parachute_time_s; }, everywhere, 1, 2},
        {"parachute_altitude_km", "km", "altitude where the (first) parachute opens", opening,
         [](const F& f) { return f.parachute_altitude_km; }, everywhere, 3, 3},
        {"parachute_speed_m_s", "m/s", "air-relative speed where the (first) parachute opens", opening,
         [](const F& f) { return f.parachute_speed_m_s; }, jrm, 1},
        {"parachute_mach", "", "Mach number where the (first) parachute opens", opening,
         [](const F& f) { return f.parachute_mach; }, jrm, 3},
        {"parachute_dynamic_pressure_pa", "Pa", "dynamic pressure where the (first) parachute opens", opening,
         [](const F& f) { return f.parachute_dynamic_pressure_pa; }, jrm, 0},
        {"parachute_opening_g", "g",
         "opening load: the [parachute] table's drag at the opening state, or the largest stage's peak", opening,
         [](const F& f) { return f.parachute_opening_g; }, everywhere, 2, 4},
        {"peak_deceleration_g", "g", "largest sensed (aerodynamic) load before the parachute", solution,
         [](const F& f) { return f.peak_deceleration_g; }, everywhere, 2, 5},
        {"peak_deceleration_time_s", "s", "time of the peak deceleration", solution,
         [](const F& f) { return f.peak_deceleration_time_s; }, jrm, 1},
        {"peak_deceleration_altitude_km", "km", "altitude of the peak deceleration", solution,
         [](const F& f) { return f.peak_deceleration_altitude_km; }, jrm, 3},
        {"peak_dynamic_pressure_pa", "Pa", "largest dynamic pressure", solution,
         [](const F& f) { return f.peak_dynamic_pressure_pa; }, everywhere, 0, 6},
        {"peak_dynamic_pressure_time_s", "s", "time of the peak dynamic pressure", solution,
         [](const F& f) { return f.peak_dynamic_pressure_time_s; }, jrm, 1},
        {"peak_dynamic_pressure_altitude_km", "km", "altitude of the peak dynamic pressure", solution,
         [](const F& f) { return f.peak_dynamic_pressure_altitude_km; }, jrm, 3},
        {"peak_heat_flux_w_cm2", "W/cm^2", "largest convective stagnation-point heat flux", solution,
         [](const F& f) { return f.peak_heat_flux_w_cm2; }, everywhere, 2, 7},
        {"peak_heat_flux_time_s", "s", "time of the peak convective heat flux", solution,
         [](const F& f) { return f.peak_heat_flux_time_s; }, jrm, 1},
        {"peak_heat_flux_altitude_km", "km", "altitude of the peak convective heat flux", solution,
         [](const F& f) { return f.peak_heat_flux_altitude_km; }, jrm, 3},
        {"peak_radiative_heat_flux_w_cm2", "W/cm^2", "largest radiative stagnation-point heat flux", solution,
         [](const F& f) { return f.peak_radiative_heat_flux_w_cm2; }, everywhere, 2, 13},
        {"peak_radiative_heat_flux_time_s", "s", "time of the peak radiative heat flux (none without one)", solution,
         [](const F& f) { return radiative_peak(f) ? f.peak_radiative_heat_flux_time_s : F::none; }, jrm, 1},
        {"peak_radiative_heat_flux_altitude_km", "km", "altitude of the peak radiative heat flux (none without one)",
         solution, [](const F& f) { return radiative_peak(f) ? f.peak_radiative_heat_flux_altitude_km : F::none; },
         jrm, 3},
        {"peak_total_heat_flux_w_cm2", "W/cm^2", "largest total (convective plus radiative) heat flux", solution,
         [](const F& f) { return f.peak_total_heat_flux_w_cm2; }, everywhere, 2, 14},
        {"peak_total_heat_flux_time_s", "s", "time of the peak total heat flux", solution,
         [](const F& f) { return f.peak_total_heat_flux_time_s; }, jrm, 1},
        {"peak_total_heat_flux_altitude_km", "km", "altitude of the peak total heat flux", solution,
         [](const F& f) { return f.peak_total_heat_flux_altitude_km; }, jrm, 3},
        {"heat_load_j_cm2", "J/cm^2", "convective heat load", integrated,
         [](const F& f) { return f.heat_load_j_cm2; }, everywhere, 0, 8},
        {"radiative_heat_load_j_cm2", "J/cm^2", "radiative heat load", integrated,
         [](const F& f) { return f.radiative_heat_load_j_cm2; }, everywhere, 0, 15},
        {"total_heat_load_j_cm2", "J/cm^2", "total heat load", integrated,
         [](const F& f) { return f.total_heat_load_j_cm2; }, everywhere, 0, 16},
        {"flight_time_s", "s", "touchdown time, or the time of the last state", "the last state",
         [](const F& f) { return f.flight_time_s; }, in_json | in_report, 3},
    }};
}();

// A [[parachute]] stage's figures.  The JSON report's stage objects carry
// every one under `name`; the other outputs name them
// parachute_<index>_<name> (parachute_0_peak_opening_load_g).
struct stage_figure {
    std::string_view name, unit, description;
    double (*of)(const sim::stage_figures&);
    unsigned outputs;
    int decimals;
};

inline constexpr std::array<stage_figure, 9> stage_figure_table = [] {
    using G = sim::stage_figures;
    constexpr unsigned jr = in_json | in_report;
    return std::array<stage_figure, 9>{{
        {"time_s", "s", "time the stage opens", [](const G& g) { return g.time_s; }, everywhere, 1},
        {"altitude_km", "km", "altitude where it opens", [](const G& g) { return g.altitude_km; },
         everywhere, 3},
        {"speed_m_s", "m/s", "air-relative speed where it opens", [](const G& g) { return g.speed_m_s; },
         jr, 1},
        {"mach", "", "Mach number where it opens", [](const G& g) { return g.mach; }, jr, 3},
        {"dynamic_pressure_pa", "Pa", "dynamic pressure where it opens",
         [](const G& g) { return g.dynamic_pressure_pa; }, jr, 0},
        {"inflated_time_s", "s", "time its drag area is full",
         [](const G& g) { return g.inflated_time_s; }, jr, 1},
        {"peak_opening_load_g", "g",
         "opening load: the largest sensed load on the solution from its opening to the next stage's",
         [](const G& g) { return g.peak_load_g; }, everywhere, 2},
        {"peak_opening_load_time_s", "s", "time of its opening load",
         [](const G& g) { return g.peak_load_time_s; }, jr, 1},
        {"peak_opening_load_altitude_km", "km", "altitude of its opening load",
         [](const G& g) { return g.peak_load_altitude_km; }, jr, 3},
    }};
}();

// The name a stage's figure has outside the JSON report's stage objects.
inline std::string stage_figure_name(std::size_t stage, const stage_figure& g) {
    return "parachute_" + std::to_string(stage) + "_" + std::string(g.name);
}

// A study's figures of a flight: the flight's in runs.csv's order, then each
// stage slot's, as many as a scenario may have.
inline constexpr std::size_t count_figures(unsigned output) {
    std::size_t n = 0;
    for (const flight_figure& f : flight_figure_table) n += (f.outputs & output) != 0;
    return n;
}
inline constexpr std::size_t count_stage_figures(unsigned output) {
    std::size_t n = 0;
    for (const stage_figure& g : stage_figure_table) n += (g.outputs & output) != 0;
    return n;
}
inline constexpr std::size_t study_flight_figures = count_figures(in_study);
inline constexpr std::size_t study_stage_figures = count_stage_figures(in_study);

// The study's columns are numbered 0 .. study_flight_figures - 1 without a
// gap or a repeat, the globe's in a block that a planar study leaves out.
static_assert([] {
    std::array<int, study_flight_figures> seen{};
    for (const flight_figure& f : flight_figure_table) {
        if (((f.outputs & in_study) != 0) != (f.study_column >= 0)) return false;
        if (f.study_column < 0) continue;
        if (static_cast<std::size_t>(f.study_column) >= study_flight_figures) return false;
        ++seen[static_cast<std::size_t>(f.study_column)];
    }
    for (const int n : seen)
        if (n != 1) return false;
    return true;
}());

// Hands every figure of `output` to `put(name, value)` in the table's order,
// then each opened-or-not stage of the scenario's `stages` as
// parachute_<i>_<name>.
template <class Put>
void for_each_figure(unsigned output, const sim::flight_figures& f, std::size_t stages, Put&& put) {
    for (const flight_figure& x : flight_figure_table)
        if ((x.outputs & output) != 0) put(std::string(x.name), x.of(f));
    for (std::size_t i = 0; i < stages && i < f.stages.size(); ++i)
        for (const stage_figure& g : stage_figure_table)
            if ((g.outputs & output) != 0) put(stage_figure_name(i, g), g.of(f.stages[i]));
}

}  // namespace io
