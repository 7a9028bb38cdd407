// The gnuplot script `reentry-sim run --plot` writes beside fall.csv: the
// run drawn from what it knows (its parachute's opening, its drag areas).
#pragma once

#include <string>

#include "sim/engine.hpp"
#include "sim/scenario.hpp"

namespace io {

inline constexpr const char* run_plot_name = "fall.gp";

// Altitude, speed, sensed load, heat flux and dynamic pressure against time,
// and altitude against speed, from the CSV columns by their names.
std::string run_plot_script(const sim::scenario& s, const std::string& source, const sim::flight_figures& f);

}  // namespace io
