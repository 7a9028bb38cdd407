// Adaptive Runge-Kutta-Fehlberg 4(5) integrator for systems of first-order ODEs.
//
// All state of an integration lives in two arrays that the caller owns, so any
// number of integrations can run side by side and no call ever allocates.  The
// arithmetic follows a fixed grouping and is never fused or reassociated: the
// same inputs give the same bits on every conforming platform (build with
// -ffp-contract=off).
//
// Usage (interval mode):
//
//     std::array<double, ode::work_size(2)> work;
//     std::array<int, ode::iwork_size> iwork;
//     int flag = 1;                                   // 1 = new start, interval mode
//     for (double tout = 1; tout <= 10; tout += 1) {
//         ode::rkf45(f, 2, y, t, tout, rel_tol, abs_tol, flag, work.data(), iwork.data());
//         if (flag != 2) { ...react as the status table below says... }
//     }
//
// The system `f` is any callable invoked as f(time, y, deriv): `time` is a
// temporary of the real type, `y` points to n inputs (const), `deriv` to n outputs.
//
// Status codes in `flag` on return:
//    2  tout reached (t == tout exactly)          -2  one step taken (one-step mode)
//    3  rel_tol raised to the floor; nothing done  4  work limit hit; call again to go on
//    5  a component's error scale is not positive (pure relative test on a zero
//       component): make abs_tol positive and call again
//    6  accuracy unreachable at the smallest step: loosen a tolerance
//    7  the step keeps overshooting tout (100 calls); nothing done, call again with 2
//    8  invalid arguments (n <= 0, a negative tolerance, flag outside +-1 .. +-8)
//
// Answering a code: after 3 or 4 call again with that code or with 2; after 5
// make abs_tol positive first; after 6 loosen a tolerance first; after 7 call
// with 2; after 8 correct the arguments.  A call that ignores a code it cannot
// continue from (5 with abs_tol still 0, 6 with no looser tolerance, 6, 7 or 8
// passed back, or -3 .. -8) throws `ode::integration_stopped`.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <type_traits>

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

constexpr int work_size(int n) noexcept { return 3 + 6 * n; }
inline constexpr int iwork_size = 5;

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

// Status codes left in `flag`.
namespace status {
inline constexpr int reached = 2;
inline constexpr int one_step = -2;
inline constexpr int tolerance_raised = 3;
inline constexpr int work_limit = 4;
inline constexpr int pure_relative = 5;
inline constexpr int accuracy_unreachable = 6;
inline constexpr int crowded = 7;
inline constexpr int invalid = 8;
}  // namespace status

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
        case status::pure_relative:
            return "Integration stopped: a solution component vanished under a pure relative "
                   "error test; the absolute tolerance must be positive";
        case status::accuracy_unreachable:
            return "Integration stopped: the requested accuracy cannot be reached";
        case status::crowded:
            return "Integration stopped: status 7 was passed back instead of 2";
        default:
            return "Integration stopped: invalid arguments were passed back unchanged";
        }
    }

private:
    int code_;
};

namespace detail {

template <class Real>
struct constants {
    static constexpr Real twoeps = static_cast<Real>(4.4e-16);  // part of the tolerance floor
    static constexpr Real remin = static_cast<Real>(1e-12);     // smallest relative tolerance
    static constexpr Real u26 = static_cast<Real>(5.72e-15);    // smallest relative step
    static constexpr int maxnfe = 3000;                         // work limit (evaluations)
    static constexpr Real fifth = static_cast<Real>(0.2);       // exponent of the step law
    static constexpr Real safety = static_cast<Real>(0.9);
    static constexpr Real shrink_limit = static_cast<Real>(0.1);
    static constexpr Real shrink_bound = static_cast<Real>(59049);  // 0.9 / 59049^0.2 = 0.1
    static constexpr Real grow_bound = static_cast<Real>(1.889568e-4);  // 0.9 / x^0.2 = 5
};

// Narrowing from the double literal must give the same float as the float literal.
static_assert(constants<float>::twoeps == 4.4e-16f && constants<float>::remin == 1e-12f &&
              constants<float>::u26 == 5.72e-15f && constants<float>::fifth == 0.2f &&
              constants<float>::safety == 0.9f && constants<float>::shrink_limit == 0.1f &&
              constants<float>::grow_bound == 1.889568e-4f);

// pow in double precision on the widened arguments, rounded back.
template <class Real>
inline Real pow_wide(Real x, Real e) noexcept {
    return static_cast<Real>(std::pow(static_cast<double>(x), static_cast<double>(e)));
}

// max/min whose NaN handling the step-size rules rely on: a NaN first operand
// yields the second, a NaN second operand yields the first.
template <class Real>
inline Real max_of(Real a, Real b) noexcept { return (b > a || a != a) ? b : a; }
template <class Real>
inline Real min_of(Real a, Real b) noexcept { return (a > b || a != a) ? b : a; }

// |flag| without overflow for the most negative integer.
inline std::int64_t mode_of(int flag) noexcept {
    const std::int64_t f = flag;
    return f < 0 ? -f : f;
}

// ---------------------------------------------------------------------------
// Elementwise kernels.  Each formula is written once, as a generic lambda over
// the element type, and runs on packs of lanes (one SSE/NEON register) where
// the compiler offers vector types, with scalars on the tail.  IEEE arithmetic
// is lane by lane, so a pack gives exactly the bits of the scalar code.

template <class Real>
struct pack {
    using type = Real;
    static constexpr int lanes = 1;
};
#if defined(__GNUC__)
template <>
struct pack<float> {
    typedef float type __attribute__((vector_size(16)));
    typedef std::int32_t bits __attribute__((vector_size(16)));
    static constexpr int lanes = 4;
};
template <>
struct pack<double> {
    typedef double type __attribute__((vector_size(16)));
    typedef std::int64_t bits __attribute__((vector_size(16)));
    static constexpr int lanes = 2;
};
#endif

template <class T, class Real>
inline T load(const Real* p) noexcept {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <class T, class Real>
inline void store(Real* p, const T& v) noexcept {
    std::memcpy(p, &v, sizeof v);
}

// |v|: the sign bit cleared, as std::abs does for a scalar.
template <class Real, class T>
inline T magnitude(T v) noexcept {
    if constexpr (std::is_same_v<T, Real>) {
        return std::abs(v);
    } else {
        using bits = typename pack<Real>::bits;
        using lane_bits = std::remove_cvref_t<decltype(bits{}[0])>;
        bits b;
        std::memcpy(&b, &v, sizeof v);
        b &= std::numeric_limits<lane_bits>::max();
        std::memcpy(&v, &b, sizeof v);
        return v;
    }
}

// Calls kernel(T{}, k) for T a pack at k = 0, lanes, ... and then for T = Real
// on the remaining elements.
template <class Real, class Kernel>
inline void elementwise(int n, Kernel&& kernel) {
    constexpr int lanes = pack<Real>::lanes;
    int k = 0;
    if constexpr (lanes > 1) {
        for (; k + lanes <= n; k += lanes) kernel(typename pack<Real>::type{}, k);
    }
    for (; k < n; ++k) kernel(Real{}, k);
}

// The lanes of a value, in order.
template <class Real, class T, class Visit>
inline void for_each_lane(const T& v, Visit&& visit) {
    if constexpr (std::is_same_v<T, Real>) {
        visit(v);
    } else {
        for (int i = 0; i < pack<Real>::lanes; ++i) visit(static_cast<Real>(v[i]));
    }
}

}  // namespace detail

// One Fehlberg step from (t, y) with dydt = f(t, y) known.  Fills k2..k6 and
// writes the fifth-order solution at t + step into ynew, which may alias k2.
template <class Real, class F>
void fehl(F& f, int n, const Real* y, Real t, Real step, const Real* dydt, Real* k2, Real* k3,
          Real* k4, Real* k5, Real* k6, Real* ynew) {
    using detail::load;
    using detail::store;
    // Each pass: c, then one element's argument from the stages known so far.
    Real c = step / Real(4);
    detail::elementwise<Real>(n, [&](auto v, int k) {
        using T = decltype(v);
        store(k6 + k, load<T>(dydt + k) * c + load<T>(y + k));
    });
    f(Real(t + c), static_cast<const Real*>(k6), k2);

    c = (Real(3) * step) / Real(32);
    detail::elementwise<Real>(n, [&](auto v, int k) {
        using T = decltype(v);
        store(k6 + k, (Real(3) * load<T>(k2 + k) + load<T>(dydt + k)) * c + load<T>(y + k));
    });
    f(Real((Real(3) * step) / Real(8) + t), static_cast<const Real*>(k6), k3);

    c = step / Real(2197);
    detail::elementwise<Real>(n, [&](auto v, int k) {
        using T = decltype(v);
        const T d = load<T>(dydt + k), s2 = load<T>(k2 + k), s3 = load<T>(k3 + k);
        store(k6 + k, ((Real(7296) * s3 - Real(7200) * s2) + Real(1932) * d) * c + load<T>(y + k));
    });
    f(Real((Real(12) * step) / Real(13) + t), static_cast<const Real*>(k6), k4);

    c = step / Real(4104);
    detail::elementwise<Real>(n, [&](auto v, int k) {
        using T = decltype(v);
        const T d = load<T>(dydt + k), s2 = load<T>(k2 + k), s3 = load<T>(k3 + k),
                s4 = load<T>(k4 + k);
        store(k6 + k, ((Real(29440) * s3 - Real(32832) * s2) + (Real(8341) * d - Real(845) * s4)) * c +
                          load<T>(y + k));
    });
    f(Real(step + t), static_cast<const Real*>(k6), k5);

    // k2 turns into the stage-6 argument element by element; each element
    // reads only its own old value.
    c = step / Real(20520);
    detail::elementwise<Real>(n, [&](auto v, int k) {
        using T = decltype(v);
        const T d = load<T>(dydt + k), s2 = load<T>(k2 + k), s3 = load<T>(k3 + k),
                s4 = load<T>(k4 + k), s5 = load<T>(k5 + k);
        store(k2 + k, ((Real(41040) * s2 - Real(28352) * s3) +
                       ((Real(9295) * s4 - Real(5643) * s5) - Real(6080) * d)) * c +
                          load<T>(y + k));
    });
    f(Real(step / Real(2) + t), static_cast<const Real*>(k2), k6);

    // The solution never reads k2, so ynew may be k2.
    c = step / Real(7618050);
    detail::elementwise<Real>(n, [&](auto v, int k) {
        using T = decltype(v);
        const T d = load<T>(dydt + k), s3 = load<T>(k3 + k), s4 = load<T>(k4 + k),
                s5 = load<T>(k5 + k), s6 = load<T>(k6 + k);
        store(ynew + k, ((Real(277020) * s6 + Real(3953664) * s3) +
                         ((Real(3855735) * s4 - Real(1371249) * s5) + Real(902880) * d)) * c +
                            load<T>(y + k));
    });
}

// Call protocol and step-size control over the carved workspace.
template <class Real, class F>
void rkfs(F& f, int n, Real* y, Real& t, Real tout, Real& rel_tol, Real abs_tol, int& flag,
          Real* dydt, Real& step, Real* k2, Real* k3, Real* k4, Real* k5, Real* k6,
          Real& saved_rel_tol, Real& saved_abs_tol, int& eval_count, int& crowd_count,
          int& started, int& saved_flag, int& resume_code) {
    using c = detail::constants<Real>;
    using detail::load;
    using detail::max_of;
    using detail::min_of;
    using std::abs;

    // ---- Entry checks: validation and resumption after early returns ------
    if (n <= 0 || rel_tol < Real(0) || abs_tol < Real(0)) {  // a NaN tolerance passes
        flag = status::invalid;
        return;
    }
    std::int64_t mode = detail::mode_of(flag);
    if (mode <= 0 || mode > 8) {
        flag = status::invalid;
        return;
    }
    if (mode != 1) {
        if (t == tout && resume_code != status::tolerance_raised) {
            flag = status::invalid;
            return;
        }
        bool restore = false;  // go back to the flag of the call that returned early
        if (mode == 2) {
            if (resume_code == status::tolerance_raised || started == 0) {
                restore = true;
            } else if (resume_code == status::pure_relative && abs_tol == Real(0)) {
                throw integration_stopped(status::pure_relative);
            } else if (resume_code == status::accuracy_unreachable && rel_tol <= saved_rel_tol &&
                       abs_tol <= saved_abs_tol) {
                throw integration_stopped(status::accuracy_unreachable);
            }
        } else if (flag == status::tolerance_raised ||
                   (flag == status::pure_relative && abs_tol > Real(0))) {
            restore = true;
        } else if (flag == status::work_limit) {
            eval_count = 0;
            restore = true;
        } else {
            throw integration_stopped(flag);
        }
        if (restore) {
            flag = saved_flag;
            if (resume_code == status::tolerance_raised) mode = detail::mode_of(flag);
        }
    }

    // ---- Body -------------------------------------------------------------
    // A caller continuing after the work limit gets a fresh count.
    if (mode == 2 && resume_code == status::work_limit) eval_count = 0;

    saved_flag = flag;
    resume_code = 0;
    saved_rel_tol = rel_tol;
    saved_abs_tol = abs_tol;

    const Real rel_floor = c::remin + c::twoeps;
    if (!(rel_tol >= rel_floor)) {
        rel_tol = rel_floor;
        flag = status::tolerance_raised;
        resume_code = status::tolerance_raised;
        return;
    }

    Real dt = tout - t;

    if (mode == 1) {
        started = 0;
        crowd_count = 0;
        f(Real(t), static_cast<const Real*>(y), dydt);
        eval_count = 1;
        if (t == tout) {
            flag = status::reached;
            return;
        }
    }

    if (mode == 1 || started == 0) {
        // Initial step: the largest that keeps step^5 |y'| within each
        // component's tolerance.
        started = 1;
        step = abs(dt);
        bool any_passed = false;
        for (int k = 0; k < n; ++k) {
            const Real tol = abs_tol + rel_tol * abs(y[k]);
            if (tol <= Real(0)) continue;
            any_passed = true;
            const Real step5 = step * ((step * step) * (step * step));
            if (step5 * abs(dydt[k]) > tol) step = detail::pow_wide(tol / abs(dydt[k]), c::fifth);
        }
        if (!any_passed) step = Real(0);
        step = max_of(step, c::u26 * max_of(abs(t), abs(dt)));
        saved_flag = flag >= 0 ? status::reached : status::one_step;
    }

    step = std::copysign(abs(step), dt);
    if (abs(step) >= abs(dt) + abs(dt)) ++crowd_count;
    if (crowd_count == 100) {
        crowd_count = 0;
        flag = status::crowded;
        return;
    }

    if (!(abs(dt) > c::u26 * abs(t))) {
        // tout is within rounding of t: extrapolate linearly.
        for (int k = 0; k < n; ++k) y[k] = dydt[k] * dt + y[k];
        f(Real(tout), static_cast<const Real*>(y), dydt);
        ++eval_count;
        t = tout;
        flag = status::reached;
        return;
    }

    bool final_step = false;
    const Real tol_scale = Real(2) / rel_tol;
    const Real abs_scaled = abs_tol * tol_scale;

    for (;;) {
        bool step_failed = false;
        const Real min_step = c::u26 * abs(t);
        dt = tout - t;
        if (abs(dt) >= abs(step) + abs(step)) {
            // keep the step
        } else if (abs(dt) > abs(step)) {
            step = Real(0.5) * dt;  // two steps to go
        } else {
            final_step = true;
            step = dt;
        }

        Real err_est;
        for (;;) {
            if (eval_count > c::maxnfe) {
                flag = status::work_limit;
                resume_code = status::work_limit;
                return;
            }
            fehl(f, n, static_cast<const Real*>(y), t, step, static_cast<const Real*>(dydt), k2, k3,
                 k4, k5, k6, k2);
            eval_count += 5;

            // A scale that is not positive ends the attempt before any
            // quotient is formed.
            bool scale_positive = true;
            detail::elementwise<Real>(n, [&](auto v, int k) {
                using T = decltype(v);
                const T err_scale = (detail::magnitude<Real>(load<T>(k2 + k)) +
                                     detail::magnitude<Real>(load<T>(y + k))) + abs_scaled;
                detail::for_each_lane<Real>(err_scale, [&](Real e) { scale_positive &= e > Real(0); });
            });
            if (!scale_positive) {
                flag = status::pure_relative;
                resume_code = status::pure_relative;
                return;
            }
            Real err_ratio = Real(0);
            detail::elementwise<Real>(n, [&](auto v, int k) {
                using T = decltype(v);
                const T err_scale = (detail::magnitude<Real>(load<T>(k2 + k)) +
                                     detail::magnitude<Real>(load<T>(y + k))) + abs_scaled;
                const T err_sum = detail::magnitude<Real>(
                    (Real(22528) * load<T>(k3 + k) - Real(27360) * load<T>(k6 + k)) +
                    ((Real(21970) * load<T>(k4 + k) - Real(15048) * load<T>(k5 + k)) -
                     Real(2090) * load<T>(dydt + k)));
                detail::for_each_lane<Real>(err_sum / err_scale,
                                            [&](Real r) { err_ratio = max_of(err_ratio, r); });
            });
            err_est = ((abs(step) * err_ratio) * tol_scale) / Real(752400);
            if (err_est <= Real(1)) break;

            // Rejected (a NaN estimate too): shrink by 0.1 .. 0.9.
            step_failed = true;
            final_step = false;
            Real factor = c::shrink_limit;
            if (err_est < c::shrink_bound) factor = c::safety / detail::pow_wide(err_est, c::fifth);
            step = step * factor;
            if (!(abs(step) > min_step)) {
                flag = status::accuracy_unreachable;
                resume_code = status::accuracy_unreachable;
                return;
            }
        }

        t = step + t;
        for (int k = 0; k < n; ++k) y[k] = k2[k];
        f(Real(t), static_cast<const Real*>(y), dydt);
        ++eval_count;

        Real factor = Real(5);
        if (err_est > c::grow_bound) factor = c::safety / detail::pow_wide(err_est, c::fifth);
        if (step_failed) factor = min_of(factor, Real(1));
        step = std::copysign(max_of(abs(step) * factor, min_step), step);

        if (final_step) break;
        if (flag <= 0) {
            flag = status::one_step;
            return;
        }
    }
    t = tout;  // assigned, so t equals tout bit for bit
    flag = status::reached;
}

// Public entry: carves the workspace and calls rkfs.  `work` must hold
// work_size(n) reals and `iwork` iwork_size integers.
template <class Real, class F>
void rkf45(F&& f, int n, Real* y, Real& t, std::type_identity_t<Real> tout, Real& rel_tol,
           std::type_identity_t<Real> abs_tol, int& flag, Real* work, int* iwork) {
    static_assert(std::is_floating_point_v<Real>);
    Real* const dydt = work;
    Real* const k2 = work + n + 1;
    Real* const k3 = k2 + n;
    Real* const k4 = k3 + n;
    Real* const k5 = k4 + n;
    Real* const k6 = k5 + n;
    rkfs(f, n, y, t, tout, rel_tol, abs_tol, flag, dydt, work[step_slot(n)], k2, k3, k4, k5, k6,
         work[saved_rel_tol_slot(n)], work[saved_abs_tol_slot(n)], iwork[eval_count_slot],
         iwork[crowd_count_slot], iwork[started_slot], iwork[saved_flag_slot],
         iwork[resume_code_slot]);
}

}  // namespace ode
