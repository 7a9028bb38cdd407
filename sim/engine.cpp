#include "sim/engine.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>

#include "ode/rkf45.hpp"
#include "ode/solver.hpp"
#include "sim/constants.hpp"
#include "sim/geometry.hpp"
#include "sim/model.hpp"
#include "sim/canopies.hpp"
#include "sim/solution_figures.hpp"

namespace sim {

const char* outcome_name(outcome o) {
    switch (o) {
        case outcome::landed: return "landed";
        case outcome::record_limit: return "record_limit";
        case outcome::integrator_stopped: return "integrator_stopped";
        case outcome::non_finite_state: return "non_finite_state";
        case outcome::output_failed: return "output_failed";
        case outcome::evaluation_limit: return "evaluation_limit";
        case outcome::time_stalled: return "time_stalled";
    }
    return "unknown";
}

std::string ending_text(const flight_figures& f) {
    const std::string records = std::to_string(f.records) + (f.records == 1 ? " record" : " records");
    const std::string written = f.records == 0 ? "; no record was written"
                                               : "; the " + records + " up to there " +
                                                     (f.records == 1 ? "was" : "were") + " written";
    char at[64];
    std::snprintf(at, sizeof at, "t = %.3f s", f.flight_time_s);
    const std::string head = std::string("the run ended before the ground (") + outcome_name(f.end) + ": ";
    switch (f.end) {
        case outcome::record_limit: return head + "the " + records + " of run.max_records were written)";
        case outcome::evaluation_limit:
            return head + "the evaluations ran out, run.max_records passes of the output loop of up to " +
                   std::to_string(ode::detail::constants<double>::maxnfe) + " evaluations each, by " + at + ")" +
                   written;
        case outcome::time_stalled:
            return head + "the time stopped advancing at " + at +
                   ": the integrator's evaluations moved it by nothing, e.g. at an infinite acceleration)" + written;
        case outcome::non_finite_state:
            return head + "the state, a record or a figure became infinite or NaN, by " + at + ")" + written;
        default: return head + "see the report)" + written;
    }
}

void settle_outcome(flight_figures& fig, bool landed, long max_records, const engine_options& options) noexcept {
    if (fig.end != outcome::record_limit) return;  // something else ended the run
    fig.end = landed ? outcome::landed : pass_limit_outcome(fig.records, max_records);
    if (options.stop_on_non_finite && options.figures && figures_overflow(fig)) fig.end = outcome::non_finite_state;
}

bool figures_overflow(const flight_figures& f) noexcept {
    const double values[] = {f.touchdown_time_s, f.touchdown_downrange_km, f.parachute_time_s,
                             f.parachute_altitude_km, f.parachute_speed_m_s, f.parachute_mach,
                             f.parachute_dynamic_pressure_pa, f.parachute_opening_g, f.peak_deceleration_g,
                             f.peak_dynamic_pressure_pa, f.peak_heat_flux_w_cm2, f.peak_radiative_heat_flux_w_cm2,
                             f.peak_total_heat_flux_w_cm2, f.flight_time_s, f.touchdown_latitude_deg,
                             f.touchdown_longitude_deg, f.touchdown_crossrange_km, f.touchdown_geodesic_downrange_km};
    for (const double v : values)
        if (std::isinf(v)) return true;
    for (const stage_figures& g : f.stages)
        if (std::isinf(g.peak_load_g) || std::isinf(g.dynamic_pressure_pa) || std::isinf(g.speed_m_s)) return true;
    return !std::isfinite(f.heat_load_j_cm2) || !std::isfinite(f.radiative_heat_load_j_cm2);
}

const char* stop_reason_text(stop_reason r) {
    // The legacy program's messages, which its users and tests know.
    switch (r) {
        case stop_reason::none: return "the integrator did not stop the run";
        case stop_reason::scale_not_positive:
            return ode::integration_stopped(ode::status::scale_not_positive).what();
        case stop_reason::accuracy_unreachable:
            return ode::integration_stopped(ode::status::accuracy_unreachable).what();
        case stop_reason::invalid: return "Integration stopped: the integrator rejected its arguments";
        case stop_reason::no_progress:
            return "Integration stopped: the output time does not advance (t + output_interval_s rounds to t in "
                   "the run's precision; status 8)";
    }
    return "unknown";
}

namespace {

// A state in double with what the figures need of it.
struct point {
    double t;
    double x, y, vx, vy;
    double altitude_km;
    double angle;  // central angle swept since the entry, rad
    double heat_flux_w_cm2, radiative_heat_flux_w_cm2;

    double radius() const noexcept { return std::sqrt(x * x + y * y); }
    double climb_rate() const noexcept { return (x * vx + y * vy) / radius(); }             // km/s
    double angular_rate() const noexcept { return std::fabs(x * vy - y * vx) / (x * x + y * y); }  // rad/s
};

template <class Real>
point point_of(double t, const std::array<Real, 4>& y, double radius_km) noexcept {
    point p{t, static_cast<double>(y[0]), static_cast<double>(y[1]), static_cast<double>(y[2]),
            static_cast<double>(y[3]), 0, 0, 0, 0};
    p.altitude_km = p.radius() - radius_km;
    return p;
}

// Central angle between two positions, rad, unsigned.
double swept(const point& a, const point& b) noexcept { return std::fabs(central_angle(a.x, a.y, b.x, b.y)); }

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

// What a flight derives from its scenario, once, for either stepping.
template <class Real>
struct flight_setup {
    basic_model_params<Real> params;  // before the parachute
    std::array<Real, 4> entry;
    bool parachute;                // whether the [parachute] table's one opens (the legacy stepping's)
    Real parachute_altitude_km;    // it opens at or below this altitude
    basic_model_params<Real> chute_params;  // the model once it is open
    Real stop_altitude_km;         // the ground test, in the state's precision
    double stop_altitude_exact_km; // the same as given, for locating the touchdown
    Real output_interval_s;        // the legacy stepping's step from one output time to the next
    long max_records;              // passes of the output loop
    Real rel_tol, abs_tol;
    double radius_km, sound_m_s;
    stagnation_heating heating;
    const air_model* air;  // null: the exponential air, whose speed of sound is sound_m_s everywhere
    double output_interval_exact_s;
    canopy_plan<Real> canopies;  // free stepping's parachutes, the [parachute] table's included

    explicit flight_setup(const scenario& s)
        : params(derive_model_params<Real>(s)),
          entry(entry_state<Real>(s)),
          parachute(single_parachute(s)),
          parachute_altitude_km(static_cast<Real>(s.parachute.deploy_altitude_km)),
          chute_params(derive_parachute_params<Real>(s)),
          stop_altitude_km(static_cast<Real>(s.run.stop_altitude_km)),
          stop_altitude_exact_km(s.run.stop_altitude_km),
          output_interval_s(static_cast<Real>(s.run.output_interval_s)),
          max_records(s.run.max_records),
          rel_tol(static_cast<Real>(s.run.rel_tol)),
          abs_tol(static_cast<Real>(s.run.abs_tol)),
          radius_km(s.planet.radius_km),
          sound_m_s(speed_of_sound_m_s(s)),
          heating(heating_of(s)),
          air(air_model_of(s)),
          output_interval_exact_s(s.run.output_interval_s),
          canopies(plan_canopies<Real>(s)) {}

    // The i-th output time of free stepping: the grid itself, not a running
    // sum, so that an interval such as 0.1 s does not drift.
    Real output_time(long i) const noexcept {
        return static_cast<Real>(static_cast<double>(i) * output_interval_exact_s);
    }
};

// What the figures and a record need of one state.
template <class Real>
struct observation {
    basic_acceleration<Real> a;
    Real accel;  // gravity plus drag, magnitude, km/s^2
    Real k_drag;  // the drag factor at the state, with the parameters it was observed with
    point here;
    double rho, v_m_s, q_pa;
    double g_load = flight_figures::none;  // sensed, with the drag factor that acts at the state
};

// The figures over the points of a run (the entry, the records and, with free
// stepping, the events), and the records passed to the sink.
template <class Real>
class flight_log {
public:
    // `record_peaks`: the peaks are taken at the entry and the records (the
    // legacy stepping); otherwise someone else finds them.
    flight_log(const flight_setup<Real>& setup, flight_figures& fig, record_sink<Real>* sink,
               const engine_options& options, bool record_peaks)
        : fig_(fig), sink_(sink), figures_(options.figures), record_peaks_(options.figures && record_peaks),
          check_finite_(options.stop_on_non_finite),
          radius_km_(setup.radius_km), sound_m_s_(setup.sound_m_s), heating_(setup.heating),
          air_(setup.air) {
        observation<Real> entry = observe(setup.params, 0.0, setup.entry);
        heat(entry.here, entry);
        last = entry.here;
        if (record_peaks_) peaks(entry);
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
            o.k_drag = params.k_drag;  // unused: the figures are not wanted
        } else {
            o.a = accelerate(params, state.data());
            o.k_drag = drag_factor_at(params, o.a.speed, o.a.alt);
        }
        o.accel = std::sqrt(o.a.ax * o.a.ax + o.a.ay * o.a.ay);
        o.here = point_of(t, state, radius_km_);
        o.rho = static_cast<double>(o.a.rho);
        o.v_m_s = km_to_m * static_cast<double>(o.a.speed);
        o.q_pa = dynamic_pressure_pa(o.rho, o.v_m_s);
        return o;
    }

    // The parachute figures, at the first state that opens it; `chute_k_drag`
    // is the drag factor it opens to there.
    void parachute(const observation<Real>& o, Real chute_k_drag) {
        if (fig_.parachute_record != 0) return;
        fig_.parachute_record = fig_.records + 1;
        fig_.parachute_time_s = o.here.t;
        fig_.parachute_altitude_km = o.here.altitude_km;
        fig_.parachute_speed_m_s = o.v_m_s;
        fig_.parachute_mach = mach(o);
        fig_.parachute_dynamic_pressure_pa = o.q_pa;
        fig_.parachute_opening_g = deceleration_g(o, chute_k_drag);
    }

    // A [[parachute]] stage opened at this state.
    void stage_opened(std::size_t stage, const observation<Real>& o) {
        sim::stage_opened(fig_, stage, o.here.t, o.here.altitude_km, o.v_m_s, mach(o), o.q_pa);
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

    // The heat fluxes, the loads and the records' heat loads at a swept state
    // (and the peaks, when taken at the records), with the drag factor that
    // acts at the state.
    [[gnu::always_inline]] void account(observation<Real>& o) {
        if (!figures_) return;
        point& here = o.here;
        heat(here, o);
        const double dt = here.t - last.t;
        heat_load += 0.5 * (last.heat_flux_w_cm2 + here.heat_flux_w_cm2) * dt;
        radiative_heat_load += 0.5 * (last.radiative_heat_flux_w_cm2 + here.radiative_heat_flux_w_cm2) * dt;
        o.g_load = deceleration_g(o, o.k_drag);
        if (record_peaks_) peaks(o);
    }

    // One state's offer to the peaks.
    [[gnu::always_inline]] void peaks(const observation<Real>& o) {
        const point& here = o.here;
        const auto peak = [&here](double value, double& peak_value, double& time, double& altitude) {
            // isnan first: an ordered comparison with NaN would raise the invalid flag.
            if (std::isnan(peak_value) || value > peak_value) {
                peak_value = value;
                time = here.t;
                altitude = here.altitude_km;
            }
        };
        if (const double decel_g = canopy_open_ ? flight_figures::none : deceleration_g(o, o.k_drag);
            std::isfinite(decel_g))
            peak(decel_g, fig_.peak_deceleration_g, fig_.peak_deceleration_time_s, fig_.peak_deceleration_altitude_km);
        if (std::isfinite(o.q_pa))
            peak(o.q_pa, fig_.peak_dynamic_pressure_pa, fig_.peak_dynamic_pressure_time_s,
                 fig_.peak_dynamic_pressure_altitude_km);
        if (std::isfinite(here.heat_flux_w_cm2))
            peak(here.heat_flux_w_cm2, fig_.peak_heat_flux_w_cm2, fig_.peak_heat_flux_time_s,
                 fig_.peak_heat_flux_altitude_km);
        if (std::isfinite(here.radiative_heat_flux_w_cm2))
            peak(here.radiative_heat_flux_w_cm2, fig_.peak_radiative_heat_flux_w_cm2,
                 fig_.peak_radiative_heat_flux_time_s, fig_.peak_radiative_heat_flux_altitude_km);
        if (const double total = here.heat_flux_w_cm2 + here.radiative_heat_flux_w_cm2; std::isfinite(total))
            peak(total, fig_.peak_total_heat_flux_w_cm2, fig_.peak_total_heat_flux_time_s,
                 fig_.peak_total_heat_flux_altitude_km);
        // The state that opened the parachute is the deceleration's last: the
        // states under the canopy would sample its instantaneous opening shock
        // only when one happens to fall just after the opening.
        canopy_open_ = fig_.parachute_record != 0;
    }

    // One record to the sink; the state becomes the last point.  False if the
    // run ends there: the output failed, or a column is not finite.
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
                r.flight_path_angle_deg = flight_path_angle_deg(here.x, here.y, here.vx, here.vy);
                r.dynamic_pressure_pa = o.q_pa;
                r.mach = mach(o);
                r.heat_flux_w_cm2 = here.heat_flux_w_cm2;
                r.heat_load_j_cm2 = heat_load;
                r.g_load = o.g_load;
                r.radiative_heat_flux_w_cm2 = here.radiative_heat_flux_w_cm2;
                r.radiative_heat_load_j_cm2 = radiative_heat_load;
            } else {
                r.downrange_km = r.flight_path_angle_deg = r.dynamic_pressure_pa = r.mach = r.heat_flux_w_cm2 =
                    r.heat_load_j_cm2 = r.g_load = flight_figures::none;
            }
            if (check_finite_ && !r.finite(figures_, false)) {
                fig_.end = outcome::non_finite_state;
                return false;
            }
            if (!sink_->record(r)) {
                fig_.end = outcome::output_failed;
                return false;
            }
        }
        ++fig_.records;
        last = here;
        anchored_ = false;
        return true;
    }

    void stopped(stop_reason why) {
        fig_.stop = why;
        fig_.end = outcome::integrator_stopped;
        if (sink_ != nullptr) sink_->stopped(why);
    }

    double radius_km() const noexcept { return radius_km_; }

    point last;  // the entry state, then the last record (or event)
    double heat_load = 0, radiative_heat_load = 0;  // convective and radiative, trapezoidal over the points

private:
    void heat(point& here, const observation<Real>& o) const noexcept {
        const heat_fluxes h = heating_.at(o.rho, o.v_m_s);
        here.heat_flux_w_cm2 = h.convective;
        here.radiative_heat_flux_w_cm2 = h.radiative;
    }

    static double deceleration_g(const observation<Real>& o, Real k_drag) noexcept {
        return drag_load_g(static_cast<double>(k_drag), o.rho, static_cast<double>(o.a.speed));
    }

    point anchor_{};         // the last step's end, when later than the last point
    bool anchored_ = false;  // the swept angle goes on from anchor_, not from last
    bool canopy_open_ = false;  // the parachute opened at a state accounted before
    flight_figures& fig_;
    record_sink<Real>* sink_;
    const bool figures_, record_peaks_, check_finite_;
    double radius_km_, sound_m_s_;
    stagnation_heating heating_;
    const air_model* air_;

    // Mach number with the local speed of sound.
    double mach(const observation<Real>& o) const noexcept {
        return local_mach(air_, sound_m_s_, static_cast<double>(o.a.alt), o.v_m_s);
    }
};

// The flight model as free stepping sees it: a state of `dimension` reals,
// the system the solver integrates (it refers to the model's parameters, so
// a drag change reaches it), the altitude the events test, the parachutes'
// drag (steady, and a canopy inflating), the local speed of sound, and what
// the figures take from a state.  The spherical model provides the same
// members (sim/spherical_flight.cpp).
template <class Real>
class planar_flight {
public:
    using real = Real;
    static constexpr int dimension = 4;  // x, y, vx, vy
    using system_type = basic_canopy_keplerf<Real>;

    planar_flight(basic_model_params<Real>& params, double sound_m_s) noexcept
        : params_(params), sound_m_s_(sound_m_s) {}

    system_type system() const noexcept { return {&params_, &inflating_}; }
    // Altitude above a level, in the model's grouping.
    Real above(const Real* y, Real level) const noexcept {
        return (std::sqrt(y[0] * y[0] + y[1] * y[1]) - params_.r_earth) - level;
    }
    // The steady drag factor (the vehicle's and the canopies fully open;
    // with a drag table, the canopies' only).
    Real drag_factor() const noexcept { return params_.k_drag; }
    void set_drag(Real k_steady, const inflation<Real>& inflating) noexcept {
        params_.k_drag = k_steady;
        inflating_ = inflating;
    }
    // The area a drag table's coefficient multiplies (the [parachute] table's once open).
    void set_drag_area(Real area_m2) noexcept { params_.drag_area_m2 = area_m2; }
    // The parameters in force at time t (the drag factor then).
    basic_model_params<Real> params_at(Real t) const noexcept { return inflating_.at(params_, t); }
    air_state air(Real t, const Real* y) const noexcept {
        const basic_model_params<Real> p = params_at(t);
        const basic_acceleration<Real> a = accelerate(p, y);
        const double rho = static_cast<double>(a.rho), speed = static_cast<double>(a.speed);
        const double k_drag = static_cast<double>(drag_factor_at(p, a.speed, a.alt));
        return {static_cast<double>(a.alt), speed, rho, k_drag * rho * speed * speed};
    }
    double sound_m_s(double altitude_km) const noexcept {
        return params_.air == nullptr ? sound_m_s_ : params_.air->at(altitude_km).speed_of_sound_m_s;
    }

private:
    basic_model_params<Real>& params_;
    double sound_m_s_;  // the exponential air's, everywhere
    inflation<Real> inflating_{};
};

// Whether the legacy stepping may fly basic_keplerf's plain model.
template <class Real>
bool plain_model(const flight_setup<Real>& setup) noexcept {
    const auto plain = [](const basic_model_params<Real>& p) { return p.air == nullptr && p.drag_table == nullptr; };
    return plain(setup.params) && plain(setup.chute_params);
}

// The typed reason for a stop thrown by the rkf45 protocol.
stop_reason protocol_stop(const ode::integration_stopped& stop) noexcept {
    switch (stop.code()) {
        case ode::status::scale_not_positive: return stop_reason::scale_not_positive;
        case ode::status::accuracy_unreachable: return stop_reason::accuracy_unreachable;
        default: return stop_reason::invalid;
    }
}

// The legacy stepping: the rkf45 protocol lands on every output time; the
// parachute and the ground are tested at the records.  Returns whether it landed.
// `plain`: the model needs no other atmosphere and no drag table, before the
// parachute or after (basic_keplerf).
template <class Real, bool plain>
bool fly_legacy(const flight_setup<Real>& setup, basic_model_params<Real>& params, std::array<Real, 4>& state,
                flight_log<Real>& log, flight_figures& fig, const engine_options& options, Real& t_reached) {
    Real t = 0;
    Real rel_tol = setup.rel_tol;  // the integrator may raise it
    Real tout = 0;
    int flag = 1;
    std::array<Real, ode::work_size(4)> work{};  // contents before the first call do not matter
    std::array<int, ode::iwork_size> iwork{};

    long evaluations = 0;
    const basic_keplerf<Real, plain> model{&params};
    const auto counted_model = [&model, &evaluations](Real time, const Real* y, Real* deriv) __attribute__((always_inline)) {
        ++evaluations;
        model(time, y, deriv);
    };
    bool landed = false;
    Real stall_from = 0;  // the time at the last return that ended an evaluation count

    for (long pass = 1; pass <= setup.max_records; ++pass) {
        tout = t + setup.output_interval_s;
        try {
            ode::rkf45(counted_model, 4, state.data(), t, tout, rel_tol, setup.abs_tol, flag, work.data(),
                       iwork.data());
        } catch (const ode::integration_stopped& stop) {
            log.stopped(protocol_stop(stop));
            break;
        }
        const bool reached = flag == ode::status::reached;
        // The evaluation count runs on from call to call until a work-limit
        // return (or a state the error test cannot scale) ends it: the time
        // between two such returns is what that many evaluations bought.
        const bool spent = flag == ode::status::work_limit || flag == ode::status::scale_not_positive;
        if (flag >= -2 && flag <= 8) ++fig.returns[static_cast<std::size_t>(flag + 2)];
        // Nothing done and nothing will be: answered with 2, it would come
        // back again and again with the same state.
        if (flag == ode::status::invalid) {
            log.stopped(tout == t ? stop_reason::no_progress : stop_reason::invalid);
            break;
        }
        // Every early return is answered by carrying on in interval mode.
        if (flag != 2) flag = 2;
        if (options.stop_on_non_finite && !all_finite(state)) {
            fig.end = outcome::non_finite_state;
            break;
        }
        if (spent && options.stop_on_non_finite) {
            if (time_stalled(static_cast<double>(stall_from), static_cast<double>(t), setup.output_interval_exact_s)) {
                fig.end = outcome::time_stalled;
                break;
            }
            stall_from = t;
        }

        // A call that reached tout evaluated the model last at this very state,
        // with these parameters (they change only between calls): its stored
        // derivative is the acceleration, bit for bit.  The density is
        // computed again only where it is wanted.
        const Real* known = nullptr;
        if (reached && !options.figures) {
            const bool opening = setup.parachute && fig.parachute_record == 0 &&
                                 place(params, state.data()).alt <= setup.parachute_altitude_km;
            if (!opening) known = ode::derivative(work.data());
        }
        observation<Real> o = log.observe(params, static_cast<double>(t), state, known);
        if (setup.parachute && o.a.alt <= setup.parachute_altitude_km) {
            open_parachute(params, setup.chute_params);
            log.parachute(o, drag_factor_at(setup.chute_params, o.a.speed, o.a.alt));
        }
        if (o.a.alt <= setup.stop_altitude_km) {
            const auto [time, angle] = touchdown(log.last, o.here, setup.stop_altitude_exact_km);
            fig.touchdown_time_s = time;
            fig.touchdown_downrange_km = angle * log.radius_km();
            landed = true;
            break;
        }
        if (options.figures) log.sweep(o);
        log.account(o);
        if (!log.emit(tout, state, o)) break;
    }
    fig.evaluations = evaluations;
    fig.work_limit_returns = fig.returns_of(ode::status::work_limit);
    t_reached = t;
    return landed;
}

// Free stepping: the dense-output solver steps as its error control wants;
// records are interpolated at the output times; the parachutes' conditions
// and the ground are events, each located on the interpolant
// (sim/canopies.hpp).  An event stops the integration; a canopy opens or
// fills, the drag changes, and the solver starts again from the event
// state.  The touchdown is the last record.
template <class Model>
class free_flight {
public:
    using Real = typename Model::real;
    using state_type = std::array<Real, Model::dimension>;

    // `figures`: where the peaks and the heat load go (none: not wanted).
    free_flight(const flight_setup<Real>& setup, Model& model, state_type& state, flight_log<Real>& log,
                flight_figures& fig, solution_figures<Model>* figures)
        : setup_(setup), model_(model), state_(state), log_(log), fig_(fig), figures_(figures),
          canopies_(model, setup.canopies, setup.params.k_drag, setup.stop_altitude_km),
          solver_(model.system(), Model::dimension, storage_,
                  {.rel_tol = setup.rel_tol, .abs_tol = setup.abs_tol, .max_evaluations = evaluations_per_pass}) {}
    free_flight(const free_flight&) = delete;  // the events refer to this object
    free_flight& operator=(const free_flight&) = delete;

    // Flies to the ground, a stop or the record limit; returns whether it landed.
    bool fly(Real& t) {
        // An entry where a stage's conditions hold opens it at once.
        if (open_due(0) && start(0)) step_to_the_end();
        if (!landed_) t_ = std::max(t_, solver_.t());
        fig_.evaluations = solver_.evaluations();
        fig_.steps = solver_.steps();
        fig_.rejected_steps = solver_.rejected();
        t = t_;
        return landed_;
    }

private:
    using solver_t = ode::solver<Real, typename Model::system_type, Model::dimension>;
    using sequence = canopy_sequence<Model>;
    // Every this many evaluations the solver returns, and the return counts
    // against max_records as the legacy stepping's work-limit returns (after
    // as many evaluations) do: a scenario that never lands, or whose output
    // interval is huge, costs no more than on the legacy stepping.
    static constexpr long evaluations_per_pass = ode::detail::constants<Real>::maxnfe;

    // (Re)starts the solver at t0 with the events in force; false if it refused.
    bool start(Real t0) {
        const ode::solver_status st = solver_.start(t0, state_.data(), canopies_.events());
        if (st == ode::solver_status::ok) return true;
        fail(st);
        return false;
    }

    // One step at a time (the steps are the solver's own: the limit, the last
    // output time the run may reach, cuts at most the last one), then the
    // records that fall in it by interpolation, then the step's end for the
    // downrange, so that its angles are summed over less than a step or an
    // output interval, whichever is shorter.
    void step_to_the_end() {
        const Real t_end = setup_.output_time(setup_.max_records);
        while (passes_ < setup_.max_records) {
            const ode::solver_status st = solver_.step(t_end);
            switch (st) {
                case ode::solver_status::ok:
                case ode::solver_status::reached:
                    cover(solver_.t());
                    if (!records_to(solver_.t(), true)) return;
                    if (st == ode::solver_status::reached) return;  // at the last output time
                    log_.mark(static_cast<double>(solver_.t()), solver_.y());
                    break;
                case ode::solver_status::work_limit:
                    ++fig_.work_limit_returns;
                    ++passes_;
                    if (time_stalled(static_cast<double>(stall_from_), static_cast<double>(solver_.t()),
                                     setup_.output_interval_exact_s)) {
                        fig_.end = outcome::time_stalled;
                        return;
                    }
                    stall_from_ = solver_.t();
                    break;
                case ode::solver_status::event:
                    if (!on_event()) return;
                    break;
                default: fail(st); return;
            }
        }
    }

    // A stopping event: the records before it, then the event; false if the run ended.
    bool on_event() {
        const Real te = solver_.event_time();
        const typename sequence::event_kind kind = canopies_.kind(solver_.event_index());
        cover(te);
        if (!records_to(te, false) || passes_ == setup_.max_records) return false;
        std::copy(solver_.y(), solver_.y() + Model::dimension, state_.begin());
        if (kind == sequence::event_kind::ground) {
            land(te);
            return false;
        }
        if (kind == sequence::event_kind::inflated) {
            canopies_.inflated();
            model_.set_drag(canopies_.steady_drag_factor(), canopies_.inflating());
            fig_.stages[canopies_.opened() - 1].inflated_time_s = static_cast<double>(te);
        }
        return open_due(te) && start(te);
    }

    // The solution from where the figures stopped to t (within the last step).
    void cover(Real t) {
        if (figures_ == nullptr) return;
        const auto at = [this](Real time, Real* y) { solver_.interpolate(time, y); };
        figures_->segment(static_cast<double>(std::max(solver_.t_prev(), covered_)), static_cast<double>(t), at);
        covered_ = std::max(covered_, t);
    }

    // Records at the output times before `until` (or at it too); false if the output failed.
    bool records_to(Real until, bool at_too) {
        for (Real tout; passes_ < setup_.max_records &&
                        ((tout = setup_.output_time(next_)) < until || (at_too && tout == until));
             ++next_) {
            solver_.interpolate(tout, state_.data());
            t_ = tout;
            const basic_model_params<Real> params = model_.params_at(tout);
            observation<Real> o = log_.observe(params, static_cast<double>(tout), state_);
            log_.sweep(o);  // the touchdown's downrange needs it, figures or not
            log_.account(o);
            ++passes_;
            if (!log_.emit(tout, state_, o)) return false;
        }
        return true;
    }

    // Touchdown at (te, state): the last record.
    void land(Real te) {
        const basic_model_params<Real> params = model_.params_at(te);
        observation<Real> o = log_.observe(params, static_cast<double>(te), state_);
        log_.sweep(o);
        log_.account(o);
        fig_.touchdown_time_s = o.here.t;
        fig_.touchdown_downrange_km = o.here.angle * log_.radius_km();
        landed_ = true;
        t_ = te;
        (void)log_.emit(te, state_, o);
    }

    // Every stage whose turn has come at (te, state) opens, in order; false
    // if the run ended there.
    bool open_due(Real te) {
        while (canopies_.ready(te, state_.data()))
            if (!open_chute(te)) return false;
        return true;
    }

    // The armed stage opens at (te, state); false if the run ended there.
    // The state counts among the figures with the drag before the opening, as
    // a legacy record at the opening does; the first opening ends the
    // deceleration's peak search; the opening shock is a figure of its own.
    bool open_chute(Real te) {
        const basic_model_params<Real> before = model_.params_at(te);
        observation<Real> o = log_.observe(before, static_cast<double>(te), state_);
        const std::size_t stage = canopies_.opened();
        const canopy<Real>& opening = canopies_.stage(stage);
        // The [parachute] table's canopy takes the vehicle's drag area, at a
        // drag table's coefficient of the moment if there is one.
        log_.parachute(o, opening.replaces_vehicle ? drag_factor_at(setup_.chute_params, o.a.speed, o.a.alt)
                                                   : opening.k_drag);
        log_.sweep(o);
        log_.account(o);
        if (figures_ != nullptr) figures_->state(static_cast<double>(te), state_);
        canopies_.open(te);
        model_.set_drag(canopies_.steady_drag_factor(), canopies_.inflating());
        if (opening.replaces_vehicle) model_.set_drag_area(setup_.chute_params.drag_area_m2);
        if (canopies_.staged()) {
            log_.stage_opened(stage, o);
            if (!canopies_.inflating().active) fig_.stages[stage].inflated_time_s = o.here.t;
        }
        if (figures_ != nullptr) {
            figures_->canopy_opened(canopies_.staged() ? static_cast<int>(stage) : figures_->no_stage);
            if (canopies_.staged()) figures_->state(static_cast<double>(te), state_);
        }
        if (!(o.a.alt > setup_.stop_altitude_km)) {  // at the stop altitude already
            land(te);
            return false;
        }
        log_.pass(o);
        return true;
    }

    void fail(ode::solver_status st) {
        switch (st) {
            case ode::solver_status::non_finite:
            case ode::solver_status::event_nan:  // the altitude of a non-finite state
                fig_.end = outcome::non_finite_state;
                break;
            case ode::solver_status::accuracy_unreachable: log_.stopped(stop_reason::accuracy_unreachable); break;
            default: log_.stopped(stop_reason::invalid); break;
        }
    }

    const flight_setup<Real>& setup_;
    Model& model_;
    state_type& state_;
    flight_log<Real>& log_;
    flight_figures& fig_;
    solution_figures<Model>* figures_;
    sequence canopies_;  // the events refer to it: it lives as long as the flight
    std::array<Real, solver_t::storage_size(Model::dimension, sequence::max_events)> storage_;
    solver_t solver_;
    bool landed_ = false;
    Real covered_ = 0;  // the figures have the solution up to here
    Real stall_from_ = 0;  // the time at the last evaluation-limit return
    Real t_ = 0;       // the last output time reached
    long passes_ = 0;  // records and evaluation-limit returns
    long next_ = 1;    // the next record
};

}  // namespace

template <class Real>
flight_figures run_flight(const scenario& s, record_sink<Real>* sink, const engine_options& options) {
    // The spherical model flies in its own library (sim/flight.hpp).
    if (s.run.model != flight_model::planar) throw std::logic_error("run_flight flies the planar model only");
    flight_figures fig;
    fig.end = outcome::record_limit;  // unless something else ends the run
    const flight_setup<Real> setup(s);
    basic_model_params<Real> params = setup.params;
    std::array<Real, 4> state = setup.entry;
    const bool free = s.run.stepping == stepping_mode::free;
    flight_log<Real> log(setup, fig, sink, options, !free);
    planar_flight<Real> model(params, setup.sound_m_s);
    solution_figures<planar_flight<Real>> solution(model, setup.heating, fig);
    Real t = 0;
    const bool landed =
        free ? free_flight<planar_flight<Real>>(setup, model, state, log, fig, options.figures ? &solution : nullptr)
                   .fly(t)
             : plain_model(setup) ? fly_legacy<Real, true>(setup, params, state, log, fig, options, t)
                                  : fly_legacy<Real, false>(setup, params, state, log, fig, options, t);
    finish_stage_figures(fig);
    fig.heat_load_j_cm2 = free ? solution.heat_load() : log.heat_load;
    fig.radiative_heat_load_j_cm2 = free ? solution.radiative_heat_load() : log.radiative_heat_load;
    fig.total_heat_load_j_cm2 = fig.heat_load_j_cm2 + fig.radiative_heat_load_j_cm2;
    fig.flight_time_s = landed ? fig.touchdown_time_s : static_cast<double>(t);
    settle_outcome(fig, landed, s.run.max_records, options);
    return fig;
}

flight_figures simulate(const scenario& s) {
    return s.run.prec == precision::double_ ? run_flight<double>(s, nullptr) : run_flight<float>(s, nullptr);
}

template flight_figures run_flight<float>(const scenario&, record_sink<float>*, const engine_options&);
template flight_figures run_flight<double>(const scenario&, record_sink<double>*, const engine_options&);

}  // namespace sim
