// The free-stepping solver: its method pinned by order conditions and
// polynomial problems, its dense output's order, events with known crossing
// times, and every status a misuse or a hopeless problem must end in.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <limits>
#include <numbers>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "integration.hpp"
#include "ode/solver.hpp"

namespace {

using ode::solver_status;
using dp = ode::dormand_prince<double>;

// ---------------------------------------------------------------------------
// The tableau and the continuous extension against the order conditions.

struct tableau {
    // Row i holds stage i's coefficients a_ij; the rows are filled below the diagonal and the rest
    // stays zero from the value-initialising braces.
    std::array<std::array<double, 7>, 7> a{};
    // Nodes, fifth-order weights and the embedded fourth-order weights, each over the seven
    // stages.
    std::array<double, 7> c{}, b{}, bhat{};
};

// Gathers the solver's own constants into one tableau. The seventh node is 1 and its row is the
// fifth-order weights, so the seventh stage is evaluated at the step's result. Order conditions
// are then checked on these numbers, not on a copy typed into the test.
tableau coefficients() {
    tableau m;
    m.c = {0, dp::c2, dp::c3, dp::c4, dp::c5, 1, 1};
    m.a[1] = {dp::a21};
    m.a[2] = {dp::a31, dp::a32};
    m.a[3] = {dp::a41, dp::a42, dp::a43};
    m.a[4] = {dp::a51, dp::a52, dp::a53, dp::a54};
    m.a[5] = {dp::a61, dp::a62, dp::a63, dp::a64, dp::a65};
    m.b = {dp::b1, 0, dp::b3, dp::b4, dp::b5, dp::b6, 0};
    m.a[6] = m.b;
    const std::array<double, 7> e = {dp::e1, 0, dp::e3, dp::e4, dp::e5, dp::e6, dp::e7};
    // The solver stores the difference e between the two weight sets, so the fourth-order weights
    // are b - e; stage 2 and the missing e2 are zero.
    for (std::size_t i = 0; i < 7; ++i) m.bhat[i] = m.b[i] - e[i];
    return m;
}

using vec = std::array<double, 7>;

// Componentwise product, used to build stage vectors such as c^2 or c Ac.
vec times(const vec& u, const vec& v) {
    vec r{};
    for (std::size_t i = 0; i < 7; ++i) r[i] = u[i] * v[i];
    return r;
}

// Matrix-vector product A v; A c gives each stage's sum of a_ij c_j.
vec apply_a(const tableau& m, const vec& v) {
    vec r{};
    for (std::size_t i = 0; i < 7; ++i)
        for (std::size_t j = 0; j < 7; ++j) r[i] += m.a[i][j] * v[j];
    return r;
}

// A rooted tree as used in the order conditions: the weights must satisfy dot(b, phi) = 1 / gamma
// for every tree up to the method's order.
struct tree {
    const char* name;
    vec phi;   // the elementary weight's stage vector
    int order;
    double gamma;
};

// Every rooted tree up to order five.
std::vector<tree> trees(const tableau& m) {
    const vec one{1, 1, 1, 1, 1, 1, 1};
    // c^2 and A c are reused by several larger trees; e.g. for "Ac", order 3 and gamma 6, the
    // condition reads sum_i b_i sum_j a_ij c_j = 1/6.
    const vec c = m.c, c2 = times(c, c), ac = apply_a(m, c);
    return {
        {"1", one, 1, 1},
        {"c", c, 2, 2},
        {"c^2", c2, 3, 3},
        {"Ac", ac, 3, 6},
        {"c^3", times(c, c2), 4, 4},
        {"c Ac", times(c, ac), 4, 8},
        {"Ac^2", apply_a(m, c2), 4, 12},
        {"AAc", apply_a(m, ac), 4, 24},
        {"c^4", times(c2, c2), 5, 5},
        {"c^2 Ac", times(c2, ac), 5, 10},
        {"c Ac^2", times(c, apply_a(m, c2)), 5, 15},
        {"c AAc", times(c, apply_a(m, ac)), 5, 30},
        {"Ac Ac", times(ac, ac), 5, 20},
        {"Ac^3", apply_a(m, times(c, c2)), 5, 20},
        {"A(c Ac)", apply_a(m, times(c, ac)), 5, 40},
        {"AAc^2", apply_a(m, apply_a(m, c2)), 5, 60},
        {"AAAc", apply_a(m, apply_a(m, ac)), 5, 120},
    };
}

// Plain sum of products over the seven stages.
double dot(const vec& u, const vec& v) {
    double s = 0;
    for (std::size_t i = 0; i < 7; ++i) s += u[i] * v[i];
    return s;
}

TEST(SolverMethod, TableauHasOrdersFiveAndFour) {
    const tableau m = coefficients();
    // Each row of A must sum to its node, including the seventh, where the fifth-order weights
    // must sum to 1.
    for (std::size_t i = 0; i < 7; ++i) {
        double row = 0;
        for (double x : m.a[i]) row += x;
        EXPECT_NEAR(row, m.c[i], 1e-15) << "row " << i;
    }
    bool fourth_misses_an_order_five_condition = false;
    for (const tree& t : trees(m)) {
        SCOPED_TRACE(t.name);
        // The fifth-order weights meet all 17 conditions to rounding.
        EXPECT_NEAR(dot(m.b, t.phi), 1 / t.gamma, 1e-14);
        if (t.order <= 4) {
            // The fourth-order weights meet every condition through order four.
            EXPECT_NEAR(dot(m.bhat, t.phi), 1 / t.gamma, 1e-14);
        } else if (std::abs(dot(m.bhat, t.phi) - 1 / t.gamma) > 1e-6) {
            fourth_misses_an_order_five_condition = true;
        }
    }
    EXPECT_TRUE(fourth_misses_an_order_five_condition);  // else the error estimate would vanish
}

TEST(SolverMethod, ContinuousExtensionHasOrderFourAndMatchesBothEnds) {
    const tableau m = coefficients();
    for (double theta : {0.0, 0.1, 0.3, 0.5, 0.77, 1.0}) {
        vec w{};
        // dense_weights fills the seven stage weights of the interpolant at fraction theta of the
        // step.
        dp::dense_weights(theta, w.data());
        for (const tree& t : trees(m)) {
            if (t.order > 4) continue;
            // Scaled conditions: at theta = 0.5 the tree "c", order 2 and gamma 2, requires dot(w,
            // c) = 0.25 / 2 = 0.125.
            EXPECT_NEAR(dot(w, t.phi), std::pow(theta, t.order) / t.gamma, 1e-14) << t.name << " at " << theta;
        }
    }
    // w(1) = b; w'(0) and w'(1) select the stages evaluated at the ends.
    vec w1{};
    // At theta = 1 the interpolant must land on the step's fifth-order result.
    dp::dense_weights(1.0, w1.data());
    for (std::size_t i = 0; i < 7; ++i) {
        EXPECT_NEAR(w1[i], m.b[i], 1e-15) << i;
        // The check treats stage i's weight as start·θ + d0·θ² + d1·θ³ + d2·θ⁴, whose slope at θ =
        // 1 is start + 2 d0 + 3 d1 + 4 d2; that slope must be 1 for the seventh stage, evaluated
        // at the step's end, and 0 for the rest.
        const auto& d = dp::d[i];
        const double start = i == 0 ? 1.0 : 0.0;
        const double end = start + 2 * d[0] + 3 * d[1] + 4 * d[2];
        EXPECT_NEAR(end, i == 6 ? 1.0 : 0.0, 1e-14) << i;
    }
}

// ---------------------------------------------------------------------------
// The step-size law's powers come from cheap stand-ins for log2 and 2^y: close
// to them, exact where the bits alone decide, and increasing (a law whose
// factor could fall as the error falls would not settle).

TEST(SolverStepControl, RoughPowersAreCloseExactAtTheOctavesAndIncreasing) {
    using ode::step_control::rough_exp2;
    using ode::step_control::rough_log2;
    // Starts below any value so the first comparison always passes.
    double last = -std::numeric_limits<double>::infinity();
    // From the smallest normal double to 1e300 in steps of 0.1 percent, about 1.4 million points.
    for (double x = std::numeric_limits<double>::min(); x < 1e300; x *= 1.001) {
        const double l = rough_log2(x);
        // Within 9e-4 of the true log2 everywhere on the grid.
        ASSERT_NEAR(l, std::log2(x), 9e-4) << "x = " << x;
        // Never decreasing from one point to the next.
        ASSERT_GE(l, last) << "x = " << x;
        last = l;
    }
    // At powers of two the bits alone decide, so the result must be the exponent exactly.
    for (int e : {-1022, -1, 0, 1, 1023}) EXPECT_EQ(rough_log2(std::ldexp(1.0, e)), e);
    // Below the normal numbers: in order, from -1023 at 0 up to -1022.
    const double tiny = std::numeric_limits<double>::denorm_min(), half_min = std::numeric_limits<double>::min() / 2;
    // Zero maps to -1023, one below the smallest normal exponent, instead of minus infinity.
    EXPECT_EQ(rough_log2(0.0), -1023);
    EXPECT_LE(rough_log2(0.0), rough_log2(tiny));
    EXPECT_LT(rough_log2(tiny), rough_log2(half_min));
    // Half the smallest normal is subnormal: it must sit above -1023, by the same fraction that
    // 1.5 gets above 0, and still below -1022.
    EXPECT_NEAR(rough_log2(half_min), -1023 + rough_log2(1.5), 1e-12);
    EXPECT_LT(rough_log2(half_min), -1022);
    // Infinity maps to 1024, just above the largest finite exponent.
    EXPECT_EQ(rough_log2(std::numeric_limits<double>::infinity()), 1024);

    // Every power of two is positive, so 0 lies below the first value.
    last = 0;
    // A step of 1/4096 is exact in binary, so y passes through every integer exactly; about 131
    // thousand points.
    for (double y = -16; y <= 16; y += 1.0 / 4096) {
        const double p = rough_exp2(y);
        // Relative error within 1.4e-4 of the true power.
        ASSERT_NEAR(p / std::exp2(y), 1, 1.4e-4) << "y = " << y;
        ASSERT_GE(p, last) << "y = " << y;
        last = p;
    }
    // At integers the result must be the exact power of two.
    for (int i = -16; i <= 16; ++i) EXPECT_EQ(rough_exp2(i), std::ldexp(1.0, i));
}

// The factors against the law written with pow, and at their bounds.
TEST(SolverStepControl, FactorsFollowThePowerLawWithinTheirBounds) {
    using law = ode::step_control::pi_controller<double>;
    // The controller keeps the previous accepted error between calls; reset starts that memory
    // afresh.
    law c;
    c.reset();
    // The test's model of that memory: 1e-4 after reset, and never below 1e-4 afterwards, as the
    // update at the end of the loop mirrors.
    double err_old = 1e-4;
    for (double err : {1.0, 0.3, 1e-2, 0.9, 1e-5, 0.5, 1e-9, 1.0}) {
        // The law written with pow: safety · err^-alpha · err_old^beta, clamped to the factor
        // bounds; e.g. err 1.0 after reset gives safety · 1e-4^beta before clamping.
        const double exact = std::clamp(law::safety * std::pow(err, -law::alpha) * std::pow(err_old, law::beta),
                                        law::min_factor, law::max_factor);
        // Within 3e-4 relative, the accuracy the rough powers allow.
        EXPECT_NEAR(c.accepted(err) / exact, 1, 3e-4) << "err = " << err;
        err_old = std::max(err, 1e-4);
    }
    // A zero error gives the largest growth factor.
    EXPECT_EQ(c.accepted(0), law::max_factor);
    for (double err : {1.5, 10.0, 1e3}) {
        // After a rejection the shrink factor follows err^-1/5 alone, no lower than min_factor.
        const double exact = std::max(law::safety * std::pow(err, -0.2), law::min_factor);
        EXPECT_NEAR(c.rejected(err, true) / exact, 1, 3e-4) << "err = " << err;
    }
    // An infinite error shrinks by the smallest factor.
    EXPECT_EQ(c.rejected(std::numeric_limits<double>::infinity(), true), law::min_factor);
    // The second argument false gives the fixed factor for a non-finite step, whatever the error.
    EXPECT_EQ(c.rejected(2, false), law::non_finite_factor);
    // The previous call was a rejection, so an accepted step now keeps the step size even for an
    // error of 1e-9.
    EXPECT_EQ(c.accepted(1e-9), 1);  // no growth right after a rejection
}

// ---------------------------------------------------------------------------
// One step of y' = (p+1) t^p from t = 1: the fifth-order solution is exact up
// to p = 4, the quartic interpolant up to p = 3.  Catches a wrong node or
// weight that the algebra above would too, but through the solver's own loops.

// Tests that run on both forms of the solver: n given at run time, and the
// same n fixed at compile time.
template <class Fixed>
struct SolverForms : testing::Test {};
// Names the two instances "FixedN" and "DynamicN" in test output.
struct form_names {
    template <class Fixed>
    static std::string GetName(int) {
        return Fixed::value ? "FixedN" : "DynamicN";
    }
};
using forms = testing::Types<std::false_type, std::true_type>;
// Every TYPED_TEST below runs once with n given at run time and once with n fixed at compile time.
TYPED_TEST_SUITE(SolverForms, forms, form_names);

// N is used only in the fixed form; otherwise the size is ode::dynamic.
template <class Fixed, class F, int N>
using solver_of = ode::solver<double, F, Fixed::value ? N : ode::dynamic>;

TYPED_TEST(SolverForms, MonomialsOneStep) {
    struct row {
        int p;
        bool step_exact;
        bool dense_exact;
    };
    // Up to p = 3 both the step and the interpolant are exact; at p = 4 only the fifth-order step
    // is; at p = 5 neither.
    for (const row r : {row{0, true, true}, row{1, true, true}, row{2, true, true}, row{3, true, true},
                        row{4, true, false}, row{5, false, false}}) {
        SCOPED_TRACE(testing::Message() << "p = " << r.p);
        // f ignores y, so one step is a quadrature of (p+1) t^p.
        const auto f = [p = r.p](double t, const double*, double* d) { d[0] = (p + 1) * std::pow(t, p); };
        // t^(p+1) is 1 at t = 1, matching the start value y0.
        const auto exact = [&](double t) { return std::pow(t, r.p + 1); };
        using S = solver_of<TypeParam, decltype(f), 1>;
        std::array<double, S::storage_size(1)> storage;
        // Tolerances of 1 and a first step of 0.5 make the single step from 1 to 1.5 certain to be
        // accepted, which steps() == 1 then checks.
        S s(f, 1, storage, {.rel_tol = 1, .abs_tol = 1, .initial_step = 0.5});
        const double y0 = 1;
        ASSERT_EQ(s.start(1.0, &y0), solver_status::ok);
        ASSERT_EQ(s.step(1.5), solver_status::reached);
        ASSERT_EQ(s.steps(), 1);
        const double step_error = std::abs(s.y()[0] - exact(1.5));
        double mid = 0;
        // At 1.2, four tenths of the way through the step.
        s.interpolate(1.2, &mid);
        const double dense_error = std::abs(mid - exact(1.2));
        // Exact means below 1e-14, inexact above 1e-6, so a case cannot pass by being nearly
        // exact.
        if (r.step_exact) EXPECT_LT(step_error, 1e-14);
        else EXPECT_GT(step_error, 1e-6);
        if (r.dense_exact) EXPECT_LT(dense_error, 1e-14);
        else EXPECT_GT(dense_error, 1e-6);
    }
}

// ---------------------------------------------------------------------------
// Dense output.

using test_support::circular;
// Used as the exact solution of test_support::circular throughout: a point on the unit circle with
// its velocity.
std::array<double, 4> circular_at(double t) { return {std::cos(t), std::sin(t), -std::sin(t), std::cos(t)}; }
template <class Fixed>
using circular_solver_of = solver_of<Fixed, decltype(&circular), 4>;
using circular_solver = circular_solver_of<std::false_type>;

// The fixed form is the same arithmetic: the same bits at every output and
// event, the same counts.  It takes no other n.
TEST(SolverFixedN, SameBitsAsTheRuntimeForm) {
    using fixed_solver = circular_solver_of<std::true_type>;
    // The event function is the first component, cos t from the start circular_at(0).
    const auto x = [](double, const double* y) { return y[0]; };
    // Both directions, not stopping, so every crossing is reported and integration goes on.
    const std::array<ode::event<double>, 1> events{{{x, ode::event_direction::both, false}}};
    std::array<double, circular_solver::storage_size(4, 1)> storage_a, storage_b;
    // Both forms need the same storage for four equations and one event.
    static_assert(fixed_solver::storage_size(4, 1) == circular_solver::storage_size(4, 1));
    circular_solver a(&circular, 4, storage_a, {.rel_tol = 1e-9, .abs_tol = 1e-9});
    fixed_solver b(&circular, 4, storage_b, {.rel_tol = 1e-9, .abs_tol = 1e-9});
    auto ya = circular_at(0), yb = ya;
    ASSERT_EQ(a.start(0, ya.data(), events), solver_status::ok);
    ASSERT_EQ(b.start(0, yb.data(), events), solver_status::ok);
    int event_count = 0;
    // Outputs every 0.25 up to 10, stepping both solvers in lockstep.
    for (double t = 0.25; t <= 10; t += 0.25) {
        solver_status sa, sb;
        // Each advance_to is repeated while it reports an event, and the two solvers must agree at
        // every return.
        do {
            sa = a.advance_to(t, ya.data());
            sb = b.advance_to(t, yb.data());
            ASSERT_EQ(sa, sb);
            // Bitwise equal outputs, not merely close ones.
            ASSERT_EQ(std::memcmp(ya.data(), yb.data(), sizeof ya), 0) << "t = " << t;
            if (sa == solver_status::event) {
                ++event_count;
                ASSERT_EQ(a.event_time(), b.event_time());
            }
        } while (sa == solver_status::event);
        ASSERT_EQ(sa, solver_status::reached);
    }
    // Below 10 the zeros are pi/2, 3 pi/2 and 5 pi/2, about 7.85; 7 pi/2 is past 10.
    EXPECT_EQ(event_count, 3);  // cos t crosses zero at pi/2 + k pi
    EXPECT_EQ(a.evaluations(), b.evaluations());
    EXPECT_EQ(a.rejected(), b.rejected());

    // A fixed-size solver built for four equations must refuse three or five at start, without
    // evaluating f; storage is sized for five so space is not the cause.
    for (int n : {3, 5}) {
        std::vector<double> storage(fixed_solver::storage_size(5));
        fixed_solver s(&circular, n, storage, {.rel_tol = 1e-9, .abs_tol = 1e-9});
        const std::array<double, 5> y0{1, 0, 0, 1, 0};
        EXPECT_EQ(s.start(0, y0.data()), solver_status::invalid) << "n = " << n;
        EXPECT_EQ(s.evaluations(), 0);
    }
}

TYPED_TEST(SolverForms, InterpolationErrorHasOrderFive) {
    using solver_t = circular_solver_of<TypeParam>;
    // One step from the exact state; the largest error inside the step.
    const auto error = [](double h) {
        // Tolerances of 1 and an initial step h force exactly one step of length h.
        std::array<double, solver_t::storage_size(4)> storage;
        solver_t s(&circular, 4, storage, {.rel_tol = 1, .abs_tol = 1, .initial_step = h});
        const double t0 = 0.3;
        const auto y0 = circular_at(t0);
        // The start state is exact, so the error measured is that of one step and its interpolant.
        s.start(t0, y0.data());
        EXPECT_EQ(s.step(t0 + h), solver_status::reached);
        double worst = 0;
        // Four interior fractions of the step; the worst component error over them is returned.
        for (double theta : {0.2, 0.4, 0.6, 0.8}) {
            std::array<double, 4> y;
            s.interpolate(t0 + theta * h, y.data());
            const auto exact = circular_at(t0 + theta * h);
            for (std::size_t k = 0; k < 4; ++k) worst = std::max(worst, std::abs(y[k] - exact[k]));
        }
        return worst;
    };
    // Local error of a fourth-order interpolant: O(h^5), a ratio of 32 per halving.
    for (double h : {0.4, 0.2, 0.1}) {
        // The ideal ratio is 32; the accepted band is about 21.3 to 48.
        const double ratio = error(h) / error(h / 2);
        EXPECT_GT(ratio, 32 / 1.5) << "h = " << h;
        EXPECT_LT(ratio, 32 * 1.5) << "h = " << h;
    }
}

// The first interpolation in a step fills the step's polynomial over stages
// the step no longer needs: asking for output changes no step.
TEST(SolverDense, InterpolatingChangesNoStep) {
    std::array<double, circular_solver::storage_size(4)> storage_a, storage_b;
    circular_solver a(&circular, 4, storage_a, {.rel_tol = 1e-8, .abs_tol = 1e-8});
    circular_solver b(&circular, 4, storage_b, {.rel_tol = 1e-8, .abs_tol = 1e-8});
    const auto y0 = circular_at(0);
    ASSERT_EQ(a.start(0, y0.data()), solver_status::ok);
    ASSERT_EQ(b.start(0, y0.data()), solver_status::ok);
    std::array<double, 4> mid, again;
    // Both solvers take the same steps toward 10; only a interpolates.
    while (a.t() < 10) {
        ASSERT_EQ(a.step(10), b.step(10));
        // The same midpoint twice: the second call must reuse the polynomial the first built and
        // give the same bits.
        a.interpolate((a.t_prev() + a.t()) / 2, mid.data());
        a.interpolate((a.t_prev() + a.t()) / 2, again.data());
        EXPECT_EQ(std::memcmp(mid.data(), again.data(), sizeof mid), 0);
    }
    // After the last step, b, which never interpolated, must hold the same bits and have used the
    // same evaluations.
    EXPECT_EQ(std::memcmp(a.y(), b.y(), 4 * sizeof(double)), 0);
    EXPECT_EQ(a.evaluations(), b.evaluations());
}

TYPED_TEST(SolverForms, OutputFollowsTheTolerance) {
    using solver_t = circular_solver_of<TypeParam>;
    // Three tolerances, each a fresh solver from the exact start.
    for (double tol : {1e-6, 1e-9, 1e-12}) {
        std::array<double, solver_t::storage_size(4)> storage;
        solver_t s(&circular, 4, storage, {.rel_tol = tol, .abs_tol = tol});
        auto y = circular_at(0);
        ASSERT_EQ(s.start(0, y.data()), solver_status::ok);
        double worst = 0;
        long outputs = 0;
        // About 200 outputs, 0.1 apart, to t = 20.
        for (double t = 0.1; t <= 20; t += 0.1, ++outputs) {  // many outputs per step
            ASSERT_EQ(s.advance_to(t, y.data()), solver_status::reached);
            const auto exact = circular_at(t);
            for (std::size_t k = 0; k < 4; ++k) worst = std::max(worst, std::abs(y[k] - exact[k]));
        }
        // The global error over 20 time units may exceed the local tolerance, but not by more than
        // 300 times.
        EXPECT_LT(worst, 300 * tol) << "tolerance " << tol;
        if (tol == 1e-6) {
            EXPECT_LT(s.steps(), outputs / 2);  // free steps, not one per output
        }
    }
}

// ---------------------------------------------------------------------------
// Events.

struct found {
    // Which event was reported and when.
    int index;
    double t;
    double g;  // the event function at the reported state
};

// A falling body (height, velocity), g = 9.81, optionally with linear drag k.
struct falling {
    // Linear drag rate; 0 gives free fall.
    double k = 0;
    // y[0] is height and y[1] velocity; gravity of 9.81 acts downward and drag opposes velocity.
    void operator()(double, const double* y, double* d) const {
        d[0] = y[1];
        d[1] = -9.81 - k * y[1];
    }
};
using falling_solver = ode::solver<double, falling>;

TEST(SolverEvents, FallingBodyStopsAtTheGround) {
    const auto height = [](double, const double* y) { return y[0]; };
    // Stops at the first downward crossing of height 0.
    const std::array<ode::event<double>, 1> events{{{height, ode::event_direction::falling, true}}};
    std::array<double, falling_solver::storage_size(2, 1)> storage;
    falling_solver s(falling{}, 2, storage, {.rel_tol = 1e-10, .abs_tol = 1e-10});
    // Dropped from rest at 100 m.
    const std::array<double, 2> y0{100, 0};
    ASSERT_EQ(s.start(0, y0.data(), events), solver_status::ok);
    std::array<double, 2> y;
    ASSERT_EQ(s.advance_to(100, y.data()), solver_status::event);
    // Free-fall time to the ground, about 4.515 s.
    const double ground = std::sqrt(2 * 100 / 9.81);
    EXPECT_EQ(s.event_index(), 0);
    EXPECT_NEAR(s.event_time(), ground, 1e-12);
    // A stopping event moves the solver to the event time.
    EXPECT_EQ(s.t(), s.event_time());
    // The output handed back by advance_to equals the solver's own state there.
    EXPECT_EQ(y[0], s.y()[0]);
    EXPECT_LE(s.y()[0], 0);  // already on the far side
    EXPECT_NEAR(s.y()[0], 0, 1e-11);
    // Speed at impact is g times the fall time, about 44.3 m/s downward.
    EXPECT_NEAR(s.y()[1], -9.81 * ground, 1e-9);
    // The integration ended there.
    EXPECT_EQ(s.advance_to(101, y.data()), solver_status::not_started);
    EXPECT_EQ(s.step(101), solver_status::not_started);
}

TEST(SolverEvents, ParachuteOpensAtAnEventAndTheRunRestartsThere) {
    // Free fall from 1000 m; at 500 m the drag coefficient becomes 0.5 /s.
    const auto height = [](double, const double* y) { return y[0]; };
    // Zero at 500 m, listed first so its index is 0.
    const auto deploy = [](double, const double* y) { return y[0] - 500; };
    const std::array<ode::event<double>, 2> events{
        {{deploy, ode::event_direction::falling, true}, {height, ode::event_direction::falling, true}}};
    std::array<double, falling_solver::storage_size(2, 2)> storage;
    falling drag;  // the system refers to it: the caller changes it between runs
    // f holds drag by reference, so changing drag.k changes the system the solver sees.
    const auto f = [&drag](double t, const double* y, double* d) { drag(t, y, d); };
    ode::solver<double, decltype(f)> s(f, 2, storage, {.rel_tol = 1e-11, .abs_tol = 1e-11});
    const std::array<double, 2> y0{1000, 0};
    ASSERT_EQ(s.start(0, y0.data(), events), solver_status::ok);
    std::array<double, 2> y;
    // The deployment event stops the run first, at index 0.
    ASSERT_EQ(s.advance_to(1000, y.data()), solver_status::event);
    ASSERT_EQ(s.event_index(), 0);
    // Free fall to 500 m takes sqrt(1000 / 9.81), about 10.1 s.
    const double t1 = std::sqrt(2 * 500 / 9.81);
    EXPECT_NEAR(s.t(), t1, 1e-12);

    // From here the body has drag 0.5 per second, so its speed tends to g/k, 19.62 m/s.
    drag.k = 0.5;
    ASSERT_EQ(s.start(s.t(), s.y(), events), solver_status::ok);  // the deployment event stays: no repeat
    ASSERT_EQ(s.advance_to(1000, y.data()), solver_status::event);
    EXPECT_EQ(s.event_index(), 1);
    // Exact solution after t1: v -> -g/k, x(t) = 500 - g/k (t - t1) + (v1 + g/k)(1 - e^{-k (t - t1)})/k.
    const double g = 9.81, k = 0.5, v1 = -g * t1;
    const auto x = [&](double t) { return 500 - g / k * (t - t1) + (v1 + g / k) * (1 - std::exp(-k * (t - t1))) / k; };
    const auto v = [&](double t) { return -g / k + (v1 + g / k) * std::exp(-k * (t - t1)); };
    // First guess: falling the last 500 m at terminal speed, about 25.5 s more.
    double ground = t1 + 500 / (g / k);
    // Newton's method on x(t) = 0 with x' = v; 50 iterations settle to rounding.
    for (int i = 0; i < 50; ++i) ground -= x(ground) / v(ground);
    // The solver's ground time must agree with the exact one to 1e-9 s.
    EXPECT_NEAR(s.t(), ground, 1e-9);
}

// x = sin t: falling zeros at odd multiples of pi, rising at even ones.
void oscillator(double, const double* y, double* d) {
    d[0] = y[1];
    d[1] = -y[0];
}
using oscillator_solver = ode::solver<double, decltype(&oscillator)>;

// Runs until t_end is reached or a stopping event occurs, through advance_to or step(); returns
// every event with its time and g there.
template <class Fixed>
std::vector<found> events_until(double t_end, std::span<const ode::event<double>> events, bool by_steps) {
    using S = solver_of<Fixed, decltype(&oscillator), 2>;
    // Storage for two equations plus the given events.
    std::vector<double> storage(S::storage_size(2, events.size()));
    S s(&oscillator, 2, storage, {.rel_tol = 1e-10, .abs_tol = 1e-10});
    // Starts at x = 0 with x' = 1, so x = sin t.
    std::array<double, 2> y{0, 1};
    EXPECT_EQ(s.start(0, y.data(), events), solver_status::ok);
    std::vector<found> seen;
    // A cap on calls so a solver that never ends fails instead of hanging.
    for (int calls = 0; calls < 100000; ++calls) {
        const solver_status st = by_steps ? s.step(t_end) : s.advance_to(t_end, y.data());
        if (st == solver_status::event) {
            // step() does not fill y, so the state at the event comes from the interpolant.
            if (by_steps) s.interpolate(s.event_time(), y.data());
            // g evaluated at the reported state, which should be near zero.
            seen.push_back({s.event_index(), s.event_time(), events[std::size_t(s.event_index())].g(s.event_time(), y.data())});
            if (events[std::size_t(s.event_index())].stop) return seen;
        } else if (st == solver_status::reached) {
            return seen;
        } else {
            // Any status other than event or reached must be ok.
            EXPECT_EQ(st, solver_status::ok);
        }
    }
    ADD_FAILURE() << "no end";
    return seen;
}

TYPED_TEST(SolverForms, OscillatorZerosInEachDirection) {
    // Directions are those of g as the integration proceeds: backwards from 0,
    // sin t rises through -pi and -3 pi.
    const auto x = [](double, const double* y) { return y[0]; };
    const double pi = std::numbers::pi;
    struct row {
        ode::event_direction direction;
        double t_end;
        std::vector<double> times;
    };
    // Toward -10, sin t falls through -2 pi and rises through -pi and -3 pi, about -9.42; -4 pi
    // lies beyond -10.
    for (const row& r : {row{ode::event_direction::both, 10, {pi, 2 * pi, 3 * pi}},
                         row{ode::event_direction::rising, 10, {2 * pi}},
                         row{ode::event_direction::falling, 10, {pi, 3 * pi}},
                         row{ode::event_direction::both, -10, {-pi, -2 * pi, -3 * pi}},
                         row{ode::event_direction::rising, -10, {-pi, -3 * pi}},
                         row{ode::event_direction::falling, -10, {-2 * pi}}}) {
        // advance_to and step() must report the same events.
        for (bool by_steps : {false, true}) {
            SCOPED_TRACE(testing::Message() << "direction " << int(r.direction) << " to " << r.t_end
                                            << (by_steps ? ", step()" : ", advance_to()"));
            const std::array<ode::event<double>, 1> events{{{x, r.direction, false}}};
            const std::vector<found> seen = events_until<TypeParam>(r.t_end, events, by_steps);
            ASSERT_EQ(seen.size(), r.times.size());
            for (std::size_t i = 0; i < seen.size(); ++i) {
                EXPECT_NEAR(seen[i].t, r.times[i], 1e-9);
                // g at the reported state must be zero to 1e-9, not only the time close.
                EXPECT_NEAR(seen[i].g, 0, 1e-9);
            }
        }
    }
}

TEST(SolverEvents, TwoEventsInOneStepComeEarliestFirst) {
    // With steps of 2, both crossings (t = 0.6 listed first, t = 0.4 second) fall into the first step.
    const auto late = [](double t, const double*) { return t - 0.6; };
    const auto early = [](double t, const double*) { return t - 0.4; };
    for (bool stop_late : {false, true}) {
        const std::array<ode::event<double>, 2> events{
            {{late, ode::event_direction::both, stop_late}, {early, ode::event_direction::both, false}}};
        std::vector<double> storage(oscillator_solver::storage_size(2, 2));
        // Tolerances of 1 with first and largest step 2 make the first step span [0, 2] and hold
        // both crossings.
        oscillator_solver s(&oscillator, 2, storage, {.rel_tol = 1, .abs_tol = 1, .initial_step = 2, .max_step = 2});
        const std::array<double, 2> y0{0, 1};
        ASSERT_EQ(s.start(0, y0.data(), events), solver_status::ok);
        // The earlier crossing, index 1, comes first though it is listed second.
        ASSERT_EQ(s.step(10), solver_status::event);
        EXPECT_EQ(s.steps(), 1);
        EXPECT_EQ(s.event_index(), 1);
        EXPECT_NEAR(s.event_time(), 0.4, 1e-15);
        // The later crossing follows from the same step without a new one.
        ASSERT_EQ(s.step(10), solver_status::event);
        EXPECT_EQ(s.steps(), 1);  // reported from the same step
        EXPECT_EQ(s.event_index(), 0);
        EXPECT_NEAR(s.event_time(), 0.6, 1e-15);
        // A stopping event moves t to 0.6 and ends the integration; otherwise t stays at the
        // step's end 2 and stepping goes on.
        if (stop_late) {
            EXPECT_EQ(s.t(), s.event_time());
            EXPECT_NEAR(s.y()[0], std::sin(s.t()), 1e-2);  // the loose step's interpolant
            EXPECT_EQ(s.step(10), solver_status::not_started);
        } else {
            EXPECT_EQ(s.t(), 2);
            EXPECT_EQ(s.step(10), solver_status::ok);
        }
    }
}

TEST(SolverEvents, RootExactlyAtAStepEndIsReportedOnce) {
    // Steps land on t = 1 exactly, where g = t - 1 is zero; the crossing shows in the next step.
    const auto g = [](double t, const double*) { return t - 1; };
    for (bool stop : {false, true}) {
        const std::array<ode::event<double>, 1> events{{{g, ode::event_direction::rising, stop}}};
        std::vector<double> storage(oscillator_solver::storage_size(2, 1));
        oscillator_solver s(&oscillator, 2, storage, {.rel_tol = 1e-9, .abs_tol = 1e-9});
        const std::array<double, 2> y0{0, 1};
        ASSERT_EQ(s.start(0, y0.data(), events), solver_status::ok);
        solver_status st;
        // Steps toward 1.0 until reached; step() clips at its target, so t lands on 1 exactly, as
        // the next assertions check.
        while ((st = s.step(1.0)) == solver_status::ok) {}
        ASSERT_EQ(st, solver_status::reached);
        ASSERT_EQ(s.t(), 1.0);
        std::array<double, 2> at_one;
        // The state at t = 1, for comparing with a stopped run.
        std::memcpy(at_one.data(), s.y(), sizeof at_one);
        int reported = 0;
        // Steps on to 3: the zero at the shared end must be reported once, in the step after it.
        while ((st = s.step(3.0)) == solver_status::ok || st == solver_status::event) {
            if (st == solver_status::event) {
                ++reported;
                EXPECT_NEAR(s.event_time(), 1.0, 1e-14);
                // A stopping event ends the loop where it is reported.
                if (stop) break;
            }
        }
        EXPECT_EQ(reported, 1);
        if (stop) {
            // Stopped at the root, the state must be the one held at t = 1.
            EXPECT_NEAR(s.t(), 1.0, 1e-14);
            EXPECT_NEAR(s.y()[0], at_one[0], 1e-13);
        } else {
            EXPECT_EQ(st, solver_status::reached);
        }
    }
}

TEST(SolverEvents, TouchingZeroIsNoEvent) {
    // g = +-(t - 1)^2 touches zero at t = 1 and turns back: with free steps and
    // with a step landing exactly on the touch.
    const auto below = [](double t, const double*) { return -(t - 1) * (t - 1); };
    // g never changes sign: it reaches zero at t = 1 and turns back.
    const auto above = [](double t, const double*) { return (t - 1) * (t - 1); };
    for (bool land_on_touch : {false, true}) {
        const std::array<ode::event<double>, 2> events{
            {{below, ode::event_direction::both, true}, {above, ode::event_direction::both, true}}};
        std::vector<double> storage(oscillator_solver::storage_size(2, 2));
        oscillator_solver s(&oscillator, 2, storage, {.rel_tol = 1e-9, .abs_tol = 1e-9});
        std::array<double, 2> y{0, 1};
        ASSERT_EQ(s.start(0, y.data(), events), solver_status::ok);
        // First land exactly on t = 1, where both functions are zero.
        if (land_on_touch) {
            solver_status st;
            while ((st = s.step(1.0)) == solver_status::ok) {}
            ASSERT_EQ(st, solver_status::reached);
        }
        // Both runs must reach 3 with no event.
        EXPECT_EQ(s.advance_to(3, y.data()), solver_status::reached) << land_on_touch;
        // An event index of -1 means no event has been reported.
        EXPECT_EQ(s.event_index(), -1);
    }
}

TEST(SolverEvents, CrossingsAfterToutWaitForTheCallThatPassesThem) {
    // Output every 0.1 with free steps longer than that: each zero of sin t
    // comes between the outputs around it, in order.
    const auto x = [](double, const double* y) { return y[0]; };
    const std::array<ode::event<double>, 1> events{{{x, ode::event_direction::both, false}}};
    std::vector<double> storage(oscillator_solver::storage_size(2, 1));
    // A loose tolerance lets steps grow beyond the 0.1 output spacing.
    oscillator_solver s(&oscillator, 2, storage, {.rel_tol = 1e-6, .abs_tol = 1e-6});
    std::array<double, 2> y{0, 1};
    ASSERT_EQ(s.start(0, y.data(), events), solver_status::ok);
    std::vector<double> sequence;  // outputs and events, in the order returned
    // Seventy outputs to 7.0; zeros of sin t lie at pi and 2 pi, about 6.28, so two events are
    // expected.
    for (int i = 1; i <= 70; ++i) {
        const double t = 0.1 * i;
        solver_status st;
        while ((st = s.advance_to(t, y.data())) == solver_status::event) sequence.push_back(s.event_time());
        ASSERT_EQ(st, solver_status::reached);
        // The output at each time must follow sin t to 1e-5.
        EXPECT_NEAR(y[0], std::sin(t), 1e-5);
        sequence.push_back(t);
    }
    // Events appear between the outputs around them, never after a later one.
    EXPECT_TRUE(std::is_sorted(sequence.begin(), sequence.end()));
    // Seventy outputs plus the two events.
    EXPECT_EQ(sequence.size(), 70u + 2u);
    // Fewer steps than outputs, so several outputs share one step.
    EXPECT_LT(s.steps(), 70);
}

// ---------------------------------------------------------------------------
// Statuses.

TEST(SolverStatus, InvalidSetupsStartNothing) {
    // Exponential decay: a valid system, so each failure comes from the row's setup alone.
    const auto f = [](double, const double* y, double* d) { d[0] = -y[0]; };
    using S = ode::solver<double, decltype(f)>;
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    struct row {
        const char* name;
        int n;
        std::size_t storage;
        ode::solver_options<double> opt;
        double t0;
    };
    // Room for one equation and no events.
    const std::size_t full = S::storage_size(1);
    // Each row breaks exactly one condition; e.g. a rel_tol of 1e-300 with abs_tol 0 asks for more
    // than rounding of y can give.
    const row rows[] = {
        {"negative rel_tol", 1, full, {.rel_tol = -1e-6, .abs_tol = 1e-6}, 0},
        {"negative abs_tol", 1, full, {.rel_tol = 1e-6, .abs_tol = -1e-6}, 0},
        {"both tolerances zero", 1, full, {.rel_tol = 0, .abs_tol = 0}, 0},
        {"rel_tol below the rounding of y", 1, full, {.rel_tol = 1e-300, .abs_tol = 0}, 0},
        {"NaN tolerance", 1, full, {.rel_tol = nan, .abs_tol = 1e-6}, 0},
        {"infinite tolerance", 1, full, {.rel_tol = 1e-6, .abs_tol = inf}, 0},
        {"negative step", 1, full, {.rel_tol = 1e-6, .abs_tol = 1e-6, .initial_step = -1}, 0},
        {"NaN max step", 1, full, {.rel_tol = 1e-6, .abs_tol = 1e-6, .max_step = nan}, 0},
        {"no evaluations", 1, full, {.rel_tol = 1e-6, .abs_tol = 1e-6, .max_evaluations = 0}, 0},
        {"n = 0", 0, full, {.rel_tol = 1e-6, .abs_tol = 1e-6}, 0},
        {"n < 0", -5, full, {.rel_tol = 1e-6, .abs_tol = 1e-6}, 0},
        {"storage too small", 1, full - 1, {.rel_tol = 1e-6, .abs_tol = 1e-6}, 0},
        {"NaN start time", 1, full, {.rel_tol = 1e-6, .abs_tol = 1e-6}, nan},
        {"infinite start time", 1, full, {.rel_tol = 1e-6, .abs_tol = 1e-6}, -inf},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<double> storage(r.storage);
        S s(f, r.n, storage, r.opt);
        const double y0 = 1;
        double y = 0;
        // start refuses without evaluating f, later calls report not_started, and the output y
        // stays untouched at 0.
        EXPECT_EQ(s.start(r.t0, &y0), solver_status::invalid);
        EXPECT_EQ(s.evaluations(), 0);
        EXPECT_EQ(s.step(1), solver_status::not_started);
        EXPECT_EQ(s.advance_to(1, &y), solver_status::not_started);
        EXPECT_EQ(y, 0);
    }
    // Storage for the state alone has no room for events.
    std::vector<double> storage(full);
    // Storage with no room for events, so the event list below must be refused.
    S s(f, 1, storage, {.rel_tol = 1e-6, .abs_tol = 1e-6});
    const auto g = [](double, const double* y) { return y[0]; };
    // Only g is given; direction and stop take their defaults.
    const std::array<ode::event<double>, 1> events{{{g}}};
    const double y0 = 1;
    EXPECT_EQ(s.start(0, &y0, events), solver_status::invalid);
}

TEST(SolverStatus, InvalidCallsChangeNothing) {
    // A valid solver that has already reached 5.
    std::vector<double> storage(oscillator_solver::storage_size(2));
    oscillator_solver s(&oscillator, 2, storage, {.rel_tol = 1e-8, .abs_tol = 1e-8});
    std::array<double, 2> y{0, 1};
    ASSERT_EQ(s.start(0, y.data()), solver_status::ok);
    ASSERT_EQ(s.advance_to(5, y.data()), solver_status::reached);
    // The state and counts before the bad calls.
    const double t = s.t(), tp = s.t_prev();
    const long evaluations = s.evaluations();
    // NaN, infinity, and a target before the last step's start: each refused by both calls.
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), tp - 1}) {
        EXPECT_EQ(s.advance_to(bad, y.data()), solver_status::invalid) << bad;
        EXPECT_EQ(s.step(bad), solver_status::invalid) << bad;
    }
    EXPECT_EQ(s.step((tp + t) / 2), solver_status::invalid);  // behind t
    // Nothing moved and f was not evaluated.
    EXPECT_EQ(s.t(), t);
    EXPECT_EQ(s.evaluations(), evaluations);
    // The solver goes on as if the bad calls had never happened; the result follows sin 6.
    ASSERT_EQ(s.advance_to(6, y.data()), solver_status::reached);  // still going
    EXPECT_NEAR(y[0], std::sin(6.0), 1e-6);
}

TEST(SolverStatus, NeverStartedWhateverTheStorageHolds) {
    // The storage's prior contents must not matter: before start() nothing
    // runs, and after it the bits of the result are the same for every fill.
    const double fills[] = {0.0, -1.0, 1e300, std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity()};
    // The result from the first fill, for comparing the others against.
    std::array<double, 2> reference{};
    for (std::size_t i = 0; i < std::size(fills); ++i) {
        SCOPED_TRACE(fills[i]);
        // Storage prefilled with the fill value before construction.
        std::vector<double> storage(oscillator_solver::storage_size(2), fills[i]);
        oscillator_solver s(&oscillator, 2, storage, {.rel_tol = 1e-8, .abs_tol = 1e-8});
        std::array<double, 2> y{0, 1};
        EXPECT_EQ(s.step(1), solver_status::not_started);
        EXPECT_EQ(s.advance_to(1, y.data()), solver_status::not_started);
        // Interpolating before start writes nothing, so y[0] keeps its 0.
        s.interpolate(1, y.data());
        EXPECT_EQ(y[0], 0);
        EXPECT_EQ(s.evaluations(), 0);
        // After start the result must not depend on the old contents.
        ASSERT_EQ(s.start(0, y.data()), solver_status::ok);
        ASSERT_EQ(s.advance_to(3, y.data()), solver_status::reached);
        // Results for every fill must match the zero-filled run bitwise.
        if (i == 0) reference = y;
        EXPECT_EQ(std::memcmp(y.data(), reference.data(), sizeof y), 0);
    }
}

TEST(SolverStatus, NonFiniteIsTerminal) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct row {
        const char* name;
        double from;  // f is NaN (or the state infinite) from this time on
        bool start_fails;
    };
    // f turns NaN from t = 0 in the first row and from t = 1 in the second.
    for (const row r : {row{"NaN from the start", 0, true}, row{"NaN after t = 1", 1, false}}) {
        SCOPED_TRACE(r.name);
        // NaN from time from on, else decay.
        const auto f = [&](double t, const double* y, double* d) { d[0] = t >= r.from ? nan : -y[0]; };
        using S = ode::solver<double, decltype(f)>;
        std::array<double, S::storage_size(1)> storage;
        S s(f, 1, storage, {.rel_tol = 1e-8, .abs_tol = 1e-8});
        double y = 1;
        if (r.start_fails) {
            // start evaluates f at t0, already NaN, so no integration begins.
            EXPECT_EQ(s.start(0, &y), solver_status::non_finite);
            EXPECT_EQ(s.step(1), solver_status::not_started);
            continue;
        }
        ASSERT_EQ(s.start(0, &y), solver_status::ok);
        // Steps reaching t = 1 give NaN stages, so the run ends with non_finite.
        EXPECT_EQ(s.advance_to(2, &y), solver_status::non_finite);
        // t stays where the last good step ended, before 1.
        EXPECT_LT(s.t(), 1);
        EXPECT_NEAR(s.y()[0], std::exp(-s.t()), 1e-7);  // the last good state stays
        const long evaluations = s.evaluations();
        // Fewer than 2000 evaluations: the run ends instead of shrinking steps forever.
        EXPECT_LT(evaluations, 2000);
        // non_finite stays: later calls return it again and evaluate nothing more.
        EXPECT_EQ(s.advance_to(2, &y), solver_status::non_finite);
        EXPECT_EQ(s.step(2), solver_status::non_finite);
        EXPECT_EQ(s.evaluations(), evaluations);
    }
    // An infinite initial state.
    const auto f = [](double, const double* y, double* d) { d[0] = -y[0]; };
    using S = ode::solver<double, decltype(f)>;
    std::array<double, S::storage_size(1)> storage;
    S s(f, 1, storage, {.rel_tol = 1e-8, .abs_tol = 1e-8});
    // An infinite start value fails at start.
    const double y0 = std::numeric_limits<double>::infinity();
    EXPECT_EQ(s.start(0, &y0), solver_status::non_finite);
}

TEST(SolverStatus, WorkLimitPausesWithoutChangingTheResult) {
    // max_evaluations caps each call; a work_limit return is followed by another advance_to that
    // goes on.
    const auto run = [](long limit, long& pauses) {
        std::vector<double> storage(circular_solver::storage_size(4));
        circular_solver s(&circular, 4, storage, {.rel_tol = 1e-10, .abs_tol = 1e-10, .max_evaluations = limit});
        auto y = circular_at(0);
        EXPECT_EQ(s.start(0, y.data()), solver_status::ok);
        solver_status st;
        pauses = 0;
        while ((st = s.advance_to(30, y.data())) == solver_status::work_limit) ++pauses;
        EXPECT_EQ(st, solver_status::reached);
        return y;
    };
    long pauses = 0;
    // A limit of a million never pauses.
    const auto free_run = run(1'000'000, pauses);
    EXPECT_EQ(pauses, 0);
    // A limit of 100 pauses more than 10 times.
    const auto paused_run = run(100, pauses);
    EXPECT_GT(pauses, 10);
    // Pausing changes no step: the final states are bitwise equal.
    EXPECT_EQ(std::memcmp(free_run.data(), paused_run.data(), sizeof free_run), 0);
}

TEST(SolverStatus, ThrowingDerivativeLeavesAResumableState) {
    // f throws at its k-th evaluation, for every k of a run; the caller catches
    // and repeats the call: the result has the same bits as an undisturbed run.
    struct thrown {};
    // f throws at its throw_at-th call, counted across the whole run; 0 never throws.
    const auto run = [](long throw_at) {
        long calls = 0;
        const auto f = [&](double t, const double* y, double* d) {
            if (++calls == throw_at) throw thrown{};
            circular(t, y, d);
        };
        using S = ode::solver<double, decltype(f)>;
        std::array<double, S::storage_size(4)> storage;
        S s(f, 4, storage, {.rel_tol = 1e-8, .abs_tol = 1e-8});
        auto y = circular_at(0);
        bool threw = false;
        // A throw inside start leaves the solver unstarted, and a new start then succeeds.
        try {
            s.start(0, y.data());
        } catch (const thrown&) {
            threw = true;
            EXPECT_EQ(s.step(1), solver_status::not_started);
            EXPECT_EQ(s.start(0, y.data()), solver_status::ok);
        }
        // Outputs at 1 to 5; each advance_to is repeated until it returns without a throw.
        for (int i = 1; i <= 5; ++i) {
            for (;;) {
                try {
                    EXPECT_EQ(s.advance_to(i, y.data()), solver_status::reached);
                    break;
                } catch (const thrown&) {
                    threw = true;
                }
            }
        }
        // Every k from 1 up lies inside the run, so a throw must have happened.
        EXPECT_TRUE(throw_at == 0 || threw);
        // The final state and the number of calls f received.
        return std::pair{y, calls};
    };
    const auto [clean, evaluations] = run(0);
    // The clean run's call count covers every evaluation, so every k throws once somewhere.
    for (long k = 1; k <= evaluations; ++k) {
        const auto disturbed = run(k).first;
        ASSERT_EQ(std::memcmp(disturbed.data(), clean.data(), sizeof clean), 0) << "throw at evaluation " << k;
    }
}

// float: the floors come from float's epsilon.  A stiff problem at t = 1000
// needs steps far below 16 eps t there: it must end, not creep.
TEST(SolverFloat, StiffProblemFarFromZeroEnds) {
    const auto stiff = [](float t, const float* y, float* d) {
        // Relaxation toward cos t at a rate of 1e4 per second.
        d[0] = -10000.0f * (y[0] - static_cast<float>(std::cos(static_cast<double>(t))));
    };
    using S = ode::solver<float, decltype(stiff)>;
    std::array<float, S::storage_size(1)> storage;
    S s(stiff, 1, storage, {.rel_tol = 1e-5f, .abs_tol = 1e-5f});
    // Starts on the curve at t = 1000.
    float y = static_cast<float>(std::cos(1000.0));
    ASSERT_EQ(s.start(1000.0f, &y), solver_status::ok);
    // Float eps is about 1.19e-7, so the step floor 16 eps t at 1000 is about 1.9e-3, far above
    // steps on the 1e-4 time scale of this rate.
    const solver_status st = s.advance_to(1010.0f, &y);
    // Either the accuracy cannot be met, or the call used its evaluations.
    EXPECT_TRUE(st == solver_status::accuracy_unreachable || st == solver_status::work_limit) << ode::status_name(st);
    // Fewer than 1000 evaluations before it ends.
    EXPECT_LT(s.evaluations(), 1000);
    // Repeated, the call gives the same terminal status, or work_limit again.
    EXPECT_EQ(s.advance_to(1010.0f, &y), st == solver_status::work_limit ? solver_status::work_limit : st);
}

TEST(SolverStatus, StepFloorFarFromZeroEndsTheIntegration) {
    // At t = 1e300 the smallest step is ~1e285: a decay on the unit time scale
    // cannot be followed there.  The error ratio overflows on the way: still
    // unreachable accuracy, not a non-finite state.
    const auto f = [](double, const double* y, double* d) { d[0] = -y[0]; };
    using S = ode::solver<double, decltype(f)>;
    std::array<double, S::storage_size(1)> storage;
    S s(f, 1, storage, {.rel_tol = 1e-6, .abs_tol = 1e-6});
    double y = 1;
    // At t = 1e300 a double cannot step on the scale of 1.
    ASSERT_EQ(s.start(1e300, &y), solver_status::ok);
    EXPECT_EQ(s.advance_to(2e300, &y), solver_status::accuracy_unreachable);
    // No step was accepted: t and y are as started.
    EXPECT_EQ(s.t(), 1e300);
    EXPECT_EQ(s.y()[0], 1);
}

TEST(SolverFloat, OrbitWithEvents) {
    // Kepler motion with unit gravitational parameter.
    const auto f = [](float, const float* y, float* d) {
        const float r = std::sqrt(y[0] * y[0] + y[1] * y[1]);
        const float r3 = r * r * r;
        d[0] = y[2];
        d[1] = y[3];
        d[2] = -y[0] / r3;
        d[3] = -y[1] / r3;
    };
    // Zero when the orbit crosses the x axis.
    const auto crossing = [](float, const float* y) { return y[1]; };
    const std::array<ode::event<float>, 1> events{{{crossing, ode::event_direction::falling, false}}};
    using S = ode::solver<float, decltype(f)>;
    std::array<float, S::storage_size(4, 1)> storage;
    S s(f, 4, storage, {.rel_tol = 1e-6f, .abs_tol = 1e-6f});
    // Radius 1 with speed 1: a circular orbit of period 2 pi.
    std::array<float, 4> y{1, 0, 0, 1};
    ASSERT_EQ(s.start(0, y.data(), events), solver_status::ok);
    // The downward crossing is at pi.
    ASSERT_EQ(s.advance_to(5, y.data()), solver_status::event);  // y passes 0 downwards at t = pi
    EXPECT_NEAR(s.event_time(), std::numbers::pi_v<float>, 1e-4f);
    // The event did not stop the run, so it goes on to 6.
    ASSERT_EQ(s.advance_to(6, y.data()), solver_status::reached);
    // Still on the circle at t = 6, to 1e-4 in float.
    EXPECT_NEAR(y[0], std::cos(6.0f), 1e-4f);
    EXPECT_NEAR(y[1], std::sin(6.0f), 1e-4f);
}

// ---------------------------------------------------------------------------
// Faults found by probing the solver as a careless or hostile caller would.
// Each row states the sound behaviour and returns what went wrong ("" when
// sound); each failed before its fix.

struct fault_row {
    // A short label shared by related rows.
    const char* item;
    // The behaviour the row requires.
    const char* what;
    // Returns "" when the behaviour holds, else what happened.
    std::function<std::string()> check;
};

// x = cos t, x' = -sin t: x falls through 0 at pi/2.
void cosine(double, const double* y, double* d) {
    d[0] = y[1];
    d[1] = -y[0];
}

// Calls `call` until it returns something other than work_limit (at most
// `calls` times); "" if it ends in one of `sound` within `budget` evaluations.
template <class S, class Call>
std::string ends_within(S& s, Call call, long budget, std::initializer_list<solver_status> sound, int calls = 5) {
    // Evaluations before the calls, to measure what they used.
    const long before = s.evaluations();
    solver_status st = solver_status::work_limit;
    // At most calls calls, stopping at the first status other than work_limit.
    for (int i = 0; i < calls && st == solver_status::work_limit; ++i) st = call();
    const long used = s.evaluations() - before;
    // Fails on an unexpected final status or on more evaluations than budget.
    if (std::find(sound.begin(), sound.end(), st) == sound.end())
        return std::string("ended in ") + ode::status_name(st) + " after " + std::to_string(used) + " evaluations";
    if (used > budget) return "took " + std::to_string(used) + " evaluations";
    return "";
}

// One integration of the cosine to t = 3 with two events (x through 0 both
// ways, x' through -1/2 both ways) by advance_to on a grid or by step(); g
// throws once, at its call number `throw_at` (0: never), and the caller
// repeats the call that threw.  Every return, event time, t and state, in order.
std::vector<double> events_with_a_throw(long throw_at, bool by_steps, long* g_calls = nullptr) {
    struct thrown {};
    long calls = 0;
    // g0 and g1 share one call counter, so throw_at counts calls of either.
    const auto g0 = [&](double, const double* y) {
        if (++calls == throw_at) throw thrown{};
        return y[0];
    };
    const auto g1 = [&](double, const double* y) {
        if (++calls == throw_at) throw thrown{};
        return y[1] + 0.5;
    };
    const std::array<ode::event<double>, 2> events{{{g0, ode::event_direction::both, false},
                                                   {g1, ode::event_direction::both, false}}};
    using S = ode::solver<double, decltype(&cosine)>;
    std::array<double, S::storage_size(2, 2)> storage;
    // max_step 0.3 keeps several steps between the 0.25-spaced outputs and crossings.
    S s(&cosine, 2, storage, {.rel_tol = 1e-10, .abs_tol = 1e-10, .max_step = 0.3});
    std::array<double, 2> y{1, 0};
    std::vector<double> trace;
    // start is retried after a throw, as any other call is.
    for (;;) {
        try {
            // Any other refusal gives an empty trace.
            if (s.start(0, y.data(), events) != solver_status::ok) return {};
            break;
        } catch (const thrown&) {
        }
    }
    // Twelve outputs, from 0.25 to 3.
    for (double tout = 0.25; tout <= 3; tout += 0.25) {
        // A guard against a call that never reaches tout.
        for (int guard = 0; guard < 1000; ++guard) {
            solver_status st;
            try {
                st = by_steps ? s.step(tout) : s.advance_to(tout, y.data());
            } catch (const thrown&) {
                continue;  // the documented recovery: repeat the call
            }
            // Six entries per return: status, t, state, and the output buffer y.
            trace.insert(trace.end(), {double(st), s.t(), s.y()[0], s.y()[1], y[0], y[1]});
            // An event adds two entries: its index and its time.
            if (st == solver_status::event) trace.insert(trace.end(), {double(s.event_index()), s.event_time()});
            if (st == solver_status::reached) break;
            // Any other status ends the trace at once.
            if (st != solver_status::event && st != solver_status::ok) return trace;
        }
    }
    // The total number of g calls in the run.
    if (g_calls != nullptr) *g_calls = calls;
    return trace;
}

std::string throwing_event_function(bool by_steps) {
    long g_calls = 0;
    // The undisturbed run and its number of g calls.
    const std::vector<double> clean = events_with_a_throw(0, by_steps, &g_calls);
    const double pi = std::numbers::pi;
    bool found = false;
    // Walks records of six values; an event record has its index at i + 6 and its time at i + 7.
    for (std::size_t i = 0; i + 7 < clean.size(); i += 6)
        if (clean[i] == double(solver_status::event)) {
            // Checks that x crosses zero at pi/2.
            found = found || std::abs(clean[i + 7] - pi / 2) < 1e-9;
            // Skips the two extra values of an event record.
            i += 2;
        }
    if (!found) return "the undisturbed run does not find x = 0 at pi/2";
    // Each k makes g throw once, at its k-th call.
    for (long k = 1; k <= g_calls; ++k) {
        const std::vector<double> disturbed = events_with_a_throw(k, by_steps);
        // Every entry of the trace must keep its bits.
        if (disturbed.size() != clean.size() ||
            std::memcmp(disturbed.data(), clean.data(), clean.size() * sizeof(double)) != 0) {
            // Finds the first event record in the changed trace to name its time in the message.
            for (std::size_t i = 0; i + 7 < disturbed.size(); i += 6)
                if (disturbed[i] == double(solver_status::event))
                    return "g throwing at its call " + std::to_string(k) + " of " + std::to_string(g_calls) +
                           " changes the run; its first event is at " + std::to_string(disturbed[i + 7]);
            return "g throwing at its call " + std::to_string(k) + " changes the run";
        }
    }
    return "";
}

// g gives NaN from t = 1 on (at start, with `at_start`).
std::string nan_event_function(bool at_start) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // NaN from t = 1 on, or from the start with at_start.
    const auto g = [&](double t, const double* y) { return at_start || t > 1 ? nan : y[0]; };
    const std::array<ode::event<double>, 1> events{{{g, ode::event_direction::both, false}}};
    using S = ode::solver<double, decltype(&cosine)>;
    std::array<double, S::storage_size(2, 1)> storage;
    S s(&cosine, 2, storage, {.rel_tol = 1e-10, .abs_tol = 1e-10, .max_step = 0.3});
    std::array<double, 2> y{1, 0};
    // With at_start, g is already NaN when start evaluates it.
    const solver_status first = s.start(0, y.data(), events);
    // True for a status other than the eight listed.
    const auto terminal = [](solver_status st) {
        return st != solver_status::ok && st != solver_status::reached && st != solver_status::event &&
               st != solver_status::work_limit && st != solver_status::invalid && st != solver_status::not_started &&
               st != solver_status::non_finite && st != solver_status::accuracy_unreachable;
    };
    // The status name must be known and mention an event.
    const auto named = [](solver_status st) {
        const std::string name = ode::status_name(st);
        return name != "unknown status" && name.find("event") != std::string::npos;
    };
    // With at_start, start must refuse with such a status and nothing may start after it.
    if (at_start) {
        if (!terminal(first) || !named(first)) return std::string("start returned ") + ode::status_name(first);
        if (s.advance_to(1, y.data()) != solver_status::not_started) return "an integration started after all";
        return "";
    }
    // Without at_start, g is finite at t = 0, so start must succeed.
    if (first != solver_status::ok) return std::string("start returned ") + ode::status_name(first);
    const solver_status st = s.advance_to(3, y.data());
    // advance_to toward 3 passes t = 1 and must end with such a status.
    if (!terminal(st) || !named(st)) return std::string("advance_to returned ") + ode::status_name(st);
    // The status must stay: later calls return it again.
    if (s.advance_to(3, y.data()) != st || s.step(3) != st) return "the status is not terminal";
    return "";
}

TEST(SolverFaults, EachEndsSoundly) {
    using plain = double (*)(double, const double*);
    // The item labels group rows that need the same behaviour.
    const fault_row rows[] = {
        {"5", "an event whose g is a null function pointer: start returns invalid",
         [] {
             // An event built from a null function pointer must test false when checked.
             const std::array<ode::event<double>, 1> events{{{ode::event_function<double>(plain{nullptr})}}};
             if (events[0].g) return std::string("a null function pointer counts as set (start would call address 0)");
             using S = ode::solver<double, decltype(&cosine)>;
             std::array<double, S::storage_size(2, 1)> storage;
             S s(&cosine, 2, storage, {.rel_tol = 1e-8, .abs_tol = 1e-8});
             const std::array<double, 2> y{1, 0};
             const solver_status st = s.start(0, y.data(), events);
             return st == solver_status::invalid ? std::string() : std::string("start: ") + ode::status_name(st);
         }},
        {"7a", "rel_tol 0, abs_tol 1e-300 (a NaN first-step estimate): invalid or unreachable, bounded",
         [] {
             using S = ode::solver<double, decltype(&cosine)>;
             std::array<double, S::storage_size(2)> storage;
             // abs_tol alone, at 1e-300, with rel_tol 0.
             S s(&cosine, 2, storage, {.rel_tol = 0, .abs_tol = 1e-300});
             std::array<double, 2> y{1, 0};
             // Refusing at start counts as sound; otherwise the run must end unreachable or
             // invalid within 20000 evaluations.
             if (s.start(0, y.data()) == solver_status::invalid) return std::string();
             return ends_within(s, [&] { return s.advance_to(1, y.data()); }, 20000,
                                {solver_status::accuracy_unreachable, solver_status::invalid});
         }},
        {"7a", "y0 = 1e160, rel_tol 0, abs_tol 1e-6 (a NaN first-step estimate): invalid or unreachable, bounded",
         [] {
             using S = ode::solver<double, decltype(&cosine)>;
             std::array<double, S::storage_size(2)> storage;
             S s(&cosine, 2, storage, {.rel_tol = 0, .abs_tol = 1e-6});
             // A start value of 1e160 with rel_tol 0.
             std::array<double, 2> y{1e160, 0};
             if (s.start(0, y.data()) == solver_status::invalid) return std::string();
             return ends_within(s, [&] { return s.step(1); }, 20000,
                                {solver_status::accuracy_unreachable, solver_status::invalid});
         }},
        {"7b", "float from t = 5000 with max_step 1e-4, below the spacing of t: invalid or unreachable, bounded",
         [] {
             const auto f = [](float, const float* y, float* d) { d[0] = -y[0]; };
             using S = ode::solver<float, decltype(f)>;
             std::array<float, S::storage_size(1)> storage;
             // Float spacing at 5000 is 2^-11, about 4.9e-4, larger than max_step.
             S s(f, 1, storage, {.rel_tol = 1e-5f, .abs_tol = 1e-5f, .max_step = 1e-4f});
             float y = 1;
             if (s.start(5000.0f, &y) == solver_status::invalid) return std::string();
             return ends_within(s, [&] { return s.advance_to(5001.0f, &y); }, 20000,
                                {solver_status::accuracy_unreachable, solver_status::invalid});
         }},
        {"7b", "float from t = 800 with max_step 1.6e-3: the floor 16 eps |t| outgrows max_step on the way",
         [] {
             // A zero derivative leaves only max_step and the floor to limit the step.
             const auto f = [](float, const float* y, float* d) { d[0] = 0 * y[0]; };
             using S = ode::solver<float, decltype(f)>;
             std::vector<float> storage(S::storage_size(1));
             // 16 eps |t| is about 1.53e-3 at t = 800, below max_step, and passes it near t = 839.
             S s(f, 1, storage, {.rel_tol = 1e-5f, .abs_tol = 1e-5f, .max_step = 1.6e-3f, .max_evaluations = 100000});
             float y = 1;
             if (s.start(800.0f, &y) != solver_status::ok) return std::string("start refused a valid max_step");
             float t_before = s.t();
             // Up to 100 calls; each paused call must advance t until the floor passes max_step.
             for (int i = 0; i < 100; ++i) {
                 const solver_status st = s.advance_to(900.0f, &y);
                 if (st == solver_status::accuracy_unreachable) return std::string();
                 if (st != solver_status::work_limit) return std::string("ended in ") + ode::status_name(st);
                 // A paused call must have moved t forward.
                 if (!(s.t() > t_before)) return std::string("t stopped moving at ") + std::to_string(s.t());
                 t_before = s.t();
             }
             return std::string("no end");
         }},
        {"8", "g throws at any of its calls, advance_to repeated: the same run as without the throw",
         [] { return throwing_event_function(false); }},
        {"8", "g throws at any of its calls, step repeated: the same run as without the throw",
         [] { return throwing_event_function(true); }},
        {"8", "g returns NaN after some steps: a terminal status that names it", [] { return nan_event_function(false); }},
        {"8", "g returns NaN at the start: start says so", [] { return nan_event_function(true); }},
    };
    // Each row is checked in turn under a trace naming its item.
    for (const fault_row& row : rows) {
        SCOPED_TRACE(testing::Message() << "item " << row.item << ": " << row.what);
        std::string fault;
        // An exception escaping a check is recorded as that row's failure.
        try {
            fault = row.check();
        } catch (...) {
            fault = "an exception escaped";
        }
        // Every row must return "".
        EXPECT_EQ(fault, "");
    }
}

}  // namespace
