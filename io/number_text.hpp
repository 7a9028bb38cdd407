// Numbers as the programs' text prints them: std::to_chars, so the same bytes
// on every library and locale, and every result checked.  A value whose form
// takes more than 32 characters (a fixed form of 1e70 takes 71 digits) is
// written in the shortest exponent form instead, which always fits.
#pragma once

#include <charconv>
#include <cstddef>
#include <string>
#include <system_error>

namespace io {

// The longest shortest-round-trip text of a double: -2.2250738585072014e-308.
inline constexpr std::size_t max_shortest_length = 24;

namespace detail {
inline constexpr std::size_t number_room = 32;
static_assert(number_room >= max_shortest_length);

// The shortest exponent form that reads back as `x` ("1e+70").
inline std::string exponent_text(double x) {
    char buf[number_room];
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific).ptr);
}

template <class... Format>
std::string checked_text(double x, Format... format) {
    char buf[number_room];
    const auto r = std::to_chars(buf, buf + sizeof buf, x, format...);
    return r.ec == std::errc{} ? std::string(buf, r.ptr) : exponent_text(x);
}
}  // namespace detail

// The shortest text that reads back as the same double.
inline std::string shortest_text(double x) { return detail::checked_text(x); }

// `decimals` after the point, correctly rounded; inf and nan as to_chars
// writes them.
inline std::string fixed_text(double x, int decimals) {
    return detail::checked_text(x, std::chars_format::fixed, decimals);
}

// `digits` significant digits, as printf's %g.
inline std::string general_text(double x, int digits) {
    return detail::checked_text(x, std::chars_format::general, digits);
}

}  // namespace io
