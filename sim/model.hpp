// Planar point-mass dynamics of the descent: inverse-square gravity plus drag
// in an exponential atmosphere.  Units: km, s, km/s; density in kg/m^3.
//
// Every formula is a template over the real type and keeps one grouping for
// both: the float instantiation is the legacy arithmetic operation by
// operation, the double one the same model carried in double.  exp, sin and cos
// are evaluated in double and rounded back, as the legacy run does.
#pragma once

#include <array>
#include <cmath>
#include <cstring>
#include <string>

#include "sim/atmosphere.hpp"
#include "sim/constants.hpp"
#include "sim/scenario.hpp"
#include "sim/wide_math.hpp"

namespace sim {

// The derived model parameters.  derive_model_params fills them once; the
// engine rewrites `k_drag` when the parachute opens; the derivative routine
// only reads them.
template <class Real>
struct basic_model_params {
    Real mu;                 // km^3/s^2, gravitational parameter of the planet
    Real r_earth;            // km
    Real rho0;               // kg/m^3, air density at zero altitude
    Real inv_scale_height;   // 1/km
    Real density_factor;     // multiplier on the density (1: the model as it is)
    Real k_drag;             // k_drag * rho * speed * v is the drag acceleration in km/s^2
    // Another atmosphere in place of the exponential one (rho0 and the scale
    // height then unused); null: the exponential one.
    const air_model* air = nullptr;
    // A drag coefficient against the Mach number in place of the constant
    // one: the drag factor is then taken at every state from the drag area
    // in force (the [parachute] table's once open), the mass and the
    // coefficient at the state's Mach number, and k_drag is only what
    // [[parachute]] stages add to it (0 without).  Null: k_drag as it is.
    const mach_table* drag_table = nullptr;
    Real drag_area_m2 = 0, mass_kg = 0;
    double sound_m_s = 0;  // the exponential air's speed of sound, for the Mach number
};

// 1/2 of rho v^2 with v in km/s (10^6 to m^2/s^2), and m/s^2 back to km/s^2 (10^-3).
template <class Real>
inline constexpr Real drag_units = static_cast<Real>(500.0);

// The drag factor of a drag area (m^2) and coefficient for a mass (kg), in
// the legacy grouping: (500 (A cd)) / m.
template <class Real>
inline Real drag_factor_of(Real area_m2, Real cd, Real mass_kg) noexcept {
    return (drag_units<Real> * (area_m2 * cd)) / mass_kg;
}

// The Mach number of a speed at an altitude: the exponential air's one
// speed of sound (`sound_m_s`), or the profile's at the altitude.
inline double local_mach(const air_model* air, double sound_m_s, double altitude_km, double v_m_s) noexcept {
    return v_m_s / (air == nullptr ? sound_m_s : air->at(altitude_km).speed_of_sound_m_s);
}

// The drag factor at a state (speed km/s, altitude km): k_drag, or from the
// drag table at the state's Mach number.
template <class Real>
[[gnu::always_inline]] inline Real drag_factor_at(const basic_model_params<Real>& p, Real speed, Real alt) noexcept {
    if (p.drag_table == nullptr) [[likely]]
        return p.k_drag;
    const double mach = local_mach(p.air, p.sound_m_s, static_cast<double>(alt), km_to_m * static_cast<double>(speed));
    return drag_factor_of(p.drag_area_m2, static_cast<Real>(p.drag_table->at(mach)), p.mass_kg) + p.k_drag;
}

// The parachute opens: its drag factor and drag area (`chute` is the
// parameters with the parachute open).
template <class Real>
inline void open_parachute(basic_model_params<Real>& p, const basic_model_params<Real>& chute) noexcept {
    p.k_drag = chute.k_drag;
    p.drag_area_m2 = chute.drag_area_m2;
}
using model_params = basic_model_params<float>;

// Everything the acceleration formula yields at one state.
template <class Real>
struct basic_acceleration {
    Real radius;  // km from the centre
    Real speed;   // km/s
    Real alt;     // km above the surface
    Real rho;     // kg/m^3
    Real ax;      // km/s^2
    Real ay;      // km/s^2
};
using acceleration = basic_acceleration<float>;

// The acceleration formula, shared by the derivative routine and the engine's
// diagnostics.  `state` is (px, py, vx, vy).  No guard at the centre: a zero
// radius yields infinities or NaNs.  The density factor multiplies after the
// legacy density, so a factor of 1 keeps every bit.
//
// place() is its first part: radius, speed and altitude only (rho, ax and ay
// are left unset), for a caller that has the rest already.
template <class Real>
inline basic_acceleration<Real> place(const basic_model_params<Real>& p, const Real* state) noexcept {
    const Real px = state[0], py = state[1], vx = state[2], vy = state[3];
    basic_acceleration<Real> a;
    a.radius = std::sqrt(px * px + py * py);
    a.speed = std::sqrt(vx * vx + vy * vy);
    a.alt = a.radius - p.r_earth;
    return a;
}

//
// `plain` is the model without another atmosphere and without a drag table
// (p.air and p.drag_table null), as the legacy run flies it: the same bits
// in a body small enough to be inlined at each of the integrator's calls.
template <class Real, bool plain = false>
[[gnu::always_inline]] inline basic_acceleration<Real> accelerate(const basic_model_params<Real>& p,
                                                         const Real* state) noexcept {
    const Real px = state[0], py = state[1], vx = state[2], vy = state[3];
    basic_acceleration<Real> a = place(p, state);
    if (plain || p.air == nullptr) [[likely]]
        a.rho = (p.rho0 * wide_exp(-(p.inv_scale_height * a.alt))) * p.density_factor;
    else
        a.rho = static_cast<Real>(p.air->density_kg_m3(static_cast<double>(a.alt))) * p.density_factor;
    const Real radius3 = a.radius * (a.radius * a.radius);
    const Real k_drag = plain ? p.k_drag : drag_factor_at(p, a.speed, a.alt);
    const Real drag = (k_drag * a.rho) * a.speed;
    a.ax = -((px * p.mu) / radius3) - vx * drag;
    a.ay = -((py * p.mu) / radius3) - vy * drag;
    return a;
}

// ---- Canopies opening over time --------------------------------------------------

// The fraction of its full drag area a canopy has at tau = (t - t_open) /
// inflation time: tau^exponent, 0 before the opening and 1 once inflated.
template <class Real>
inline Real inflated_fraction(Real tau, Real exponent) noexcept {
    if (!(tau > 0)) return 0;
    if (!(tau < 1)) return 1;
    return static_cast<Real>(std::pow(tau, exponent));
}

// A canopy inflating: the drag factor it adds grows from 0 at t_open to
// k_full at t_open + duration by the law above.  Inactive: none inflates,
// and the drag factor is the parameters' own.
template <class Real>
struct inflation {
    bool active = false;
    Real k_full = 0, t_open = 0, inv_duration = 0, exponent = 1;
    Real drag_factor(Real k_steady, Real t) const noexcept {
        return k_steady + k_full * inflated_fraction((t - t_open) * inv_duration, exponent);
    }
    // The parameters at time t: the steady drag factor plus the inflating canopy's.
    template <class Params>
    Params at(const Params& steady, Real t) const noexcept {
        Params p = steady;
        if (active) p.k_drag = drag_factor(steady.k_drag, t);
        return p;
    }
};

// Derivative routine for the integrator: deriv = (vx, vy, ax, ay).  The time
// has no influence.
// `plain`: the parameters have no other atmosphere and no drag table (see accelerate).
template <class Real, bool plain = false>
struct basic_keplerf {
    const basic_model_params<Real>* params;
    [[gnu::always_inline]] void operator()(Real /*t*/, const Real* y, Real* deriv) const noexcept {
        const basic_acceleration<Real> a = accelerate<Real, plain>(*params, y);
        // One store of all four: the integrator reads them back as packs, and
        // four separate stores would stall that load until each had landed.
        const Real out[4] = {y[2], y[3], a.ax, a.ay};
        std::memcpy(deriv, out, sizeof out);
    }
};
using keplerf = basic_keplerf<float>;

// The same with a canopy inflating: the time enters through its drag area
// then only, so the steady flight costs one test more.
template <class Real>
struct basic_canopy_keplerf {
    const basic_model_params<Real>* params;
    const inflation<Real>* inflating;
    void operator()(Real t, const Real* y, Real* deriv) const noexcept {
        if (!inflating->active) [[likely]] {
            basic_keplerf<Real>{params}(t, y, deriv);
            return;
        }
        const basic_model_params<Real> p = inflating->at(*params, t);
        basic_keplerf<Real>{&p}(t, y, deriv);
    }
};

// ---- The model's parameters from a scenario ------------------------------------
// The scenario names the constants; the model reads them (never the other way).

// k_drag for a circular drag area of radius r_ref_m (m): (500 (A cd)) / m.
// The 500 folds the half of the dynamic pressure with the units: (km/s)^2 to
// m^2/s^2 (1e6) and m/s^2 back to km/s^2 (1e-3).
template <class Real>
Real drag_factor(const scenario& s, double r_ref_m) noexcept;
// The same for a drag area given as such, at its own drag coefficient (a canopy).
template <class Real>
Real drag_factor_of_area(const scenario& s, double drag_coefficient, double area_m2) noexcept;

// mu, radius, rho0, the scale height and the drag factor before the parachute.
template <class Real>
basic_model_params<Real> derive_model_params(const scenario& s) noexcept;
// The same with the parachute open.
template <class Real>
basic_model_params<Real> derive_parachute_params(const scenario& s) noexcept;

// (px, py, vx, vy) at t = 0 from the entry: either the altitude, speed and
// flight-path angle (placed on the x axis, moving towards +y), or the vectors.
template <class Real>
std::array<Real, 4> entry_state(const scenario& s) noexcept;

// Speed of sound of the model's isothermal air (ratio of specific heats 1.4), m/s.
double speed_of_sound_m_s(const scenario& s) noexcept;
// The local speed of sound at an altitude, m/s: the isothermal value for the
// exponential air, the profile's otherwise.
double speed_of_sound_m_s(const scenario& s, double altitude_km) noexcept;

// The values the model derives from the scenario, with units, as TOML comments.
std::string derived_values_text(const scenario&);

// The built-in run in single precision, for tests and benchmarks.
// k_drag of the built-in vehicle for a circular drag area of radius r_ref (m).
float drag_factor(float r_ref) noexcept;

// The built-in model parameters at start-up, before the parachute.
model_params initial_model_params() noexcept;

// (px, py, vx, vy) at t = 0 of the built-in run: 200 km up, velocity 0.7
// degrees below the horizontal.
std::array<float, 4> initial_state() noexcept;

}  // namespace sim
