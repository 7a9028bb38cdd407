// Numbers and columns as the study's files print them: the same text on every
// library and locale.
#pragma once

#include <cmath>
#include <string>

#include "io/number_text.hpp"

namespace study {

// The shortest text that reads back as the same double.
inline std::string shortest(double x) { return io::shortest_text(x); }

// Six significant digits, as printf's %g, but the same on every library; "-"
// for NaN.
inline std::string six_digits(double x) {
    return std::isnan(x) ? "-" : io::general_text(x, 6);
}

inline std::string pad_left(const std::string& s, std::size_t width) {
    return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}
inline std::string pad_right(const std::string& s, std::size_t width) {
    return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

}  // namespace study
