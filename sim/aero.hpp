// Aerodynamic coefficients against Mach number: tables of [mach, value]
// rows, given inline in a scenario or read from a CSV file.
#pragma once

#include <array>
#include <cstddef>
#include <string>

namespace sim {

// The value of a table of (x, y) rows at x, x increasing from row to row:
// linear between rows, the first row's y held before it and the last row's
// after it (at a row's own x, the interval that ends there).  The one
// interpolation of every scenario table (bank schedules, Mach tables).
inline double held_linear(const std::array<double, 2>* rows, std::size_t size, double x) noexcept {
    if (size == 0) return 0;
    if (!(x > rows[0][0])) return rows[0][1];
    for (std::size_t i = 1; i < size; ++i)
        if (x <= rows[i][0]) {
            const double u = (x - rows[i - 1][0]) / (rows[i][0] - rows[i - 1][0]);
            return rows[i - 1][1] + u * (rows[i][1] - rows[i - 1][1]);
        }
    return rows[size - 1][1];
}

// A coefficient against Mach number: at least two rows [mach, value], Mach
// not negative and increasing strictly; linear between rows and held beyond
// the ends.  Fixed capacity, so that a scenario copies without allocating
// and a run allocates nothing.  Empty (size 0): not given.
struct mach_table {
    static constexpr std::size_t capacity = 128;
    std::size_t size = 0;
    std::array<std::array<double, 2>, capacity> rows{};

    bool given() const noexcept { return size != 0; }
    double at(double mach) const noexcept { return held_linear(rows.data(), size, mach); }
};

// The columns of an aerodynamic table file after `mach`.
inline constexpr const char* drag_coefficient_column = "drag_coefficient";
inline constexpr const char* lift_to_drag_column = "lift_to_drag";

// What an aerodynamic table file gives: either table, or both.
struct aero_tables {
    mach_table drag_coefficient, lift_to_drag;
};

// A CSV file: '#' comments and blank lines anywhere; a header `mach` then
// one or both of `drag_coefficient` and `lift_to_drag` (each once, in any
// order); then 2 to mach_table::capacity rows, Mach not negative and
// increasing strictly, every value a finite number, a drag coefficient
// positive, a lift-to-drag ratio not negative.  Throws std::runtime_error
// "FILE:LINE: what" (or "FILE: what").
aero_tables load_aero_tables(const std::string& path);
aero_tables parse_aero_tables(const std::string& text, const std::string& name);

}  // namespace sim
