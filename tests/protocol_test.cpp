// The call protocol: what each early return means for the caller's next call.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "integration.hpp"
#include "ode/rkf45.hpp"

namespace {

using test_support::decay;
using test_support::still;
using run = test_support::integration<double>;
namespace status = ode::status;

// ---------------------------------------------------------------------------
// Small problems that really produce each early return.

run tolerance_raised() {
    run r(decay<double>, {1.0, 2.0}, 0.0, 1e-8);
    EXPECT_EQ(r.advance(1.0), status::tolerance_raised);
    return r;
}

void fast_oscillator(double, const double* y, double* d) {
    d[0] = y[1];
    d[1] = -2500.0 * y[0];
}

run work_limit() {
    run r(fast_oscillator, {1.0, 0.0}, 1e-8, 1e-8);
    EXPECT_EQ(r.advance(100.0), status::work_limit);
    return r;
}

run pure_relative() {  // a zero component under a pure relative test
    run r(still<double>, {0.0}, 1e-6, 0.0);
    EXPECT_EQ(r.advance(1.0), status::pure_relative);
    return r;
}

// A jump of the derivative that no step can straddle accurately: the step
// shrinks to the smallest allowed before the jump.
void jump(double t, const double*, double* d) { d[0] = t > 1.5 ? 1e20 : 0.0; }

run accuracy_unreachable() {
    run r(jump, {1.0}, 1e-6, 1e-6);
    r.t = 1.0;
    EXPECT_EQ(r.advance(2.0), status::accuracy_unreachable);
    return r;
}

run crowded() {  // step proposals far beyond the next output point
    run r(still<double>, {1.0}, 1e-6, 1e-6);
    for (int i = 0; i < 200 && r.flag != status::crowded; ++i) {
        if (r.flag == status::reached) r.flag = 2;
        r.advance(r.t + 1.0);
    }
    EXPECT_EQ(r.flag, status::crowded);
    return r;
}

run invalid() {
    run r(decay<double>, {1.0, 2.0}, 1e-6, 1e-6);
    r.flag = 0;
    EXPECT_EQ(r.advance(1.0), status::invalid);
    return r;
}

// ---------------------------------------------------------------------------
// The consequences table: returned code x what the caller passes back.

enum class effect { continues, stops };

struct consequence {
    const char* what;
    std::function<run()> produce;
    std::function<void(run&)> answer;  // how the caller calls again
    effect expected;
};

double next_tout(const run& r) { return r.t + 1.0; }

TEST(Protocol, ConsequencesOfEachEarlyReturn) {
    const auto pass = [](int code) { return [code](run& r) { r.flag = code; }; };
    const auto with_abs = [](int code, double abs) {
        return [code, abs](run& r) {
            r.flag = code;
            r.abs_tol = abs;
        };
    };
    const auto loosen = [](run& r) {
        r.flag = 2;
        r.rel_tol *= 10;
    };
    const consequence rows[] = {
        {"3 answered with 3: the start runs with the raised tolerance", tolerance_raised, pass(3), effect::continues},
        {"3 answered with 2", tolerance_raised, pass(2), effect::continues},
        {"4 answered with 4: fresh count, previous flag", work_limit, pass(4), effect::continues},
        {"4 answered with 2", work_limit, pass(2), effect::continues},
        {"5 answered with 5 and abs_tol > 0", pure_relative, with_abs(5, 1e-8), effect::continues},
        {"5 answered with 5, abs_tol still 0", pure_relative, with_abs(5, 0.0), effect::stops},
        {"5 answered with 2 and abs_tol > 0", pure_relative, with_abs(2, 1e-8), effect::continues},
        {"5 answered with 2, abs_tol still 0", pure_relative, with_abs(2, 0.0), effect::stops},
        {"6 answered with 2, same tolerances", accuracy_unreachable, pass(2), effect::stops},
        {"6 answered with 2 and a looser tolerance", accuracy_unreachable, loosen, effect::continues},
        {"7 answered with 2", crowded, pass(2), effect::continues},
        {"6 passed back", accuracy_unreachable, pass(6), effect::stops},
        {"7 passed back", crowded, pass(7), effect::stops},
        {"8 passed back", invalid, pass(8), effect::stops},
        {"-3 passed back", tolerance_raised, pass(-3), effect::stops},
        {"-4 passed back", work_limit, pass(-4), effect::stops},
        {"-8 passed back", invalid, pass(-8), effect::stops},
    };
    for (const consequence& row : rows) {
        SCOPED_TRACE(row.what);
        run r = row.produce();
        const int returned = r.flag;
        const std::vector<double> work_before = r.work;
        row.answer(r);
        const int passed = r.flag;
        const double tout = next_tout(r);
        if (row.expected == effect::stops) {
            try {
                r.advance(tout);
                ADD_FAILURE() << "no stop; returned " << r.flag;
            } catch (const ode::integration_stopped& stop) {
                const int ignored = passed == 2 ? returned : passed;
                EXPECT_EQ(stop.code(), ignored);
                EXPECT_EQ(std::string(stop.what()).rfind("Integration stopped: ", 0), 0u);
            }
            EXPECT_EQ(r.work, work_before);  // a stop changes nothing
        } else {
            const int code = r.advance(tout);
            EXPECT_NE(code, status::invalid);
            EXPECT_NE(code, status::tolerance_raised);
            EXPECT_TRUE(code == status::reached || code == returned) << "returned " << code;
        }
    }
}

TEST(Protocol, RaisedToleranceRestartsWhenTheFirstCallWasAStart) {
    for (int answer : {3, 2}) {
        run r = tolerance_raised();
        r.flag = answer;
        EXPECT_EQ(r.advance(1.0), status::reached);
        EXPECT_EQ(r.rel_tol, 1e-12 + 4.4e-16);
        EXPECT_EQ(r.t, 1.0);
        EXPECT_NEAR(r.y[0], std::exp(-1.0), 1e-8);  // abs_tol is 1e-8
    }
}

TEST(Protocol, WorkLimitAnsweredWithTwoCountsFromZero) {
    run r = work_limit();
    r.flag = 2;
    EXPECT_EQ(r.advance(100.0), status::work_limit);
    // Attempts go on while the count is at most 3000 when an attempt begins.
    EXPECT_GT(r.evals(), 3000);
    EXPECT_LE(r.evals(), 3006);
}

// ---------------------------------------------------------------------------
// Validation.

TEST(Protocol, InvalidArgumentsGiveEightAndChangeNothing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct row {
        const char* what;
        int n;
        double rel_tol, abs_tol;
        int flag;
    };
    const row rows[] = {
        {"flag 0", 2, 1e-6, 1e-6, 0},
        {"flag 9", 2, 1e-6, 1e-6, 9},
        {"flag -9", 2, 1e-6, 1e-6, -9},
        {"most negative flag", 2, 1e-6, 1e-6, INT_MIN},
        {"largest flag", 2, 1e-6, 1e-6, INT_MAX},
        {"n = 0", 0, 1e-6, 1e-6, 1},
        {"n < 0", -3, 1e-6, 1e-6, 1},
        {"negative rel_tol", 2, -1e-6, 1e-6, 1},
        {"negative abs_tol", 2, 1e-6, -1e-6, 1},
        {"negative zero is not negative", 2, 1e-6, -0.0, 1},
        {"NaN rel_tol passes", 2, nan, 1e-6, 1},
        {"NaN abs_tol passes", 2, 1e-6, nan, 1},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.what);
        run r(decay<double>, {1.0, 2.0}, c.rel_tol, c.abs_tol);
        r.n = c.n;
        r.flag = c.flag;
        r.iwork = {11, 12, 13, 14, 15};
        const bool valid = c.n > 0 && !(c.rel_tol < 0) && !(c.abs_tol < 0) && c.flag >= -8 && c.flag <= 8 &&
                           c.flag != 0;
        const int code = r.advance(1.0);
        if (valid) {
            EXPECT_NE(code, status::invalid);
            continue;
        }
        EXPECT_EQ(code, status::invalid);
        EXPECT_EQ(r.t, 0.0);
        EXPECT_EQ(r.y, (std::vector<double>{1.0, 2.0}));
        EXPECT_EQ(r.iwork, (std::array<int, 5>{11, 12, 13, 14, 15}));
    }
}

TEST(Protocol, OutputPointEqualToTIsInvalidOnALaterCall) {
    run r(decay<double>, {1.0, 2.0}, 1e-6, 1e-6);
    ASSERT_EQ(r.advance(1.0), status::reached);
    EXPECT_EQ(r.advance(1.0), status::invalid);  // flag 2, tout = t
    r.flag = 1;                                  // a new start may ask for t itself
    EXPECT_EQ(r.advance(1.0), status::reached);
    // After code 3 the same tout is allowed: the call starts again.
    run raised = tolerance_raised();
    raised.t = 1.0;
    raised.flag = 3;
    EXPECT_EQ(raised.advance(1.0), status::reached);
}

// ---------------------------------------------------------------------------
// Modes and independence.

TEST(Protocol, OneStepModeReturnsAfterEveryStepAndLandsOnTout) {
    run r(fast_oscillator, {1.0, 0.0}, 1e-7, 1e-7);
    r.flag = -1;
    const double tout = 0.3;
    int steps = 0;
    double previous_t = r.t;
    while (r.advance(tout) == status::one_step) {
        ++steps;
        ASSERT_GT(r.t, previous_t);
        ASSERT_LT(r.t, tout);
        previous_t = r.t;
        ASSERT_EQ(r.flag, -2);  // passed back as is
    }
    EXPECT_EQ(r.flag, status::reached);
    EXPECT_EQ(r.t, tout);
    EXPECT_GT(steps, 10);
}

TEST(Protocol, IntegrationsSideBySideDoNotInterfere) {
    const auto alone = [](run r) {
        for (int i = 1; i <= 20; ++i) {
            while (r.advance(0.1 * i) == status::work_limit) r.flag = 2;
        }
        return r;
    };
    run a(fast_oscillator, {1.0, 0.0}, 1e-9, 1e-9), b(decay<double>, {3.0, -1.0}, 1e-7, 1e-9);
    const run a_alone = alone(a), b_alone = alone(b);
    for (int i = 1; i <= 20; ++i) {
        while (a.advance(0.1 * i) == status::work_limit) a.flag = 2;
        while (b.advance(0.1 * i) == status::work_limit) b.flag = 2;
    }
    EXPECT_EQ(a.y, a_alone.y);
    EXPECT_EQ(b.y, b_alone.y);
    EXPECT_EQ(a.work, a_alone.work);
}

}  // namespace
