// The one writer of gnuplot scripts: a run's fall.gp and a study's
// footprint.gp (planar and over a globe) are built from these pieces, and
// every string they show goes through gnuplot_string.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "io/escape.hpp"

namespace io {

// Colours told apart with any colour vision, in the order series take them.
inline constexpr std::array<std::string_view, 6> plot_colours = {"#0072B2", "#D55E00", "#009E73",
                                                                 "#CC79A7", "#E69F00", "#56B4E9"};
inline std::string plot_colour(std::size_t i) {
    return "rgb " + gnuplot_string(std::string(plot_colours[i % plot_colours.size()]));
}

// A page of panels: how to draw it, the variables a user may set with -e,
// the data's CSV settings, the terminal and the multiplot layout.
struct plot_page {
    std::string what;                                           // "One descent, drawn from fall.csv ..."
    std::string usage;                                          // the command line, after "#   "
    std::vector<std::pair<std::string, std::string>> defaults;  // name, its default string value
    bool column_headers = false;                                // the data's first line names its columns
    std::string missing;                                        // the text of a missing value
    int panel_width = 500, panel_height = 450;
    std::size_t rows = 1, columns = 1;
    std::string title;
};

// Opens the page: comments, defaults, data settings, terminal, multiplot.
inline std::string plot_preamble(const plot_page& p) {
    std::string t = "# " + p.what + "\n#   " + p.usage + "\n";
    for (const auto& [name, value] : p.defaults)
        t += "if (!exists(" + gnuplot_string(name) + ")) " + name + " = " + gnuplot_string(value) + "\n";
    t += "set datafile separator \",\"\n";
    if (p.column_headers) t += "set datafile columnheaders\n";
    t += "set datafile missing " + gnuplot_string(p.missing) + "\n";
    t += "set encoding utf8\n";
    t += "set terminal pngcairo size " + std::to_string(p.panel_width * static_cast<int>(p.columns)) + "," +
         std::to_string(p.panel_height * static_cast<int>(p.rows)) + " font \",9\" noenhanced\n";
    t += "set output out\n";
    t += "set multiplot layout " + std::to_string(p.rows) + "," + std::to_string(p.columns) + " title " +
         gnuplot_string(p.title) + " font \",12\"\n";
    return t + "set grid\n";
}

// A panel's title and axis labels.
inline std::string panel_labels(const std::string& title, const std::string& xlabel, const std::string& ylabel) {
    return "set title " + gnuplot_string(title) + "\nset xlabel " + gnuplot_string(xlabel) + "\nset ylabel " +
           gnuplot_string(ylabel) + "\n";
}

// A panel with nothing to draw, saying why.  gnuplot stops a script at a plot
// of a file without one valid point ("x range is invalid"), so a panel whose
// data may be empty (no run landed, no run has the figure) draws this instead.
inline std::string empty_panel(const std::string& title, const std::string& why) {
    return "set title " + gnuplot_string(title) + "\nset label 1 " + gnuplot_string(why) +
           " at graph 0.5, graph 0.5 center\nplot [0:1] [0:1] NaN notitle\nunset label 1\n";
}

// The rows and columns of a page of n panels, at most `widest` across.
inline std::pair<std::size_t, std::size_t> panel_grid(std::size_t n, std::size_t widest) {
    const std::size_t columns = n < widest ? (n == 0 ? 1 : n) : widest;
    return {(n + columns - 1) / columns, columns};
}

}  // namespace io
