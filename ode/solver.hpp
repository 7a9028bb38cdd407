// A free-stepping adaptive solver with dense output and events, beside the
// raw rkf45 protocol.
//
// Method: the explicit embedded Runge-Kutta 5(4) pair of Dormand and Prince
// (seven stages, the last one reused as the first of the next step), advanced
// with the fifth-order solution.  Between the ends of every accepted step a
// quartic continuous extension gives the solution at any time to fourth order
// without evaluating f again; it matches y and f at both ends, so the
// interpolated solution is continuously differentiable across steps.
//
// Where things are: the method's coefficients in ode/dormand_prince.hpp, the
// event types in ode/event.hpp, the step-size law (the proportional-integral
// controller) in ode/step_control.hpp, the event bookkeeping and root search
// in ode/detail/events.hpp; this header is the solver class.
//
// Usage:
//
//     auto f = [](double, const double* y, double* dydt) { dydt[0] = y[1]; dydt[1] = -y[0]; };
//     using solver_t = ode::solver<double, decltype(f)>;
//     std::array<double, solver_t::storage_size(2)> storage;
//     solver_t s(f, 2, storage, {.rel_tol = 1e-8, .abs_tol = 1e-10});
//     double y[2] = {1, 0};
//     s.start(0.0, y);                              // evaluates f once
//     for (double t = 0.5; t <= 10; t += 0.5)
//         if (s.advance_to(t, y) != ode::solver_status::reached) break;
//
// The system `f` is any callable invoked as f(t, y, dydt) with `y` a
// `const Real*` to n inputs and `dydt` a `Real*` to n outputs.
//
// Storage.  Everything an integration needs lives in the span the caller
// passes, of at least storage_size(n, events) reals; the solver keeps no
// other buffers and no call allocates.  Its contents are the solver's own
// between calls (read the state through y()); what they held before start()
// does not matter.  Work: 6 evaluations of f per step attempt, 1 in start()
// and 1 more for the first step's size unless initial_step is given.
//
// Error control.  A step is accepted when the root mean square over the
// components of  err_k / (abs_tol + rel_tol * max(|y_k|, |ynew_k|))  is at most
// 1, err_k being the difference between the fifth- and fourth-order
// solutions: a mixed relative/absolute test per component, measured per step.
// The next step size follows a proportional-integral law on the last two error
// ratios.  A step is never smaller than 16 epsilon |t| of the real type (nor
// than the smallest normal number): a step rejected at that floor ends the
// integration with accuracy_unreachable, and so does a max_step that the
// floor outgrows as |t| grows.
//
// Statuses (status_name() gives the text):
//   ok                    step(): one step taken, the limit not yet reached
//   reached               the requested time or limit has been reached
//   event                 an event was found (see Events); the call returns at it
//   work_limit            max_evaluations since start() or the last work_limit;
//                         call again to go on with a fresh count
//   accuracy_unreachable  rejected at the smallest step: terminal
//   non_finite            f gave NaN or infinity for finite arguments (or the
//                         initial state is not finite), and no smaller step
//                         avoided it: terminal.  Stages that overflow only
//                         because the smallest step is too large for the
//                         problem end in accuracy_unreachable.
//   invalid               start(): bad options, n, storage, t0 or events (an event
//                         without a function, a null function pointer included),
//                         a max_step below the smallest step at t0, or, with
//                         rel_tol = 0, an abs_tol below the rounding of y0
//                         (4 epsilon |y0_k|); nothing started.
//                         step()/advance_to(): a non-finite time or one against
//                         the direction of integration; nothing done
//   not_started           no successful start() yet, or a stopping event ended
//                         the integration
//   event_nan             an event function returned NaN: terminal (from
//                         start(): nothing started)
// After a terminal status every later call returns it again.  start() begins
// a new integration from any state (y() may be passed as its y0).
//
// Exceptions.  An exception from f propagates; an integration in progress
// stays at its last accepted step (the dense interval shrinks to t()) and the
// same call may simply be repeated.  So may a call in which an event function
// threw: the step it had taken stays taken, and the repeated call finishes
// the search for crossings in it, reporting what the call would have
// reported had nothing thrown.  An exception in start() leaves it not
// started.
//
// Direction.  The first step() or advance_to() after start() fixes the
// direction of integration (towards its time).  advance_to() may ask for any
// time from the start of the last accepted step onwards.
//
// Events.  start() takes a span of `event` descriptions (the span and the
// callables it refers to must outlive the integration).  Event i is a sign
// change of g_i(t, y): after each accepted step the solver compares the signs
// of g_i at the step's ends with the last nonzero sign seen before; a value of
// exactly zero has no sign, so g touching zero and turning back is no event,
// and a root exactly at a step end is reported (at that time, to the
// resolution below) once the next step shows the sign has changed.
// `direction` keeps only rising (- to +) or falling (+ to -) crossings, in the
// order the integration passes them (a backward integration sees g(t) = t as
// falling).  A crossing is located on the interpolant (Illinois' regula falsi,
// no further evaluations of f) to within `event_tolerance` (0: the real type's
// resolution), and the time reported is the bracket's end on the far side of
// the crossing, so g there already has its new sign: starting again there does
// not find the same crossing again.
// Crossings in one step are reported one per call in time order (ties by
// index): the call returns `event`, with event_index() and event_time().
//   - A non-stopping event leaves the integration running: step() stays at the
//     step's end (interpolate(event_time(), ...) gives the state at the event),
//     advance_to() writes the state at the event into y_out.  Call again to go
//     on.  Crossings after advance_to()'s tout wait for the call that passes them.
//   - A stopping event ends the integration at the event: t() is the event time,
//     y() the interpolated state there.  The caller may then change the system
//     (e.g. through state its f refers to) and start() again from t(), y().
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <type_traits>
#include <utility>

#include "ode/detail/events.hpp"
#include "ode/detail/lanes.hpp"
#include "ode/dormand_prince.hpp"
#include "ode/event.hpp"
#include "ode/step_control.hpp"

namespace ode {

// The dimension argument of a solver whose n is given at run time.
inline constexpr int dynamic = 0;

enum class solver_status { ok, reached, event, work_limit, accuracy_unreachable, non_finite, invalid, not_started, event_nan };

inline const char* status_name(solver_status s) {
    switch (s) {
    case solver_status::ok: return "step taken";
    case solver_status::reached: return "requested time reached";
    case solver_status::event: return "event found";
    case solver_status::work_limit: return "evaluation limit reached; call again to go on";
    case solver_status::accuracy_unreachable: return "the requested accuracy cannot be reached at the smallest step";
    case solver_status::non_finite: return "the derivative or the state is not finite (NaN or infinity)";
    case solver_status::invalid: return "invalid arguments";
    case solver_status::not_started: return "the integration has not been started (call start)";
    case solver_status::event_nan: return "an event function returned NaN";
    }
    return "unknown status";
}

template <class Real>
struct solver_options {
    Real rel_tol;                          // 0, or at least 4 epsilon of the real type
    Real abs_tol;                          // >= 0, not both zero
    Real initial_step = 0;                 // magnitude of the first step; 0: estimated (one evaluation)
    Real max_step = 0;                     // largest step magnitude; 0: unbounded
    long max_evaluations = 1'000'000;      // per start() or work_limit
    Real event_tolerance = 0;              // event time resolution; 0: the real type's
};

// N: the dimension fixed at compile time (the loops over the components can
// then be unrolled and vectorised), or dynamic for an n given at run time.
// Either way the constructor takes n; with a fixed N, start() rejects any
// other n as invalid.  Results are the same bits for both forms.
template <class Real, class F, int N = dynamic>
class solver {
    using method = dormand_prince<Real>;
    using controller = step_control::pi_controller<Real>;
    using tracker = detail::event_tracker<Real>;
    static_assert(N >= 0, "N is a positive dimension or ode::dynamic");

public:
    // y, the previous y, the trial y, a stage argument, seven stages; three
    // reals per event.  0 if n is not positive.
    static constexpr std::size_t storage_size(int n, std::size_t events = 0) {
        if (n <= 0) return 0;
        return 11 * static_cast<std::size_t>(n) + tracker::reals_per_event * events;
    }

    solver(F f, int n, std::span<Real> storage, solver_options<Real> opt)
        : f_(std::move(f)), n_(n), storage_(storage), opt_(opt) {}

    // Begins an integration at (t0, y0): checks the arguments, evaluates f and
    // every event function once.  Required before step() and advance_to().
    solver_status start(Real t0, const Real* y0, std::span<const event<Real>> events = {}) {
        phase_ = phase::idle;
        event_index_ = -1;
        if (!valid_setup(events.size()) || !std::isfinite(t0) || y0 == nullptr) return solver_status::invalid;
        for (const auto& e : events)
            if (!e.g) return solver_status::invalid;
        if (!reachable(t0, y0)) return solver_status::invalid;
        layout(events);
        for (int k = 0; k < n(); ++k) y_[k] = y0[k];
        t_ = tp_ = t0;
        h_last_ = 0;
        h_ = 0;
        dir_ = 0;
        control_.reset();
        budget_base_ = evaluations_;
        if (!all_finite(y_)) return solver_status::non_finite;
        evaluate(t0, y_, k_[0]);
        if (!all_finite(k_[0])) return solver_status::non_finite;
        if (!events_.start(t0, y_)) return solver_status::event_nan;
        phase_ = phase::running;
        return solver_status::ok;
    }

    // One accepted step towards t_limit, never past it (landing on it exactly).
    // A crossing pending from the last step is reported first, without a step.
    solver_status step(Real t_limit) {
        if (const solver_status s = check_call(t_limit); s != solver_status::ok) return s;
        if (dir_ != 0 && !before_or_at(t_, t_limit)) return solver_status::invalid;  // behind t
        if (events_.scanning()) {
            // The step this call repeats was taken; a g threw while scanning it.
            if (!scan_events()) return fail(solver_status::event_nan);
            if (report_next(t_, nullptr)) return solver_status::event;
            return t_ == t_limit ? solver_status::reached : solver_status::ok;
        }
        if (report_next(t_, nullptr)) return solver_status::event;
        if (t_limit == t_) return solver_status::reached;
        if (const solver_status s = take_step(t_limit, true); s != solver_status::ok) return s;
        if (report_next(t_, nullptr)) return solver_status::event;
        return t_ == t_limit ? solver_status::reached : solver_status::ok;
    }

    // Steps freely (past tout when that is where the steps go) and writes the
    // solution at tout into y_out by interpolation.  Returns reached, event
    // (y_out holds the state at the event), or the status that stopped it.
    solver_status advance_to(Real tout, Real* y_out) {
        if (const solver_status s = check_call(tout); s != solver_status::ok) return s;
        // A step of the call this one repeats was taken; a g threw while scanning it.
        if (events_.scanning() && !scan_events()) return fail(solver_status::event_nan);
        for (;;) {
            if (report_next(tout, y_out)) return solver_status::event;
            if (tout == t_ || (dir_ != 0 && before_or_at(tout, t_))) {
                interpolate(tout, y_out);
                return solver_status::reached;
            }
            if (const solver_status s = take_step(tout, false); s != solver_status::ok) return s;
        }
    }

    // Dense output within the last accepted step [t_prev(), t()] (fourth order;
    // outside it the polynomial extrapolates).  Before any start() it leaves
    // y_out as it is.  The first call after a step fills the step's polynomial
    // coefficients in the solver's storage: calls on one solver do not run
    // side by side.
    void interpolate(Real t, Real* y_out) const {
        if (y_ == nullptr) return;
        if (t == t_ || h_last_ == 0) {
            for (int k = 0; k < n(); ++k) y_out[k] = y_[k];
            return;
        }
        if (!dense_ready_) dense_coefficients();
        // y0 + (t - t0) (k1 + theta (s2 + theta (s3 + theta s4))), by Horner.
        const Real dt = t - tp_;
        const Real theta = dt / h_last_;
        assign(y_out, [&](auto y0, auto k1, auto s2, auto s3, auto s4) {
            return y0 + dt * (k1 + theta * (s2 + theta * (s3 + theta * s4)));
        }, yp_, k_[0], k_[1], k_[2], k_[3]);
    }

    Real t() const { return t_; }
    const Real* y() const { return y_; }
    Real t_prev() const { return tp_; }
    Real step_size() const { return h_; }  // signed step to try next (0 before the first)
    // Counters over the solver's life (start() does not reset them).
    long evaluations() const { return evaluations_; }
    long steps() const { return steps_; }
    long rejected() const { return rejected_; }
    // The event last reported (-1: none since start()).
    int event_index() const { return event_index_; }
    Real event_time() const { return event_time_; }

private:
    enum class phase { idle, running, stopped, failed };

    // --- set-up and calls ------------------------------------------------------

    // The dimension as the loops see it: a constant when N is fixed.
    int n() const {
        if constexpr (N != dynamic)
            return N;
        else
            return n_;
    }

    bool valid_setup(std::size_t events) const {
        const auto finite_nonneg = [](Real x) { return std::isfinite(x) && x >= 0; };
        // A relative tolerance below the rounding of y itself cannot be met.
        const Real rel_floor = Real(4) * std::numeric_limits<Real>::epsilon();
        return n_ > 0 && (N == dynamic || n_ == N) && storage_.size() >= storage_size(n_, events) &&
               finite_nonneg(opt_.rel_tol) && finite_nonneg(opt_.abs_tol) && (opt_.rel_tol > 0 || opt_.abs_tol > 0) &&
               (opt_.rel_tol == 0 || opt_.rel_tol >= rel_floor) && finite_nonneg(opt_.initial_step) &&
               finite_nonneg(opt_.max_step) && finite_nonneg(opt_.event_tolerance) && opt_.max_evaluations > 0 &&
               events <= static_cast<std::size_t>(std::numeric_limits<int>::max());
    }

    void layout(std::span<const event<Real>> events) {
        Real* p = storage_.data();
        const std::size_t n = static_cast<std::size_t>(this->n());
        y_ = p;
        yp_ = p + n;
        yn_ = p + 2 * n;
        ys_ = p + 3 * n;
        for (std::size_t i = 0; i < 7; ++i) k_[i] = p + (4 + i) * n;
        events_.layout(p + 11 * n, events);
    }

    solver_status check_call(Real t_target) {
        switch (phase_) {
        case phase::idle:
        case phase::stopped: return solver_status::not_started;
        case phase::failed: return failure_;
        case phase::running: break;
        }
        if (!std::isfinite(t_target)) return solver_status::invalid;
        if (dir_ == 0) {
            if (t_target != t_) dir_ = t_target > t_ ? 1 : -1;
        } else if (before_or_at(t_target, tp_) && t_target != tp_) {
            return solver_status::invalid;  // behind the last step
        }
        return solver_status::ok;
    }

    // a is at or before b in the direction of integration.
    bool before_or_at(Real a, Real b) const { return detail::before_or_at(dir_, a, b); }

    // Checked: note whether f gave non-finite values from finite arguments.
    template <bool checked = false>
    void evaluate(Real t, const Real* y, Real* dydt) {
        f_(t, y, dydt);
        ++evaluations_;
        if constexpr (checked)
            if (std::isfinite(t) && all_finite(y) && !all_finite(dydt)) fault_ = true;
    }

    bool all_finite(const Real* v) const {
        for (int k = 0; k < n(); ++k)
            if (!std::isfinite(v[k])) return false;
        return true;
    }

    // --- step sizes --------------------------------------------------------------

    // The smallest step at t: 16 epsilon |t| (nor below the smallest normal number).
    static Real floor_at(Real t) {
        return std::max(Real(16) * std::numeric_limits<Real>::epsilon() * std::abs(t),
                        std::numeric_limits<Real>::min());
    }
    Real floor_step() const { return floor_at(t_); }

    // Whether the options can be met from (t0, y0) at all: a largest step not
    // below the smallest step at t0, and (under a pure absolute test) an
    // abs_tol not below the rounding of y0 itself, 4 epsilon |y0_k|, as the
    // rel_tol floor demands of a relative one.
    bool reachable(Real t0, const Real* y0) const {
        if (opt_.max_step > 0 && opt_.max_step < floor_at(t0)) return false;
        if (opt_.rel_tol == 0) {
            const Real rounding = Real(4) * std::numeric_limits<Real>::epsilon();
            for (int k = 0; k < n(); ++k)
                if (opt_.abs_tol < rounding * std::abs(y0[k])) return false;
        }
        return true;
    }

    // Root mean square of v_k / scale_k, scale_k = abs + rel max(|a_k|, |b_k|).
    Real scaled_rms(const Real* v, const Real* a, const Real* b) const {
        Real sum = 0;
        for (int k = 0; k < n(); ++k) {
            const Real scale = opt_.abs_tol + opt_.rel_tol * std::max(std::abs(a[k]), std::abs(b[k]));
            const Real r = v[k] / scale;
            sum = sum + r * r;
        }
        return std::sqrt(sum / static_cast<Real>(n()));
    }

    // The first step's size from the solution's and the derivative's scales and
    // one trial evaluation (the usual estimate for a fifth-order method).
    Real initial_step(Real t_limit, bool bounded) {
        const Real d0 = scaled_rms(y_, y_, y_);
        const Real d1 = scaled_rms(k_[0], y_, y_);
        const Real small = Real(1) / Real(100000);
        Real h0 = (d0 < small || d1 < small) ? Real(1) / Real(1000000) : Real(1) / Real(100) * (d0 / d1);
        if (std::isnan(h0)) h0 = Real(1) / Real(1000000);  // both scales overflowed: no information
        if (opt_.max_step > 0) h0 = std::min(h0, opt_.max_step);
        if (bounded) h0 = std::min(h0, std::abs(t_limit - t_));
        h0 = std::max(h0, floor_step());
        const Real sh0 = static_cast<Real>(dir_) * h0;
        for (int k = 0; k < n(); ++k) ys_[k] = y_[k] + sh0 * k_[0][k];
        evaluate(t_ + sh0, ys_, k_[1]);
        for (int k = 0; k < n(); ++k) yn_[k] = k_[1][k] - k_[0][k];
        const Real d2 = scaled_rms(yn_, y_, y_) / h0;
        const Real d12 = std::max(d1, d2);
        Real h1;
        if (!std::isfinite(d2))
            h1 = h0;
        else if (d12 <= static_cast<Real>(1e-15))
            h1 = std::max(Real(1) / Real(1000000), h0 / Real(1000));
        else
            h1 = static_cast<Real>(std::pow(static_cast<double>(Real(1) / Real(100) / d12), 0.2));
        const Real h = std::min(Real(100) * h0, h1);
        return std::isnan(h) ? h0 : h;
    }

    // --- steps -------------------------------------------------------------------

    // Attempts until one step is accepted (or a limit or failure ends it).
    solver_status take_step(Real t_limit, bool bounded) {
        // The derivative at t is the last step's stage 7: it becomes stage 1.
        if (h_last_ != 0) std::swap(k_[0], k_[6]);
        tp_ = t_;
        h_last_ = 0;  // the dense interval is just t until this step is accepted
        if (h_ == 0) {
            if (evaluations_ - budget_base_ >= opt_.max_evaluations) return work_limit();
            h_ = static_cast<Real>(dir_) * (opt_.initial_step > 0 ? opt_.initial_step : initial_step(t_limit, bounded));
        }
        for (;;) {
            if (evaluations_ - budget_base_ >= opt_.max_evaluations) return work_limit();
            const Real h_floor = floor_step();
            // The largest step allowed has fallen below the smallest step at t.
            if (opt_.max_step > 0 && opt_.max_step < h_floor) return fail(solver_status::accuracy_unreachable);
            Real habs = std::max(std::abs(h_), h_floor);
            if (opt_.max_step > 0) habs = std::min(habs, opt_.max_step);
            Real h = static_cast<Real>(dir_) * habs;
            bool last = false;
            if (bounded && std::abs(t_limit - t_) <= habs) {
                h = t_limit - t_;
                last = true;
            }
            bool finite = true;
            const Real err = attempt(h, finite);
            if (finite && err <= 1) return accept(h, last ? t_limit : t_ + h, err, last);
            ++rejected_;
            if (std::abs(h) <= h_floor) return fail(finite || !derivative_fault(h) ? solver_status::accuracy_unreachable
                                                                                 : solver_status::non_finite);
            h_ = h * control_.rejected(err, finite);
        }
    }

    // The attempt of size h has passed: (t_new, yn) is the new point; then the
    // events are scanned over the step.
    solver_status accept(Real h, Real t_new, Real err, bool last) {
        std::swap(yp_, y_);
        std::swap(y_, yn_);
        tp_ = t_;
        t_ = t_new;
        h_last_ = h;
        dense_ready_ = false;
        ++steps_;
        const Real fac = control_.accepted(err);
        // A step cut short by the limit says nothing about the next one.
        h_ = last && std::abs(h) < std::abs(h_) ? h_ : h * fac;
        if (events_.size() == 0) return solver_status::ok;
        events_.step_accepted();
        return scan_events() ? solver_status::ok : fail(solver_status::event_nan);
    }

    solver_status work_limit() {
        budget_base_ = evaluations_;
        return solver_status::work_limit;
    }

    solver_status fail(solver_status why) {
        phase_ = phase::failed;
        failure_ = why;
        return why;
    }

    // Whether f itself gives non-finite values from finite arguments in the
    // attempt of size h (rather than the step overflowing its stages): the
    // attempt is repeated checking every stage.  Only on the way to failing.
    bool derivative_fault(Real h) {
        bool finite = true;
        fault_ = false;
        attempt<true>(h, finite);
        return fault_;
    }

    // out[k] = formula(in[k]...) for every component, on packs of lanes where
    // the compiler offers vector types (the same bits as one component at a
    // time).  out may be one of the inputs.
    template <class Formula, class... In>
    void assign(Real* out, const Formula& formula, const In*... in) const {
        detail::assign<Real>(n(), out, formula, in...);
    }

    // One step attempt of size h from (t, y): the trial solution in yn, stages
    // 2..7 in k; returns the error ratio; `finite` false if anything overflowed.
    template <bool checked = false>
    Real attempt(Real h, bool& finite) {
        using m = method;
        const Real* y = y_;
        Real* const k[7] = {k_[0], k_[1], k_[2], k_[3], k_[4], k_[5], k_[6]};  // local copies: f cannot move them
        Real* ys = ys_;
        assign(ys, [&](auto yv, auto k1) { return yv + h * (m::a21 * k1); }, y, k[0]);
        evaluate<checked>(t_ + m::c2 * h, ys, k[1]);
        assign(ys, [&](auto yv, auto k1, auto k2) { return yv + h * (m::a31 * k1 + m::a32 * k2); }, y, k[0], k[1]);
        evaluate<checked>(t_ + m::c3 * h, ys, k[2]);
        assign(ys, [&](auto yv, auto k1, auto k2, auto k3) { return yv + h * (m::a41 * k1 + m::a42 * k2 + m::a43 * k3); },
               y, k[0], k[1], k[2]);
        evaluate<checked>(t_ + m::c4 * h, ys, k[3]);
        assign(ys, [&](auto yv, auto k1, auto k2, auto k3, auto k4) {
            return yv + h * (m::a51 * k1 + m::a52 * k2 + m::a53 * k3 + m::a54 * k4);
        }, y, k[0], k[1], k[2], k[3]);
        evaluate<checked>(t_ + m::c5 * h, ys, k[4]);
        assign(ys, [&](auto yv, auto k1, auto k2, auto k3, auto k4, auto k5) {
            return yv + h * (m::a61 * k1 + m::a62 * k2 + m::a63 * k3 + m::a64 * k4 + m::a65 * k5);
        }, y, k[0], k[1], k[2], k[3], k[4]);
        evaluate<checked>(t_ + h, ys, k[5]);
        assign(yn_, [&](auto yv, auto k1, auto k3, auto k4, auto k5, auto k6) {
            return yv + h * (m::b1 * k1 + m::b3 * k3 + m::b4 * k4 + m::b5 * k5 + m::b6 * k6);
        }, y, k[0], k[2], k[3], k[4], k[5]);
        // The error sum up to its last term while k1..k6 are at hand (ys is free now).
        assign(ys, [](auto k1, auto k3, auto k4, auto k5, auto k6) {
            return m::e1 * k1 + m::e3 * k3 + m::e4 * k4 + m::e5 * k5 + m::e6 * k6;
        }, k[0], k[2], k[3], k[4], k[5]);
        evaluate<checked>(t_ + h, yn_, k[6]);
        return error_ratio(h, finite);
    }

    // The attempt's error ratio (fifth- minus fourth-order solution, scaled:
    // the RMS of h (ys + e7 k7) / scale), and in `finite` whether the new y
    // and its derivative are finite.
    Real error_ratio(Real h, bool& finite) const {
        using m = method;
        const Real *y = y_, *ys = ys_, *yn = yn_, *k7 = k_[6];
        const Real abs_tol = opt_.abs_tol, rel_tol = opt_.rel_tol;
        Real sum = 0;
        detail::elementwise<Real>(n(), [&](auto v, int k) {
            using T = decltype(v);
            using detail::load;
            const T yk = load<T>(y + k), ynk = load<T>(yn + k), k7k = load<T>(k7 + k);
            const T e = h * (load<T>(ys + k) + m::e7 * k7k);
            const T mag_y = detail::magnitude<Real>(yk), mag_yn = detail::magnitude<Real>(ynk);
            const T r = e / (abs_tol + rel_tol * (mag_y < mag_yn ? mag_yn : mag_y));
            // Plus a probe that is 0, or NaN if the new y or its derivative is
            // not finite: a ratio plus 0 is the ratio, squared the same.
            const T probed = r + ((ynk - ynk) + (k7k - k7k));
            detail::for_each_lane<Real>(probed * probed, [&](Real q) { sum = sum + q; });
        });
        const Real err = std::sqrt(sum / static_cast<Real>(n()));
        // An error ratio that merely overflowed is a large error, not a
        // non-finite state; NaN is one (or a NaN ratio, 0 / 0 or inf / inf).
        finite = !std::isnan(err);
        return err;
    }

    // The continuous extension in powers of theta: s_j = sum_i d[i][j-2] k_i
    // (the weights' theta^j terms, see dormand_prince), over the stages the
    // step no longer needs: s2 in stage 2's place (never used by the
    // extension), s3 and s4 over stages 3 and 4.  Each component reads its
    // stages before it writes; stages 1 and 7 stay (stage 7 starts the next step).
    void dense_coefficients() const {
        using m = method;
        const Real *k1 = k_[0], *k5 = k_[4], *k6 = k_[5], *k7 = k_[6];
        Real *s2 = k_[1], *k3 = k_[2], *k4 = k_[3];
        detail::elementwise<Real>(n(), [&](auto v, int k) {
            using T = decltype(v);
            using detail::load;
            const T c1 = load<T>(k1 + k), c3 = load<T>(k3 + k), c4 = load<T>(k4 + k), c5 = load<T>(k5 + k),
                    c6 = load<T>(k6 + k), c7 = load<T>(k7 + k);
            const auto power = [&](int j) {
                return m::d[0][j] * c1 + m::d[2][j] * c3 + m::d[3][j] * c4 + m::d[4][j] * c5 + m::d[5][j] * c6 +
                       m::d[6][j] * c7;
            };
            const T p2 = power(0), p3 = power(1), p4 = power(2);
            detail::store(s2 + k, p2);
            detail::store(k3 + k, p3);
            detail::store(k4 + k, p4);
        });
        dense_ready_ = true;
    }

    // --- events ------------------------------------------------------------------

    // Scans the last accepted step for crossings (or goes on with the scan
    // that a throwing g interrupted); false if a g gave NaN.
    bool scan_events() {
        return events_.scan(tp_, t_, y_, dir_, opt_.event_tolerance, ys_,
                            [this](Real x, Real* out) { interpolate(x, out); });
    }

    // Reports the earliest pending crossing at or before `limit`, if any.
    bool report_next(Real limit, Real* y_out) {
        if (events_.size() == 0) return false;
        const std::size_t best = events_.earliest(limit, dir_);
        if (best == events_.size()) return false;
        const Real te = events_.root(best);
        events_.reported(best);
        event_index_ = static_cast<int>(best);
        event_time_ = te;
        if (events_[best].stop) {
            interpolate(te, ys_);
            std::swap(y_, ys_);
            t_ = te;
            events_.forget_all();
            phase_ = phase::stopped;
        }
        if (y_out != nullptr) interpolate(te, y_out);
        return true;
    }

    F f_;
    int n_;
    std::span<Real> storage_;
    solver_options<Real> opt_;
    tracker events_;
    controller control_;
    Real *y_ = nullptr, *yp_ = nullptr, *yn_ = nullptr, *ys_ = nullptr;
    Real* k_[7] = {};
    Real t_ = 0, tp_ = 0, h_last_ = 0, h_ = 0;
    Real event_time_ = 0;
    int event_index_ = -1;
    int dir_ = 0;
    bool fault_ = false;
    mutable bool dense_ready_ = false;  // the last step's extension coefficients are filled
    phase phase_ = phase::idle;
    solver_status failure_ = solver_status::ok;
    long evaluations_ = 0, steps_ = 0, rejected_ = 0, budget_base_ = 0;
};

}  // namespace ode
