#include "io/run_plot.hpp"

#include <cmath>
#include <limits>
#include <numbers>

#include "io/escape.hpp"
#include "io/number_text.hpp"
#include "io/run_output.hpp"

namespace io {
namespace {

// Drag area coefficient over mass, m^2/kg: the sensed load is q times it.
// Against Mach it has no one value (NaN): the plot takes the CSV's g_load.
double drag_per_mass(const sim::scenario& s, double radius_m) {
    if (s.vehicle.drag_coefficient_mach.given()) return std::numeric_limits<double>::quiet_NaN();
    return sim::drag_coefficient_of(s) * std::numbers::pi * radius_m * radius_m / s.vehicle.mass_kg;
}

std::string header(const sim::scenario& s, const sim::flight_figures& f) {
    const bool chute = !std::isnan(f.parachute_time_s);
    std::string t;
    t += "# One descent, drawn from fall.csv in this directory:\n";
    t += "#   gnuplot fall.gp      (writes fall.png; set data= and out= with -e to change)\n";
    t += "if (!exists(\"data\")) data = \"fall.csv\"\n";
    t += "if (!exists(\"out\")) out = \"fall.png\"\n";
    t += "g0 = " + shortest_text(sim::standard_gravity_m_s2) + "    # m/s^2, one g\n";
    t += "drag_before = " + shortest_text(drag_per_mass(s, s.vehicle.reference_radius_m)) +
         "    # m^2/kg, drag coefficient times area over mass (NaN: against Mach)\n";
    if (!s.parachutes.empty()) {
        // Stages fill over time and add to the vehicle's drag: the load is the run's own column.
        t += "t_chute = " + (chute ? shortest_text(f.parachute_time_s) : std::string("NaN")) +
             "    # s, the first stage opens (NaN: it did not)\n";
        t += "alt_chute = " + (chute ? shortest_text(f.parachute_altitude_km) : std::string("NaN")) + "    # km\n";
        return t;
    }
    t += "drag_open = " + shortest_text(drag_per_mass(s, s.parachute.radius_m)) +
         "    # m^2/kg, with the parachute open\n";
    t += "t_chute = " + (chute ? shortest_text(f.parachute_time_s) : std::string("NaN")) +
         "    # s, the parachute opens (NaN: it did not)\n";
    t += "alt_chute = " + (chute ? shortest_text(f.parachute_altitude_km) : std::string("NaN")) + "    # km\n";
    t += "# The sensed load: the drag deceleration, q Cd A / m, in g.\n";
    t += "load(t, q) = q * (" + std::string(chute ? "t >= t_chute ? drag_open : " : "") + "drag_before) / g0\n";
    return t;
}

}  // namespace

std::string run_plot_script(const sim::scenario& s, const std::string& source, const sim::flight_figures& f) {
    const bool chute = !std::isnan(f.parachute_time_s);
    std::string title = source + ": " + sim::precision_name(s.run.prec) + " precision, " +
                        sim::stepping_name(s.run.stepping) + " stepping, ";
    title += f.end == sim::outcome::landed
                 ? "landed at t " + shortest_text(std::round(f.touchdown_time_s * 10) / 10) + " s"
                 : std::string(sim::outcome_name(f.end));
    if (!chute) title += s.parachute.enabled ? ", parachute not deployed" : ", no parachute";
    std::string t = header(s, f);
    t += "set datafile separator \",\"\n";
    t += "set datafile columnheaders\n";
    t += "set datafile missing \"nan\"\n";
    t += "set encoding utf8\n";
    t += "set terminal pngcairo size 1500,900 font \",9\" noenhanced\n";
    t += "set output out\n";
    t += "set multiplot layout 2,3 title " + gnuplot_string(title) + " font \",12\"\n";
    t += "set grid\nset key off\nset autoscale xfix\nset xlabel \"time (s)\"\n";
    if (chute) {
        t += "set arrow 1 from t_chute, graph 0 to t_chute, graph 1 nohead dashtype 2 linecolor rgb \"red\"\n";
        t += "set label 1 sprintf(\"parachute, %.3f km\", alt_chute) at t_chute, graph 0.92 right offset -0.5, 0 "
             "textcolor rgb \"red\"\n";
    }
    const auto against_time = [&t](const char* title_text, const char* label, const std::string& column) {
        t += "set title \"" + std::string(title_text) + "\"\nset ylabel \"" + label + "\"\n";
        t += "plot data using \"t_s\":" + column + " with lines linewidth 1.5\n";
    };
    t += "set yrange [0:*]\n";  // altitudes from the ground up
    against_time("Altitude", "altitude (km)", "\"altitude_km\"");
    t += "set autoscale y\n";
    against_time("Speed", "speed (m/s)", "\"speed_m_s\"");
    against_time("Sensed load (drag deceleration)", "load (g)",
                 s.parachutes.empty() && !s.vehicle.drag_coefficient_mach.given()
                     ? "(load(column(\"t_s\"), column(\"dynamic_pressure_pa\")))"
                     : "\"g_load\"");
    against_time("Stagnation-point heat flux", "heat flux (W/cm^2)", "\"heat_flux_w_cm2\"");
    against_time("Dynamic pressure", "dynamic pressure (Pa)", "\"dynamic_pressure_pa\"");
    t += "unset arrow 1\nunset label 1\n";
    if (chute) {
        t += "set arrow 2 from graph 0, first alt_chute to graph 1, first alt_chute nohead dashtype 2 "
             "linecolor rgb \"red\"\n";
        t += "set label 2 \"parachute\" at graph 0.98, first alt_chute right offset 0, 0.7 textcolor rgb \"red\"\n";
    }
    t += "set title \"Altitude against speed\"\nset xlabel \"speed (m/s)\"\nset ylabel \"altitude (km)\"\n";
    t += "set yrange [0:*]\n";
    t += "plot data using \"speed_m_s\":\"altitude_km\" with lines linewidth 1.5\n";
    t += "unset multiplot\n";
    return t;
}

}  // namespace io
