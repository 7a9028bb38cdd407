// The spherical model's descent on free stepping: the dense-output solver
// steps as its error control wants, records are interpolated at the output
// times, and the parachute and the ground are events on the geodetic
// altitude, located on the interpolant.
#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <stdexcept>
#include <type_traits>

#include "ode/solver.hpp"
#include "sim/canopies.hpp"
#include "sim/constants.hpp"
#include "sim/flight.hpp"
#include "sim/geodesy.hpp"
#include "sim/model.hpp"
#include "sim/solution_figures.hpp"
#include "sim/spherical.hpp"

namespace sim {
namespace {

// The right-hand side with a canopy inflating: the time enters through its
// drag area then only.
struct spherical_canopy_rhs {
    const spherical_params* params;
    const inflation<double>* inflating;
    void operator()(double t, const double* y, double* deriv) const noexcept {
        if (!inflating->active) [[likely]] {
            spherical_rhs{params}(t, y, deriv);
            return;
        }
        const spherical_params p = inflating->at(*params, t);
        spherical_rhs{&p}(t, y, deriv);
    }
};

// The model as the solution's figures and the parachutes' events see it.
struct spherical_model {
    using real = double;
    static constexpr int dimension = static_cast<int>(spherical_dimension);
    const spherical_params* params;
    const inflation<double>* inflating;
    double exponential_sound_m_s;  // the exponential air's, everywhere

    double drag_factor() const noexcept { return params->k_drag; }
    // The parameters in force at time t (the drag factor then).
    spherical_params at(double t) const noexcept { return inflating->at(*params, t); }
    double above(const double* y, double level_km) const noexcept {
        return locate(*params, y[0], y[1], y[2]).altitude - level_km;
    }
    double sound_m_s(double altitude_km) const noexcept {
        return params->air == nullptr ? exponential_sound_m_s : params->air->at(altitude_km).speed_of_sound_m_s;
    }
    // Drag and lift are at right angles: the load is the drag times
    // sqrt(1 + (L/D)^2), whatever the bank (the forces without their directions).
    air_state air(double t, const double* y) const noexcept {
        const spherical_params p = at(t);
        const double altitude = locate(p, y[0], y[1], y[2]).altitude;
        const std::array<double, 3> w = air_velocity(p, y);
        const double speed2 = dot3(w, w), rho = air_density(p, altitude), speed = std::sqrt(speed2);
        const aero_coefficients c = aero_at(p, altitude, speed);
        const double drag = c.k_drag * rho * speed2;
        return {altitude, speed, rho, drag * std::sqrt(1 + c.lift_to_drag * c.lift_to_drag)};
    }
};

// What a record needs of one state.
struct sample {
    double t;
    spherical_forces f;
    double q_pa, aero_g;
    heat_fluxes heat;
};

class spherical_flight {
public:
    spherical_flight(const scenario& s, record_sink<double>* sink, flight_figures& fig)
        : s_(s), params_(derive_spherical_params(s)), earth_(s.planet.radius_km, s.planet.flattening), fig_(fig),
          sink_(sink), y_(spherical_entry_state(s)),
          chute_(derive_parachute_params<double>(s)), heating_(heating_of(s)),
          model_{&params_, &inflating_, speed_of_sound_m_s(s)},
          canopies_(model_, plan_canopies<double>(s), params_.k_drag, s.run.stop_altitude_km),
          solver_(spherical_canopy_rhs{&params_, &inflating_}, static_cast<int>(spherical_dimension), storage_,
                  {.rel_tol = s.run.rel_tol, .abs_tol = s.run.abs_tol, .max_evaluations = evaluations_per_pass}),
          solution_(model_, heating_, fig) {
        // The reference for the crossrange: the ground heading at the entry.
        const ground_view entry = view_from_ground(params_, earth_, 0, y_.data());
        entry_ = entry.place;
        entry_heading_deg_ = entry.heading_deg;
        track_.emplace(earth_, entry.place.latitude_deg, entry.place.longitude_deg, entry.heading_deg);
        last_ = observe(0, y_.data());
    }

    bool run();
    double time() const noexcept { return t_; }
    double heat_load() const noexcept { return solution_.heat_load(); }
    double radiative_heat_load() const noexcept { return solution_.radiative_heat_load(); }
    const ode::solver<double, spherical_canopy_rhs, 7>& solver() const noexcept { return solver_; }

private:
    // Every this many evaluations the solver returns, and the return counts
    // against max_records, as on the planar model's free stepping.
    static constexpr long evaluations_per_pass = 3000;
    using solver_t = ode::solver<double, spherical_canopy_rhs, 7>;
    using sequence = canopy_sequence<spherical_model>;

    sample observe(double t, const double* y) const noexcept {
        sample x{t, spherical_forces_at(model_.at(t), t, y), 0, 0, {}};
        const double v_m_s = km_to_m * x.f.air_speed;
        x.q_pa = dynamic_pressure_pa(x.f.rho, v_m_s);
        x.heat = heating_.at(x.f.rho, v_m_s);
        x.aero_g = aero_load_g(std::sqrt(dot3(x.f.aero, x.f.aero)));
        return x;
    }

    // Mach number with the local speed of sound (at the geodetic altitude).
    double mach(const sample& x) const noexcept {
        return km_to_m * x.f.air_speed / model_.sound_m_s(x.f.where.altitude);
    }

    void account(const sample& x);
    void cover(double t);
    // `landing`: the touchdown's offsets, solved afresh (the figures must not
    // depend on whether records were written before).
    bool emit(double tout, const double* y, const sample& x, const track_offset* landing = nullptr);
    bool records_to(double until, bool at_too);
    bool open_due(double te);
    bool open_chute(double te);
    void land(double te);
    void fail(ode::solver_status st);
    bool restart(double t0);

    const scenario& s_;
    spherical_params params_;  // the steady drag factor in k_drag
    inflation<double> inflating_{};
    ellipsoid earth_;
    flight_figures& fig_;
    record_sink<double>* sink_;
    spherical_state y_;
    basic_model_params<double> chute_;  // the planar model's parameters with the [parachute] table's open
    stagnation_heating heating_;
    geodetic_point entry_{};  // the entry point and its ground heading: the crossrange's reference
    double entry_heading_deg_ = 0;
    std::optional<geodesic_track> track_;  // the records' offsets from that reference
    spherical_model model_;
    sequence canopies_;  // the events refer to it
    std::array<double, solver_t::storage_size(7, sequence::max_events)> storage_;
    solver_t solver_;
    solution_figures<spherical_model> solution_;
    double covered_ = 0;     // the solution's figures reach up to here
    sample last_{};          // the last state recorded (the records' heat load column)
    heat_fluxes heat_load_{0, 0};  // J/cm^2, convective and radiative, trapezoidal over the records
    double t_ = 0;           // the last time reached
    double stall_from_ = 0;  // the time at the last evaluation-limit return
    bool landed_ = false;
    long passes_ = 0, next_record_ = 1;
};

// The records' heat load columns: trapezoidal over the records (the figures
// are the solution's).
void spherical_flight::account(const sample& x) {
    const double dt = x.t - last_.t;
    heat_load_.convective += 0.5 * (last_.heat.convective + x.heat.convective) * dt;
    heat_load_.radiative += 0.5 * (last_.heat.radiative + x.heat.radiative) * dt;
    last_ = x;
}

// The solution's figures from where they stopped to t (within the last step).
void spherical_flight::cover(double t) {
    const auto at = [this](double time, double* y) { solver_.interpolate(time, y); };
    solution_.segment(std::max(solver_.t_prev(), covered_), t, at);
    covered_ = std::max(covered_, t);
}

// One record to the sink; false if the run ends there: the output failed,
// or a column is not finite.
bool spherical_flight::emit(double tout, const double* y, const sample& x, const track_offset* landing) {
    if (sink_ != nullptr) {
        const ground_view g = view_from_ground(params_, earth_, x.t, y);
        const track_offset o = landing != nullptr         ? *landing
                               : sink_->shows_crossrange() ? track_->offset(g.place.latitude_deg, g.place.longitude_deg)
                                                           : track_offset{};
        std::array<double, 3> a{};
        for (std::size_t i = 0; i < 3; ++i) a[i] = x.f.gravity[i] + x.f.aero[i];
        flight_record<double> r;
        r.time = tout;
        r.state = {y[0], y[1], y[3], y[4]};
        r.altitude_km = g.place.altitude_km;
        r.speed_m_s = km_to_m * x.f.air_speed;
        r.acceleration_m_s2 = km_to_m * std::sqrt(dot3(a, a));
        r.state_time_s = x.t;
        r.downrange_km = y[6];
        r.flight_path_angle_deg = g.flight_path_angle_deg;
        r.dynamic_pressure_pa = x.q_pa;
        r.mach = mach(x);
        r.heat_flux_w_cm2 = x.heat.convective;
        r.heat_load_j_cm2 = heat_load_.convective;
        r.g_load = x.aero_g;
        r.radiative_heat_flux_w_cm2 = x.heat.radiative;
        r.radiative_heat_load_j_cm2 = heat_load_.radiative;
        r.latitude_deg = g.place.latitude_deg;
        r.longitude_deg = g.place.longitude_deg;
        r.heading_deg = g.heading_deg;
        r.crossrange_km = o.cross_km;
        if (!r.finite(true, true)) {
            fig_.end = outcome::non_finite_state;
            return false;
        }
        if (!sink_->record(r)) {
            fig_.end = outcome::output_failed;
            return false;
        }
    }
    ++fig_.records;
    return true;
}

// The records at the output times before `until` (or at it too).
bool spherical_flight::records_to(double until, bool at_too) {
    for (double tout; passes_ < s_.run.max_records &&
                      ((tout = static_cast<double>(next_record_) * s_.run.output_interval_s) < until ||
                       (at_too && tout == until));
         ++next_record_) {
        t_ = tout;
        ++passes_;
        if (sink_ == nullptr) {  // the figures are the solution's: a record without a sink is a count
            ++fig_.records;
            continue;
        }
        spherical_state y;
        solver_.interpolate(tout, y.data());
        const sample x = observe(tout, y.data());
        account(x);
        if (!emit(tout, y.data(), x)) return false;
    }
    return true;
}

// Every stage whose turn has come at (te, y_) opens, in order; false if the
// run ended there.
bool spherical_flight::open_due(double te) {
    while (canopies_.ready(te, y_.data()))
        if (!open_chute(te)) return false;
    return true;
}

// The armed stage opens at (te, y_): its figures, then the drag factor and,
// at the first, no more lift.  False if the run ended there.
bool spherical_flight::open_chute(double te) {
    const sample x = observe(te, y_.data());
    const std::size_t stage = canopies_.opened();
    const canopy<double>& opening = canopies_.stage(stage);
    if (stage == 0) {
        fig_.parachute_record = fig_.records + 1;
        fig_.parachute_time_s = te;
        fig_.parachute_altitude_km = x.f.where.altitude;
        fig_.parachute_speed_m_s = km_to_m * x.f.air_speed;
        fig_.parachute_mach = mach(x);
        fig_.parachute_dynamic_pressure_pa = x.q_pa;
        // The [parachute] table's canopy takes the vehicle's drag area, at a
        // drag table's coefficient of the moment if there is one.
        const double chute_k_drag = opening.replaces_vehicle
                                        ? drag_factor_at(chute_, x.f.air_speed, x.f.where.altitude)
                                        : opening.k_drag;
        fig_.parachute_opening_g = drag_load_g(chute_k_drag, x.f.rho, x.f.air_speed);
    }
    solution_.state(te, y_);  // with the drag before the opening
    account(x);
    canopies_.open(te);
    params_.k_drag = canopies_.steady_drag_factor();
    if (opening.replaces_vehicle) params_.drag_area_m2 = chute_.drag_area_m2;
    params_.lift_to_drag = 0;  // no lift under a canopy
    params_.lift_table = nullptr;
    inflating_ = canopies_.inflating();
    if (canopies_.staged()) {
        stage_opened(fig_, stage, te, x.f.where.altitude, km_to_m * x.f.air_speed, mach(x), x.q_pa);
        if (!inflating_.active) fig_.stages[stage].inflated_time_s = te;
        solution_.canopy_opened(static_cast<int>(stage));
        solution_.state(te, y_);
    } else {
        solution_.canopy_opened(solution_.no_stage);
    }
    if (!(x.f.where.altitude > s_.run.stop_altitude_km)) {
        land(te);
        return false;
    }
    return true;
}

// Touchdown at (te, y_): the last record and the landing figures.
void spherical_flight::land(double te) {
    const sample x = observe(te, y_.data());
    account(x);
    const ground_view g = view_from_ground(params_, earth_, te, y_.data());
    const track_offset o = earth_.offset_from(entry_.latitude_deg, entry_.longitude_deg, entry_heading_deg_,
                                              g.place.latitude_deg, g.place.longitude_deg);
    fig_.touchdown_time_s = te;
    fig_.touchdown_downrange_km = y_[6];
    fig_.touchdown_latitude_deg = g.place.latitude_deg;
    fig_.touchdown_longitude_deg = g.place.longitude_deg;
    fig_.touchdown_crossrange_km = o.cross_km;
    fig_.touchdown_geodesic_downrange_km = o.along_km;
    landed_ = true;
    t_ = te;
    (void)emit(te, y_.data(), x, &o);
}

void spherical_flight::fail(ode::solver_status st) {
    if (st == ode::solver_status::non_finite) {
        fig_.end = outcome::non_finite_state;
        return;
    }
    fig_.end = outcome::integrator_stopped;
    fig_.stop = st == ode::solver_status::accuracy_unreachable ? stop_reason::accuracy_unreachable
                                                               : stop_reason::invalid;
    if (sink_ != nullptr) sink_->stopped(fig_.stop);
}

bool spherical_flight::restart(double t0) {
    const ode::solver_status st = solver_.start(t0, y_.data(), canopies_.events());
    if (st != ode::solver_status::ok) fail(st);
    return st == ode::solver_status::ok;
}

bool spherical_flight::run() {
    if (!open_due(0)) return landed_;
    if (!restart(0)) return false;
    const double t_end = static_cast<double>(s_.run.max_records) * s_.run.output_interval_s;
    while (passes_ < s_.run.max_records) {
        const ode::solver_status st = solver_.step(t_end);
        if (st == ode::solver_status::ok || st == ode::solver_status::reached) {
            cover(solver_.t());
            if (!records_to(solver_.t(), true) || st == ode::solver_status::reached) break;
            continue;
        }
        if (st == ode::solver_status::work_limit) {
            ++fig_.work_limit_returns;
            ++passes_;
            if (time_stalled(stall_from_, solver_.t(), s_.run.output_interval_s)) {
                fig_.end = outcome::time_stalled;
                break;
            }
            stall_from_ = solver_.t();
            continue;
        }
        if (st != ode::solver_status::event) {
            fail(st);
            break;
        }
        const double te = solver_.event_time();
        const sequence::event_kind kind = canopies_.kind(solver_.event_index());
        cover(te);
        if (!records_to(te, false) || passes_ == s_.run.max_records) break;
        std::copy_n(solver_.y(), spherical_dimension, y_.begin());
        if (kind == sequence::event_kind::ground) {
            land(te);
            break;
        }
        if (kind == sequence::event_kind::inflated) {
            canopies_.inflated();
            params_.k_drag = canopies_.steady_drag_factor();
            inflating_ = canopies_.inflating();
            fig_.stages[canopies_.opened() - 1].inflated_time_s = te;
        }
        if (!open_due(te) || !restart(te)) break;
    }
    if (!landed_) t_ = std::max(t_, solver_.t());
    return landed_;
}

}  // namespace

flight_figures run_spherical_flight(const scenario& s, record_sink<double>* sink, const engine_options& options) {
    flight_figures fig;
    fig.end = outcome::record_limit;  // unless something else ends the run
    spherical_flight flight(s, sink, fig);
    const bool landed = flight.run();
    finish_stage_figures(fig);
    fig.heat_load_j_cm2 = flight.heat_load();
    fig.radiative_heat_load_j_cm2 = flight.radiative_heat_load();
    fig.total_heat_load_j_cm2 = fig.heat_load_j_cm2 + fig.radiative_heat_load_j_cm2;
    fig.flight_time_s = landed ? fig.touchdown_time_s : flight.time();
    fig.evaluations = flight.solver().evaluations();
    fig.steps = flight.solver().steps();
    fig.rejected_steps = flight.solver().rejected();
    settle_outcome(fig, landed, s.run.max_records, options);
    return fig;
}

template <class Real>
flight_figures fly(const scenario& s, record_sink<Real>* sink, const engine_options& options) {
    if (s.run.model == flight_model::planar) return run_flight<Real>(s, sink, options);
    if constexpr (std::is_same_v<Real, double>) return run_spherical_flight(s, sink, options);
    throw std::logic_error("the spherical model flies in double only");
}

flight_figures fly(const scenario& s) {
    if (s.run.model == flight_model::spherical) return run_spherical_flight(s, nullptr);
    return simulate(s);
}

template flight_figures fly<float>(const scenario&, record_sink<float>*, const engine_options&);
template flight_figures fly<double>(const scenario&, record_sink<double>*, const engine_options&);

}  // namespace sim
