// Stagnation-point heating of a state: convective by Sutton-Graves with the
// air's constant, and radiative by the Tauber-Sutton correlation for Earth
// air (or none).  Fluxes in W/cm^2; density in kg/m^3, speed in m/s, nose
// radius in m.
#pragma once

#include <cmath>

#include "sim/constants.hpp"
#include "sim/scenario.hpp"

namespace sim {

// The radiative stagnation-point flux of Earth air, W/cm^2, by
//   M. E. Tauber and K. Sutton, "Stagnation-point radiative heating relations
//   for Earth and Mars entries", J. Spacecraft and Rockets 28(1), 1991:
// q_r = C R_n^a rho^b f(V) with C = 4.736e4, b = 1.22 and
// a = 1.072e6 V^-1.88 rho^-0.325, a capped at 1 (the paper's limit for
// Earth).  f(V) is the paper's table from 9 to 16 km/s (linear between its
// rows); below 9 km/s the flux is zero, above 16 km/s f is held at its last
// value (the plausibility checks warn of such an entry).
double earth_air_radiative_flux_w_cm2(double rho, double v_m_s, double nose_radius_m) noexcept;
// f(V) of the same correlation: 0 below the table, held above it.
double earth_air_radiative_velocity_function(double v_m_s) noexcept;
// The speeds the f(V) table spans, m/s.
inline constexpr double earth_air_radiative_lowest_m_s = 9000;
inline constexpr double earth_air_radiative_highest_m_s = 16000;

struct heat_fluxes {
    double convective, radiative;  // W/cm^2
    double total() const noexcept { return convective + radiative; }
};

// The heating of a vehicle's stagnation point in the scenario's air: its
// nose radius, the air's Sutton-Graves constant and radiative model.
struct stagnation_heating {
    double nose_radius_m, sutton_graves_k;
    radiative_heating_model radiative_model = radiative_heating_model::none;

    // Sutton-Graves: k sqrt(rho / r_n) V^3, W/m^2, as W/cm^2.
    double convective_w_cm2(double rho, double v_m_s) const noexcept {
        return sutton_graves_k * std::sqrt(rho / nose_radius_m) * (v_m_s * v_m_s * v_m_s) / cm2_per_m2;
    }
    double radiative_w_cm2(double rho, double v_m_s) const noexcept {
        return radiative_model == radiative_heating_model::earth_air
                   ? earth_air_radiative_flux_w_cm2(rho, v_m_s, nose_radius_m)
                   : 0.0;
    }
    heat_fluxes at(double rho, double v_m_s) const noexcept {
        return {convective_w_cm2(rho, v_m_s), radiative_w_cm2(rho, v_m_s)};
    }
};

// The scenario's vehicle in the scenario's air.
stagnation_heating heating_of(const scenario& s) noexcept;

}  // namespace sim
