// Numbers and columns as the study's files print them: the same text on every
// library and locale.
#pragma once

#include <charconv>
#include <cmath>
#include <string>

namespace study {

// The shortest text that reads back as the same double.
inline std::string shortest(double x) {
    char buf[32];
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, x).ptr);
}

// Six significant digits, as printf's %g, but the same on every library; "-"
// for NaN.
inline std::string six_digits(double x) {
    if (std::isnan(x)) return "-";
    char buf[48];
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, x, std::chars_format::general, 6).ptr);
}

inline std::string pad_left(const std::string& s, std::size_t width) {
    return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}
inline std::string pad_right(const std::string& s, std::size_t width) {
    return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

}  // namespace study
