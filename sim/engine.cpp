#include "sim/engine.hpp"

#include <cmath>

#include "ode/rkf45.hpp"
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

}  // namespace

template <class Real>
flight_figures run_flight(const scenario& s, record_sink<Real>* sink, const engine_options& options) {
    flight_figures fig;
    basic_model_params<Real> params = derive_model_params<Real>(s);
    std::array<Real, 4> state = entry_state<Real>(s);
    const Real dt_out = static_cast<Real>(s.run.output_interval_s);
    const Real chute_alt = static_cast<Real>(s.parachute.deploy_altitude_km);
    const Real ground_alt = static_cast<Real>(s.run.stop_altitude_km);
    const Real chute_k_drag = drag_factor<Real>(s, s.parachute.radius_m);
    const Real abs_tol = static_cast<Real>(s.run.abs_tol);
    Real rel_tol = static_cast<Real>(s.run.rel_tol);
    Real t = 0;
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

    // The figures, in double.
    const double radius_km = s.planet.radius_km;
    const double sound_m_s = speed_of_sound_m_s(s);
    const double nose_radius_m = s.vehicle.nose_radius_m;
    const auto heat_flux = [nose_radius_m](double rho, double v_m_s) {
        return sutton_graves_k_si * std::sqrt(rho / nose_radius_m) * (v_m_s * v_m_s * v_m_s) / 1e4;
    };
    point last = point_of(0.0, state, radius_km);  // the entry state, then the last record
    {
        const basic_acceleration<Real> a0 = accelerate(params, state.data());
        last.heat_flux_w_cm2 = heat_flux(static_cast<double>(a0.rho), 1000.0 * static_cast<double>(a0.speed));
    }
    double heat_load = 0;
    bool landed = false;
    bool ended = false;

    for (long pass = 1; pass <= s.run.max_records; ++pass) {
        tout = t + dt_out;
        try {
            ode::rkf45(counted_model, 4, state.data(), t, tout, rel_tol, abs_tol, flag, work.data(),
                       iwork.data());
        } catch (const ode::integration_stopped& stop) {
            fig.stop_code = stop.code();
            if (sink != nullptr) sink->stopped(stop);
            fig.end = outcome::integrator_stopped;
            ended = true;
            break;
        }
        const bool reached = flag == ode::status::reached;
        if (flag >= -2 && flag <= 8) ++fig.returns[static_cast<std::size_t>(flag + 2)];
        // Every early return is answered by carrying on in interval mode.
        if (flag != 2) flag = 2;
        if (options.stop_on_non_finite && !all_finite(state)) {
            fig.end = outcome::non_finite_state;
            ended = true;
            break;
        }

        // A call that reached tout evaluated the model last at this very state,
        // with these parameters (they change only between calls): its stored
        // derivative is the acceleration, bit for bit.  The density is
        // computed again only where it is wanted.
        basic_acceleration<Real> a;
        if (reached && !options.figures) a = place(params, state.data());
        if (!reached || options.figures || (s.parachute.enabled && fig.parachute_record == 0 && a.alt <= chute_alt)) {
            a = accelerate(params, state.data());
        } else {
            const Real* derivative = ode::derivative(work.data());
            a.rho = std::numeric_limits<Real>::quiet_NaN();  // not wanted
            a.ax = derivative[2];
            a.ay = derivative[3];
        }
        const Real accel = std::sqrt(a.ax * a.ax + a.ay * a.ay);
        const Real k_drag_used = params.k_drag;

        point here = point_of(static_cast<double>(t), state, radius_km);
        const double rho = static_cast<double>(a.rho);
        const double v_m_s = 1000.0 * static_cast<double>(a.speed);
        const double q_pa = 0.5 * rho * (v_m_s * v_m_s);

        if (s.parachute.enabled && a.alt <= chute_alt) {
            params.k_drag = chute_k_drag;
            if (fig.parachute_record == 0) {
                fig.parachute_record = fig.records + 1;
                fig.parachute_time_s = here.t;
                fig.parachute_altitude_km = here.altitude_km;
                fig.parachute_speed_m_s = v_m_s;
                fig.parachute_mach = v_m_s / sound_m_s;
                fig.parachute_dynamic_pressure_pa = q_pa;
            }
        }
        if (a.alt <= ground_alt) {
            const auto [time, angle] = touchdown(last, here, s.run.stop_altitude_km);
            fig.touchdown_time_s = time;
            fig.touchdown_downrange_km = angle * radius_km;
            landed = true;
            break;
        }

        if (options.figures) {
            here.angle = last.angle + swept(last, here);
            here.heat_flux_w_cm2 = heat_flux(rho, v_m_s);
            heat_load += 0.5 * (last.heat_flux_w_cm2 + here.heat_flux_w_cm2) * (here.t - last.t);

            const double decel_g = static_cast<double>(k_drag_used) * rho * static_cast<double>(a.speed) *
                                   static_cast<double>(a.speed) * 1000.0 / standard_gravity_m_s2;
            const auto peak = [&here](double value, double& peak_value, double& time, double& altitude) {
                // isnan first: an ordered comparison with NaN would raise the invalid flag.
                if (std::isnan(peak_value) || value > peak_value) {
                    peak_value = value;
                    time = here.t;
                    altitude = here.altitude_km;
                }
            };
            if (std::isfinite(decel_g))
                peak(decel_g, fig.peak_deceleration_g, fig.peak_deceleration_time_s,
                     fig.peak_deceleration_altitude_km);
            if (std::isfinite(q_pa))
                peak(q_pa, fig.peak_dynamic_pressure_pa, fig.peak_dynamic_pressure_time_s,
                     fig.peak_dynamic_pressure_altitude_km);
            if (std::isfinite(here.heat_flux_w_cm2))
                peak(here.heat_flux_w_cm2, fig.peak_heat_flux_w_cm2, fig.peak_heat_flux_time_s,
                     fig.peak_heat_flux_altitude_km);
        }

        if (sink != nullptr) {
            flight_record<Real> r;
            r.time = tout;
            r.state = state;
            r.altitude_km = a.alt;
            r.speed_m_s = static_cast<Real>(1000) * a.speed;
            r.acceleration_m_s2 = static_cast<Real>(1000) * accel;
            r.state_time_s = here.t;
            if (options.figures) {
                r.downrange_km = here.angle * radius_km;
                r.flight_path_angle_deg = std::atan2(-(here.x * here.vx + here.y * here.vy),
                                                     std::fabs(here.x * here.vy - here.y * here.vx)) *
                                          rad_to_deg;
                r.dynamic_pressure_pa = q_pa;
                r.mach = v_m_s / sound_m_s;
                r.heat_flux_w_cm2 = here.heat_flux_w_cm2;
                r.heat_load_j_cm2 = heat_load;
            } else {
                r.downrange_km = r.flight_path_angle_deg = r.dynamic_pressure_pa = r.mach = r.heat_flux_w_cm2 =
                    r.heat_load_j_cm2 = flight_figures::none;
            }
            if (!sink->record(r)) {
                fig.end = outcome::output_failed;
                ended = true;
                break;
            }
        }
        ++fig.records;
        last = here;
    }

    if (landed) fig.end = outcome::landed;
    else if (!ended) fig.end = outcome::record_limit;
    fig.heat_load_j_cm2 = heat_load;
    fig.flight_time_s = landed ? fig.touchdown_time_s : static_cast<double>(t);
    fig.evaluations = evaluations;
    return fig;
}

flight_figures simulate(const scenario& s) {
    return s.run.prec == precision::double_ ? run_flight<double>(s, nullptr) : run_flight<float>(s, nullptr);
}

template flight_figures run_flight<float>(const scenario&, record_sink<float>*, const engine_options&);
template flight_figures run_flight<double>(const scenario&, record_sink<double>*, const engine_options&);

}  // namespace sim
