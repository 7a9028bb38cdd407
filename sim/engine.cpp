#include "sim/engine.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <stdexcept>

#include "ode/rkf45.hpp"
#include "ode/solver.hpp"
#include "sim/model.hpp"

namespace sim {

const char* outcome_name(outcome o) {
    switch (o) {
        case outcome::landed: return "landed";
        case outcome::record_limit: return "record_limit";
        case outcome::integrator_stopped: return "integrator_stopped";
        case outcome::non_finite_state: return "non_finite_state";
        case outcome::output_failed: return "output_failed";
    }
    return "unknown";
}

namespace {

constexpr double rad_to_deg = 180.0 / 3.14159265358979323846;

// A state in double with what the figures need of it.
struct point {
    double t;
    double x, y, vx, vy;
    double altitude_km;
    double angle;  // central angle swept since the entry, rad
    double heat_flux_w_cm2;

    double radius() const noexcept { return std::sqrt(x * x + y * y); }
    double climb_rate() const noexcept { return (x * vx + y * vy) / radius(); }             // km/s
    double angular_rate() const noexcept { return std::fabs(x * vy - y * vx) / (x * x + y * y); }  // rad/s
};

template <class Real>
point point_of(double t, const std::array<Real, 4>& y, double radius_km) noexcept {
    point p{t, static_cast<double>(y[0]), static_cast<double>(y[1]), static_cast<double>(y[2]),
            static_cast<double>(y[3]), 0, 0, 0};
    p.altitude_km = p.radius() - radius_km;
    return p;
}

// Central angle between two positions, rad.
double swept(const point& a, const point& b) noexcept {
    return std::fabs(std::atan2(a.x * b.y - a.y * b.x, a.x * b.x + a.y * b.y));
}

// Cubic Hermite on [0, 1] from values and derivatives (per unit s) at both ends.
double hermite(double s, double f0, double d0, double f1, double d1) noexcept {
    const double s2 = s * s, s3 = s2 * s;
    return (2 * s3 - 3 * s2 + 1) * f0 + (s3 - 2 * s2 + s) * d0 + (-2 * s3 + 3 * s2) * f1 + (s3 - s2) * d1;
}

// Where the altitude passes `stop` between `above` and `below`: time and
// downrange angle.  Bisection on the Hermite cubic, which is above at s = 0
// and at or below at s = 1.
std::pair<double, double> touchdown(const point& above, const point& below, double stop) noexcept {
    const double dt = below.t - above.t;
    const double h0 = above.altitude_km, h1 = below.altitude_km;
    const double dh0 = above.climb_rate() * dt, dh1 = below.climb_rate() * dt;
    const double th1 = above.angle + swept(above, below);
    double lo = 0, hi = 1;
    for (int i = 0; i < 200 && lo < hi; ++i) {
        const double mid = 0.5 * (lo + hi);
        if (mid <= lo || mid >= hi) break;
        if (hermite(mid, h0, dh0, h1, dh1) > stop) lo = mid;
        else hi = mid;
    }
    const double s = hi;
    const double angle = hermite(s, above.angle, above.angular_rate() * dt, th1, below.angular_rate() * dt);
    return {above.t + s * dt, angle};
}

template <class Real>
bool all_finite(const std::array<Real, 4>& y) noexcept {
    return std::isfinite(y[0]) && std::isfinite(y[1]) && std::isfinite(y[2]) && std::isfinite(y[3]);
}

// What the figures and a record need of one state.
template <class Real>
struct observation {
    basic_acceleration<Real> a;
    Real accel;  // gravity plus drag, magnitude, km/s^2
    point here;
    double rho, v_m_s, q_pa;
};

// The figures over the points of a run (the entry, the records and, with free
// stepping, the events), and the records passed to the sink.
template <class Real>
class flight_log {
public:
    flight_log(const scenario& s, const basic_model_params<Real>& params, const std::array<Real, 4>& entry,
               flight_figures& fig, record_sink<Real>* sink, const engine_options& options)
        : fig_(fig), sink_(sink), figures_(options.figures), radius_km_(s.planet.radius_km),
          sound_m_s_(speed_of_sound_m_s(s)), nose_radius_m_(s.vehicle.nose_radius_m) {
        last = point_of(0.0, entry, radius_km_);
        const basic_acceleration<Real> a0 = accelerate(params, entry.data());
        last.heat_flux_w_cm2 = heat_flux(static_cast<double>(a0.rho), 1000.0 * static_cast<double>(a0.speed));
    }

    // The hot ones are forced inline: the legacy loop then costs what it did
    // with this code written in it.
    // `known`, when given, is the model's derivative at this state with these
    // parameters; the density is then not wanted and left NaN.
    [[gnu::always_inline]] observation<Real> observe(const basic_model_params<Real>& params, double t,
                                                     const std::array<Real, 4>& state,
                                                     const Real* known = nullptr) const {
        observation<Real> o;
        if (known != nullptr) {
            o.a = place(params, state.data());
            o.a.rho = std::numeric_limits<Real>::quiet_NaN();
            o.a.ax = known[2];
            o.a.ay = known[3];
        } else {
            o.a = accelerate(params, state.data());
        }
        o.accel = std::sqrt(o.a.ax * o.a.ax + o.a.ay * o.a.ay);
        o.here = point_of(t, state, radius_km_);
        o.rho = static_cast<double>(o.a.rho);
        o.v_m_s = 1000.0 * static_cast<double>(o.a.speed);
        o.q_pa = 0.5 * o.rho * (o.v_m_s * o.v_m_s);
        return o;
    }

    // The parachute figures, at the first state that opens it; `chute_k_drag`
    // is the drag factor it opens to.
    void parachute(const observation<Real>& o, Real chute_k_drag) {
        if (fig_.parachute_record != 0) return;
        fig_.parachute_record = fig_.records + 1;
        fig_.parachute_time_s = o.here.t;
        fig_.parachute_altitude_km = o.here.altitude_km;
        fig_.parachute_speed_m_s = o.v_m_s;
        fig_.parachute_mach = o.v_m_s / sound_m_s_;
        fig_.parachute_dynamic_pressure_pa = o.q_pa;
        fig_.parachute_opening_g = deceleration_g(o, chute_k_drag);
    }

    // The central angle swept since the entry, up to this state, from the
    // last point or step end (less than half a revolution before it).
    [[gnu::always_inline]] void sweep(observation<Real>& o) const {
        const point& from = anchored_ ? anchor_ : last;
        o.here.angle = from.angle + swept(from, o.here);
    }

    // A state passed without a record (a step's end): the angle goes on from it.
    void mark(double t, const Real* y) {
        point p = point_of(t, std::array<Real, 4>{y[0], y[1], y[2], y[3]}, radius_km_);
        const point& from = anchored_ ? anchor_ : last;
        p.angle = from.angle + swept(from, p);
        anchor_ = p;
        anchored_ = true;
    }

    // A swept state becomes the last point without a record (an event).
    void pass(const observation<Real>& o) {
        last = o.here;
        anchored_ = false;
    }

    // Heat load and peaks; `k_drag` is the drag factor that acts at the state.
    [[gnu::always_inline]] void account(observation<Real>& o, Real k_drag) {
        if (!figures_) return;
        point& here = o.here;
        sweep(o);
        here.heat_flux_w_cm2 = heat_flux(o.rho, o.v_m_s);
        heat_load += 0.5 * (last.heat_flux_w_cm2 + here.heat_flux_w_cm2) * (here.t - last.t);

        const auto peak = [&here](double value, double& peak_value, double& time, double& altitude) {
            // isnan first: an ordered comparison with NaN would raise the invalid flag.
            if (std::isnan(peak_value) || value > peak_value) {
                peak_value = value;
                time = here.t;
                altitude = here.altitude_km;
            }
        };
        if (const double decel_g = canopy_open_ ? flight_figures::none : deceleration_g(o, k_drag);
            std::isfinite(decel_g))
            peak(decel_g, fig_.peak_deceleration_g, fig_.peak_deceleration_time_s, fig_.peak_deceleration_altitude_km);
        if (std::isfinite(o.q_pa))
            peak(o.q_pa, fig_.peak_dynamic_pressure_pa, fig_.peak_dynamic_pressure_time_s,
                 fig_.peak_dynamic_pressure_altitude_km);
        if (std::isfinite(here.heat_flux_w_cm2))
            peak(here.heat_flux_w_cm2, fig_.peak_heat_flux_w_cm2, fig_.peak_heat_flux_time_s,
                 fig_.peak_heat_flux_altitude_km);
        // The state that opened the parachute is the deceleration's last: the
        // states under the canopy would sample its instantaneous opening shock
        // only when one happens to fall just after the opening.
        canopy_open_ = fig_.parachute_record != 0;
    }

    // One record to the sink (false: the output failed); the state becomes the last point.
    [[gnu::always_inline]] bool emit(Real time, const std::array<Real, 4>& state, const observation<Real>& o) {
        const point& here = o.here;
        if (sink_ != nullptr) {
            flight_record<Real> r;
            r.time = time;
            r.state = state;
            r.altitude_km = o.a.alt;
            r.speed_m_s = static_cast<Real>(1000) * o.a.speed;
            r.acceleration_m_s2 = static_cast<Real>(1000) * o.accel;
            r.state_time_s = here.t;
            if (figures_) {
                r.downrange_km = here.angle * radius_km_;
                r.flight_path_angle_deg = std::atan2(-(here.x * here.vx + here.y * here.vy),
                                                     std::fabs(here.x * here.vy - here.y * here.vx)) *
                                          rad_to_deg;
                r.dynamic_pressure_pa = o.q_pa;
                r.mach = o.v_m_s / sound_m_s_;
                r.heat_flux_w_cm2 = here.heat_flux_w_cm2;
                r.heat_load_j_cm2 = heat_load;
            } else {
                r.downrange_km = r.flight_path_angle_deg = r.dynamic_pressure_pa = r.mach = r.heat_flux_w_cm2 =
                    r.heat_load_j_cm2 = flight_figures::none;
            }
            if (!sink_->record(r)) return false;
        }
        ++fig_.records;
        last = here;
        anchored_ = false;
        return true;
    }

    void stopped(int code) {
        fig_.stop_code = code;
        fig_.end = outcome::integrator_stopped;
        if (sink_ != nullptr) sink_->stopped(ode::integration_stopped(code));
    }

    double radius_km() const noexcept { return radius_km_; }

    point last;  // the entry state, then the last record (or event)
    double heat_load = 0;

private:
    static double deceleration_g(const observation<Real>& o, Real k_drag) noexcept {
        return static_cast<double>(k_drag) * o.rho * static_cast<double>(o.a.speed) *
               static_cast<double>(o.a.speed) * 1000.0 / standard_gravity_m_s2;
    }

    double heat_flux(double rho, double v_m_s) const noexcept {
        return sutton_graves_k_si * std::sqrt(rho / nose_radius_m_) * (v_m_s * v_m_s * v_m_s) / 1e4;
    }

    point anchor_{};         // the last step's end, when later than the last point
    bool anchored_ = false;  // the swept angle goes on from anchor_, not from last
    bool canopy_open_ = false;  // the parachute opened at a state accounted before
    flight_figures& fig_;
    record_sink<Real>* sink_;
    const bool figures_;
    double radius_km_, sound_m_s_, nose_radius_m_;
};

// The legacy stepping: the rkf45 protocol lands on every output time; the
// parachute and the ground are tested at the records.  Returns whether it landed.
template <class Real>
bool fly_legacy(const scenario& s, basic_model_params<Real>& params, std::array<Real, 4>& state,
                flight_log<Real>& log, flight_figures& fig, const engine_options& options, Real& t_reached) {
    Real t = 0;
    const Real dt_out = static_cast<Real>(s.run.output_interval_s);
    const Real chute_alt = static_cast<Real>(s.parachute.deploy_altitude_km);
    const Real ground_alt = static_cast<Real>(s.run.stop_altitude_km);
    const Real chute_k_drag = drag_factor<Real>(s, s.parachute.radius_m);
    const Real abs_tol = static_cast<Real>(s.run.abs_tol);
    Real rel_tol = static_cast<Real>(s.run.rel_tol);
    Real tout = 0;
    int flag = 1;
    std::array<Real, ode::work_size(4)> work{};  // contents before the first call do not matter
    std::array<int, ode::iwork_size> iwork{};

    long evaluations = 0;
    const basic_keplerf<Real> model{&params};
    const auto counted_model = [&model, &evaluations](Real time, const Real* y, Real* deriv) {
        ++evaluations;
        model(time, y, deriv);
    };
    bool landed = false;

    for (long pass = 1; pass <= s.run.max_records; ++pass) {
        tout = t + dt_out;
        try {
            ode::rkf45(counted_model, 4, state.data(), t, tout, rel_tol, abs_tol, flag, work.data(),
                       iwork.data());
        } catch (const ode::integration_stopped& stop) {
            log.stopped(stop.code());
            break;
        }
        const bool reached = flag == ode::status::reached;
        if (flag >= -2 && flag <= 8) ++fig.returns[static_cast<std::size_t>(flag + 2)];
        // Every early return is answered by carrying on in interval mode.
        if (flag != 2) flag = 2;
        if (options.stop_on_non_finite && !all_finite(state)) {
            fig.end = outcome::non_finite_state;
            break;
        }

        // A call that reached tout evaluated the model last at this very state,
        // with these parameters (they change only between calls): its stored
        // derivative is the acceleration, bit for bit.  The density is
        // computed again only where it is wanted.
        const Real* known = nullptr;
        if (reached && !options.figures) {
            const bool opening = s.parachute.enabled && fig.parachute_record == 0 &&
                                 place(params, state.data()).alt <= chute_alt;
            if (!opening) known = ode::derivative(work.data());
        }
        observation<Real> o = log.observe(params, static_cast<double>(t), state, known);
        const Real k_drag_used = params.k_drag;
        if (s.parachute.enabled && o.a.alt <= chute_alt) {
            params.k_drag = chute_k_drag;
            log.parachute(o, chute_k_drag);
        }
        if (o.a.alt <= ground_alt) {
            const auto [time, angle] = touchdown(log.last, o.here, s.run.stop_altitude_km);
            fig.touchdown_time_s = time;
            fig.touchdown_downrange_km = angle * log.radius_km();
            landed = true;
            break;
        }
        log.account(o, k_drag_used);
        if (!log.emit(tout, state, o)) {
            fig.end = outcome::output_failed;
            break;
        }
    }
    fig.evaluations = evaluations;
    t_reached = t;
    return landed;
}

// Free stepping: the dense-output solver steps as its error control wants;
// records are interpolated at the output times; the parachute and the ground
// are events, each located on the interpolant.  The parachute event stops the
// integration, the drag factor changes, and the solver starts again from the
// event state.  The touchdown is the last record.  Returns whether it landed.
template <class Real>
bool fly_free(const scenario& s, basic_model_params<Real>& params, std::array<Real, 4>& state,
              flight_log<Real>& log, flight_figures& fig, Real& t) {
    const Real chute_alt = static_cast<Real>(s.parachute.deploy_altitude_km);
    const Real ground_alt = static_cast<Real>(s.run.stop_altitude_km);
    const Real chute_k_drag = drag_factor<Real>(s, s.parachute.radius_m);
    // Altitude above a level, in the model's grouping.
    const auto above = [&params](const Real* y, Real level) {
        return (std::sqrt(y[0] * y[0] + y[1] * y[1]) - params.r_earth) - level;
    };
    const auto over_chute = [&above, chute_alt](Real, const Real* y) { return above(y, chute_alt); };
    const auto over_ground = [&above, ground_alt](Real, const Real* y) { return above(y, ground_alt); };
    // The parachute first: when both levels coincide it opens, then the run lands.
    const std::array<ode::event<Real>, 2> events{{{over_chute, ode::event_direction::falling, true},
                                                  {over_ground, ode::event_direction::falling, true}}};
    const std::span<const ode::event<Real>> all(events), ground_only = all.subspan(1);

    using solver_t = ode::solver<Real, basic_keplerf<Real>, 4>;  // x, y, vx, vy
    std::array<Real, solver_t::storage_size(4, 2)> storage;
    // Every this many evaluations the solver returns, and the return counts
    // against max_records as the legacy stepping's work-limit returns (after
    // the same 3000) do: a scenario that never lands, or whose output
    // interval is huge, costs no more than on the legacy stepping.
    constexpr long evaluations_per_pass = 3000;
    solver_t solver(basic_keplerf<Real>{&params}, 4, storage,
                    {.rel_tol = static_cast<Real>(s.run.rel_tol),
                     .abs_tol = static_cast<Real>(s.run.abs_tol),
                     .max_evaluations = evaluations_per_pass});

    bool chute_pending = s.parachute.enabled;
    bool landed = false;
    const auto fail = [&](ode::solver_status st) {
        if (st == ode::solver_status::non_finite) fig.end = outcome::non_finite_state;
        else log.stopped(st == ode::solver_status::accuracy_unreachable ? ode::status::accuracy_unreachable
                                                                         : ode::status::invalid);
    };
    // Touchdown at (te, state): the last record.
    const auto land = [&](Real te) {
        observation<Real> o = log.observe(params, static_cast<double>(te), state);
        log.sweep(o);
        log.account(o, params.k_drag);
        fig.touchdown_time_s = o.here.t;
        fig.touchdown_downrange_km = o.here.angle * log.radius_km();
        landed = true;
        t = te;
        if (!log.emit(te, state, o)) fig.end = outcome::output_failed;
    };
    // The parachute opens at (te, state); false if the run ended there.  The
    // state counts among the figures with the drag before the opening, as a
    // legacy record at the opening does, and ends the deceleration's peak
    // search; the opening shock is a figure of its own.
    const auto open_chute = [&](Real te) {
        chute_pending = false;
        observation<Real> o = log.observe(params, static_cast<double>(te), state);
        log.parachute(o, chute_k_drag);
        log.sweep(o);
        log.account(o, params.k_drag);
        params.k_drag = chute_k_drag;
        if (!(o.a.alt > ground_alt)) {  // at the stop altitude already
            land(te);
            return false;
        }
        log.pass(o);
        return true;
    };

    // An entry at or below the deployment altitude opens the parachute at once.
    if (chute_pending && over_chute(0, state.data()) <= 0 && !open_chute(0)) {
        fig.evaluations = solver.evaluations();
        return landed;
    }
    ode::solver_status st = solver.start(0, state.data(), chute_pending ? all : ground_only);
    if (st != ode::solver_status::ok) {
        fail(st);
        fig.evaluations = solver.evaluations();
        return false;
    }
    // One step at a time (the steps are the solver's own: the limit, the last
    // output time the run may reach, cuts at most the last one), then the
    // records that fall in it by interpolation, then the step's end for the
    // downrange, so that its angles are summed over less than a step or an
    // output interval, whichever is shorter.
    const long max_passes = s.run.max_records;
    const auto grid = [&s](long i) {  // the grid itself, not a running sum: no drift with 0.1 s
        return static_cast<Real>(static_cast<double>(i) * s.run.output_interval_s);
    };
    const Real t_end = grid(max_passes);
    long passes = 0;  // records and evaluation-limit returns
    long k = 1;       // the next record
    // Records at the grid times before `until` (or at it too); false if the output failed.
    const auto records_to = [&](Real until, bool at_too) {
        for (Real tout; passes < max_passes && ((tout = grid(k)) < until || (at_too && tout == until)); ++k) {
            solver.interpolate(tout, state.data());
            t = tout;
            observation<Real> o = log.observe(params, static_cast<double>(tout), state);
            log.sweep(o);  // the touchdown's downrange needs it, figures or not
            log.account(o, params.k_drag);
            ++passes;
            if (!log.emit(tout, state, o)) {
                fig.end = outcome::output_failed;
                return false;
            }
        }
        return true;
    };
    while (passes < max_passes) {
        st = solver.step(t_end);
        if (st == ode::solver_status::ok || st == ode::solver_status::reached) {
            if (!records_to(solver.t(), true)) break;
            if (st == ode::solver_status::reached) break;  // at the last output time
            log.mark(static_cast<double>(solver.t()), solver.y());
            continue;
        }
        if (st == ode::solver_status::work_limit) {
            ++fig.returns[static_cast<std::size_t>(ode::status::work_limit + 2)];
            ++passes;
            continue;
        }
        if (st != ode::solver_status::event) {
            fail(st);
            break;
        }
        // A stopping event: the records before it, then the event.
        const Real te = solver.event_time();
        const bool ground = chute_pending ? solver.event_index() == 1 : solver.event_index() == 0;
        if (!records_to(te, false)) break;
        if (passes == max_passes) break;
        for (std::size_t i = 0; i < 4; ++i) state[i] = solver.y()[i];
        if (ground) {
            land(te);
            break;
        }
        if (!open_chute(te)) break;
        st = solver.start(te, state.data(), ground_only);
        if (st != ode::solver_status::ok) {
            fail(st);
            break;
        }
    }
    if (!landed) t = std::max(t, solver.t());
    fig.evaluations = solver.evaluations();
    fig.steps = solver.steps();
    fig.rejected_steps = solver.rejected();
    return landed;
}

}  // namespace

template <class Real>
flight_figures run_flight(const scenario& s, record_sink<Real>* sink, const engine_options& options) {
    // The spherical model flies in its own library (sim/flight.hpp).
    if (s.run.model != flight_model::planar) throw std::logic_error("run_flight flies the planar model only");
    flight_figures fig;
    fig.end = outcome::record_limit;  // unless something else ends the run
    basic_model_params<Real> params = derive_model_params<Real>(s);
    std::array<Real, 4> state = entry_state<Real>(s);
    flight_log<Real> log(s, params, state, fig, sink, options);
    Real t = 0;
    const bool landed = s.run.stepping == stepping_mode::free
                            ? fly_free(s, params, state, log, fig, t)
                            : fly_legacy(s, params, state, log, fig, options, t);
    if (landed && fig.end != outcome::output_failed) fig.end = outcome::landed;
    fig.heat_load_j_cm2 = log.heat_load;
    fig.flight_time_s = landed ? fig.touchdown_time_s : static_cast<double>(t);
    return fig;
}

flight_figures simulate(const scenario& s) {
    return s.run.prec == precision::double_ ? run_flight<double>(s, nullptr) : run_flight<float>(s, nullptr);
}

template flight_figures run_flight<float>(const scenario&, record_sink<float>*, const engine_options&);
template flight_figures run_flight<double>(const scenario&, record_sink<double>*, const engine_options&);

}  // namespace sim
