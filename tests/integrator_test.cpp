#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <vector>

#include "integration.hpp"
#include "ode/rkf45.hpp"

namespace {

using test_support::integration;
using test_support::still;
using test_support::decay;

// ---------------------------------------------------------------------------
// Known solutions, in double: the global error follows the tolerance.

struct known_solution {
    const char* name;
    integration<double>::system f;
    std::vector<double> y0;
    double t_end;
    std::function<std::vector<double>(double)> exact;
};

std::vector<known_solution> known_solutions() {
    return {
        {"exponential decay", [](double, const double* y, double* d) { d[0] = -0.5 * y[0]; }, {2.0},
         10.0, [](double t) { return std::vector<double>{2.0 * std::exp(-0.5 * t)}; }},
        {"harmonic oscillator",
         [](double, const double* y, double* d) {
             d[0] = y[1];
             d[1] = -4.0 * y[0];
         },
         {1.0, 0.0}, 20.0,
         [](double t) { return std::vector<double>{std::cos(2 * t), -2 * std::sin(2 * t)}; }},
        {"circular two-body orbit",
         test_support::circular,
         {1.0, 0.0, 0.0, 1.0}, 3 * 2 * std::numbers::pi,
         [](double t) { return std::vector<double>{std::cos(t), std::sin(t), -std::sin(t), std::cos(t)}; }},
    };
}

TEST(IntegratorDouble, ConvergesToKnownSolutions) {
    for (const auto& c : known_solutions()) {
        double previous_error = std::numeric_limits<double>::infinity();
        for (double tol : {1e-5, 1e-8, 1e-11}) {
            SCOPED_TRACE(testing::Message() << c.name << ", tolerance " << tol);
            integration<double> run(c.f, c.y0, tol, tol);
            const int outputs = 10;
            for (int i = 1; i <= outputs; ++i) {
                const double tout = c.t_end * i / outputs;
                while (run.advance(tout) == ode::status::work_limit) run.flag = 2;  // go on
                ASSERT_EQ(run.flag, ode::status::reached);
                ASSERT_EQ(run.t, tout);
            }
            const std::vector<double> exact = c.exact(c.t_end);
            double error = 0;
            for (std::size_t k = 0; k < exact.size(); ++k)
                error = std::max(error, std::abs(run.y[k] - exact[k]));
            EXPECT_LT(error, 2000 * tol);
            EXPECT_LT(error, previous_error);
            previous_error = error;
        }
    }
}

TEST(IntegratorDouble, RunsBackwardsInTime) {
    integration<double> run(decay<double>, {1.0, 2.0}, 1e-10, 1e-10);
    ASSERT_EQ(run.advance(-3.0), ode::status::reached);
    EXPECT_EQ(run.t, -3.0);
    EXPECT_NEAR(run.y[0], std::exp(3.0), 1e-6);
    EXPECT_NEAR(run.y[1], 2 * std::exp(3.0), 2e-6);
    EXPECT_LT(run.step(), 0.0);
}

// ---------------------------------------------------------------------------
// The method itself: one Fehlberg step of y' = (p+1) t^p from t0 = 1, where
// y = t^(p+1).  A fifth-order method integrates p <= 4 exactly, and its
// embedded fourth-order partner p <= 3, so the error estimate vanishes there.
// Starting away from t = 0 makes every node and weight count.

TEST(Method, MonomialsPinTheTableau) {
    // Difference of the fifth- and fourth-order weights, from the tableau.
    const double e[6] = {1.0 / 360, 0, -128.0 / 4275, -2197.0 / 75240, 1.0 / 50, 2.0 / 55};
    for (int p = 0; p <= 5; ++p) {
        SCOPED_TRACE(testing::Message() << "p = " << p);
        auto f = [p](double t, const double*, double* d) { d[0] = (p + 1) * std::pow(t, p); };
        const double t0 = 1.0, h = 0.5;
        std::array<double, 1> y{1.0}, dydt{}, ynew{};
        std::array<std::array<double, 1>, 6> k{};
        f(t0, y.data(), dydt.data());
        ode::fehl(f, 1, y.data(), t0, h, dydt.data(), k[1].data(), k[2].data(), k[3].data(), k[4].data(),
                  k[5].data(), ynew.data());
        k[0] = dydt;
        const double exact = std::pow(t0 + h, p + 1);
        double estimate = 0;
        for (int i = 0; i < 6; ++i) estimate += h * e[i] * k[static_cast<std::size_t>(i)][0];
        const double rounding = 1e-14 * exact;
        if (p <= 4) {
            EXPECT_NEAR(ynew[0], exact, rounding);
        } else {
            EXPECT_GT(std::abs(ynew[0] - exact), 1e3 * rounding);
        }
        if (p <= 3) {
            EXPECT_NEAR(estimate, 0.0, rounding);
        } else {
            EXPECT_GT(std::abs(estimate), 1e3 * rounding);
        }
    }
}

// ---------------------------------------------------------------------------
// Edge cases of the body, in float, as the program uses it.

TEST(Integrator, FirstCallAtTheOutputPointOnlyEvaluates) {
    integration<float> run(decay<float>, {1.0f, -3.0f}, 1e-6f, 1e-6f);
    run.t = 4.0f;
    EXPECT_EQ(run.advance(4.0f), ode::status::reached);
    EXPECT_EQ(run.evals(), 1);
    EXPECT_EQ(run.t, 4.0f);
    EXPECT_EQ(run.y, (std::vector<float>{1.0f, -3.0f}));
    EXPECT_EQ(ode::derivative(run.work.data())[0], -1.0f);  // at the start
}

TEST(Integrator, RelativeToleranceBelowTheFloorIsRaised) {
    const float floor = 1e-12f + 4.4e-16f;
    for (float rel : {0.0f, 1e-13f, std::numeric_limits<float>::quiet_NaN()}) {
        SCOPED_TRACE(rel);
        integration<float> run(decay<float>, {1.0f, 1.0f}, rel, 1e-6f);
        run.view().eval_count() = -77;
        EXPECT_EQ(run.advance(1.0f), ode::status::tolerance_raised);
        EXPECT_EQ(run.rel_tol, floor);
        EXPECT_EQ(run.resume_code(), ode::status::tolerance_raised);
        EXPECT_EQ(run.evals(), -77);  // nothing evaluated
        EXPECT_EQ(run.t, 0.0f);
        EXPECT_EQ(run.y, (std::vector<float>{1.0f, 1.0f}));
    }
}

TEST(Integrator, StepsRunBackwardsWithMagnitudeRules) {
    integration<float> run(decay<float>, {1.0f, 0.5f}, 1e-6f, 1e-6f);
    for (int i = 1; i <= 4; ++i) {
        const float tout = -0.5f * static_cast<float>(i);
        ASSERT_EQ(run.advance(tout), ode::status::reached);
        ASSERT_EQ(run.t, tout);
        run.flag = 2;
    }
    EXPECT_LT(run.step(), 0.0f);
    EXPECT_NEAR(run.y[0], std::exp(2.0f), 1e-4f);
}

TEST(Integrator, CrowdingReturnsSevenOnTheHundredthCallAndResets) {
    // With dy/dt = 0 every accepted step proposes five times itself, so after
    // the first call each step is at least twice the one-second interval.
    integration<float> run(still<float>, {3.0f}, 1e-6f, 1e-6f);
    int calls = 0;
    float tout = 0.0f;
    do {
        ++calls;
        tout = run.t + 1.0f;
        run.advance(tout);
        ASSERT_TRUE(run.flag == ode::status::reached || run.flag == ode::status::crowded);
        if (run.flag == ode::status::reached) run.flag = 2;
    } while (run.flag != ode::status::crowded && calls < 200);
    EXPECT_EQ(run.flag, ode::status::crowded);
    EXPECT_EQ(calls, 101);  // call 1 sets the step; calls 2 .. 101 count
    EXPECT_EQ(run.crowd(), 0);
    EXPECT_EQ(run.t, 100.0f);  // not advanced
    run.flag = 2;
    EXPECT_EQ(run.advance(tout), ode::status::reached);
    EXPECT_EQ(run.t, 101.0f);
    EXPECT_EQ(run.crowd(), 1);
}

// A fast oscillation over a long interval needs many steps.
void fast_oscillator(float, const float* y, float* d) {
    d[0] = y[1];
    d[1] = -2500.0f * y[0];
}

TEST(Integrator, WorkLimitStrikesInsideAnInterval) {
    integration<float> run(fast_oscillator, {1.0f, 0.0f}, 1e-6f, 1e-6f);
    EXPECT_EQ(run.advance(100.0f), ode::status::work_limit);
    EXPECT_GT(run.t, 0.0f);
    EXPECT_LT(run.t, 100.0f);
    EXPECT_GT(run.evals(), 3000);
    EXPECT_LE(run.evals(), 3006);
    EXPECT_EQ(run.resume_code(), ode::status::work_limit);
    // Carrying on with 2 gives a fresh count and more progress.
    const float reached = run.t;
    run.flag = 2;
    EXPECT_EQ(run.advance(100.0f), ode::status::work_limit);
    EXPECT_GT(run.t, reached);
}

TEST(Integrator, WorkLimitIsCheckedOnlyBeforeAnAttempt) {
    integration<float> run(decay<float>, {1.0f, 1.0f}, 1e-6f, 1e-6f);
    ASSERT_EQ(run.advance(0.01f), ode::status::reached);
    // One more step to the next output point starts at 2998 and ends above 3000 ...
    run.view().eval_count() = 2998;
    run.flag = 2;
    ASSERT_EQ(run.advance(0.02f), ode::status::reached);
    EXPECT_EQ(run.evals(), 3004);
    // ... so the next call stops before any step, with t and y unchanged.
    const std::vector<float> y = run.y;
    run.flag = 2;
    EXPECT_EQ(run.advance(0.03f), ode::status::work_limit);
    EXPECT_EQ(run.t, 0.02f);
    EXPECT_EQ(run.y, y);
    run.flag = 2;
    EXPECT_EQ(run.advance(0.03f), ode::status::reached);
    EXPECT_EQ(run.evals(), 6);
}

TEST(Integrator, HalvesTheLastTwoStepsAndLandsExactlyOnTheOutputPoint) {
    // After one exact step from 0 to 1 the proposal is 5; asking for 8.3
    // leaves between one and two steps: half the distance, then the rest.
    integration<float> run(still<float>, {3.0f}, 1e-6f, 1e-6f);
    ASSERT_EQ(run.advance(1.0f), ode::status::reached);
    ASSERT_EQ(run.step(), 5.0f);
    const float tout = 8.3f;
    run.flag = -2;  // one step per call
    ASSERT_EQ(run.advance(tout), ode::status::one_step);
    EXPECT_EQ(run.t, 0.5f * (tout - 1.0f) + 1.0f);
    ASSERT_EQ(run.advance(tout), ode::status::reached);
    EXPECT_EQ(run.t, tout);
}

TEST(Integrator, ANonPositiveErrorScaleReturnsFive) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct row {
        const char* what;
        integration<float>::system f;
        std::vector<float> y0;
        float abs_tol;
    };
    const row rows[] = {
        {"NaN component of y", decay<float>, {1.0f, nan}, 1e-6f},
        {"derivative turns NaN inside the step",
         [nan](float t, const float* y, float* d) {
             d[0] = t > 0.0f ? nan : -y[0];
             d[1] = -y[1];
         },
         {1.0f, 1.0f}, 1e-6f},
        {"pure relative test on a zero component", still<float>, {0.0f}, 0.0f},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        integration<float> run(r.f, r.y0, 1e-6f, r.abs_tol);
        EXPECT_EQ(run.advance(1.0f), ode::status::scale_not_positive);
        EXPECT_EQ(run.t, 0.0f);
        EXPECT_EQ(run.resume_code(), ode::status::scale_not_positive);
    }
}

// The integrator works on packs of lanes with a scalar tail.  Identical,
// uncoupled components must come out with identical bits wherever they fall.
template <class Real>
void check_lanes_match_scalar_tail(int n) {
    auto f = [n](Real t, const Real* y, Real* d) {
        for (int k = 0; k < n; ++k) d[k] = -(y[k] * y[k]) * y[k] + static_cast<Real>(std::sin(double(t)));
    };
    integration<Real> run(f, std::vector<Real>(static_cast<std::size_t>(n), Real(1.5)), Real(1e-6), Real(1e-7));
    run.flag = -1;
    for (int i = 0; i < 200 && run.flag != ode::status::reached; ++i) {
        run.advance(Real(10));
        for (int k = 1; k < n; ++k) ASSERT_EQ(run.y[static_cast<std::size_t>(k)], run.y[0]) << "component " << k;
        run.flag = run.flag == ode::status::one_step ? -2 : run.flag;
    }
    EXPECT_EQ(run.flag, ode::status::reached);
}

TEST(Integrator, PackedAndScalarComponentsGiveTheSameBits) {
    check_lanes_match_scalar_tail<float>(7);   // one pack of four, three on the tail
    check_lanes_match_scalar_tail<double>(5);  // two packs of two, one on the tail
}

TEST(Integrator, WorkspaceSizesFollowTheLayout) {
    static_assert(ode::work_size(4) == 27);
    static_assert(ode::iwork_size == 5);
    static_assert(ode::saved_abs_tol_slot(4) == ode::work_size(4) - 1);
}

}  // namespace
