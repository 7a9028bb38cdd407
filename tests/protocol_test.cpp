// The call protocol: what each early return means for the caller's next call.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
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

run scale_not_positive() {  // a zero component under a pure relative test
    run r(still<double>, {0.0}, 1e-6, 0.0);
    EXPECT_EQ(r.advance(1.0), status::scale_not_positive);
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
        {"5 answered with 5 and abs_tol > 0", scale_not_positive, with_abs(5, 1e-8), effect::continues},
        {"5 answered with 5, abs_tol still 0", scale_not_positive, with_abs(5, 0.0), effect::stops},
        {"5 answered with 2 and abs_tol > 0", scale_not_positive, with_abs(2, 1e-8), effect::continues},
        {"5 answered with 2, abs_tol still 0", scale_not_positive, with_abs(2, 0.0), effect::stops},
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

// n beyond max_n is rejected before any slice of the workspace is formed,
// so the small workspace of these rows is never overrun (ASan would see it).
template <class Real>
void check_invalid_arguments() {
    const Real nan = std::numeric_limits<Real>::quiet_NaN(), inf = std::numeric_limits<Real>::infinity();
    struct row {
        const char* what;
        int n;
        Real t, tout, rel_tol, abs_tol;
        int flag;
        bool valid;
    };
    const Real e = Real(1e-6);
    const row rows[] = {
        {"flag 0", 2, 0, 1, e, e, 0, false},
        {"flag 9", 2, 0, 1, e, e, 9, false},
        {"flag -9", 2, 0, 1, e, e, -9, false},
        {"most negative flag", 2, 0, 1, e, e, INT_MIN, false},
        {"largest flag", 2, 0, 1, e, e, INT_MAX, false},
        {"n = 0", 0, 0, 1, e, e, 1, false},
        {"n < 0", -3, 0, 1, e, e, 1, false},
        {"most negative n", INT_MIN, 0, 1, e, e, 1, false},
        {"n one past the largest workspace", ode::max_n + 1, 0, 1, e, e, 1, false},
        {"largest n", INT_MAX, 0, 1, e, e, -1, false},
        {"negative rel_tol", 2, 0, 1, -e, e, 1, false},
        {"negative abs_tol", 2, 0, 1, e, -e, 1, false},
        {"tout NaN", 2, 0, nan, e, e, 1, false},
        {"tout infinite", 2, 0, -inf, e, e, -1, false},
        {"t NaN", 2, nan, 1, e, e, 1, false},
        {"t infinite", 2, inf, 1, e, e, 1, false},
        {"negative zero is not negative", 2, 0, 1, e, Real(-0.0), 1, true},
        {"NaN rel_tol passes", 2, 0, 1, nan, e, 1, true},
        {"NaN abs_tol passes", 2, 0, 1, e, nan, 1, true},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.what);
        test_support::integration<Real> r(decay<Real>, {Real(1), Real(2)}, c.rel_tol, c.abs_tol);
        r.n = c.n;
        r.t = c.t;
        r.flag = c.flag;
        r.iwork = {11, 12, 13, 14, 15};
        const std::vector<Real> work_before = r.work;
        const int code = r.advance(c.tout);
        if (c.valid) {
            EXPECT_NE(code, status::invalid);
            continue;
        }
        EXPECT_EQ(code, status::invalid);
        EXPECT_TRUE(std::memcmp(&r.t, &c.t, sizeof c.t) == 0);
        EXPECT_EQ(r.y, (std::vector<Real>{Real(1), Real(2)}));
        EXPECT_TRUE(std::memcmp(r.work.data(), work_before.data(), r.work.size() * sizeof(Real)) == 0);
        // A rejected start marks the workspace for a fresh start; nothing else changes.
        const bool start = c.flag == 1 || c.flag == -1;
        EXPECT_EQ(r.iwork, (std::array<int, 5>{11, 12, 13, start ? c.flag : 14, start ? 3 : 15}));
    }
}

TEST(Protocol, InvalidArgumentsGiveEightAndChangeNothingElse) {
    check_invalid_arguments<float>();
    check_invalid_arguments<double>();
    static_assert(ode::work_size(INT_MAX) == 3 + 6 * static_cast<std::size_t>(INT_MAX));
    static_assert(ode::work_size(INT_MIN) == 3);
    static_assert(ode::saved_abs_tol_slot(ode::max_n) <= INT_MAX - 1);
}

// After 8 on a first call the workspace was never set.  Whatever it holds and
// however the corrected call goes on, the result is that of a clean start.
TEST(Protocol, AfterARejectedStartTheResultDoesNotDependOnTheWorkspaceFill) {
    run clean(decay<double>, {1.0, 2.0}, 1e-6, 1e-6);
    clean.t = 3.3e-4;
    ASSERT_EQ(clean.advance(1.0), status::reached);
    const std::array<int, 5> fills[] = {
        {0, 0, 0, 0, 0}, {0, 0, 1, 2, 0}, {3001, 99, 1, -2, 4}, {-1, -1, -1, -1, -1},
        {INT_MIN, INT_MAX, 7, 8, 6}, {5, 5, 5, 5, 5},
    };
    for (const auto& fill : fills) {
        for (int answer : {1, 2, 3, 4}) {
            SCOPED_TRACE(testing::Message() << "fill " << fill[0] << " " << fill[1] << " " << fill[2] << " "
                                            << fill[3] << " " << fill[4] << ", answered with " << answer);
            run r(decay<double>, {1.0, 2.0}, 1e-6, -1.0);
            r.t = 3.3e-4;
            r.iwork = fill;
            std::fill(r.work.begin(), r.work.end(), 1e300);
            ASSERT_EQ(r.advance(1.0), status::invalid);
            r.abs_tol = 1e-6;
            r.flag = answer;
            EXPECT_EQ(r.advance(1.0), status::reached);
            EXPECT_EQ(r.y, clean.y);
            EXPECT_EQ(r.evals(), clean.evals());
        }
    }
}

// 8 passed back: returned again while the arguments are still invalid, a stop
// once they are valid, with a message that says so.
TEST(Protocol, EightPassedBack) {
    run r(decay<double>, {1.0, 2.0}, 1e-6, -1.0);
    ASSERT_EQ(r.advance(1.0), status::invalid);
    EXPECT_EQ(r.advance(1.0), status::invalid);
    r.abs_tol = 1e-6;
    try {
        r.advance(1.0);
        ADD_FAILURE() << "no stop; returned " << r.flag;
    } catch (const ode::integration_stopped& stop) {
        EXPECT_EQ(stop.code(), status::invalid);
        EXPECT_NE(std::string(stop.what()).find("status 8 was passed back"), std::string::npos);
    }
    r.flag = ode::start::interval;
    EXPECT_EQ(r.advance(1.0), status::reached);
}

// f throws at each evaluation of one call in turn: t and y stay an accepted
// point, and the caller goes on with 2 to the same result within tolerance.
template <class Real>
void check_throwing_derivative(Real tol, double agree) {
    using integration = test_support::integration<Real>;
    struct thrown {};
    int countdown = -1;  // evaluations left before the throw; -1: never
    const auto f = [&countdown](Real, const Real* y, Real* d) {
        if (countdown >= 0 && countdown-- == 0) throw thrown{};
        d[0] = y[1];
        d[1] = -y[0];
    };
    const auto finish = [](integration& r) {  // on from the whole number t has reached
        for (int i = static_cast<int>(r.t) + 1; i <= 6; ++i) {
            ASSERT_EQ(r.advance(static_cast<Real>(i)), status::reached);
        }
    };
    integration uninterrupted(f, {1, 0}, tol, tol);
    ASSERT_EQ(uninterrupted.advance(1), status::reached);
    finish(uninterrupted);

    for (int interrupted_call : {1, 2}) {  // the first call, or the call to t = 2
        const Real tout = static_cast<Real>(interrupted_call);
        int evals_of_call = 0;
        {
            integration probe(f, {1, 0}, tol, tol);
            probe.advance(1);
            if (interrupted_call == 2) {
                const int before = probe.evals();
                probe.advance(2);
                evals_of_call = probe.evals() - before;
            } else {
                evals_of_call = probe.evals();
            }
        }
        ASSERT_GT(evals_of_call, 5);
        for (int k = 0; k < evals_of_call; ++k) {
            SCOPED_TRACE(testing::Message() << "call " << interrupted_call << ", evaluation " << k);
            integration r(f, {1, 0}, tol, tol);
            if (interrupted_call == 2) {
                ASSERT_EQ(r.advance(1), status::reached);
            }
            const int flag_before = r.flag;
            countdown = k;
            EXPECT_THROW(r.advance(tout), thrown);
            countdown = -1;
            EXPECT_EQ(r.flag, flag_before);
            EXPECT_LE(r.t, tout);
            EXPECT_NEAR(r.y[0], std::cos(double(r.t)), agree);  // an accepted point
            EXPECT_NEAR(r.y[1], -std::sin(double(r.t)), agree);
            r.flag = status::reached;  // go on as after any call
            if (r.t != tout) {
                ASSERT_EQ(r.advance(tout), status::reached);
            }
            finish(r);
            EXPECT_NEAR(r.y[0], uninterrupted.y[0], agree);
            EXPECT_NEAR(r.y[1], uninterrupted.y[1], agree);
        }
    }
}

TEST(Protocol, ADerivativeThatThrowsLeavesAnAcceptedPointToGoOnFrom) {
    check_throwing_derivative<double>(1e-9, 1e-8);
    check_throwing_derivative<float>(1e-6f, 1e-4);
}

// NaN from f makes status 5 with a positive abs_tol: a caller that follows the
// documented rule stops instead of calling forever.
template <class Real>
void check_non_finite_state() {
    const Real nan = std::numeric_limits<Real>::quiet_NaN();
    for (Real abs_tol : {Real(1e-8), Real(0)}) {
        SCOPED_TRACE(abs_tol);
        test_support::integration<Real> r([nan](Real t, const Real* y, Real* d) { d[0] = t > Real(0.5) ? nan : -y[0]; },
                                          {1}, Real(1e-6), abs_tol);
        int calls = 0;
        bool given_up = false;
        for (Real tout = 1; !given_up && calls < 100; ++calls) {
            switch (r.advance(tout)) {
            case status::reached: tout += 1; break;
            case status::work_limit: r.flag = status::reached; break;
            case status::scale_not_positive:
                if (r.abs_tol > 0) {
                    given_up = true;  // the state is not finite: nothing to go on from
                } else {
                    r.abs_tol = Real(1e-8);
                }
                break;
            default: FAIL() << "status " << r.flag;
            }
        }
        EXPECT_TRUE(given_up);
        EXPECT_LE(calls, 2);
        EXPECT_LE(r.t, Real(0.5));  // the last accepted point
    }
}

TEST(Protocol, ANonFiniteStateEndsACallerFollowingTheRules) {
    check_non_finite_state<double>();
    check_non_finite_state<float>();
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

// ---------------------------------------------------------------------------
// Faults found by probing the protocol.  Each row states
// the sound behaviour and returns what went wrong ("" when sound); each
// failed before its fix.

struct protocol_fault_row {
    const char* item;
    const char* what;
    std::function<std::string()> check;
};

// On a zeroed workspace, a first call with 2 whose rel_tol is raised (code 3),
// then the call with `second` (2 or -2) and one more: the flags, t, y and
// counts the protocol gave before its split into named steps (recorded from
// that code).  The restored flag is 0: the body runs in mode 0, estimates its
// first step from the zeroed derivative and returns after one step.
template <class Real>
std::string raised_tolerance_on_a_zeroed_workspace(int second, Real t1, Real t2, Real y1, Real y2) {
    test_support::integration<Real> r(decay<Real>, {Real(1), Real(2)}, Real(0), Real(1e-8));
    r.flag = 2;
    if (r.advance(Real(1)) != status::tolerance_raised) return "the first call did not return 3";
    r.flag = second;
    std::string fault;
    const auto expect = [&](const char* call, int flag, Real t, Real y0, int evals, int saved_flag) {
        if (r.flag != flag || r.t != t || r.y[0] != y0 || r.y[1] != 2 * y0 || r.evals() != evals ||
            r.view().saved_flag() != saved_flag || r.resume_code() != 0)
            fault += std::string(call) + ": flag " + std::to_string(r.flag) + ", t " + std::to_string(double(r.t)) +
                     ", " + std::to_string(r.evals()) + " evaluations; ";
    };
    r.advance(Real(1));
    expect("second call", status::one_step, t1, y1, 81, 2);
    r.advance(Real(1));
    expect("third call", status::one_step, t2, y2, 87, -2);
    return fault;
}

TEST(ProtocolFaults, EachEndsSoundly) {
    const protocol_fault_row rows[] = {
        {"9", "double: 3 on a zeroed workspace answered with 2 runs the body (restored flag 0) as before the split",
         [] {
             return raised_tolerance_on_a_zeroed_workspace<double>(2, 0x1.d8bfc73151be4p-20, 0x1.c20d1b9bc864cp-19,
                                                                   0x1.ffffcbe8fb98cp-1, 0x1.ffff967db5d0bp-1);
         }},
        {"9", "double: the same answered with -2",
         [] {
             return raised_tolerance_on_a_zeroed_workspace<double>(-2, 0x1.d8bfc73151be4p-20, 0x1.c20d1b9bc864cp-19,
                                                                   0x1.ffffcbe8fb98cp-1, 0x1.ffff967db5d0bp-1);
         }},
        {"9", "float: the same answered with 2",
         [] {
             return raised_tolerance_on_a_zeroed_workspace<float>(2, 0x1.d8bfbap-20f, 0x1.c20d1p-19f, 0x1.ffffccp-1f,
                                                                  0x1.ffff96p-1f);
         }},
    };
    for (const protocol_fault_row& row : rows) {
        SCOPED_TRACE(testing::Message() << "item " << row.item << ": " << row.what);
        EXPECT_EQ(row.check(), "");
    }
}

}  // namespace
