/*
 * Evaluates the Tauber-Sutton radiative flux for Earth air: the velocity function comes from the
 * table through held_linear, and the flux function combines it with the nose-radius and density
 * powers. heating_of copies the scenario's nose radius, Sutton-Graves constant and radiative model
 * into a stagnation_heating.
 */
#include "sim/heating.hpp"

#include <algorithm>
#include <array>

#include "sim/aero.hpp"

namespace sim {

namespace {

// f(V) for Earth air, [V m/s, f]: Tauber and Sutton (1991), the table of the
// velocity function for Earth entries.
constexpr std::array<std::array<double, 2>, 19> tauber_sutton_earth_f = {{
    {9000, 1.5},   {9250, 4.3},   {9500, 9.7},   {9750, 19.5},  {10000, 35},   {10250, 55},   {10500, 81},
    {10750, 115},  {11000, 151},  {11500, 238},  {12000, 359},  {12500, 495},  {13000, 660},  {13500, 850},
    {14000, 1065}, {14500, 1313}, {15000, 1550}, {15500, 1780}, {16000, 2040},
}};
// These tie the table's first and last speeds to the span the header publishes, so editing one
// without the other fails to compile.
static_assert(tauber_sutton_earth_f.front()[0] == earth_air_radiative_lowest_m_s);
static_assert(tauber_sutton_earth_f.back()[0] == earth_air_radiative_highest_m_s);

// The correlation's constants for Earth (SI; the flux in W/cm^2).
constexpr double earth_c = 4.736e4, earth_b = 1.22;
constexpr double earth_a_factor = 1.072e6, earth_a_speed_exponent = -1.88, earth_a_density_exponent = -0.325;
constexpr double earth_a_limit = 1.0;

}  // namespace

double earth_air_radiative_velocity_function(double v_m_s) noexcept {
    // The negated comparison sends a NaN speed to 0 along with speeds below the table.
    if (!(v_m_s >= earth_air_radiative_lowest_m_s)) return 0;
    return held_linear(tauber_sutton_earth_f.data(), tauber_sutton_earth_f.size(), v_m_s);
}

double earth_air_radiative_flux_w_cm2(double rho, double v_m_s, double nose_radius_m) noexcept {
    const double f = earth_air_radiative_velocity_function(v_m_s);
    // Returns before raising the density to a negative exponent, which a zero density would turn
    // into an infinity.
    if (f == 0 || !(rho > 0)) return 0;
    // The exponent on the nose radius falls as speed and density grow and is capped at 1.
    const double a = std::min(earth_a_limit, earth_a_factor * std::pow(v_m_s, earth_a_speed_exponent) *
                                                 std::pow(rho, earth_a_density_exponent));
    return earth_c * std::pow(nose_radius_m, a) * std::pow(rho, earth_b) * f;
}

stagnation_heating heating_of(const scenario& s) noexcept {
    return {s.vehicle.nose_radius_m, s.atmosphere.sutton_graves_constant, s.atmosphere.radiative_heating};
}

}  // namespace sim
