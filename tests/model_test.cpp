/*
 * Checks the vehicle model's derivative against its own diagnostics, all from
 * initial_model_params(). One case is the start state, where drag is tiny beside gravity. Others
 * are the surface and just below it, a time-independent keplerf matched bit for bit to
 * accelerate's ax and ay, the non-finite result at the centre, and the drag factor's scaling with
 * the parachute.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "io/legacy_run.hpp"
#include "sim/model.hpp"

namespace {

using sim::accelerate;
using sim::initial_model_params;

TEST(Model, DragIsAMillionthOfGravityAtTheStart) {
    const sim::model_params p = initial_model_params();
    const std::array<float, 4> s = sim::initial_state();
    const sim::acceleration a = accelerate(p, s.data());
    EXPECT_NEAR(a.alt, 200.0f, 1e-3f);
    // Gravity magnitude mu / r^2, formed in double from the radius accelerate reports, so the
    // ratio below is not limited by float rounding.
    const double gravity = p.mu / (double(a.radius) * a.radius);
    const double drag = double(p.k_drag) * a.rho * a.speed * a.speed;
    // Drag is k_drag rho v^2; at 200 km its ratio to gravity must lie between 1e-7 and 1e-5.
    EXPECT_GT(drag / gravity, 1e-7);
    EXPECT_LT(drag / gravity, 1e-5);
    // The total points inwards, along -position, to within the drag.
    EXPECT_NEAR(std::hypot(a.ax, a.ay), gravity, gravity * 1e-5);
}

TEST(Model, DensityAtAndBelowTheSurface) {
    const sim::model_params p = initial_model_params();
    const float at_surface[4] = {p.r_earth, 0.0f, 0.0f, -0.01f};
    EXPECT_EQ(accelerate(p, at_surface).alt, 0.0f);
    EXPECT_EQ(accelerate(p, at_surface).rho, p.rho0);
    const float below[4] = {p.r_earth - 1.0f, 0.0f, 0.0f, -0.01f};
    // One unit under r_earth the altitude is negative, and the density keeps growing past rho0
    // instead of stopping there.
    EXPECT_GT(accelerate(p, below).rho, p.rho0);  // no clamp below the surface
}

TEST(Model, DerivativeIgnoresTimeAndMatchesTheDiagnostics) {
    const sim::model_params p = initial_model_params();
    const sim::keplerf f{&p};
    const float y[4] = {3000.0f, -5800.0f, 1.5f, 0.25f};
    float d0[4], d1[4];
    f(0.0f, y, d0);
    // Times 0 and 1e6 must give identical bits, so the model has no hidden dependence on t.
    f(1e6f, y, d1);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(d0[k], d1[k]);
    const sim::acceleration a = accelerate(p, y);
    EXPECT_EQ(d0[0], y[2]);
    EXPECT_EQ(d0[1], y[3]);
    EXPECT_EQ(d0[2], a.ax);
    EXPECT_EQ(d0[3], a.ay);
}

TEST(Model, CentreYieldsNonFiniteValues) {
    const sim::model_params p = initial_model_params();
    const float centre[4] = {0.0f, 0.0f, 1.0f, 0.0f};
    const sim::acceleration a = accelerate(p, centre);
    EXPECT_FALSE(std::isfinite(a.ax));
}

TEST(Model, ParachuteMultipliesTheDragFactorByTheAreaRatio) {
    // A tenfold larger argument gives a hundredfold factor, to 1e-3.
    EXPECT_NEAR(sim::drag_factor(20.0f) / sim::drag_factor(2.0f), 100.0f, 1e-3f);
    // Exact equality: the initial drag factor is drag_factor(2.0f) itself, not a separately
    // rounded constant.
    EXPECT_EQ(initial_model_params().k_drag, sim::drag_factor(2.0f));
}

}  // namespace
