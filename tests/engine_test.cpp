// The engine for any scenario: the legacy run through simulate, convergence of
// double runs against an independent solution, and the loads and heating by
// their physical properties.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "io/legacy_run.hpp"
#include "sim/engine.hpp"
#include "sim/model.hpp"
#include "sim/scenario.hpp"

namespace {

using sim::flight_figures;
using sim::scenario;

template <class Real>
struct recorder final : sim::record_sink<Real> {
    std::vector<sim::flight_record<Real>> records;
    bool record(const sim::flight_record<Real>& r) override {
        records.push_back(r);
        return true;
    }
};

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(Simulate, BuiltInScenarioIsTheLegacyRunOnAnyThread) {
    const flight_figures here = sim::simulate(sim::builtin_scenario());
    EXPECT_EQ(here.end, sim::outcome::landed);
    EXPECT_EQ(here.records, 5170);
    EXPECT_EQ(here.evaluations, 42117);
    EXPECT_EQ(here.parachute_record, 4689);
    EXPECT_EQ(here.returns_of(4), 14);
    EXPECT_EQ(here.returns_of(7), 42);
    // The legacy parachute record is at 4.914 km, the last record 0.006 km up.
    EXPECT_NEAR(here.parachute_altitude_km, 4.914, 5e-4);
    EXPECT_GT(here.touchdown_time_s, 5117.1);
    EXPECT_LT(here.touchdown_time_s, 5118.2);
    EXPECT_EQ(here.flight_time_s, here.touchdown_time_s);

    flight_figures there[2];
    std::thread a([&] { there[0] = sim::simulate(sim::builtin_scenario()); });
    std::thread b([&] { there[1] = sim::simulate(sim::builtin_scenario()); });
    a.join();
    b.join();
    for (const flight_figures& f : there) {
        EXPECT_TRUE(same_bits(f.touchdown_time_s, here.touchdown_time_s));
        EXPECT_TRUE(same_bits(f.touchdown_downrange_km, here.touchdown_downrange_km));
        EXPECT_TRUE(same_bits(f.heat_load_j_cm2, here.heat_load_j_cm2));
        EXPECT_TRUE(same_bits(f.peak_deceleration_g, here.peak_deceleration_g));
        EXPECT_EQ(f.evaluations, here.evaluations);
    }
}

TEST(Simulate, OutcomesOtherThanLanding) {
    scenario limited = sim::builtin_scenario();
    limited.run.max_records = 100;
    const flight_figures f = sim::simulate(limited);
    EXPECT_EQ(f.end, sim::outcome::record_limit);
    EXPECT_TRUE(std::isnan(f.touchdown_time_s));
    EXPECT_TRUE(std::isnan(f.parachute_time_s));
    EXPECT_NEAR(f.flight_time_s, 100.0, 1e-9);

    scenario poisoned = sim::builtin_scenario();
    poisoned.entry.position_km = std::array<double, 2>{std::nan(""), 0.0};
    poisoned.entry.velocity_km_s = std::array<double, 2>{0.0, 7.8};
    EXPECT_EQ(sim::simulate(poisoned).end, sim::outcome::non_finite_state);
    // Carried on past the NaN (as the legacy program does) under a pure
    // relative test, the integrator stops the run on the second call.
    poisoned.run.abs_tol = 0;
    sim::engine_options carry_on;
    carry_on.stop_on_non_finite = false;
    const flight_figures stopped = sim::run_flight<float>(poisoned, nullptr, carry_on);
    EXPECT_EQ(stopped.end, sim::outcome::integrator_stopped);
    EXPECT_EQ(stopped.stop, sim::stop_reason::scale_not_positive);
    EXPECT_STREQ(sim::outcome_name(stopped.end), "integrator_stopped");
}

// The legacy columns are the same bits whether the run computes its figures
// or not (without them the records take the integrator's stored derivative
// instead of evaluating the model again): through the early returns, the
// parachute's opening, and NaN states carried on to the record limit.
template <class Real>
flight_figures expect_same_columns_without_figures(const scenario& s, const sim::engine_options& base, const char* what) {
    recorder<Real> with, without;
    sim::engine_options options = base;
    options.figures = true;
    const flight_figures f_with = sim::run_flight<Real>(s, &with, options);
    options.figures = false;
    const flight_figures f_without = sim::run_flight<Real>(s, &without, options);
    EXPECT_EQ(f_with.end, f_without.end) << what;
    EXPECT_EQ(f_with.evaluations, f_without.evaluations) << what;
    EXPECT_EQ(with.records.size(), without.records.size()) << what;
    EXPECT_GT(with.records.size(), 0u) << what;
    for (std::size_t i = 0; i < std::min(with.records.size(), without.records.size()); ++i) {
        const auto& a = with.records[i];
        const auto& b = without.records[i];
        const Real columns_a[] = {a.time, a.state[0], a.state[1], a.state[2], a.state[3], a.altitude_km,
                                  a.speed_m_s, a.acceleration_m_s2};
        const Real columns_b[] = {b.time, b.state[0], b.state[1], b.state[2], b.state[3], b.altitude_km,
                                  b.speed_m_s, b.acceleration_m_s2};
        if (std::memcmp(columns_a, columns_b, sizeof columns_a) != 0) {
            ADD_FAILURE() << what << ", record " << i + 1;
            break;
        }
    }
    return f_without;
}

TEST(Simulate, LegacyColumnsDoNotDependOnTheFigures) {
    const sim::engine_options plain;
    sim::engine_options carry_on;
    carry_on.stop_on_non_finite = false;

    const scenario builtin = sim::builtin_scenario();
    const flight_figures single = expect_same_columns_without_figures<float>(builtin, plain, "built-in, single");
    EXPECT_GT(single.parachute_record, 0);
    EXPECT_GT(single.returns_of(4), 0);  // early returns on the way
    expect_same_columns_without_figures<double>(builtin, plain, "built-in, double");

    scenario poisoned = builtin;
    poisoned.entry.position_km = std::array<double, 2>{std::nan(""), 0.0};
    poisoned.entry.velocity_km_s = std::array<double, 2>{0.0, 7.8};
    poisoned.run.max_records = 20;
    expect_same_columns_without_figures<float>(poisoned, carry_on, "NaN state carried on");
}

// ---- Double precision converges ------------------------------------------------
//
// Without the parachute the touchdown is a smooth function of the solution
// (with it, the legacy stepping samples the opening at the output times, which
// shift with the integrator's early returns).  The reference is classical RK4
// in long double with a fixed step of 1/64 s, written from the physics, not
// from the engine.  With a parachute it steps exactly onto the deployment
// altitude (the crossing located by a straight line inside the step, the step
// then repeated up to it), switches the drag area and goes on with 1/512 s
// steps through the opening, whose deceleration has a time scale of ~0.1 s.

// The reference also takes the figures from its own fine steps: each peak at
// the vertex of the parabola through the largest sample and its neighbours,
// the heat load by the trapezoidal rule on the 1/64 s steps.
struct reference_peak {
    long double before = 0, value = -1, after = 0, time = 0, step = 0;
    bool want_after = false;
    void offer(long double t, long double v, long double h, long double previous) {
        if (want_after) after = v, want_after = false;
        if (v > value) before = previous, value = v, time = t, step = h, want_after = true;
    }
    long double vertex() const {  // equally spaced samples before, value, after
        const long double curvature = before - 2 * value + after;
        return curvature < 0 ? value - (after - before) * (after - before) / (8 * curvature) : value;
    }
};

struct reference_touchdown {
    long double time, downrange_km;
    long double parachute_time = std::numeric_limits<long double>::quiet_NaN();
    reference_peak deceleration_g, dynamic_pressure_pa, heat_flux_w_cm2;  // deceleration: before the parachute
    long double heat_load_j_cm2 = 0;
};

reference_touchdown fixed_step_touchdown(const scenario& s) {
    using L = long double;
    const L radius = s.planet.radius_km;
    const L mu = L(s.planet.gravitational_constant_m3_kg_s2) * L(s.planet.mass_kg) / 1e9L;  // km^3/s^2
    const L molar = s.atmosphere.molar_mass_kg_kmol, rt = L(s.atmosphere.gas_constant_j_kmol_k) * s.atmosphere.temperature_k;
    const L rho0 = L(s.atmosphere.surface_pressure_pa) * molar / rt;            // kg/m^3
    const L scale_height_km = rt / (molar * (L(s.atmosphere.scale_height_gravity_mm_s2) / 1000)) / 1000;
    // a_drag [km/s^2] = 1/2 rho (1000 v)^2 cd A / m / 1000
    const auto drag_factor = [&s](L radius_m) {
        const L area = std::numbers::pi_v<L> * radius_m * radius_m;
        return 0.5L * s.vehicle.drag_coefficient * area / s.vehicle.mass_kg * 1000;
    };
    L k = drag_factor(s.vehicle.reference_radius_m);
    const auto f = [&](const std::array<L, 4>& y) {
        const L r = std::hypot(y[0], y[1]), v = std::hypot(y[2], y[3]);
        const L rho = rho0 * std::exp(-(r - radius) / scale_height_km);
        const L g = mu / (r * r * r), d = k * rho * v;
        return std::array<L, 4>{y[2], y[3], -g * y[0] - d * y[2], -g * y[1] - d * y[3]};
    };
    const auto rk4 = [&f](const std::array<L, 4>& y, L h) {
        const auto k1 = f(y);
        std::array<L, 4> tmp;
        for (std::size_t i = 0; i < 4; ++i) tmp[i] = y[i] + h / 2 * k1[i];
        const auto k2 = f(tmp);
        for (std::size_t i = 0; i < 4; ++i) tmp[i] = y[i] + h / 2 * k2[i];
        const auto k3 = f(tmp);
        for (std::size_t i = 0; i < 4; ++i) tmp[i] = y[i] + h * k3[i];
        const auto k4 = f(tmp);
        std::array<L, 4> next;
        for (std::size_t i = 0; i < 4; ++i) next[i] = y[i] + h / 6 * (k1[i] + 2 * k2[i] + 2 * k3[i] + k4[i]);
        return next;
    };
    const auto swept_between = [](const std::array<L, 4>& a, const std::array<L, 4>& b) {
        return std::atan2(a[0] * b[1] - a[1] * b[0], a[0] * b[0] + a[1] * b[1]);
    };
    const L angle = std::numbers::pi_v<L> * L(s.entry.flight_path_angle_deg) / 180;
    std::array<L, 4> y{radius + L(s.entry.altitude_km), 0, -std::sin(angle) * L(s.entry.speed_km_s),
                       std::cos(angle) * L(s.entry.speed_km_s)};
    L h = 1.0L / 64;
    L t = 0, swept = 0;
    bool chute_pending = s.parachute.enabled;
    const L deploy = s.parachute.deploy_altitude_km;
    L parachute_time = std::numeric_limits<L>::quiet_NaN();
    reference_touchdown out{};
    // Deceleration (g), dynamic pressure (Pa), Sutton-Graves heat flux (W/cm^2).
    const auto loads = [&](const std::array<L, 4>& state) {
        const L r = std::hypot(state[0], state[1]), v = 1000 * std::hypot(state[2], state[3]);  // m/s
        const L rho = rho0 * std::exp(-(r - radius) / scale_height_km);
        return std::array<L, 3>{k * rho * v * v / 1000 / 9.80665L, rho * v * v / 2,
                                1.7415e-4L * std::sqrt(rho / L(s.vehicle.nose_radius_m)) * v * v * v / 1e4L};
    };
    std::array<L, 3> last = loads(y), before = last;
    const auto account = [&](const std::array<L, 4>& state, L step) {
        const std::array<L, 3> now = loads(state);
        out.heat_load_j_cm2 += (last[2] + now[2]) / 2 * step;
        if (chute_pending || !s.parachute.enabled) out.deceleration_g.offer(t, now[0], step, before[0]);
        out.dynamic_pressure_pa.offer(t, now[1], step, before[1]);
        out.heat_flux_w_cm2.offer(t, now[2], step, before[2]);
        before = now;
        last = now;
    };
    account(y, 0);
    for (;;) {
        const std::array<L, 4> next = rk4(y, h);
        const L alt0 = std::hypot(y[0], y[1]) - radius, alt1 = std::hypot(next[0], next[1]) - radius;
        const L step_angle = swept_between(y, next);
        if (chute_pending && alt1 <= deploy) {
            const L part = h * (alt0 - deploy) / (alt0 - alt1);
            const std::array<L, 4> at = rk4(y, part);
            swept += swept_between(y, at);
            y = at;
            t += part;
            account(y, part);
            parachute_time = t;
            k = drag_factor(s.parachute.radius_m);
            h /= 8;
            chute_pending = false;
            continue;
        }
        if (alt1 <= 0) {
            // Within one step the altitude is a straight line to far below the tolerance.
            const L s_frac = alt0 / (alt0 - alt1);
            out.time = t + s_frac * h;
            out.downrange_km = (swept + s_frac * step_angle) * radius;
            out.parachute_time = parachute_time;
            return out;
        }
        swept += step_angle;
        y = next;
        t += h;
        account(y, h);
    }
}

TEST(DoublePrecision, ConvergesToAnIndependentFixedStepSolution) {
    scenario s = sim::builtin_scenario();
    s.parachute.enabled = false;
    s.run.prec = sim::precision::double_;
    const auto at = [&s](double tol) {
        scenario t = s;
        t.run.rel_tol = t.run.abs_tol = tol;
        return sim::simulate(t);
    };
    const flight_figures loose = at(1e-10), tight = at(1e-12);
    ASSERT_EQ(loose.end, sim::outcome::landed);
    ASSERT_EQ(tight.end, sim::outcome::landed);
    // Bound: ten microseconds and ten centimetres.  The two tolerances agree
    // to ~1e-8 s, so the integration error is far below it; the reference's
    // own error is dominated by its straight-line location of the ground
    // inside a 1/64 s step, at most a h^2 / 8 ~ 3e-4 m of altitude at a
    // vertical acceleration a ~ 10 m/s^2, i.e. ~2e-6 s at the ~140 m/s of
    // the fall; the engine's Hermite location on a one-second step is of
    // fourth order and smaller still.
    constexpr double time_bound_s = 1e-5, downrange_bound_km = 1e-4;
    EXPECT_NEAR(loose.touchdown_time_s, tight.touchdown_time_s, time_bound_s);
    EXPECT_NEAR(loose.touchdown_downrange_km, tight.touchdown_downrange_km, downrange_bound_km);

    const reference_touchdown ref = fixed_step_touchdown(s);
    EXPECT_NEAR(tight.touchdown_time_s, static_cast<double>(ref.time), time_bound_s);
    EXPECT_NEAR(tight.touchdown_downrange_km, static_cast<double>(ref.downrange_km), downrange_bound_km);

    // The legacy single-precision run of the same scenario is seconds away.
    scenario single = s;
    single.run.prec = sim::precision::single_;
    EXPECT_GT(std::fabs(sim::simulate(single).touchdown_time_s - tight.touchdown_time_s), 1.0);
}

// ---- Free stepping ------------------------------------------------------------------

scenario on_free_stepping(sim::precision p, double tol) {
    scenario s = sim::builtin_scenario();
    s.run.prec = p;
    s.run.stepping = sim::stepping_mode::free;
    s.run.rel_tol = s.run.abs_tol = tol;
    return s;
}

TEST(FreeStepping, AgreesWithTheLegacySteppingAndAnExactReference) {
    const scenario s = on_free_stepping(sim::precision::double_, 1e-12);
    const auto with = [](scenario t, sim::stepping_mode m, bool chute, double stop_km) {
        t.run.stepping = m;
        t.parachute.enabled = chute;
        t.run.stop_altitude_km = stop_km;
        const flight_figures f = sim::simulate(t);
        EXPECT_EQ(f.end, sim::outcome::landed);
        return f;
    };
    using sim::stepping_mode;
    const double deploy = s.parachute.deploy_altitude_km;
    const flight_figures free = with(s, stepping_mode::free, true, 0);
    // Both steppings locate a crossing of a smooth solution to ~1e-8 s here
    // (the legacy one by its Hermite fit); the bound is the one justified in
    // DoublePrecision above.  Without a parachute the legacy stepping stopped
    // at the deployment altitude finds the opening time.
    constexpr double time_bound_s = 1e-5, downrange_bound_km = 1e-4;
    const flight_figures to_chute = with(s, stepping_mode::legacy, false, deploy);
    EXPECT_NEAR(free.parachute_time_s, to_chute.touchdown_time_s, time_bound_s);
    const flight_figures bare_free = with(s, stepping_mode::free, false, 0);
    const flight_figures bare_legacy = with(s, stepping_mode::legacy, false, 0);
    EXPECT_NEAR(bare_free.touchdown_time_s, bare_legacy.touchdown_time_s, time_bound_s);
    EXPECT_NEAR(bare_free.touchdown_downrange_km, bare_legacy.touchdown_downrange_km, downrange_bound_km);

    // With the parachute, against the reference that opens it exactly too.
    // Its own error under the canopy: RK4 at 1/512 s through the opening
    // transient (time scale 0.1 s) is ~1e-9 km, far below the bound.
    const reference_touchdown ref = fixed_step_touchdown(s);
    EXPECT_NEAR(free.parachute_time_s, static_cast<double>(ref.parachute_time), time_bound_s);
    EXPECT_NEAR(free.touchdown_time_s, static_cast<double>(ref.time), time_bound_s);
    EXPECT_NEAR(free.touchdown_downrange_km, static_cast<double>(ref.downrange_km), downrange_bound_km);

    // The legacy stepping opens at the first record at or below the altitude:
    // no earlier than the crossing and at most one output interval later,
    // lower by at most that interval's fall (at about the speed at the
    // crossing, the terminal speed of the closed vehicle, which barely
    // changes in a second; 1 % margin).  Opened lower, it lands sooner.
    const flight_figures legacy = with(s, stepping_mode::legacy, true, 0);
    const double dt = s.run.output_interval_s;
    EXPECT_GE(legacy.parachute_time_s, free.parachute_time_s);
    EXPECT_LE(legacy.parachute_time_s, free.parachute_time_s + dt);
    EXPECT_LE(legacy.parachute_altitude_km, free.parachute_altitude_km);
    EXPECT_GE(legacy.parachute_altitude_km, free.parachute_altitude_km - 1.01 * free.parachute_speed_m_s / 1000 * dt);
    EXPECT_LT(legacy.touchdown_time_s, free.touchdown_time_s);
    // The work: the free run needs far fewer evaluations at this tolerance.
    EXPECT_LT(free.evaluations, legacy.evaluations);
}

// The events lie on their altitudes to the solver's event resolution: a
// bracket of 4 epsilon |t| in time, moving at most the speed times that, plus
// the rounding of the altitude (4 epsilon of the radius).  The records before
// the last lie on the output grid; the last is the touchdown.
template <class Real>
void expect_exact_events(const scenario& s) {
    recorder<Real> rec;
    const flight_figures f = sim::run_flight<Real>(s, &rec);
    ASSERT_EQ(f.end, sim::outcome::landed);
    ASSERT_FALSE(rec.records.empty());
    const double eps = std::numeric_limits<Real>::epsilon();
    const auto resolution = [&](double t, double speed_km_s, double level) {
        return 4 * eps * (std::fabs(t) * speed_km_s + (s.planet.radius_km + std::fabs(level)));
    };
    const double deploy = s.parachute.deploy_altitude_km, stop = s.run.stop_altitude_km;
    if (f.parachute_time_s > 0) {
        const double within = resolution(f.parachute_time_s, f.parachute_speed_m_s / 1000, deploy);
        EXPECT_LE(f.parachute_altitude_km, deploy + 1e-3 * within);
        EXPECT_NEAR(f.parachute_altitude_km, deploy, within);
    }
    const auto& last = rec.records.back();
    EXPECT_EQ(static_cast<double>(last.time), f.touchdown_time_s);
    EXPECT_EQ(last.state_time_s, f.touchdown_time_s);
    EXPECT_EQ(f.flight_time_s, f.touchdown_time_s);
    EXPECT_EQ(last.downrange_km, f.touchdown_downrange_km);
    const double at = resolution(f.touchdown_time_s, static_cast<double>(last.speed_m_s) / 1000, stop);
    EXPECT_LE(static_cast<double>(last.altitude_km), stop + 1e-3 * at);
    EXPECT_NEAR(static_cast<double>(last.altitude_km), stop, at);

    const double dt = s.run.output_interval_s;
    for (std::size_t i = 0; i + 1 < rec.records.size(); ++i) {
        const Real on_grid = static_cast<Real>(static_cast<double>(i + 1) * dt);
        ASSERT_EQ(rec.records[i].time, on_grid) << "record " << i + 1;
        ASSERT_EQ(rec.records[i].state_time_s, static_cast<double>(on_grid));
        // Not below the stop: a record may round to it exactly (zero has no
        // sign, and in float the altitude's step at the planet's radius is
        // half a metre), the crossing being where the altitude turns negative.
        ASSERT_GE(rec.records[i].altitude_km, static_cast<Real>(stop)) << "record " << i + 1;
    }
    // The first record after the opening is the parachute's (the touchdown,
    // when it opens at the stop altitude).
    const auto chute = static_cast<std::size_t>(f.parachute_record);
    if (s.parachute.enabled && chute != 0 && chute <= rec.records.size()) {
        EXPECT_GE(rec.records[chute - 1].state_time_s, f.parachute_time_s);
        if (chute > 1) {
            EXPECT_LE(rec.records[chute - 2].state_time_s, f.parachute_time_s);
        }
    }
}

TEST(FreeStepping, EventsAreExactInBothPrecisions) {
    struct row {
        const char* what;
        sim::precision p;
        double tol;
        void (*change)(scenario&);
    };
    const row rows[] = {
        {"built-in in double", sim::precision::double_, 1e-10, [](scenario&) {}},
        {"built-in in single, to the ground", sim::precision::single_, 1e-6, [](scenario&) {}},
        {"stop above the ground", sim::precision::double_, 1e-9, [](scenario& s) { s.run.stop_altitude_km = 1.5; }},
        {"steep entry, output every 0.1 s", sim::precision::double_, 1e-9,
         [](scenario& s) {
             s.entry.flight_path_angle_deg = 8;
             s.run.output_interval_s = 0.1;
         }},
        {"steep entry in single, output every 0.1 s", sim::precision::single_, 1e-6,
         [](scenario& s) {
             s.entry.flight_path_angle_deg = 8;
             s.run.output_interval_s = 0.1;
         }},
        // The parachute opens on the last record: at the stop altitude it lands.
        {"opens at the stop altitude", sim::precision::double_, 1e-9,
         [](scenario& s) { s.run.stop_altitude_km = s.parachute.deploy_altitude_km; }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        scenario s = on_free_stepping(r.p, r.tol);
        r.change(s);
        if (r.p == sim::precision::double_) expect_exact_events<double>(s);
        else expect_exact_events<float>(s);
    }
}

TEST(FreeStepping, EntryBelowTheDeploymentAltitudeOpensAtOnce) {
    scenario s = on_free_stepping(sim::precision::double_, 1e-9);
    s.entry.altitude_km = 3;
    s.entry.speed_km_s = 0.2;
    s.entry.flight_path_angle_deg = 30;
    const flight_figures f = sim::simulate(s);
    ASSERT_EQ(f.end, sim::outcome::landed);
    EXPECT_EQ(f.parachute_time_s, 0.0);
    EXPECT_NEAR(f.parachute_altitude_km, 3.0, 1e-12);
    // Under the canopy from the start: slower than 30 m/s on average.
    EXPECT_GT(f.touchdown_time_s, 3.0 / 0.03);
}

TEST(FreeStepping, OtherEndsOfTheRun) {
    scenario limited = on_free_stepping(sim::precision::double_, 1e-9);
    limited.run.max_records = 100;
    const flight_figures f = sim::simulate(limited);
    EXPECT_EQ(f.end, sim::outcome::record_limit);
    EXPECT_EQ(f.records, 100);
    EXPECT_EQ(f.flight_time_s, 100.0);

    scenario poisoned = limited;
    poisoned.entry.position_km = std::array<double, 2>{std::nan(""), 0.0};
    poisoned.entry.velocity_km_s = std::array<double, 2>{0.0, 7.8};
    EXPECT_EQ(sim::simulate(poisoned).end, sim::outcome::non_finite_state);
}

// ---- Peak deceleration and the parachute's opening -------------------------------------

// The drag deceleration in g from a state's dynamic pressure, written from the
// physics: q Cd pi r^2 / (m g0).
double drag_g(const scenario& s, double dynamic_pressure_pa, double radius_m) {
    return dynamic_pressure_pa * s.vehicle.drag_coefficient * std::numbers::pi * radius_m * radius_m /
           (s.vehicle.mass_kg * sim::standard_gravity_m_s2);
}

// A footprint-study draw whose legacy run returns early (code 7) on the call
// right after the opening: the next record repeats the opening state under
// the canopy's drag, some 110 g, which a peak over every record would take.
scenario opening_sampled_twice() {
    scenario s = sim::builtin_scenario();
    s.entry.flight_path_angle_deg = 0.723917647914943;
    s.vehicle.mass_kg = 2816.952850860588;
    s.vehicle.drag_coefficient = 0.48196917260349426;
    s.atmosphere.density_factor = 1.0930465717650353;
    return s;
}

// The peak is the largest drag deceleration over the records up to the
// opening one (over all of them without a parachute), each with the drag
// before the opening; the opening figure is the canopy's at the opening state.
template <class Real>
void expect_entry_peak_and_opening(const scenario& s) {
    recorder<Real> rec;
    const flight_figures f = sim::run_flight<Real>(s, &rec);
    ASSERT_EQ(f.end, sim::outcome::landed);
    const std::size_t before = f.parachute_record != 0 ? static_cast<std::size_t>(f.parachute_record)
                                                       : rec.records.size();
    double peak = 0, at = 0;
    for (std::size_t i = 0; i < before; ++i) {
        const double g = drag_g(s, rec.records[i].dynamic_pressure_pa, s.vehicle.reference_radius_m);
        if (g > peak) peak = g, at = rec.records[i].state_time_s;
    }
    const double rel = 8 * std::numeric_limits<Real>::epsilon();
    if (s.run.stepping == sim::stepping_mode::legacy) {
        EXPECT_NEAR(f.peak_deceleration_g, peak, rel * peak);
        EXPECT_EQ(f.peak_deceleration_time_s, at);
    } else {
        // Located on the solution between the records: at least as high as
        // any of them, and near the highest (the curve is flat at its top).
        EXPECT_GE(f.peak_deceleration_g, peak * (1 - rel));
        EXPECT_LT(f.peak_deceleration_g, peak * (1 + 1e-4));
        EXPECT_NEAR(f.peak_deceleration_time_s, at, s.run.output_interval_s);
    }
    if (!s.parachute.enabled) {
        EXPECT_TRUE(std::isnan(f.parachute_opening_g));
        return;
    }
    const double opening = drag_g(s, f.parachute_dynamic_pressure_pa, s.parachute.radius_m);
    EXPECT_NEAR(f.parachute_opening_g, opening, rel * opening);
    EXPECT_GT(f.parachute_opening_g, 10 * f.peak_deceleration_g);
    EXPECT_LE(f.peak_deceleration_time_s, f.parachute_time_s);
}

TEST(PeakDeceleration, IsTheEntryPeakAndTheOpeningIsAFigureOfItsOwn) {
    const scenario sampled = opening_sampled_twice();
    {
        // The fixture does what it is for: the record after the opening repeats its state.
        recorder<float> rec;
        const flight_figures f = sim::run_flight<float>(sampled, &rec);
        const auto chute = static_cast<std::size_t>(f.parachute_record);
        ASSERT_GT(chute, 0u);
        ASSERT_LT(chute, rec.records.size());
        ASSERT_EQ(rec.records[chute].state_time_s, rec.records[chute - 1].state_time_s);
        EXPECT_LT(f.peak_deceleration_g, 8.0);
    }
    struct row {
        const char* what;
        scenario s;
    };
    scenario no_chute = sampled;
    no_chute.parachute.enabled = false;
    scenario free_double = on_free_stepping(sim::precision::double_, 1e-10);
    free_double.run.output_interval_s = 0.5;
    const row rows[] = {
        {"built-in, legacy", sim::builtin_scenario()},
        {"opening sampled twice, legacy", sampled},
        {"no parachute, legacy", no_chute},
        {"built-in, free in double, output every 0.5 s", free_double},
        {"built-in, free in single", on_free_stepping(sim::precision::single_, 1e-6)},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        if (r.s.run.prec == sim::precision::double_) expect_entry_peak_and_opening<double>(r.s);
        else expect_entry_peak_and_opening<float>(r.s);
    }
}

// ---- Figures from the continuous solution -------------------------------------------
// Free stepping locates the peaks on the dense output between the steps and
// integrates the heat load over it, so the records' interval changes nothing
// (sampled at the records, the heat load came out 11 % low at 100 s and
// 99.5 % low at 1000 s), and the figures agree with those of the independent
// fixed-step solution, taken from its own 1/64 s steps.
TEST(SolutionFigures, DoNotDependOnTheOutputIntervalAndMatchAnIndependentSolution) {
    scenario s = on_free_stepping(sim::precision::double_, 1e-10);
    const flight_figures base = sim::simulate(s);
    ASSERT_EQ(base.end, sim::outcome::landed);
    for (const double interval : {10.0, 100.0, 1000.0}) {
        SCOPED_TRACE(interval);
        s.run.output_interval_s = interval;
        const flight_figures f = sim::simulate(s);
        EXPECT_NEAR(f.peak_deceleration_g, base.peak_deceleration_g, 1e-9 * base.peak_deceleration_g);
        EXPECT_NEAR(f.peak_dynamic_pressure_pa, base.peak_dynamic_pressure_pa, 1e-9 * base.peak_dynamic_pressure_pa);
        EXPECT_NEAR(f.peak_heat_flux_w_cm2, base.peak_heat_flux_w_cm2, 1e-9 * base.peak_heat_flux_w_cm2);
        EXPECT_NEAR(f.heat_load_j_cm2, base.heat_load_j_cm2, 1e-9 * base.heat_load_j_cm2);
        EXPECT_NEAR(f.peak_heat_flux_time_s, base.peak_heat_flux_time_s, 1e-3);
    }

    const reference_touchdown ref = fixed_step_touchdown(s);
    const struct {
        const char* what;
        double value, time;
        const reference_peak& expected;
    } peaks[] = {
        {"deceleration", base.peak_deceleration_g, base.peak_deceleration_time_s, ref.deceleration_g},
        {"dynamic pressure", base.peak_dynamic_pressure_pa, base.peak_dynamic_pressure_time_s, ref.dynamic_pressure_pa},
        {"heat flux", base.peak_heat_flux_w_cm2, base.peak_heat_flux_time_s, ref.heat_flux_w_cm2},
    };
    for (const auto& p : peaks) {
        SCOPED_TRACE(p.what);
        const double expected = static_cast<double>(p.expected.vertex());
        EXPECT_NEAR(p.value, expected, 1e-6 * expected);
        // The top is flat: a relative 1e-8 in value is some milliseconds in time.
        EXPECT_NEAR(p.time, static_cast<double>(p.expected.time), 0.05);
    }
    const double load = static_cast<double>(ref.heat_load_j_cm2);
    EXPECT_NEAR(base.heat_load_j_cm2, load, 1e-6 * load);
}

// A report's figures cannot contradict each other: the peak flux over the
// flight bounds the heat load, and the entry state counts among the peaks.
// Entering at 20 km and 8 km/s with a record every 1000 s, the entry was left
// out of the peaks while the heat load counted it ("peak heat flux 0.02
// W/cm^2" beside a heat load of 117675 J/cm^2).
TEST(SolutionFigures, NeverContradictEachOther) {
    scenario low = sim::builtin_scenario();
    low.entry.altitude_km = 20;
    low.entry.speed_km_s = 8;
    low.run.prec = sim::precision::double_;
    low.run.output_interval_s = 1000;
    scenario low_free = low;
    low_free.run.stepping = sim::stepping_mode::free;
    const struct {
        const char* what;
        scenario s;
    } rows[] = {
        {"low and fast, free", low_free},
        {"low and fast, legacy", low},
        {"built-in, free in single", on_free_stepping(sim::precision::single_, 1e-6)},
        {"built-in, legacy", sim::builtin_scenario()},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const flight_figures f = sim::simulate(r.s);
        ASSERT_EQ(f.end, sim::outcome::landed);
        EXPECT_LE(f.heat_load_j_cm2, f.peak_heat_flux_w_cm2 * f.flight_time_s);
        const auto& air = r.s.atmosphere;
        const double rt = air.gas_constant_j_kmol_k * air.temperature_k;
        const double rho0 = air.surface_pressure_pa * air.molar_mass_kg_kmol / rt;
        const double scale_height_km = rt / (air.molar_mass_kg_kmol * air.scale_height_gravity_mm_s2);
        const std::array<double, 4> y = sim::entry_state<double>(r.s);
        const double rho = rho0 * std::exp(-(std::hypot(y[0], y[1]) - r.s.planet.radius_km) / scale_height_km);
        const double v = 1000 * std::hypot(y[2], y[3]);
        const double entry_flux = 1.7415e-4 * std::sqrt(rho / r.s.vehicle.nose_radius_m) * v * v * v / 1e4;
        EXPECT_GE(f.peak_heat_flux_w_cm2, entry_flux * (1 - 1e-6));
    }
}

// ---- Sensed load ---------------------------------------------------------------------

TEST(LoadsAndHeating, SensedLoadIsTheDragInG) {
    const scenario s = on_free_stepping(sim::precision::double_, 1e-10);
    recorder<double> rec;
    const flight_figures f = sim::run_flight<double>(s, &rec);
    ASSERT_EQ(f.end, sim::outcome::landed);
    // No air to feel at 200 km, though the acceleration column shows gravity.
    EXPECT_LT(rec.records.front().g_load, 1e-5);
    EXPECT_GT(rec.records.front().acceleration_m_s2, 9.0);
    // Under the canopy at its terminal speed the drag carries the weight: one
    // local g (9.80 m/s^2 at the surface), a little more as the air thickens.
    const auto& last = rec.records.back();
    const double r = std::hypot(last.state[0], last.state[1]);
    const double mu = s.planet.gravitational_constant_m3_kg_s2 * s.planet.mass_kg * 1e-9;
    EXPECT_NEAR(last.g_load, mu / (r * r) * 1000 / 9.80665, 1e-3);
    // Before the opening the largest sensed load is the peak deceleration, sampled.
    double peak = 0;
    for (std::size_t i = 0; i + 1 < static_cast<std::size_t>(f.parachute_record); ++i)
        peak = std::max(peak, rec.records[i].g_load);
    EXPECT_LE(peak, f.peak_deceleration_g);
    EXPECT_GT(peak, f.peak_deceleration_g * (1 - 1e-4));
}

// ---- The legacy stepping's status 8 ---------------------------------------------------

TEST(LegacyStepping, EndsTheRunWhenTheOutputTimeCannotAdvance) {
    // 1e-300 s is 0 in float: the integrator finds tout = t and answers 8.
    // Answered with 2 again and again, it wrote identical records at t = 0
    // up to the record limit.
    scenario s = sim::builtin_scenario();
    s.run.output_interval_s = 1e-300;
    s.run.max_records = 1000000;
    recorder<float> rec;
    const flight_figures f = sim::run_flight<float>(s, &rec);
    EXPECT_EQ(f.end, sim::outcome::integrator_stopped);
    EXPECT_EQ(f.stop, sim::stop_reason::no_progress);
    EXPECT_EQ(f.returns_of(8), 1);
    EXPECT_LE(rec.records.size(), 1u);
    EXPECT_NE(std::string(sim::stop_reason_text(f.stop)).find("does not advance"), std::string::npos);
}

TEST(PeakDeceleration, DoesNotDependOnWhereTheRecordsFall) {
    // Near the entry peak the deceleration changes over tens of seconds, so
    // sampling it every second or half second moves it by well under 0.1 %;
    // the opening shock (about 110 g, gone within a second) must not enter.
    scenario s = on_free_stepping(sim::precision::double_, 1e-10);
    const flight_figures whole = sim::simulate(s);
    s.run.output_interval_s = 0.5;
    const flight_figures half = sim::simulate(s);
    s.run.stepping = sim::stepping_mode::legacy;
    const flight_figures legacy = sim::simulate(s);
    for (const flight_figures* f : {&half, &legacy}) {
        EXPECT_NEAR(f->peak_deceleration_g, whole.peak_deceleration_g, 1e-3 * whole.peak_deceleration_g);
        EXPECT_NEAR(f->peak_deceleration_time_s, whole.peak_deceleration_time_s, 1.0);
        // The opening state is the event's on free stepping, the first record
        // at or below the altitude on the legacy one: within a second's fall
        // at some 124 m/s, whose drag goes with v^2 and the density.
        EXPECT_NEAR(f->parachute_opening_g, whole.parachute_opening_g, 0.02 * whole.parachute_opening_g);
    }
    EXPECT_EQ(half.parachute_opening_g, whole.parachute_opening_g);  // the same event
}

// ---- Loads and heating by their properties -----------------------------------------

// The first record of a run whose first output comes a nanosecond after the
// entry: the entry state itself, to 1e-9 relative.
sim::flight_record<double> at_entry(scenario s) {
    s.run.prec = sim::precision::double_;
    s.run.output_interval_s = 1e-9;
    s.run.max_records = 1;
    recorder<double> rec;
    (void)sim::run_flight<double>(s, &rec);
    EXPECT_EQ(rec.records.size(), 1u);
    return rec.records.at(0);
}

scenario low_and_level(double speed_km_s) {
    scenario s = sim::builtin_scenario();
    s.entry.altitude_km = 40;
    s.entry.speed_km_s = speed_km_s;
    s.entry.flight_path_angle_deg = 2;
    return s;
}

TEST(LoadsAndHeating, ScaleWithSpeedNoseRadiusAndDensity) {
    const auto base = at_entry(low_and_level(3.0));
    const auto fast = at_entry(low_and_level(6.0));
    EXPECT_NEAR(fast.heat_flux_w_cm2 / base.heat_flux_w_cm2, 8.0, 1e-6);
    EXPECT_NEAR(fast.dynamic_pressure_pa / base.dynamic_pressure_pa, 4.0, 1e-6);
    EXPECT_NEAR(fast.mach / base.mach, 2.0, 1e-6);

    scenario blunt = low_and_level(3.0);
    blunt.vehicle.nose_radius_m *= 4;
    const auto b = at_entry(blunt);
    EXPECT_NEAR(b.heat_flux_w_cm2 / base.heat_flux_w_cm2, 0.5, 1e-6);
    EXPECT_NEAR(b.dynamic_pressure_pa, base.dynamic_pressure_pa, 1e-6 * base.dynamic_pressure_pa);

    scenario dense = low_and_level(3.0);
    dense.atmosphere.density_factor = 3;
    const auto d = at_entry(dense);
    EXPECT_NEAR(d.dynamic_pressure_pa / base.dynamic_pressure_pa, 3.0, 1e-6);
    EXPECT_NEAR(d.heat_flux_w_cm2 / base.heat_flux_w_cm2, std::sqrt(3.0), 1e-6);

    // Magnitudes: q = rho V^2 / 2 with rho = 1.17 exp(-40 / 8.77) kg/m^3 near 40 km.
    const double rho = 101000.0 * 29 / (8314.0 * 300) * std::exp(-40 * 9814.0 * 29 / (8314.0 * 300));
    EXPECT_NEAR(base.dynamic_pressure_pa, 0.5 * rho * 3000 * 3000, 1e-3 * base.dynamic_pressure_pa);
    EXPECT_NEAR(base.flight_path_angle_deg, 2.0, 1e-6);
    EXPECT_NEAR(base.altitude_km, 40.0, 1e-6);
}

TEST(LoadsAndHeating, MachOneAtTheSpeedOfSoundOfTheIsothermalAir) {
    scenario s = low_and_level(1.0);
    const double sound_m_s = std::sqrt(1.4 * 8314.0 / 29.0 * 300.0);
    s.entry.speed_km_s = sound_m_s / 1000;
    EXPECT_NEAR(at_entry(s).mach, 1.0, 1e-8);
    s.atmosphere.temperature_k = 4 * 300.0;  // a = sqrt(gamma R T / M): twice as fast
    EXPECT_NEAR(at_entry(s).mach, 0.5, 1e-8);
}

TEST(LoadsAndHeating, DownrangeOnACircularOrbitWithoutDrag) {
    scenario s = sim::builtin_scenario();
    s.run.prec = sim::precision::double_;
    s.run.rel_tol = s.run.abs_tol = 1e-12;
    s.vehicle.drag_coefficient = 0;
    s.entry.flight_path_angle_deg = 0;
    const double r = s.planet.radius_km + s.entry.altitude_km;
    const double mu = s.planet.gravitational_constant_m3_kg_s2 * s.planet.mass_kg * 1e-9;
    s.entry.speed_km_s = std::sqrt(mu / r);
    s.run.max_records = 8000;  // more than one revolution (about 5300 s)
    recorder<double> rec;
    const flight_figures f = sim::run_flight<double>(s, &rec);
    EXPECT_EQ(f.end, sim::outcome::record_limit);
    ASSERT_FALSE(rec.records.empty());
    const double rate = std::sqrt(mu / r) / r;  // rad/s
    for (const auto& record : {rec.records[1000], rec.records[6000], rec.records.back()}) {
        const double expected = s.planet.radius_km * rate * record.state_time_s;
        EXPECT_NEAR(record.downrange_km, expected, 1e-6 * expected) << "t " << record.state_time_s;
        EXPECT_NEAR(record.flight_path_angle_deg, 0.0, 1e-6);
        EXPECT_TRUE(std::isfinite(record.heat_flux_w_cm2));
    }
    EXPECT_GT(rec.records.back().downrange_km, 2 * std::numbers::pi * s.planet.radius_km);
    EXPECT_EQ(f.peak_deceleration_g, 0.0);
}

TEST(LoadsAndHeating, HeatLoadAccumulatesAndPeaksBoundTheRecords) {
    recorder<float> rec;
    const flight_figures f = sim::run_flight<float>(sim::builtin_scenario(), &rec);
    double previous = 0, max_flux = 0, max_q = 0;
    for (const auto& r : rec.records) {
        ASSERT_GE(r.heat_load_j_cm2, previous);
        previous = r.heat_load_j_cm2;
        max_flux = std::max(max_flux, r.heat_flux_w_cm2);
        max_q = std::max(max_q, r.dynamic_pressure_pa);
    }
    EXPECT_EQ(f.heat_load_j_cm2, rec.records.back().heat_load_j_cm2);
    EXPECT_EQ(f.peak_heat_flux_w_cm2, max_flux);
    EXPECT_EQ(f.peak_dynamic_pressure_pa, max_q);
    // The load is below peak flux times the time spent near the peak and
    // above what a single one-second record at the peak contributes.
    EXPECT_LT(f.heat_load_j_cm2, f.peak_heat_flux_w_cm2 * 1000);
    EXPECT_GT(f.heat_load_j_cm2, f.peak_heat_flux_w_cm2 * 60);
    // Touchdown lies between the last record and one output interval later.
    EXPECT_GT(f.touchdown_time_s, rec.records.back().state_time_s);
    EXPECT_LE(f.touchdown_time_s, rec.records.back().state_time_s + 1.0);
    EXPECT_GT(f.touchdown_downrange_km, rec.records.back().downrange_km);
}

}  // namespace
