// Pieces both of a study's footprint.gp scripts (planar and over a globe) use.
#pragma once

#include <string>

#include "io/escape.hpp"

namespace study {

// A panel with nothing to draw, saying why.  gnuplot stops a script at a plot
// of a file without one valid point ("x range is invalid"), so a panel whose
// data may be empty (no run landed, no run has the figure) draws this instead.
inline std::string empty_panel(const std::string& title, const std::string& why) {
    return "set title " + io::gnuplot_string(title) + "\nset label 1 " + io::gnuplot_string(why) +
           " at graph 0.5, graph 0.5 center\nplot [0:1] [0:1] NaN notitle\nunset label 1\n";
}

}  // namespace study
