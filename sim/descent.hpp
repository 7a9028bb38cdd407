// The descent from a 200 km orbit to the ground: start-up, the main loop with
// the parachute and ground rules, and the two trajectory files.
#pragma once

#include <fcntl.h>

#include <array>

#include "sim/model.hpp"

namespace sim {

// Constants of the run (SI unless marked).
namespace descent {
inline constexpr float pi = 3.1415927f;
inline constexpr float cd = 0.47f;              // drag coefficient
inline constexpr float r_ref_body = 2.0f;       // m, radius of the drag area
inline constexpr float r_ref_chute = 20.0f;     // m, once the parachute is open
inline constexpr float mass = 2800.0f;          // kg
inline constexpr float p0 = 101000.0f;          // Pa, surface pressure
inline constexpr float molar_mass = 29.0f;      // kg/kmol
inline constexpr float r_gas = 8314.0f;         // J/(kmol K)
inline constexpr float temp = 300.0f;           // K
inline constexpr float g_const = 6.67408e-11f;  // gravitational constant
inline constexpr float m_earth = 5.9722e24f;    // kg
inline constexpr float v_init = 7.788408f;      // km/s
inline constexpr float gamma0 = 0.7f;           // degrees below the local horizontal
inline constexpr float dt_out = 1.0f;           // s between records
inline constexpr int n_out = 20000;             // largest number of records
inline constexpr float rel_tol = 1e-8f;
inline constexpr float abs_tol = 1e-8f;
inline constexpr float chute_alt = 5.0f;        // km
inline constexpr float ground_alt = 0.0f;       // km
}  // namespace descent

// k_drag for a circular drag area of radius r_ref (m).
float drag_factor(float r_ref) noexcept;

// The model parameters at start-up, before the parachute.
model_params initial_model_params() noexcept;

// (px, py, vx, vy) at t = 0: 200 km up, velocity 0.7 degrees below the horizontal.
std::array<float, 4> initial_state() noexcept;

// What a run did, for tests and benchmarks.
struct run_report {
    int records = 0;                 // records written to fall.dat
    std::array<int, 11> returns{};   // integrator return codes -2 .. 8, at [code + 2]
    long evaluations = 0;            // calls of the derivative routine
    int parachute_record = 0;        // the first record at chute_alt or below (0: none)

    int returns_of(int code) const noexcept { return returns[static_cast<std::size_t>(code + 2)]; }
};

// What a test may vary; the program always runs with the defaults.
struct descent_settings {
    std::array<float, 4> state = initial_state();
    float abs_tol = descent::abs_tol;
};

// Runs the whole descent, writing fall.dat and fall_lv.dat relative to
// `dir_fd`, and returns the process exit status: 0 for a regular end (the
// ground or the record limit), 1 when the integrator stops the run, 2 when a
// trajectory file fails.  Diagnostics go to standard error.
int run_descent(int dir_fd = AT_FDCWD, run_report* report = nullptr,
                const descent_settings& settings = {});

}  // namespace sim
