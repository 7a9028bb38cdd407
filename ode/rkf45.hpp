// Adaptive Runge-Kutta-Fehlberg 4(5) integrator for systems of first-order ODEs.
//
// All state of an integration lives in two arrays that the caller owns, so any
// number of integrations can run side by side and no call ever allocates.  The
// arithmetic follows a fixed grouping and is never fused or reassociated: the
// same inputs give the same bits on every conforming platform (build with
// -ffp-contract=off).
//
// This header is the call protocol: the workspace, the statuses, the entry
// checks and the step loop of `rkf45` (whose inner routine, `rkfs`, lives in
// ode::detail).  The method itself -- the Fehlberg tableau and one step,
// `fehl` -- is in ode/fehlberg.hpp, the step-size law in ode/step_control.hpp,
// and the lanes the formulas run on in ode/detail/lanes.hpp.
//
// Usage (interval mode):
//
//     std::array<double, ode::work_size(2)> work;
//     std::array<int, ode::iwork_size> iwork;
//     int flag = ode::start::interval;                // -1 (start::one_step): one step per call
//     for (double tout = 1; tout <= 10; tout += 1) {
//         ode::rkf45(f, 2, y, t, tout, rel_tol, abs_tol, flag, work.data(), iwork.data());
//         if (flag != ode::status::reached) { ...react as the status table below says... }
//     }
//
// The system `f` is any callable invoked as f(time, y, deriv): `time` is a
// temporary of the real type, `y` points to n inputs (const), `deriv` to n outputs.
// `ode::status_name(flag)` names a status; `ode::evaluations(iwork)` and
// `ode::step_size(work, n)` read the workspace.
//
// Status codes in `flag` on return:
//    2  tout reached (t == tout exactly)          -2  one step taken (one-step mode)
//    3  rel_tol raised to the floor; nothing done  4  work limit hit; call again to go on
//    5  a component's error scale is not positive: a component of y or of the
//       derivative is NaN or infinite, or a component vanished under a pure
//       relative test (abs_tol == 0); nothing done
//    6  accuracy unreachable at the smallest step: loosen a tolerance
//    7  the step keeps overshooting tout (100 calls); nothing done, call again with 2
//    8  invalid arguments, nothing done: n <= 0 or n > max_n, a negative
//       tolerance, t or tout not finite, flag outside +-1 .. +-8, or a call
//       that continues (|flag| != 1) with t == tout
//
// Answering a code: after 3 or 4 call again with that code or with 2.  After
// 5 with abs_tol == 0 make abs_tol positive and call with 5 or 2; after 5 with
// abs_tol already positive the state is not finite: the integration cannot go
// on (start again with +-1 from a finite state).  After 6 loosen a tolerance
// first; after 7 call with 2.  After 8 correct the arguments; if the rejected
// call was a start (+-1), start again with +-1 (a call with +-2 then also
// starts afresh).  A call that ignores a code it cannot continue from (5 with
// abs_tol still 0, 6 with no looser tolerance, 6, 7 or 8 passed back with
// valid arguments, or -3 .. -8) throws `ode::integration_stopped` and changes
// nothing.  8 passed back with arguments still invalid returns 8 again.
//
// If `f` throws, the exception passes through unchanged.  `t` and `y` then hold
// the last accepted point (the start, or the end of the last accepted step),
// and the workspace is marked so that the next call with +-2 (or +-1) starts
// afresh from there.
//
// Limits in float: the floors below (smallest relative tolerance 1e-12, smallest
// relative step 5.72e-15) are double-precision values, far below float's
// resolution (about 6e-8).  In float, a rel_tol under about 1e-6 cannot be
// met, and a step that falls below the resolution of t leaves t unchanged
// while y moves: the call returns 4 again and again rather than 6.  Use
// rel_tol of 1e-6 or more in float, and treat repeated 4s with t unchanged as
// an accuracy that cannot be reached.
#pragma once

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <type_traits>

#include "ode/detail/lanes.hpp"
#include "ode/fehlberg.hpp"
#include "ode/step_control.hpp"

namespace ode {

// ---------------------------------------------------------------------------
// Workspace.
//
// `work` holds 3 + 6n reals, `iwork` 5 integers.  Zero-based layout of `work`:
//
//   [0, n)          dydt           derivative at the current t
//   n               step           signed step size to try next
//   [n+1, 2n+1)     k2             stage-2 derivative; becomes the stage-6
//                                  argument and finally the new solution
//   [2n+1, 3n+1)    k3             stage-3 derivative
//   [3n+1, 4n+1)    k4             stage-4 derivative
//   [4n+1, 5n+1)    k5             stage-5 derivative
//   [5n+1, 6n+1)    k6             scratch for stage arguments, then stage-6 derivative
//   6n+1            saved_rel_tol  rel_tol as the last call found it
//   6n+2            saved_abs_tol  abs_tol as the last call found it
//
// Zero-based layout of `iwork`: see `iwork_slot`.  The contents before a first
// call (flag = +-1) do not matter; between calls of one integration the caller
// must leave both arrays untouched.
// ---------------------------------------------------------------------------

// The largest n whose workspace every `int` index can address.
inline constexpr int max_n = (INT_MAX - 3) / 6;

// Reals in `work` for n equations (n <= 0 counts as 0); never overflows.
constexpr std::size_t work_size(int n) noexcept {
    return 3 + 6 * static_cast<std::size_t>(n > 0 ? n : 0);
}
inline constexpr int iwork_size = 5;

// Slots of `work`, for 0 < n <= max_n.
constexpr int step_slot(int n) noexcept { return n; }
constexpr int saved_rel_tol_slot(int n) noexcept { return 6 * n + 1; }
constexpr int saved_abs_tol_slot(int n) noexcept { return 6 * n + 2; }

enum iwork_slot : int {
    eval_count_slot = 0,   // derivative evaluations since the start or the last reset
    crowd_count_slot = 1,  // calls whose step was at least twice the distance to tout
    started_slot = 2,      // 1 once the initial step has been estimated
    saved_flag_slot = 3,   // flag to restore when the caller resumes after an early return
    resume_code_slot = 4,  // 0, or the early return (3, 4, 5, 6) resumption must know about
};

// A view of one integration's workspace: every slot by name, for 0 < n <=
// max_n.  The integrator works through it (passed by value: three words);
// callers may read it or use the accessors below.
template <class Real>
struct workspace {
    Real* work;
    int* iwork;
    int n;

    Real* dydt() const noexcept { return work; }
    Real& step() const noexcept { return work[n]; }
    Real* k2() const noexcept { return work + n + 1; }
    Real* k3() const noexcept { return work + 2 * n + 1; }
    Real* k4() const noexcept { return work + 3 * n + 1; }
    Real* k5() const noexcept { return work + 4 * n + 1; }
    Real* k6() const noexcept { return work + 5 * n + 1; }
    Real& saved_rel_tol() const noexcept { return work[6 * n + 1]; }
    Real& saved_abs_tol() const noexcept { return work[6 * n + 2]; }
    int& eval_count() const noexcept { return iwork[eval_count_slot]; }
    int& crowd_count() const noexcept { return iwork[crowd_count_slot]; }
    int& started() const noexcept { return iwork[started_slot]; }
    int& saved_flag() const noexcept { return iwork[saved_flag_slot]; }
    int& resume_code() const noexcept { return iwork[resume_code_slot]; }
};

// Derivative evaluations since the start or the last answered work limit.
inline int evaluations(const int* iwork) noexcept { return iwork[eval_count_slot]; }
// Consecutive calls whose step was at least twice the distance to tout.
inline int crowded_calls(const int* iwork) noexcept { return iwork[crowd_count_slot]; }
// The early return (3, 4, 5, 6) the next call answers, or 0.
inline int resume_code(const int* iwork) noexcept { return iwork[resume_code_slot]; }
// The signed step the next call tries first.
template <class Real>
Real step_size(const Real* work, int n) noexcept { return work[step_slot(n)]; }
// The derivative at the current t (n values).
template <class Real>
const Real* derivative(const Real* work) noexcept { return work; }

// Values for `flag` on a first call.
namespace start {
inline constexpr int interval = 1;   // return when tout is reached
inline constexpr int one_step = -1;  // return after every step
}  // namespace start

// Status codes left in `flag`.  Passing `reached` or `one_step` back goes on.
namespace status {
inline constexpr int reached = 2;
inline constexpr int one_step = -2;
inline constexpr int tolerance_raised = 3;
inline constexpr int work_limit = 4;
inline constexpr int scale_not_positive = 5;
inline constexpr int pure_relative = scale_not_positive;  // the older name
inline constexpr int accuracy_unreachable = 6;
inline constexpr int crowded = 7;
inline constexpr int invalid = 8;
}  // namespace status

// The name of a status (or start mode) code, "unknown" for any other value.
constexpr const char* status_name(int code) noexcept {
    switch (code) {
    case start::interval: return "start_interval";
    case start::one_step: return "start_one_step";
    case status::reached: return "reached";
    case status::one_step: return "one_step";
    case status::tolerance_raised: return "tolerance_raised";
    case status::work_limit: return "work_limit";
    case status::scale_not_positive: return "scale_not_positive";
    case status::accuracy_unreachable: return "accuracy_unreachable";
    case status::crowded: return "crowded";
    case status::invalid: return "invalid";
    default: return "unknown";
    }
}

// Thrown when a caller passes back a status it cannot continue from; the
// integration cannot go on as asked.  The workspace is left as it was.
class integration_stopped : public std::exception {
public:
    explicit integration_stopped(int ignored_code) noexcept : code_(ignored_code) {}
    // The status the caller did not answer: 5, 6, 7, 8, or the -3 .. -8 passed in.
    int code() const noexcept { return code_; }
    const char* what() const noexcept override {
        if (code_ < 0) return "Integration stopped: a negative status code was passed back";
        switch (code_) {
        case status::scale_not_positive:
            return "Integration stopped: an error scale is not positive (a solution component "
                   "vanished under a pure relative error test, or the state is not finite); "
                   "the absolute tolerance must be positive";
        case status::accuracy_unreachable:
            return "Integration stopped: the requested accuracy cannot be reached";
        case status::crowded:
            return "Integration stopped: status 7 was passed back instead of 2";
        default:
            return "Integration stopped: status 8 was passed back; after correcting the "
                   "arguments call with 1 or -1 (or 2 to go on)";
        }
    }

private:
    int code_;
};

namespace detail {

// The protocol's stored constants (not derived from the real type).
template <class Real>
struct constants {
    static constexpr Real twoeps = static_cast<Real>(4.4e-16);  // part of the tolerance floor
    static constexpr Real remin = static_cast<Real>(1e-12);     // smallest relative tolerance
    static constexpr Real u26 = static_cast<Real>(5.72e-15);    // smallest relative step
    static constexpr int maxnfe = 3000;                         // work limit (evaluations)
    static constexpr int crowd_limit = 100;                     // calls that overshoot tout before code 7
};

// Narrowing from the double literal must give the same float as the float literal.
static_assert(constants<float>::twoeps == 4.4e-16f && constants<float>::remin == 1e-12f &&
              constants<float>::u26 == 5.72e-15f);

// |flag| without overflow for the most negative integer.
inline std::int64_t mode_of(int flag) noexcept {
    const std::int64_t f = flag;
    return f < 0 ? -f : f;
}

// The arguments of one call, as the caller passed them.
template <class Real>
struct call_args {
    Real* y;
    Real& t;
    Real tout;
    Real& rel_tol;
    Real abs_tol;
    int& flag;
};

// Arguments no call can accept.  A NaN tolerance passes (the rel_tol floor
// and the error test deal with it).
template <class Real>
inline bool arguments_invalid(int n, const call_args<Real>& a) noexcept {
    const std::int64_t mode = mode_of(a.flag);
    return n <= 0 || n > max_n || a.rel_tol < Real(0) || a.abs_tol < Real(0) || mode == 0 ||
           mode > 8 || !std::isfinite(a.t) || !std::isfinite(a.tout);
}

// Entry: validation, and the answer to the previous call's early return.
// Returns the mode the body runs in (|flag|, taken from the restored flag
// after a code-3 return; 1 is a new start), or 0 after rejecting the call
// with 8.  Throws integration_stopped, changing nothing, when the caller
// passes back a code it cannot continue from.

template <class Real>
std::int64_t enter(int n, call_args<Real> a, workspace<Real> ws) {
    if (arguments_invalid(n, a)) {
        // A rejected start leaves a workspace that was never set: whatever
        // the caller passes next, it restarts through the code-3 path.
        if (a.flag == start::interval || a.flag == start::one_step) {
            ws.saved_flag() = a.flag;
            ws.resume_code() = status::tolerance_raised;
        }
        a.flag = status::invalid;
        return 0;
    }
    std::int64_t mode = mode_of(a.flag);
    if (mode == 1) return mode;
    if (a.t == a.tout && ws.resume_code() != status::tolerance_raised) {
        a.flag = status::invalid;
        return 0;
    }
    bool restore = false;  // go back to the flag of the call that returned early
    if (mode == 2) {
        if (ws.resume_code() == status::tolerance_raised || ws.started() == 0) {
            restore = true;
        } else if (ws.resume_code() == status::scale_not_positive && a.abs_tol == Real(0)) {
            throw integration_stopped(status::scale_not_positive);
        } else if (ws.resume_code() == status::accuracy_unreachable && a.rel_tol <= ws.saved_rel_tol() &&
                   a.abs_tol <= ws.saved_abs_tol()) {
            throw integration_stopped(status::accuracy_unreachable);
        }
    } else if (a.flag == status::tolerance_raised ||
               (a.flag == status::scale_not_positive && a.abs_tol > Real(0))) {
        restore = true;
    } else if (a.flag == status::work_limit) {
        ws.eval_count() = 0;
        restore = true;
    } else {
        throw integration_stopped(a.flag);
    }
    if (restore) {
        a.flag = ws.saved_flag();
        if (ws.resume_code() == status::tolerance_raised) mode = mode_of(a.flag);
    }
    // A restored flag of 0 (a first call with +-2 on a zeroed workspace whose
    // tolerance was then raised) runs the body, as the protocol's steps 4a
    // and 7 define, in mode 0.  The body tells mode 0 from 2 only after a
    // work-limit return, and this call answers a code 3: mode 2 does the same
    // and leaves 0 free to mean "rejected".
    return mode == 0 ? 2 : mode;
}

// Initial step: the largest that keeps step^5 |y'| within each component's
// tolerance, and not below the smallest relative step.
template <class Real>
Real initial_step(int n, const Real* y, const Real* dydt, Real t, Real dt, Real rel_tol,
                  Real abs_tol) {
    using c = constants<Real>;
    using std::abs;
    Real step = abs(dt);
    bool any_passed = false;
    for (int k = 0; k < n; ++k) {
        const Real tol = abs_tol + rel_tol * abs(y[k]);
        if (tol <= Real(0)) continue;
        any_passed = true;
        const Real step5 = step * ((step * step) * (step * step));
        if (step5 * abs(dydt[k]) > tol) step = pow_wide(tol / abs(dydt[k]), step_control::fehlberg_law<Real>::exponent);
    }
    if (!any_passed) step = Real(0);
    return max_of(step, c::u26 * max_of(abs(t), abs(dt)));
}

// The denominator of a component's error test: |y_new| + |y| + 2 abs_tol / rel_tol.
template <class Real, class T>
inline T error_scale(T ynew, T y, Real abs_scaled) noexcept {
    return (magnitude<Real>(ynew) + magnitude<Real>(y)) + abs_scaled;
}

// After a Fehlberg step (the new solution in k2): false when an error scale
// is not positive, else true with the largest ratio |sum e_i k_i| / scale
// over the components.  Every scale is checked before any quotient is formed.
template <class Real>
[[gnu::always_inline]] inline bool error_ratio(int n, const Real* y, workspace<Real> ws, Real abs_scaled, Real& ratio) {
    bool positive = true;
    elementwise<Real>(n, [&](auto v, int k) {
        using T = decltype(v);
        positive &= all_positive<Real>(error_scale(load<T>(ws.k2() + k), load<T>(y + k), abs_scaled));
    });
    if (!positive) return false;
    ratio = Real(0);
    each<Real>(n, [&](Real r) { ratio = max_of(ratio, r); },
               [&](auto ynew, auto v, auto d, auto s3, auto s4, auto s5, auto s6) {
                   return magnitude<Real>(fehlberg_error_sum<Real>(d, s3, s4, s5, s6)) /
                          error_scale(ynew, v, abs_scaled);
               },
               ws.k2(), y, ws.dydt(), ws.k3(), ws.k4(), ws.k5(), ws.k6());
    return true;
}

// Steps from t towards tout, landing on it exactly, until tout is reached,
// one step is taken in one-step mode, or an early return.
template <class Real, class F>
void step_loop(F& f, int n, call_args<Real> a, workspace<Real> ws) {
    using c = constants<Real>;
    using law = step_control::fehlberg_law<Real>;
    using std::abs;
    bool final_step = false;
    const Real tol_scale = Real(2) / a.rel_tol;
    const Real abs_scaled = a.abs_tol * tol_scale;

    for (;;) {
        bool step_failed = false;
        const Real min_step = c::u26 * abs(a.t);
        const Real dt = a.tout - a.t;
        if (abs(dt) >= abs(ws.step()) + abs(ws.step())) {
            // keep the step
        } else if (abs(dt) > abs(ws.step())) {
            ws.step() = Real(0.5) * dt;  // two steps to go
        } else {
            final_step = true;
            ws.step() = dt;
        }

        Real err_est;
        for (;;) {
            if (ws.eval_count() > c::maxnfe) {
                a.flag = ws.resume_code() = status::work_limit;
                return;
            }
            fehl(f, n, static_cast<const Real*>(a.y), a.t, ws.step(), static_cast<const Real*>(ws.dydt()),
                 ws.k2(), ws.k3(), ws.k4(), ws.k5(), ws.k6(), ws.k2());
            ws.eval_count() += 5;

            Real err_ratio;
            if (!error_ratio(n, a.y, ws, abs_scaled, err_ratio)) {
                a.flag = ws.resume_code() = status::scale_not_positive;
                return;
            }
            err_est = ((abs(ws.step()) * err_ratio) * tol_scale) / fehlberg_integers<Real>::se_den;
            if (err_est <= Real(1)) break;

            // Rejected (a NaN estimate too).
            step_failed = true;
            final_step = false;
            ws.step() = ws.step() * law::shrink(err_est);
            if (!(abs(ws.step()) > min_step)) {
                a.flag = ws.resume_code() = status::accuracy_unreachable;
                return;
            }
        }

        a.t = ws.step() + a.t;
        for (int k = 0; k < n; ++k) a.y[k] = ws.k2()[k];
        f(Real(a.t), static_cast<const Real*>(a.y), ws.dydt());
        ++ws.eval_count();

        Real factor = law::grow(err_est);
        if (step_failed) factor = min_of(factor, Real(1));
        ws.step() = std::copysign(max_of(abs(ws.step()) * factor, min_step), ws.step());

        if (final_step) break;
        if (a.flag <= 0) {
            a.flag = status::one_step;
            return;
        }
    }
    a.t = a.tout;  // assigned, so t equals tout bit for bit
    a.flag = status::reached;
}

// The call after entry: start, initial step, crowding, and the steps.
template <class Real, class F>
void body(F& f, int n, call_args<Real> a, workspace<Real> ws, std::int64_t mode) {
    using c = constants<Real>;
    using std::abs;

    // A caller continuing after the work limit gets a fresh count.
    if (mode == 2 && ws.resume_code() == status::work_limit) ws.eval_count() = 0;

    ws.saved_flag() = a.flag;
    ws.resume_code() = 0;
    ws.saved_rel_tol() = a.rel_tol;
    ws.saved_abs_tol() = a.abs_tol;

    const Real rel_floor = c::remin + c::twoeps;
    if (!(a.rel_tol >= rel_floor)) {
        a.rel_tol = rel_floor;
        a.flag = ws.resume_code() = status::tolerance_raised;
        return;
    }

    const Real dt = a.tout - a.t;
    if (mode == 1) {
        ws.started() = 0;
        ws.crowd_count() = 0;
        f(Real(a.t), static_cast<const Real*>(a.y), ws.dydt());
        ws.eval_count() = 1;
        if (a.t == a.tout) {
            a.flag = status::reached;
            return;
        }
    }
    if (mode == 1 || ws.started() == 0) {
        ws.started() = 1;
        ws.step() = initial_step(n, static_cast<const Real*>(a.y), static_cast<const Real*>(ws.dydt()),
                               a.t, dt, a.rel_tol, a.abs_tol);
        ws.saved_flag() = a.flag >= 0 ? status::reached : status::one_step;
    }

    ws.step() = std::copysign(abs(ws.step()), dt);
    if (abs(ws.step()) >= abs(dt) + abs(dt)) ++ws.crowd_count();
    if (ws.crowd_count() == c::crowd_limit) {
        ws.crowd_count() = 0;
        a.flag = status::crowded;
        return;
    }

    if (!(abs(dt) > c::u26 * abs(a.t))) {
        // tout is within rounding of t: extrapolate linearly.  t moves first,
        // so that (t, y) is a consistent point should f throw.
        for (int k = 0; k < n; ++k) a.y[k] = ws.dydt()[k] * dt + a.y[k];
        a.t = a.tout;
        f(Real(a.tout), static_cast<const Real*>(a.y), ws.dydt());
        ++ws.eval_count();
        a.flag = status::reached;
        return;
    }

    step_loop(f, n, a, ws);
}

// Call protocol and step-size control over one workspace.
template <class Real, class F>
void rkfs(F& f, int n, Real* y, Real& t, Real tout, Real& rel_tol, Real abs_tol, int& flag,
          workspace<Real> ws) {
    const call_args<Real> a{y, t, tout, rel_tol, abs_tol, flag};
    const std::int64_t mode = enter(n, a, ws);
    if (mode == 0) return;
    try {
        body(f, n, a, ws, mode);
    } catch (...) {
        // f threw: (t, y) is the last accepted point, the stored derivative
        // may not match it.  The next call starts afresh from there.
        ws.saved_flag() = flag >= 0 ? start::interval : start::one_step;
        ws.resume_code() = status::tolerance_raised;
        throw;
    }
}

}  // namespace detail

// Public entry: validates n before forming any slice of the workspace, then
// calls rkfs.  `work` must hold work_size(n) reals and `iwork` iwork_size integers.
template <class Real, class F>
void rkf45(F&& f, int n, Real* y, Real& t, std::type_identity_t<Real> tout, Real& rel_tol,
           std::type_identity_t<Real> abs_tol, int& flag, Real* work, int* iwork) {
    static_assert(std::is_floating_point_v<Real>);
    const workspace<Real> ws{work, iwork, n > 0 && n <= max_n ? n : 0};
    detail::rkfs(f, n, y, t, tout, rel_tol, abs_tol, flag, ws);
}

}  // namespace ode
