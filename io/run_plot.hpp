// The gnuplot script `reentry-sim run --plot` writes beside fall.csv: the
// run drawn from its records and, where the records fall between them, its
// figures (each parachute's opening and opening load, the peak load).
#pragma once

#include <string>

#include "sim/engine.hpp"
#include "sim/scenario.hpp"

namespace io {

inline constexpr const char* run_plot_name = "fall.gp";

// Altitude, air-relative speed, sensed load, the heat fluxes (total,
// convective, radiative) and dynamic pressure against time, altitude against
// speed, and on the spherical model the ground track, from the CSV columns
// by their names; every parachute's opening marked.
std::string run_plot_script(const sim::scenario& s, const std::string& source, const sim::flight_figures& f);

}  // namespace io
