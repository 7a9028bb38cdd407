// Work-precision of the integrators against two Boost.Odeint peers: the error
// at the end of four problems against the derivative evaluations (and the time)
// spent, at tolerances 1e-3 ... 1e-14 (relative and absolute tolerance equal;
// ode::rkf45 to its floor, 1e-12).  Outputs: the descent reports every second
// as the program does; the other problems only their end.
//
//   work_precision                       the sweep: the data file docs/work-precision.dat on
//                                        standard output, the goal ratios on standard error
//   work_precision --run PROBLEM METHOD TOL
//                                        one integration, no reference, for callgrind
//                                        (bench/work_precision_callgrind.sh)
//   work_precision --ratios DATA [INSTRUCTIONS]
//                                        the goal ratios from saved files
//
// Methods:
//   rkf45      ode::rkf45 in interval mode, landing on every output point
//   cash_karp  Boost's controlled runge_kutta_cash_karp54, landing on every output point
//   dopri5     Boost's dense-output runge_kutta_dopri5, free steps, outputs interpolated
//   solver     ode::solver, free steps, outputs interpolated
// Every derivative call counts, the initial step estimates included.  The Boost
// steppers are given the derivative at the step's start, so that a rejected
// attempt does not evaluate it again; their first step comes from the usual
// two-evaluation estimate (initial_step below).
//
// Problems (error: Euclidean norm of the state difference unless noted):
//   arenstorf  restricted three-body orbit over one period; error = distance of
//              the final state from the start (the orbit is periodic)
//   two_body   Kepler orbit, eccentricity 0.5, mu = 1, three periods from
//              periapsis; error = distance of the final state from the start
//   descent    the program's descent in double with a 1 s output grid; the
//              parachute opens at the first output point at or below 5 km (as in
//              the program), the run ends at the exact crossing of altitude 0;
//              error = distance of the touchdown point from the reference's (km)
//   van_der_pol  mu = 1, y(0) = (2, 0), to t = 20
// The references for the descent and Van der Pol are long double runs of two
// different pairs (controlled Dormand-Prince and Cash-Karp) at tolerance 1e-17;
// their disagreement goes into the data file's header, and the sweep fails
// (exit status 1) if it exceeds a tenth of any error it judges.  Time: the
// best of five batches of at least 2 ms; everything but the time repeats
// exactly.
#include <algorithm>
#include <array>
#include <boost/numeric/odeint.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "ode/rkf45.hpp"
#include "ode/solver.hpp"

namespace {

namespace odeint = boost::numeric::odeint;

template <class Real, std::size_t N>
using state = std::array<Real, N>;

template <class Real, std::size_t N>
Real distance(const state<Real, N>& a, const state<Real, N>& b) {
    Real s = 0;
    for (std::size_t k = 0; k < N; ++k) s += (a[k] - b[k]) * (a[k] - b[k]);
    return std::sqrt(s);
}

// --- the problems --------------------------------------------------------

struct arenstorf {
    static constexpr std::size_t n = 4;
    static constexpr const char* name = "arenstorf";
    template <class Real>
    struct rhs {
        void operator()(Real, const Real* y, Real* d) const {
            const Real mu = Real(0.012277471L), mu1 = 1 - mu;
            const Real a = y[0] + mu, b = y[0] - mu1;
            const Real r1 = a * a + y[1] * y[1], r2 = b * b + y[1] * y[1];
            const Real d1 = r1 * std::sqrt(r1), d2 = r2 * std::sqrt(r2);
            d[0] = y[2];
            d[1] = y[3];
            d[2] = y[0] + 2 * y[3] - mu1 * a / d1 - mu * b / d2;
            d[3] = y[1] - 2 * y[2] - mu1 * y[1] / d1 - mu * y[1] / d2;
        }
    };
    // The published start and period, rounded to double for every real type,
    // so that the long double check integrates the same initial value.
    static constexpr state<double, 4> start{0.994, 0, 0, -2.00158510637908252240537862224};
    static constexpr double t_end = 17.0652165601579625588917206249;
};

struct two_body {
    static constexpr std::size_t n = 4;
    static constexpr const char* name = "two_body";
    template <class Real>
    struct rhs {
        void operator()(Real, const Real* y, Real* d) const {
            const Real r2 = y[0] * y[0] + y[1] * y[1];
            const Real r3 = r2 * std::sqrt(r2);
            d[0] = y[2];
            d[1] = y[3];
            d[2] = -y[0] / r3;
            d[3] = -y[1] / r3;
        }
    };
    // Periapsis of an e = 0.5, a = 1 orbit: r = 1 - e, v = sqrt((1 + e) / (1 - e)).
    static constexpr state<double, 4> start{0.5, 0, 0, 1.7320508075688772935};
    static constexpr double t_end = 6 * 3.14159265358979323846;  // three periods
};

struct van_der_pol {
    static constexpr std::size_t n = 2;
    static constexpr const char* name = "van_der_pol";
    template <class Real>
    struct rhs {
        void operator()(Real, const Real* y, Real* d) const {
            d[0] = y[1];
            d[1] = (1 - y[0] * y[0]) * y[1] - y[0];
        }
    };
    static constexpr state<double, 2> start{2, 0};
    static constexpr double t_end = 20;
};

// A local copy of the program's planar gravity-plus-drag model in the real
// type of the caller (double, or long double for the reference), with the
// program's constants; the program itself computes in float.
struct descent {
    static constexpr std::size_t n = 4;
    static constexpr const char* name = "descent";
    static constexpr bool is_descent = true;
    static constexpr double r_earth = 6378;  // km
    static constexpr double chute_alt = 5;   // km
    static constexpr int max_records = 20000;
    template <class Real>
    static Real k_drag(Real r_ref) {  // m; cross-section pi r^2, cd 0.47, mass 2800 kg
        return Real(500) * (Real(3.14159265358979323846L) * r_ref * r_ref * Real(0.47L)) / Real(2800);
    }
    template <class Real>
    struct rhs {
        Real k = k_drag(Real(2));  // the body alone; the parachute makes it k_drag(20)
        void operator()(Real, const Real* y, Real* d) const {
            const Real mu = Real(6.67408e-11L) * Real(5.9722e24L) * Real(1e-9L);           // km^3/s^2
            const Real rt = Real(8314) * Real(300);                                        // R T
            const Real rho0 = Real(101000) * Real(29) / rt;                                // kg/m^3
            const Real inv_scale_height = Real(9814) * Real(29) / rt;                      // 1/km
            const Real r = std::sqrt(y[0] * y[0] + y[1] * y[1]);
            const Real speed = std::sqrt(y[2] * y[2] + y[3] * y[3]);
            const Real rho = rho0 * std::exp(-inv_scale_height * (r - Real(r_earth)));
            const Real drag = k * rho * speed;
            const Real r3 = r * r * r;
            d[0] = y[2];
            d[1] = y[3];
            d[2] = -y[0] * mu / r3 - y[2] * drag;
            d[3] = -y[1] * mu / r3 - y[3] * drag;
        }
    };
    // 200 km up, 7.788408 km/s at 0.7 degrees below the local horizontal.
    static state<double, 4> start_state() {
        const double angle = 0.7 * 3.14159265358979323846 / 180;
        return {6578, 0, -std::sin(angle) * 7.788408, std::cos(angle) * 7.788408};
    }
    static constexpr double t_end = max_records;  // a bound; the ground ends the run
};

template <class P>
constexpr bool is_descent = requires { P::is_descent; };

template <class P, class Real>
state<Real, P::n> start_of() {
    state<Real, P::n> y{};
    state<double, P::n> s;
    if constexpr (is_descent<P>)
        s = P::start_state();
    else
        s = P::start;
    for (std::size_t k = 0; k < P::n; ++k) y[k] = static_cast<Real>(s[k]);
    return y;
}

template <class Real>
Real altitude(const state<Real, 4>& y) {
    return std::sqrt(y[0] * y[0] + y[1] * y[1]) - Real(descent::r_earth);
}
template <class Real>
Real climb_rate(const state<Real, 4>& y) {
    return (y[0] * y[2] + y[1] * y[3]) / std::sqrt(y[0] * y[0] + y[1] * y[1]);
}

// --- the system as every integrator sees it: counted ---------------------

template <class Real, std::size_t N, class Rhs>
struct counted {
    Rhs* rhs;
    long* evaluations;
    void operator()(Real t, const Real* y, Real* d) const {
        ++*evaluations;
        (*rhs)(t, y, d);
    }
    void operator()(const state<Real, N>& y, state<Real, N>& d, Real t) const {
        ++*evaluations;
        (*rhs)(t, y.data(), d.data());
    }
};

// The usual first-step estimate for the Boost steppers (which ask the caller
// for one): the scales of y and f, one explicit Euler trial and a fifth root.
template <class Real, std::size_t N, class Sys>
Real initial_step(const Sys& sys, Real t0, const state<Real, N>& y0, const state<Real, N>& f0, Real tol,
                  Real span) {
    Real d0 = 0, d1 = 0, d2 = 0;
    state<Real, N> y1, f1;
    for (std::size_t k = 0; k < N; ++k) {
        const Real sc = tol + tol * std::abs(y0[k]);
        d0 += (y0[k] / sc) * (y0[k] / sc);
        d1 += (f0[k] / sc) * (f0[k] / sc);
    }
    d0 = std::sqrt(d0 / Real(N));
    d1 = std::sqrt(d1 / Real(N));
    const Real h0 = (d0 < Real(1e-5) || d1 < Real(1e-5)) ? Real(1e-6) : Real(0.01) * d0 / d1;
    for (std::size_t k = 0; k < N; ++k) y1[k] = y0[k] + h0 * f0[k];
    sys(y1, f1, t0 + h0);
    for (std::size_t k = 0; k < N; ++k) {
        const Real sc = tol + tol * std::abs(y0[k]);
        d2 += ((f1[k] - f0[k]) / sc) * ((f1[k] - f0[k]) / sc);
    }
    d2 = std::sqrt(d2 / Real(N)) / h0;
    const Real d12 = std::max(d1, d2);
    const Real h1 = d12 <= Real(1e-15) ? std::max(Real(1e-6), h0 * Real(1e-3)) : std::pow(Real(0.01) / d12, Real(0.2));
    return std::min({Real(100) * h0, h1, span});
}

// --- the methods -----------------------------------------------------------
// A "lander" reaches every requested time exactly: start(t, y), advance(tout, y).
// A dense method steps freely: start(t, y), step(), t_prev(), t(), interpolate(t, y).

template <std::size_t N, class Sys>
struct rkf45_lander {
    static constexpr bool dense = false;
    Sys sys;
    double tol;
    state<double, N> y{};
    double t = 0, rel = 0;
    int flag = 1;
    std::array<double, std::size_t(ode::work_size(int(N)))> work{};
    std::array<int, ode::iwork_size> iwork{};

    void start(double t0, const state<double, N>& y0) {
        t = t0;
        y = y0;
        rel = tol;
        flag = 1;
    }
    bool advance(double tout, state<double, N>& out) {
        for (;;) {
            ode::rkf45(sys, int(N), y.data(), t, tout, rel, tol, flag, work.data(), iwork.data());
            switch (flag) {
            case ode::status::reached: out = y; return true;
            case ode::status::tolerance_raised:  // rel raised to the floor: go on
            case ode::status::work_limit:        // 3000 evaluations: a fresh count
            case ode::status::crowded:           // the step is wider than the output grid
                flag = ode::status::reached;
                break;
            default: return false;
            }
        }
    }
};

// Boost's controlled steppers, landing on each requested time by shortening
// the step that would pass it.
template <class Real, std::size_t N, class Sys, class Stepper>
struct boost_lander {
    static constexpr bool dense = false;
    static constexpr bool fsal =
        std::is_same_v<typename Stepper::stepper_category, odeint::explicit_error_stepper_fsal_tag>;
    using S = state<Real, N>;
    using controlled = decltype(odeint::make_controlled(Real(1), Real(1), Stepper()));
    Sys sys;
    Real tol, span;
    controlled ctrl = odeint::make_controlled(tol, tol, Stepper());
    S x{}, dxdt{};
    Real t = 0, dt = 0;

    void start(Real t0, const S& y0) {
        ctrl = odeint::make_controlled(tol, tol, Stepper());
        x = y0;
        t = t0;
        sys(x, dxdt, t);
        dt = initial_step<Real, N>(sys, t, x, dxdt, tol, span);
    }
    bool advance(Real tout, S& out) {
        if (tout != t && (tout > t) != (dt > 0)) dt = -dt;
        for (int attempts = 0; t != tout; ++attempts) {
            if (attempts > 10'000'000 || !(std::abs(dt) > 0)) return false;
            Real h = dt;
            const bool last = (tout > t) ? t + h >= tout : t + h <= tout;
            if (last) h = tout - t;
            Real t_new = t;
            if (ctrl.try_step(sys, x, dxdt, t_new, h) == odeint::success) {
                t = last ? tout : t_new;
                // After a step cut short for tout, the longer proposal stands.
                if (!last || std::abs(h) > std::abs(dt)) dt = h;
                if constexpr (!fsal) sys(x, dxdt, t);
            } else {
                dt = h;
            }
        }
        out = x;
        return true;
    }
};

template <std::size_t N, class Sys>
struct dopri5_dense {
    static constexpr bool dense = true;
    using S = state<double, N>;
    using stepper = decltype(odeint::make_dense_output(1.0, 1.0, odeint::runge_kutta_dopri5<S>()));
    Sys sys;
    double tol, span;
    stepper dense_stepper = odeint::make_dense_output(tol, tol, odeint::runge_kutta_dopri5<S>());

    void start(double t0, const S& y0) {
        dense_stepper = odeint::make_dense_output(tol, tol, odeint::runge_kutta_dopri5<S>());
        S f0;
        sys(y0, f0, t0);  // for the first step's size; the stepper evaluates it again
        dense_stepper.initialize(y0, t0, initial_step<double, N>(sys, t0, y0, f0, tol, span));
    }
    bool step() {
        try {
            dense_stepper.do_step(sys);
        } catch (const std::exception&) {  // no step size found
            return false;
        }
        return std::isfinite(dense_stepper.current_time());
    }
    double t_prev() const { return dense_stepper.previous_time(); }
    double t() const { return dense_stepper.current_time(); }
    void interpolate(double time, S& y) const { dense_stepper.calc_state(time, y); }
};

template <std::size_t N, class Sys>
struct solver_dense {
    static constexpr bool dense = true;
    using S = state<double, N>;
    using solver_t = ode::solver<double, Sys, int(N)>;
    Sys sys;
    double tol, span;
    std::array<double, solver_t::storage_size(int(N))> storage{};
    solver_t solver{sys, int(N), storage, {.rel_tol = tol, .abs_tol = tol}};
    double horizon = 0;

    void start(double t0, const S& y0) {
        horizon = t0 + 2 * span;
        solver.start(t0, y0.data());
    }
    bool step() {
        ode::solver_status s;
        do s = solver.step(horizon);
        while (s == ode::solver_status::work_limit);
        return s == ode::solver_status::ok || s == ode::solver_status::reached;
    }
    double t_prev() const { return solver.t_prev(); }
    double t() const { return solver.t(); }
    void interpolate(double time, S& y) const { solver.interpolate(time, y.data()); }
};

// --- the drivers -----------------------------------------------------------

template <class Real, std::size_t N>
struct outcome {
    bool ok = false;
    Real t = 0;
    state<Real, N> y{};
};

volatile double output_sink;  // every output point is used, as a record would be

// To the end time, or (descent) along the 1 s grid to the ground.  `t_tol` is
// the touchdown time's resolution.
template <class P, class Real, class M>
outcome<Real, P::n> drive(M& m, typename P::template rhs<Real>& model, Real t_tol) {
    using S = state<Real, P::n>;
    const Real t_end = Real(P::t_end);
    S y = start_of<P, Real>();
    m.start(0, y);
    if constexpr (!is_descent<P>) {
        if constexpr (M::dense) {
            while (m.t() < t_end)
                if (!m.step()) return {};
            m.interpolate(t_end, y);
            return {true, t_end, y};
        } else {
            if (!m.advance(t_end, y)) return {};
            return {true, t_end, y};
        }
    } else if constexpr (M::dense) {
        // Each step: is the ground crossed in it?  Then the grid points before
        // the crossing, the parachute opening (and a restart) at the first one
        // at or below its altitude.
        bool chute = false;
        int k = 1;
        while (k <= descent::max_records) {
            if (!m.step()) return {};
            const Real a = m.t_prev(), b = m.t();
            S yb;
            m.interpolate(b, yb);
            Real t_ground = std::numeric_limits<Real>::infinity();
            if (altitude(yb) <= 0) {  // Illinois on the interpolant
                S ya;
                m.interpolate(a, ya);
                Real lo = a, hi = b, g_lo = altitude(ya), g_hi = altitude(yb), x = b;
                const Real alt_tol = t_tol * Real(1e-3);  // km: t_tol at 1 m/s
                int kept = 0;
                for (int i = 0; i < 200 && hi - lo > t_tol; ++i) {
                    x = hi - g_hi * ((hi - lo) / (g_hi - g_lo));
                    if (!(x > lo && x < hi)) x = lo + (hi - lo) / 2;
                    S yx;
                    m.interpolate(x, yx);
                    const Real g = altitude(yx);
                    if (g > 0) {
                        lo = x, g_lo = g;
                        if (kept == -1) g_hi /= 2;
                        kept = -1;
                    } else {
                        hi = x, g_hi = g;
                        if (kept == 1) g_lo /= 2;
                        kept = 1;
                    }
                    if (std::abs(g) <= alt_tol) break;
                }
                t_ground = x;
            }
            bool restarted = false;
            for (; k <= descent::max_records && Real(k) <= b && Real(k) < t_ground; ++k) {
                S yk;
                m.interpolate(Real(k), yk);
                output_sink = output_sink + double(yk[0]);
                if (!chute && altitude(yk) <= Real(descent::chute_alt)) {
                    chute = true;
                    model.k = descent::k_drag(Real(20));
                    m.start(Real(k), yk);
                    ++k;
                    restarted = true;
                    break;
                }
            }
            if (!restarted && std::isfinite(t_ground)) {
                m.interpolate(t_ground, y);
                return {true, t_ground, y};
            }
        }
        return {};
    } else {
        // Landing: the grid points one by one; where Newton's step on the
        // altitude would stop short of the next one, Newton steps instead.
        // (Below the ground, e.g. at a grid point past it, the step goes back
        // from a restart.)
        bool chute = false;
        int k = 1;
        Real t = 0;
        int direction = 1;
        for (int newton = 0; k <= descent::max_records && newton < 60;) {
            const Real alt = altitude(y), rate = climb_rate(y);
            Real target = Real(k);
            bool grid = true;
            if (rate < 0 && t + alt / -rate < target) {
                const Real dt = alt / -rate;
                if (std::abs(dt) <= t_tol) return {true, t, y};
                target = t + dt;
                grid = false;
                ++newton;
            }
            const int dir = target > t ? 1 : -1;
            if (dir != direction) m.start(t, y);
            direction = dir;
            if (!m.advance(target, y)) return {};
            t = target;
            if (!grid) continue;
            output_sink = output_sink + double(y[0]);
            ++k;
            if (!chute && altitude(y) <= Real(descent::chute_alt) && altitude(y) > 0) {
                chute = true;
                model.k = descent::k_drag(Real(20));
                m.start(t, y);
            }
        }
        return {};
    }
}

// --- methods by name ---------------------------------------------------------

enum class method { rkf45, cash_karp, dopri5, solver };
constexpr std::array<method, 4> all_methods{method::rkf45, method::cash_karp, method::dopri5, method::solver};
const char* method_name(method m) {
    switch (m) {
    case method::rkf45: return "rkf45";
    case method::cash_karp: return "cash_karp";
    case method::dopri5: return "dopri5";
    case method::solver: return "solver";
    }
    return "?";
}

struct result {
    bool ok = false;
    long evaluations = 0;
    double t = 0;
    std::array<double, 4> y{};
};

template <class P>
__attribute__((noinline)) result measured_run(method m, double tol) {
    using rhs_t = typename P::template rhs<double>;
    using sys_t = counted<double, P::n, rhs_t>;
    rhs_t model{};
    result r;
    const sys_t sys{&model, &r.evaluations};
    const double span = P::t_end, t_tol = 1e-9;
    outcome<double, P::n> o;
    switch (m) {
    case method::rkf45: {
        rkf45_lander<P::n, sys_t> l{sys, tol};
        o = drive<P, double>(l, model, t_tol);
        break;
    }
    case method::cash_karp: {
        boost_lander<double, P::n, sys_t, odeint::runge_kutta_cash_karp54<state<double, P::n>>> l{sys, tol, span};
        o = drive<P, double>(l, model, t_tol);
        break;
    }
    case method::dopri5: {
        dopri5_dense<P::n, sys_t> d{sys, tol, span};
        o = drive<P, double>(d, model, t_tol);
        break;
    }
    case method::solver: {
        solver_dense<P::n, sys_t> d{sys, tol, span};
        o = drive<P, double>(d, model, t_tol);
        break;
    }
    }
    r.ok = o.ok;
    r.t = o.t;
    std::copy(o.y.begin(), o.y.end(), r.y.begin());
    return r;
}

// --- references ----------------------------------------------------------------

using ld = long double;

// The end of P at tolerance `tol` in long double by a controlled pair.
template <class P, class Stepper>
outcome<ld, P::n> reference_run(ld tol) {
    using rhs_t = typename P::template rhs<ld>;
    rhs_t model{};
    long evaluations = 0;
    const counted<ld, P::n, rhs_t> sys{&model, &evaluations};
    boost_lander<ld, P::n, counted<ld, P::n, rhs_t>, Stepper> l{sys, tol, ld(P::t_end)};
    return drive<P, ld>(l, model, ld(1e-13));
}

struct reference {
    double t = 0;
    std::array<double, 4> y{};
    double disagreement = 0;  // between the two pairs; 0 where the exact end is known
    std::string note;
};

template <class P>
reference make_reference() {
    using S = state<ld, P::n>;
    const ld tol = 1e-17L;
    const auto a = reference_run<P, odeint::runge_kutta_dopri5<S, ld, S, ld>>(tol);
    const auto b = reference_run<P, odeint::runge_kutta_cash_karp54<S, ld, S, ld>>(tol);
    if (!a.ok || !b.ok) {
        std::fprintf(stderr, "work_precision: the reference run of %s failed\n", P::name);
        std::exit(1);
    }
    reference r;
    r.t = double(a.t);
    for (std::size_t k = 0; k < P::n; ++k) r.y[std::size_t(k)] = double(a.y[std::size_t(k)]);
    char text[300];
    if constexpr (is_descent<P>) {
        const ld dx = a.y[0] - b.y[0], dy = a.y[1] - b.y[1];
        r.disagreement = double(std::sqrt(dx * dx + dy * dy));
        std::snprintf(text, sizeof text,
                      "%s: touchdown t %.12Lf s at (%.9Lf, %.9Lf) km; Cash-Karp differs by %.1Le s, %.1Le km",
                      P::name, a.t, a.y[0], a.y[1], std::abs(a.t - b.t), std::sqrt(dx * dx + dy * dy));
    } else {
        const S start = start_of<P, ld>();
        r.disagreement = double(distance<ld, P::n>(a.y, b.y));
        std::snprintf(text, sizeof text,
                      "%s: Dormand-Prince and Cash-Karp at the end differ by %.1Le; their distance from the "
                      "start %.1Le",
                      P::name, distance<ld, P::n>(a.y, b.y), distance<ld, P::n>(a.y, start));
    }
    r.note = text;
    // Periodic problems: the exact end state is the start.
    if constexpr (std::is_same_v<P, arenstorf> || std::is_same_v<P, two_body>) {
        const auto s = start_of<P, double>();
        std::copy(s.begin(), s.end(), r.y.begin());
        r.disagreement = 0;
    }
    return r;
}

// --- the sweep and the ratios -----------------------------------------------------

struct row {
    std::string problem, method;
    double tol = 0;
    long evaluations = 0;
    double error = 0, t_error = 0, microseconds = 0;
};

template <class P>
void sweep(std::vector<row>& rows, const reference& ref) {
    for (const method m : all_methods) {
        // ode::rkf45 raises a relative tolerance below 1e-12 to its floor.
        for (int e = 3; e <= (m == method::rkf45 ? 12 : 14); ++e) {
            const double tol = std::pow(10.0, -e);
            const result r = measured_run<P>(m, tol);
            row w{P::name, method_name(m), tol, r.evaluations};
            if (!r.ok) {
                w.error = std::numeric_limits<double>::quiet_NaN();
            } else if constexpr (is_descent<P>) {
                w.error = std::hypot(r.y[0] - ref.y[0], r.y[1] - ref.y[1]);
                w.t_error = std::abs(r.t - ref.t);
            } else {
                double s = 0;
                for (std::size_t k = 0; k < P::n; ++k) {
                    const auto i = std::size_t(k);
                    s += (r.y[i] - ref.y[i]) * (r.y[i] - ref.y[i]);
                }
                w.error = std::sqrt(s);
            }
            // Time: the best of five batches of at least 2 ms each.
            using clock = std::chrono::steady_clock;
            long reps = 1;
            double best = std::numeric_limits<double>::infinity();
            for (int batch = 0; batch < 5; ++batch) {
                const auto t0 = clock::now();
                for (long i = 0; i < reps; ++i) (void)measured_run<P>(m, tol);
                const double us = std::chrono::duration<double, std::micro>(clock::now() - t0).count();
                best = std::min(best, us / double(reps));
                if (batch == 0) reps = std::max(1L, long(2000.0 / std::max(best, 1e-3)));
            }
            w.microseconds = best;
            rows.push_back(w);
        }
    }
}

// Work (evaluations or instructions) at `target` error along a method's curve:
// the points in order of work, log-log interpolation across the first segment
// that reaches the target.  NaN if the curve never gets there; the first
// point's work if it is there already (flagged by `at_start`).
double work_at(std::vector<std::pair<double, double>> pts, double target, bool& at_start) {
    std::sort(pts.begin(), pts.end());
    at_start = false;
    for (std::size_t i = 0; i < pts.size(); ++i) {
        if (!(pts[i].second <= target)) continue;
        if (i == 0) {
            at_start = true;
            return pts[0].first;
        }
        const double w0 = std::log(pts[i - 1].first), w1 = std::log(pts[i].first);
        const double e0 = std::log(pts[i - 1].second), e1 = std::log(pts[i].second);
        return std::exp(w0 + (std::log(target) - e0) * (w1 - w0) / (e1 - e0));
    }
    return std::numeric_limits<double>::quiet_NaN();
}

struct instruction_count {
    std::string problem, method;
    double tol;
    double instructions;
};

void print_ratios(std::FILE* out, const std::vector<row>& rows, const std::vector<instruction_count>& counts) {
    struct goal {
        const char* problem;
        double error;
        const char* unit;
    };
    const goal goals[] = {{"descent", 1e-3, " km"}, {"descent", 1e-6, " km"}, {"arenstorf", 1e-4, ""},
                          {"arenstorf", 1e-8, ""}};
    std::fprintf(out, "At equal error, solver / dopri5 (work interpolated along each curve):\n");
    std::fprintf(out, "  %-10s %-9s %12s %12s %7s", "problem", "error", "solver", "dopri5", "ratio");
    if (!counts.empty()) std::fprintf(out, " %14s %14s %7s", "solver instr", "dopri5 instr", "ratio");
    std::fprintf(out, "\n");
    for (const goal& g : goals) {
        double evals[2], instr[2];
        bool edge = false;
        const char* names[2] = {"solver", "dopri5"};
        for (int i = 0; i < 2; ++i) {
            std::vector<std::pair<double, double>> pe, pi;
            for (const row& r : rows) {
                if (r.problem != g.problem || r.method != names[i]) continue;
                pe.emplace_back(double(r.evaluations), r.error);
                for (const instruction_count& c : counts)
                    if (c.problem == r.problem && c.method == r.method && c.tol == r.tol)
                        pi.emplace_back(c.instructions, r.error);
            }
            bool at_start = false;
            evals[i] = work_at(pe, g.error, at_start);
            edge = edge || at_start;
            instr[i] = pi.empty() ? std::numeric_limits<double>::quiet_NaN() : work_at(pi, g.error, at_start);
        }
        std::fprintf(out, "  %-10s %-6.0e%-3s %12.0f %12.0f %7.2f", g.problem, g.error, g.unit, evals[0], evals[1],
                     evals[0] / evals[1]);
        if (!counts.empty()) std::fprintf(out, " %14.0f %14.0f %7.2f", instr[0], instr[1], instr[0] / instr[1]);
        std::fprintf(out, "%s\n", edge ? "  (a curve starts below this error: its loosest point)" : "");
    }
}

// The data lines of a whitespace-separated table ('#' starts a comment);
// `parse(stream, item)` reads one item and says whether it could.
template <class T, class Parse>
std::vector<T> read_table(const char* path, Parse parse) {
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "work_precision: cannot read %s\n", path);
        std::exit(2);
    }
    std::vector<T> items;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream s(line);
        T item;
        if (parse(s, item)) items.push_back(item);
    }
    return items;
}

std::vector<row> read_rows(const char* path) {
    return read_table<row>(path, [](std::istream& s, row& r) {
        return bool(s >> r.problem >> r.method >> r.tol >> r.evaluations >> r.error >> r.t_error >> r.microseconds);
    });
}

std::vector<instruction_count> read_counts(const char* path) {
    return read_table<instruction_count>(path, [](std::istream& s, instruction_count& c) {
        return bool(s >> c.problem >> c.method >> c.tol >> c.instructions);
    });
}

template <class F>
bool for_problem(const std::string& name, F&& f) {
    if (name == arenstorf::name) return f(arenstorf{}), true;
    if (name == two_body::name) return f(two_body{}), true;
    if (name == descent::name) return f(descent{}), true;
    if (name == van_der_pol::name) return f(van_der_pol{}), true;
    return false;
}

int usage() {
    std::fprintf(stderr,
                 "usage: work_precision                       (the sweep: data on standard output)\n"
                 "       work_precision --run PROBLEM METHOD TOL      (1e-15 <= TOL <= 1)\n"
                 "       work_precision --ratios DATA [INSTRUCTIONS]\n"
                 "problems: arenstorf two_body descent van_der_pol; methods: rkf45 cash_karp dopri5 solver\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "--run" && args.size() == 4) {
        const method* m = nullptr;
        for (const method& candidate : all_methods)
            if (args[2] == method_name(candidate)) m = &candidate;
        char* end = nullptr;
        const double tol = std::strtod(args[3].c_str(), &end);
        // Tighter than 1e-15 some peers creep on with steps too small to change y.
        if (m == nullptr || *end != '\0' || !(tol >= 1e-15 && tol <= 1)) return usage();
        result r;
        if (!for_problem(args[1], [&](auto p) { r = measured_run<decltype(p)>(*m, tol); })) return usage();
        std::printf("%s %s %s: %ld evaluations%s\n", args[1].c_str(), args[2].c_str(), args[3].c_str(),
                    r.evaluations, r.ok ? "" : " (failed)");
        return r.ok ? 0 : 1;
    }
    if (!args.empty() && args[0] == "--ratios" && (args.size() == 2 || args.size() == 3)) {
        const auto rows = read_rows(args[1].c_str());
        const auto counts = args.size() == 3 ? read_counts(args[2].c_str()) : std::vector<instruction_count>{};
        print_ratios(stdout, rows, counts);
        return 0;
    }
    if (!args.empty()) return usage();

    std::vector<row> rows;
    std::vector<std::string> notes;
    bool unconfirmed = false;
    const auto run = [&](auto p) {
        using P = decltype(p);
        const reference ref = make_reference<P>();
        notes.push_back(ref.note);
        const std::size_t first = rows.size();
        sweep<P>(rows, ref);
        // A reference must be well below every error it judges.
        for (std::size_t i = first; i < rows.size(); ++i) {
            if (!(ref.disagreement <= 0.1 * rows[i].error) && !std::isnan(rows[i].error)) {
                std::fprintf(stderr, "work_precision: the %s reference is not confirmed to 1/10 of the error %.1e\n",
                             P::name, rows[i].error);
                unconfirmed = true;
            }
        }
    };
    run(arenstorf{});
    run(two_body{});
    run(descent{});
    run(van_der_pol{});

    std::printf("# Work-precision: bench/work_precision.cpp (see its head for the problems, methods and errors).\n");
    std::printf("# References: long double, controlled Dormand-Prince and Cash-Karp at tolerance 1e-17:\n");
    for (const std::string& note : notes) std::printf("#   %s\n", note.c_str());
    std::printf("# One block per problem and method, in this order (gnuplot index = 4 * problem + method):\n");
    std::printf("#   problems arenstorf two_body descent van_der_pol; methods rkf45 cash_karp dopri5 solver\n");
    std::printf("# time: best of five batches on the machine that wrote this file; it varies, the rest does not.\n");
    std::string block;
    for (const row& r : rows) {
        if (r.problem + r.method != block) {
            std::printf("%s# problem method tol evaluations error end_time_error microseconds\n",
                        block.empty() ? "" : "\n\n");
            block = r.problem + r.method;
        }
        std::printf("%s %s %.0e %ld %.6e %.3e %.3f\n", r.problem.c_str(), r.method.c_str(), r.tol, r.evaluations,
                    r.error, r.t_error, r.microseconds);
    }
    print_ratios(stderr, rows, {});
    return unconfirmed ? 1 : 0;
}
