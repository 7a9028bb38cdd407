// The U.S. Standard Atmosphere 1976's defining constants, and its upper
// atmosphere (86 to 1000 km) tabulated from the standard's diffusion
// equations.  The integration runs once, at build time: the tool
// tools/us76_upper_table.cpp writes its nodes into a generated header that
// the library compiles in (sim/atmosphere.cpp), so no process pays for it.
#pragma once

#include <cstddef>
#include <vector>

namespace sim::us76 {

constexpr double g0 = 9.80665;          // m/s^2, g0'
constexpr double r_star = 8314.32;      // J/(kmol K)
constexpr double m0 = 28.9644;          // kg/kmol, sea-level mean molar mass
constexpr double r0_km = 6356.766;      // effective Earth radius
constexpr double gamma_air = 1.4;
constexpr double gmr_per_km = g0 * m0 / r_star * 1000.0;  // K per km' of geopotential

constexpr double geopotential_km(double z_km) noexcept { return r0_km * z_km / (r0_km + z_km); }
constexpr double geometric_km(double h_km) noexcept { return r0_km * h_km / (r0_km - h_km); }

// The upper table: geometric altitude upper_start_km + upper_step_km i.
constexpr double upper_start_km = 86.0;
constexpr double upper_step_km = 0.1;
constexpr std::size_t upper_nodes = 9141;  // 86.0 .. 1000.0

// One node: ln density, d ln density / dz to the next node (the last node's
// as the one before), ln pressure, kinetic temperature, speed of sound.
struct upper_node {
    double ln_density, slope, ln_pressure, temperature_k, sound_m_s;
};

// Integrates the species' number densities from 86 km (RK4 on the nodes).
std::vector<upper_node> integrate_upper();

}  // namespace sim::us76
