// The spherical model against what it must agree with: the exact geodetic
// conversion, spherical trigonometry, the planar model's entry, the closed
// forms of orbits over a rotating planet and under J2, and a lifting entry
// integrated independently in long double.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <vector>
#include <numbers>
#include <string>

#include "io/run_output.hpp"
#include "ode/solver.hpp"
#include "sim/flight.hpp"
#include "sim/geodesy.hpp"
#include "sim/model.hpp"
#include "sim/plausibility.hpp"
#include "sim/scenario.hpp"
#include "sim/spherical.hpp"
#include "test_support.hpp"

namespace {

using sim::scenario;
constexpr double deg = std::numbers::pi / 180;

scenario spherical_scenario() {
    scenario s = sim::builtin_scenario();
    s.run.model = sim::flight_model::spherical;
    s.run.prec = sim::precision::double_;
    s.run.stepping = sim::stepping_mode::free;
    return s;
}

// The Earth preset's planet in the exponential air these entries were chosen
// for (the preset's own air is the standard atmosphere).
scenario earth_scenario() {
    scenario s = spherical_scenario();
    EXPECT_TRUE(sim::apply_planet_preset(s, "earth"));
    s.atmosphere.model = sim::air_model_kind::exponential;
    return s;
}

// Integrates the model from y to time t at a tolerance; returns the state.
sim::spherical_state fly(const sim::spherical_params& p, sim::spherical_state y, double t, double tol) {
    using solver_t = ode::solver<double, sim::spherical_rhs, 7>;
    std::array<double, solver_t::storage_size(7)> storage;
    solver_t solver(sim::spherical_rhs{&p}, 7, storage, {.rel_tol = tol, .abs_tol = tol});
    EXPECT_EQ(solver.start(0.0, y.data()), ode::solver_status::ok);
    EXPECT_EQ(solver.advance_to(t, y.data()), ode::solver_status::reached);
    return y;
}

TEST(Geodesy, FastAltitudeMatchesTheExactConversion) {
    const scenario s = earth_scenario();
    const sim::spherical_params p = sim::derive_spherical_params(s);
    const sim::ellipsoid e(s.planet.radius_km, s.planet.flattening);
    double worst = 0;
    for (double lat = -90; lat <= 90; lat += 2.5)
        for (double h : {-20.0, 0.0, 5.0, 120.0, 400.0, 1000.0, 2000.0}) {
            const sim::vec3 r = e.to_cartesian({lat, 37.0, h});
            const sim::vertical_fix v = sim::locate(p, r[0], r[1], r[2]);
            worst = std::max(worst, std::fabs(v.altitude - h));
            EXPECT_NEAR(v.sin_lat, std::sin(lat * deg), 1e-8) << lat << " " << h;
        }
    EXPECT_LT(worst, 1e-9) << "km";  // a micrometre (measured: 4e-12 km)
}

TEST(Geodesy, OffsetFromAGreatCircleFollowsSphericalTrigonometry) {
    const double a = 6371.0;
    const sim::ellipsoid sphere(a, 0);
    struct point { double lat, lon; };
    for (const point q : {point{10, 20}, point{-35, 80}, point{60, -40}, point{1, 1}}) {
        const double lat0 = 5, lon0 = 10, azimuth0 = 40;
        const auto [d, az] = sphere.inverse(lat0, lon0, q.lat, q.lon);
        // Napier's rules in the right triangle start, foot, point.
        const double c = d / a, turn = (az - azimuth0) * deg;
        const double cross = a * std::asin(std::sin(c) * std::sin(turn));
        const double along = a * std::atan2(std::sin(c) * std::cos(turn), std::cos(c));
        const sim::track_offset o = sphere.offset_from(lat0, lon0, azimuth0, q.lat, q.lon);
        EXPECT_NEAR(o.along_km, along, 1e-6) << q.lat << " " << q.lon;
        EXPECT_NEAR(o.cross_km, cross, 1e-6) << q.lat << " " << q.lon;
    }
    // On the ellipsoid: a point on the reference itself, and one to its right.
    const sim::ellipsoid earth(6378.137, 1 / 298.257223563);
    const auto along_north = earth.inverse(0, 0, 30, 0);
    const sim::track_offset on = earth.offset_from(0, 0, 0, 30, 0);
    EXPECT_NEAR(on.along_km, along_north.distance_km, 1e-6);
    EXPECT_NEAR(on.cross_km, 0, 1e-6);
    EXPECT_GT(earth.offset_from(0, 0, 0, 30, 1).cross_km, 0);  // east of a northward track: right
}

// A flight's offsets from its entry's geodesic come from one line per
// flight, each foot searched from the last: the same values as the full
// solve from the start, to 1e-9 km, over a lifting descent's records and
// its touchdown, and over a track that circles the planet (the foot far
// from the start, where the search must not wander to another foot).
TEST(Geodesy, TrackOffsetsAreTheFullSolveAlongAWholeFlight) {
    struct latlon_sink final : sim::record_sink<double> {
        std::vector<sim::flight_record<double>> records;
        bool record(const sim::flight_record<double>& r) override {
            records.push_back(r);
            return true;
        }
    } sink;
    const scenario s = sim::load_scenario(SCENARIOS_DIR "/lifting-capsule.toml");
    const sim::flight_figures f = sim::run_spherical_flight(s, &sink);
    ASSERT_EQ(f.end, sim::outcome::landed);
    const sim::ellipsoid e(s.planet.radius_km, s.planet.flattening);
    const sim::ground_view entry =
        sim::view_from_ground(sim::derive_spherical_params(s), e, 0, sim::spherical_entry_state(s).data());
    const auto full = [&](double lat, double lon) {
        return e.offset_from(entry.place.latitude_deg, entry.place.longitude_deg, entry.heading_deg, lat, lon);
    };
    ASSERT_GT(sink.records.size(), 500u);
    for (const auto& r : sink.records)
        ASSERT_NEAR(r.crossrange_km, full(r.latitude_deg, r.longitude_deg).cross_km, 1e-9) << r.time;
    const sim::track_offset landing = full(f.touchdown_latitude_deg, f.touchdown_longitude_deg);
    EXPECT_NEAR(f.touchdown_geodesic_downrange_km, landing.along_km, 1e-9);
    EXPECT_NEAR(f.touchdown_crossrange_km, landing.cross_km, 1e-9);

    // Once and a half round the planet eastwards, weaving up to 28 degrees
    // from the equator, against a reference that leaves it at 70 degrees;
    // points 7 km apart, as a flight's records are.
    sim::geodesic_track track(e, 0, 0, 70);
    double worst = 0, farthest = 0;
    for (int k = 0; k < 8600; ++k) {
        const double along = 7.0 * k;
        const double lat = 20 * std::sin(along / 6400) + 8 * std::sin(along / 900);
        const double lon = std::remainder(along / 111.0, 360.0);
        const sim::track_offset a = track.offset(lat, lon), b = e.offset_from(0, 0, 70, lat, lon);
        worst = std::max({worst, std::fabs(a.along_km - b.along_km), std::fabs(a.cross_km - b.cross_km)});
        farthest = std::max(farthest, std::fabs(b.along_km));
    }
    EXPECT_LT(worst, 1e-9);
    EXPECT_GT(farthest, 19000);  // the foot went round to the far side
}

TEST(Spherical, DefaultEntryIsThePlanarEntry) {
    // Latitude 0, longitude 0, heading east: the planar model's plane is the equator.
    scenario s = spherical_scenario();
    s.run.model = sim::flight_model::planar;
    const std::array<double, 4> planar = sim::entry_state<double>(s);
    const sim::spherical_state y = sim::spherical_entry_state(spherical_scenario());
    const double expected[7] = {planar[0], planar[1], 0, planar[2], planar[3], 0, 0};
    for (std::size_t i = 0; i < 7; ++i) EXPECT_NEAR(y[i], expected[i], 1e-12 * (1 + std::fabs(expected[i]))) << i;
}

TEST(Spherical, EntryConventionsReadBackFromTheGround) {
    // Speed and angles given relative to the rotating planet read back as
    // given; given as inertial, they differ from the ground's by the
    // planet's motion (465 m/s east at the equator, less at 50 degrees).
    for (const sim::entry_frame frame : {sim::entry_frame::rotating, sim::entry_frame::inertial}) {
        scenario s = earth_scenario();
        s.entry.latitude_deg = 50;
        s.entry.longitude_deg = -120;
        s.entry.heading_deg = 300;
        s.entry.flight_path_angle_deg = 2;
        s.entry.speed_km_s = 7.5;
        s.entry.frame = frame;
        const sim::spherical_params p = sim::derive_spherical_params(s);
        const sim::ellipsoid e(s.planet.radius_km, s.planet.flattening);
        const sim::spherical_state y = sim::spherical_entry_state(s);
        const sim::ground_view g = sim::view_from_ground(p, e, 0, y.data());
        EXPECT_NEAR(g.place.latitude_deg, 50, 1e-9);
        EXPECT_NEAR(g.place.longitude_deg, -120, 1e-9);
        EXPECT_NEAR(g.place.altitude_km, 200, 1e-9);
        if (frame == sim::entry_frame::rotating) {
            EXPECT_NEAR(g.air_speed_km_s, 7.5, 1e-12);
            EXPECT_NEAR(g.heading_deg, 300, 1e-9);
            EXPECT_NEAR(g.flight_path_angle_deg, 2, 1e-9);
        } else {
            const double inertial = std::sqrt(y[3] * y[3] + y[4] * y[4] + y[5] * y[5]);
            EXPECT_NEAR(inertial, 7.5, 1e-12);
            // Flying west-north-west against the rotation: faster over the ground.
            EXPECT_GT(g.air_speed_km_s, 7.5 + 0.2);
        }
    }
}

TEST(Spherical, CircularOrbitGroundTrackDriftsWestByTheRotation) {
    scenario s = earth_scenario();
    s.planet.j2 = 0;
    s.planet.flattening = 0;
    s.vehicle.drag_coefficient = 0;
    s.entry.frame = sim::entry_frame::inertial;
    s.entry.altitude_km = 400;
    s.entry.flight_path_angle_deg = 0;
    s.entry.heading_deg = 45;
    s.entry.latitude_deg = 0;
    s.entry.longitude_deg = 10;
    const sim::spherical_params p = sim::derive_spherical_params(s);
    const double r = p.a + 400;
    s.entry.speed_km_s = std::sqrt(p.mu / r);
    const double period = 2 * std::numbers::pi * std::sqrt(r * r * r / p.mu);
    const sim::ellipsoid e(p.a, 0);
    for (int orbits = 1; orbits <= 3; ++orbits) {
        const double t = orbits * period;
        const sim::spherical_state y = fly(p, sim::spherical_entry_state(s), t, 1e-11);
        const sim::ground_view g = sim::view_from_ground(p, e, t, y.data());
        EXPECT_NEAR(g.place.latitude_deg, 0, 1e-5);
        EXPECT_NEAR(g.place.longitude_deg, 10 - p.omega * t / deg, 1e-5) << orbits << " orbits";
        EXPECT_NEAR(g.place.altitude_km, 400, 1e-5);
    }
}

TEST(Spherical, J2NodalRegressionMatchesTheFirstOrderRate) {
    scenario s = earth_scenario();
    s.planet.rotation_rate_rad_s = 0;
    s.planet.flattening = 0;
    s.vehicle.drag_coefficient = 0;
    s.entry.altitude_km = 700;
    s.entry.flight_path_angle_deg = 0;
    s.entry.heading_deg = 30;  // inclination 60 degrees
    const sim::spherical_params p = sim::derive_spherical_params(s);
    const double r = p.a + 700;
    s.entry.speed_km_s = std::sqrt(p.mu / r);
    const double n = std::sqrt(p.mu / (r * r * r));
    const double inclination = 60 * deg;
    const double rate = -1.5 * n * p.j2 * (p.a / r) * (p.a / r) * std::cos(inclination);
    const auto node = [](const sim::spherical_state& y) {  // right ascension of the ascending node
        const double hx = y[1] * y[5] - y[2] * y[4], hy = y[2] * y[3] - y[0] * y[5];
        return std::atan2(hx, -hy);
    };
    const sim::spherical_state y0 = sim::spherical_entry_state(s);
    const double t = 20 * 2 * std::numbers::pi / n;  // twenty orbits, about 33 hours
    const sim::spherical_state y = fly(p, y0, t, 1e-11);
    const double measured = (node(y) - node(y0)) / t;
    // First order in J2: the rates agree to about J2 relative.
    EXPECT_NEAR(measured / rate, 1, 3 * p.j2) << measured << " vs " << rate << " rad/s";
}

// ---- A lifting entry against a long-double RK4 written from the equations ----

using ld = long double;
using vec = std::array<ld, 3>;
vec cross(const vec& a, const vec& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
ld dot(const vec& a, const vec& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
vec unit(const vec& a) {
    const ld n = std::sqrt(dot(a, a));
    return {a[0] / n, a[1] / n, a[2] / n};
}

struct reference_model {
    ld mu, a, j2, omega, e2, rho0, inv_h, k_drag, ld_ratio, bank;
    // Within this sine of the vertical the lift fades as u/u0 (2 - u/u0).
    ld fade_below = 0.05L;

    // Geodetic latitude by fixed-point iteration, then the altitude.
    std::pair<ld, ld> geodetic(const vec& r) const {
        const ld p = std::hypot(r[0], r[1]);
        ld lat = std::atan2(r[2], p * (1 - e2)), h = 0;
        for (int i = 0; i < 30; ++i) {
            const ld n = a / std::sqrt(1 - e2 * std::sin(lat) * std::sin(lat));
            h = p / std::cos(lat) - n;
            lat = std::atan2(r[2], p * (1 - e2 * n / (n + h)));
        }
        return {lat, h};
    }

    std::array<ld, 6> operator()(const std::array<ld, 6>& y) const {
        const vec r{y[0], y[1], y[2]}, v{y[3], y[4], y[5]};
        const ld rr = std::sqrt(dot(r, r));
        const ld s2 = (r[2] / rr) * (r[2] / rr);
        const ld c = 1.5L * j2 * (a / rr) * (a / rr);
        vec acc{};
        for (std::size_t i = 0; i < 3; ++i)
            acc[i] = -mu * r[i] / (rr * rr * rr) * (1 + c * ((i == 2 ? 3 : 1) - 5 * s2));
        const vec w{v[0] + omega * r[1], v[1] - omega * r[0], v[2]};  // v - omega x r
        const auto [lat, h] = geodetic(r);
        const ld lon = std::atan2(r[1], r[0]);
        const vec up{std::cos(lat) * std::cos(lon), std::cos(lat) * std::sin(lon), std::sin(lat)};
        const ld speed = std::sqrt(dot(w, w));
        const ld drag = k_drag * rho0 * std::exp(-h * inv_h) * speed * speed;  // km/s^2
        const vec forward = unit(w), across = cross(forward, up);
        const ld u = std::sqrt(dot(across, across));  // sine of the angle from the vertical
        const ld fade = u >= fade_below ? 1 : (u / fade_below) * (2 - u / fade_below);
        for (std::size_t i = 0; i < 3; ++i) acc[i] -= drag * forward[i];
        if (u > 0) {
            const vec right = unit(across), lift_up = cross(right, forward);
            for (std::size_t i = 0; i < 3; ++i)
                acc[i] += fade * ld_ratio * drag * (std::cos(bank) * lift_up[i] + std::sin(bank) * right[i]);
        }
        return {v[0], v[1], v[2], acc[0], acc[1], acc[2]};
    }
};

TEST(Spherical, LiftingEntryMatchesAnIndependentLongDoubleIntegration) {
    scenario s = earth_scenario();
    s.vehicle.lift_to_drag = 0.35;
    s.vehicle.bank_angle_deg = 50;
    s.parachute.enabled = false;
    s.entry.altitude_km = 120;
    s.entry.speed_km_s = 7.6;
    s.entry.flight_path_angle_deg = 1.6;
    s.entry.latitude_deg = 28;
    s.entry.longitude_deg = -80;
    s.entry.heading_deg = 60;
    const sim::spherical_params p = sim::derive_spherical_params(s);
    const reference_model m{p.mu, p.a, p.j2, p.omega, p.e2, p.rho0 * p.density_factor, p.inv_scale_height,
                            p.k_drag, p.lift_to_drag, 50 * std::numbers::pi_v<ld> / 180};
    const sim::spherical_state y0 = sim::spherical_entry_state(s);
    const double t_end = 700;  // through the peak deceleration
    const sim::spherical_state y = fly(p, y0, t_end, 1e-11);

    std::array<ld, 6> z{};
    for (std::size_t i = 0; i < 6; ++i) z[i] = y0[i];
    const int steps = 10000;  // halving the step changes the result by under 1e-10 km
    const ld dt = static_cast<ld>(t_end) / steps;
    for (int k = 0; k < steps; ++k) {
        const auto add = [&z](const std::array<ld, 6>& d, ld f) {
            std::array<ld, 6> out{};
            for (std::size_t i = 0; i < 6; ++i) out[i] = z[i] + f * d[i];
            return out;
        };
        const auto k1 = m(z), k2 = m(add(k1, dt / 2)), k3 = m(add(k2, dt / 2)), k4 = m(add(k3, dt));
        for (std::size_t i = 0; i < 6; ++i) z[i] += dt / 6 * (k1[i] + 2 * k2[i] + 2 * k3[i] + k4[i]);
    }
    const auto [lat, h] = m.geodetic({z[0], z[1], z[2]});
    ASSERT_LT(h, 60) << "the comparison should reach the dense air";
    ld position_error = 0, speed_error = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        position_error = std::max(position_error, std::fabs(z[i] - static_cast<ld>(y[i])));
        speed_error = std::max(speed_error, std::fabs(z[3 + i] - static_cast<ld>(y[3 + i])));
    }
    // Tolerance 1e-11 on km and km/s over some 300 steps: within a
    // millimetre and a millimetre per second (measured: 1.4e-8 km, 1.3e-11 km/s).
    EXPECT_LT(static_cast<double>(position_error), 1e-6) << "km";
    EXPECT_LT(static_cast<double>(speed_error), 1e-9) << "km/s";
    (void)lat;
}

// Banked beyond 90 degrees the lift steers the path to the vertical, where
// the lift's direction is undefined; it fades there, and the vehicle lands.
// The same rule in the long-double model, integrated by fixed-step RK4 to the
// ground, lands at the same time and place.
TEST(Spherical, BankedBeyondNinetyDegreesItLandsWhereAFixedStepIntegrationDoes) {
    struct banked {
        double bank_deg, lift_to_drag;
    };
    for (const banked c : {banked{180, 0.3}, banked{120, 0.3}, banked{180, 3}}) {
        SCOPED_TRACE(c.bank_deg);
        SCOPED_TRACE(c.lift_to_drag);
        scenario s = earth_scenario();
        s.vehicle.mass_kg = 5500;
        s.vehicle.drag_coefficient = 1.3;
        s.vehicle.reference_radius_m = 1.95;
        s.vehicle.lift_to_drag = c.lift_to_drag;
        s.vehicle.bank_angle_deg = c.bank_deg;
        s.parachute.enabled = false;
        s.entry.altitude_km = 122;
        s.entry.speed_km_s = 7.6;
        s.entry.flight_path_angle_deg = 1.5;
        s.entry.latitude_deg = 20;
        s.entry.longitude_deg = -150;
        s.entry.heading_deg = 60;
        s.run.rel_tol = s.run.abs_tol = 1e-10;
        const sim::flight_figures f = sim::run_spherical_flight(s, nullptr);
        ASSERT_EQ(f.end, sim::outcome::landed);
        EXPECT_LT(f.evaluations, 20000);  // it took 59 million at bank 180

        const sim::spherical_params p = sim::derive_spherical_params(s);
        const reference_model m{p.mu, p.a, p.j2, p.omega, p.e2, p.rho0 * p.density_factor, p.inv_scale_height,
                                p.k_drag, p.lift_to_drag, c.bank_deg * std::numbers::pi_v<ld> / 180};
        const sim::spherical_state y0 = sim::spherical_entry_state(s);
        std::array<ld, 6> z{};
        for (std::size_t i = 0; i < 6; ++i) z[i] = y0[i];
        const auto rk4 = [&m](const std::array<ld, 6>& from, ld dt) {
            const auto add = [&from](const std::array<ld, 6>& d, ld h) {
                std::array<ld, 6> out{};
                for (std::size_t i = 0; i < 6; ++i) out[i] = from[i] + h * d[i];
                return out;
            };
            const auto k1 = m(from), k2 = m(add(k1, dt / 2)), k3 = m(add(k2, dt / 2)), k4 = m(add(k3, dt));
            std::array<ld, 6> to = from;
            for (std::size_t i = 0; i < 6; ++i) to[i] += dt / 6 * (k1[i] + 2 * k2[i] + 2 * k3[i] + k4[i]);
            return to;
        };
        const auto height = [&m](const std::array<ld, 6>& y) { return m.geodetic({y[0], y[1], y[2]}).second; };
        const ld dt = 0.025L;  // halving it moves the touchdown by under 1e-6 s and 1e-9 degrees
        ld t = 0;
        while (height(rk4(z, dt)) > 0 && t < 5000) z = rk4(z, dt), t += dt;
        ld lo = 0, hi = dt;  // the ground within the next step: bisect its length
        for (int i = 0; i < 60; ++i) (height(rk4(z, (lo + hi) / 2)) > 0 ? lo : hi) = (lo + hi) / 2;
        z = rk4(z, hi);
        t += hi;
        const auto [lat, h] = m.geodetic({z[0], z[1], z[2]});
        const ld lon = std::remainder(std::atan2(z[1], z[0]) - m.omega * t, 2 * std::numbers::pi_v<ld>);
        // Measured: within 4e-6 s and 1.4e-8 degrees (1.5 mm) at L/D 3, 1e-9 s and
        // 5e-9 degrees at L/D 0.3.
        EXPECT_NEAR(static_cast<double>(t), f.touchdown_time_s, 2e-5);
        EXPECT_NEAR(static_cast<double>(lat) / deg, f.touchdown_latitude_deg, 1e-7);
        EXPECT_NEAR(static_cast<double>(lon) / deg, f.touchdown_longitude_deg, 1e-7);
        EXPECT_LT(std::fabs(h), 1e-9L);
    }
}

TEST(Spherical, PositiveBankTurnsRight) {
    scenario s = spherical_scenario();
    s.vehicle.lift_to_drag = 0.3;
    s.entry.altitude_km = 60;
    s.entry.speed_km_s = 6;
    s.entry.flight_path_angle_deg = 0;
    s.entry.heading_deg = 0;  // north, from the equator
    const sim::ellipsoid e(s.planet.radius_km, 0);
    for (const double bank : {60.0, -60.0}) {
        s.vehicle.bank_angle_deg = bank;
        const sim::spherical_params p = sim::derive_spherical_params(s);
        const sim::spherical_state y = fly(p, sim::spherical_entry_state(s), 30, 1e-10);
        const sim::ground_view g = sim::view_from_ground(p, e, 30, y.data());
        EXPECT_GT(bank > 0 ? g.place.longitude_deg : -g.place.longitude_deg, 0.001) << bank;
    }
}

TEST(Spherical, BankScheduleIsLinearBetweenRowsAndHeldBeyond) {
    sim::bank_schedule b;
    b.against = sim::bank_variable::time;
    b.size = 3;
    b.rows[0] = {100, 60};
    b.rows[1] = {110, -60};
    b.rows[2] = {200, -30};
    for (const auto& [x, bank] : {std::pair{0.0, 60.0}, {100.0, 60.0}, {105.0, 0.0}, {110.0, -60.0},
                                 {155.0, -45.0}, {200.0, -30.0}, {1e9, -30.0}})
        EXPECT_DOUBLE_EQ(sim::scheduled_bank_deg(b, x), bank) << x;
}

}  // namespace

// ---- The scenario's keys ----

namespace {

TEST(SphericalScenario, PresetFillsThePlanetAndKeysBesideItOverride) {
    const scenario s = sim::parse_scenario(
        "[run]\nmodel = \"spherical\"\nprecision = \"double\"\nstepping = \"free\"\n"
        "[planet]\nrotation_rate_rad_s = 0.0\npreset = \"earth\"\n"
        "[vehicle]\nlift_to_drag = 0.3\nbank_schedule_relative_speed_km_s = [[2.0, 0.0], [6.5, 70.0]]\n"
        "[entry]\nlatitude_deg = -33.5\nframe = \"inertial\"\n",
        "preset");
    EXPECT_EQ(s.planet.radius_km, 6378.137);
    EXPECT_EQ(s.planet.flattening, 1 / 298.257223563);
    EXPECT_EQ(s.planet.gravitational_parameter_km3_s2, 398600.4418);
    EXPECT_EQ(s.planet.j2, 1.08262982131e-3);
    EXPECT_EQ(s.planet.rotation_rate_rad_s, 0.0);  // given beside the preset
    EXPECT_EQ(s.vehicle.bank_schedule.against, sim::bank_variable::relative_speed);
    EXPECT_EQ(s.vehicle.bank_schedule.size, 2u);
    EXPECT_EQ(s.entry.frame, sim::entry_frame::inertial);
    // Printed and read back: the same scenario.
    const scenario back = sim::parse_scenario(sim::to_toml(s), "printed");
    EXPECT_EQ(sim::to_toml(back), sim::to_toml(s));
    EXPECT_EQ(back.vehicle.bank_schedule.rows[1][1], 70.0);
}

TEST(SphericalScenario, BadKeysAreNamedWithTheirFault) {
    const std::string spherical = "[run]\nmodel = \"spherical\"\nprecision = \"double\"\nstepping = \"free\"\n";
    struct bad {
        std::string text, message;
    };
    const bad cases[] = {
        {spherical + "[entry]\nlatitude_deg = 91.0\n", "entry.latitude_deg must lie in [-90, 90] (got 91.0)"},
        {spherical + "[planet]\nflattening = 1.0\n", "planet.flattening must lie in [0, 1) (got 1.0)"},
        {spherical + "[planet]\nflattening = -0.1\n", "planet.flattening must not be negative"},
        {spherical + "[vehicle]\nbank_angle_deg = 200.0\n", "vehicle.bank_angle_deg must lie in [-180, 180]"},
        {spherical + "[vehicle]\nlift_to_drag = -0.2\n", "vehicle.lift_to_drag must not be negative"},
        {spherical + "[vehicle]\nbank_schedule_time_s = [[0.0, 10.0], [0.0, 20.0]]\n",
         "vehicle.bank_schedule_time_s row 2: the first column must increase"},
        {spherical + "[vehicle]\nbank_schedule_time_s = [[0.0, nan]]\n",
         "vehicle.bank_schedule_time_s row 1: must hold finite numbers"},
        {spherical + "[vehicle]\nbank_schedule_time_s = [[0.0, 10.0, 3.0]]\n",
         "vehicle.bank_schedule_time_s must be an array of rows [time_s, bank_deg]"},
        {spherical + "[vehicle]\nbank_schedule_time_s = []\n", "must be an array of rows"},
        {spherical + "[vehicle]\nbank_angle_deg = 10.0\nbank_schedule_time_s = [[0.0, 10.0]]\n",
         "vehicle.bank_angle_deg cannot be given with a bank schedule"},
        {spherical + "[vehicle]\nbank_schedule_time_s = [[0.0, 1.0]]\nbank_schedule_relative_speed_km_s = [[0.0, 1.0]]\n",
         "cannot be given with another bank schedule"},
        {spherical + "[planet]\npreset = \"pluto\"\n",
         "planet.preset must be \"none\", \"earth\", \"mars\", \"venus\" or \"titan\""},
        {spherical + "[entry]\nframe = \"fixed\"\n", "entry.frame must be \"rotating\" or \"inertial\""},
        {"[run]\nmodel = \"flat\"\n", "run.model must be \"planar\" or \"spherical\""},
        {"[run]\nmodel = \"spherical\"\nprecision = \"single\"\n",
         "run.precision must be \"double\" with run.model = \"spherical\""},
        {"[run]\nmodel = \"spherical\"\nstepping = \"legacy\"\n", "run.stepping must be \"free\""},
        {spherical + "[entry]\nposition_km = [6578.0, 0.0]\nvelocity_km_s = [0.0, 7.8]\n",
         "entry.position_km is planar"},
        {"[vehicle]\nlift_to_drag = 0.3\n", "vehicle.lift_to_drag applies to the spherical model only"},
        {"[planet]\npreset = \"earth\"\n",
         "bad.toml:2:10: planet.preset = \"earth\" sets planet.j2, which applies to the spherical model only"},
        {"[entry]\nheading_deg = 0.0\n", "entry.heading_deg applies to the spherical model only"},
    };
    for (const bad& b : cases) {
        try {
            (void)sim::parse_scenario(b.text, "bad.toml");
            ADD_FAILURE() << "accepted: " << b.text;
        } catch (const sim::scenario_error& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(b.message), std::string::npos) << what;
            EXPECT_EQ(what.find('\n'), std::string::npos) << what;
        }
    }
}

}  // namespace

// ---- Whole descents ----

namespace {

TEST(SphericalFlight, WithoutRotationFlatteningJ2AndLiftItLandsWhereThePlanarModelDoes) {
    // The built-in descent in double on free stepping, flown by both models,
    // in the exponential air and in the standard atmosphere (steeper there:
    // at 0.7 degrees it stays in orbit for hours in the thinner upper air).
    struct air_case {
        sim::air_model_kind air;
        double flight_path_angle_deg;
    };
    for (const air_case c : {air_case{sim::air_model_kind::exponential, 0.7}, air_case{sim::air_model_kind::us76, 3}})
    for (const double tol : {1e-8, 1e-10}) {
        SCOPED_TRACE(std::string(sim::air_model_name(c.air)));
        scenario planar = sim::builtin_scenario();
        planar.run.prec = sim::precision::double_;
        planar.run.stepping = sim::stepping_mode::free;
        planar.run.rel_tol = planar.run.abs_tol = tol;
        planar.atmosphere.model = c.air;
        planar.entry.flight_path_angle_deg = c.flight_path_angle_deg;
        scenario spherical = planar;
        spherical.run.model = sim::flight_model::spherical;
        sim::validate(spherical);
        const sim::flight_figures a = sim::fly(planar), b = sim::fly(spherical);
        ASSERT_EQ(a.end, sim::outcome::landed);
        ASSERT_EQ(b.end, sim::outcome::landed);
        // The planar model's own convergence from 1e-8 to 1e-13 is 1.5 ms and 12 m.
        EXPECT_NEAR(b.touchdown_time_s, a.touchdown_time_s, tol * 1e6) << tol;
        EXPECT_NEAR(b.touchdown_downrange_km, a.touchdown_downrange_km, tol * 2e6) << tol;
        EXPECT_NEAR(b.parachute_time_s, a.parachute_time_s, tol * 1e6) << tol;
        EXPECT_NEAR(b.touchdown_latitude_deg, 0, 1e-9);
        EXPECT_NEAR(b.touchdown_crossrange_km, 0, 1e-6);
        // The geodesic downrange is the ground track's, but for whole turns:
        // the foot on the entry's great circle is the nearest one.
        const double turn = 2 * std::numbers::pi * spherical.planet.radius_km;
        EXPECT_NEAR(std::remainder(b.touchdown_downrange_km - b.touchdown_geodesic_downrange_km, turn), 0, tol * 1e5);
    }
}

// Stages on a non-rotating sphere without lift: each opens and loads as on
// the planar model; on the Earth with lift, the first opening drops the lift
// and the stages open in turn all the same.
TEST(SphericalFlight, ParachuteStagesOpenAsOnThePlanarModel) {
    scenario planar = sim::load_scenario(SCENARIOS_DIR "/drogue-and-main.toml");
    scenario spherical = planar;
    spherical.run.model = sim::flight_model::spherical;
    sim::validate(spherical);
    const sim::flight_figures a = sim::fly(planar), b = sim::fly(spherical);
    ASSERT_EQ(a.end, sim::outcome::landed);
    ASSERT_EQ(b.end, sim::outcome::landed);
    ASSERT_EQ(b.stages_opened, 3);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(b.stages[i].time_s, a.stages[i].time_s, 1e-4);
        EXPECT_NEAR(b.stages[i].inflated_time_s, a.stages[i].inflated_time_s, 1e-4);
        EXPECT_NEAR(b.stages[i].peak_load_g, a.stages[i].peak_load_g, 1e-6 * a.stages[i].peak_load_g);
        EXPECT_NEAR(b.stages[i].mach, a.stages[i].mach, 1e-6);
    }
    EXPECT_NEAR(b.touchdown_time_s, a.touchdown_time_s, 1e-3);

    scenario lifting = spherical;
    ASSERT_TRUE(sim::apply_planet_preset(lifting, "earth"));
    lifting.vehicle.lift_to_drag = 0.3;
    lifting.vehicle.bank_angle_deg = 60;
    sim::validate(lifting);
    const sim::flight_figures c = sim::fly(lifting);
    ASSERT_EQ(c.end, sim::outcome::landed);
    EXPECT_EQ(c.stages_opened, 3);
    EXPECT_NEAR(c.stages[2].time_s - c.stages[1].time_s, 8.0, 1e-6);  // the disreefing delay
}

}  // namespace

// ---- The CSV of a spherical run ----

namespace {

TEST(SphericalFlight, CsvCarriesTheGroundTrackAndEndsAtTheLandingPoint) {
    scenario s = earth_scenario();
    s.vehicle.lift_to_drag = 0.3;
    s.vehicle.bank_angle_deg = -40;  // to the left: the crossrange grows negative
    s.entry.altitude_km = 120;
    s.entry.flight_path_angle_deg = 1.5;
    s.entry.latitude_deg = 10;
    s.entry.heading_deg = 30;
    s.run.output_interval_s = 10;
    test_support::scratch_dir dir;
    io::run_outputs<double> out;
    out.csv = out.spherical = true;
    ASSERT_TRUE(out.open(dir.path()));
    const sim::flight_figures f = sim::fly<double>(s, &out);
    std::vector<io::output_file*> set;
    out.add_to(set);
    std::string error;
    ASSERT_TRUE(io::commit_set(dir.path(), set, error)) << error;
    ASSERT_EQ(f.end, sim::outcome::landed);
    EXPECT_LT(f.touchdown_crossrange_km, -10);

    std::ifstream csv(dir.file("fall.csv"));
    std::string header, line, last;
    std::getline(csv, header);
    EXPECT_EQ(header + "\n", std::string(io::csv_header().substr(0, io::csv_header().size() - 1)) +
                                 std::string(io::csv_spherical_header()));
    int rows = 0;
    while (std::getline(csv, line)) {
        last = line;
        ++rows;
    }
    EXPECT_EQ(rows, f.records);
    // The last row is the touchdown: its last four columns are the landing figures.
    std::vector<double> v;
    for (std::size_t at = 0; at != std::string::npos;) {
        const std::size_t comma = last.find(',', at);
        v.push_back(std::stod(last.substr(at, comma - at)));
        at = comma == std::string::npos ? comma : comma + 1;
    }
    ASSERT_EQ(v.size(), 23u);
    EXPECT_EQ(v[0], f.touchdown_time_s);
    EXPECT_EQ(v[19], f.touchdown_latitude_deg);
    EXPECT_EQ(v[20], f.touchdown_longitude_deg);
    EXPECT_EQ(v[22], f.touchdown_crossrange_km);
    EXPECT_GE(v[21], 0);
    EXPECT_LT(v[21], 360);
    EXPECT_NEAR(v[5], s.run.stop_altitude_km, 1e-6);  // geodetic altitude at the ground event
}

}  // namespace

namespace {

// The figures come from the solution, not from the records: the output
// interval changes none of them.
TEST(SphericalFlight, FiguresDoNotDependOnTheOutputInterval) {
    scenario s = earth_scenario();
    s.vehicle.lift_to_drag = 0.3;
    s.vehicle.bank_angle_deg = 50;
    s.entry.altitude_km = 120;
    s.entry.flight_path_angle_deg = 1.5;
    const sim::flight_figures fine = sim::fly(s);
    s.run.output_interval_s = 700;
    const sim::flight_figures coarse = sim::fly(s);
    ASSERT_EQ(fine.end, sim::outcome::landed);
    ASSERT_EQ(coarse.end, sim::outcome::landed);
    EXPECT_EQ(coarse.peak_deceleration_g, fine.peak_deceleration_g);
    EXPECT_EQ(coarse.peak_dynamic_pressure_pa, fine.peak_dynamic_pressure_pa);
    EXPECT_EQ(coarse.peak_heat_flux_w_cm2, fine.peak_heat_flux_w_cm2);
    EXPECT_EQ(coarse.peak_heat_flux_time_s, fine.peak_heat_flux_time_s);
    EXPECT_EQ(coarse.heat_load_j_cm2, fine.heat_load_j_cm2);
    EXPECT_EQ(coarse.touchdown_time_s, fine.touchdown_time_s);
    EXPECT_EQ(coarse.touchdown_latitude_deg, fine.touchdown_latitude_deg);
    EXPECT_EQ(coarse.touchdown_crossrange_km, fine.touchdown_crossrange_km);
}

}  // namespace

// ---- The planet presets' example scenarios ----

namespace {

// Each example lands, with its figures where such an entry puts them: the
// peak deceleration and its altitude, and how long the descent takes.
TEST(PlanetScenarios, ExamplesLandWithSaneFigures) {
    struct example {
        const char* file;
        double g_low, g_high, altitude_low_km, altitude_high_km, time_low_s, time_high_s;
    };
    const example examples[] = {
        // A Pathfinder-class lander: about 15 g near 40 km, down in minutes.
        {"mars-entry.toml", 10, 20, 25, 50, 150, 600},
        // A Huygens-class probe: 12.4 g at 235 km measured; hours under the canopy.
        {"titan-entry.toml", 9, 16, 200, 290, 3600, 3 * 3600},
        // A Pioneer Venus small probe: hundreds of g near 75 km, an hour to the surface.
        {"venus-entry.toml", 200, 500, 60, 90, 2400, 5400},
    };
    for (const example& e : examples) {
        SCOPED_TRACE(e.file);
        const scenario s = sim::load_scenario(std::string(SCENARIOS_DIR "/") + e.file);
        ASSERT_NE(sim::air_model_of(s), nullptr);
        const sim::flight_figures f = sim::fly(s);
        ASSERT_EQ(f.end, sim::outcome::landed);
        EXPECT_GT(f.peak_deceleration_g, e.g_low);
        EXPECT_LT(f.peak_deceleration_g, e.g_high);
        EXPECT_GT(f.peak_deceleration_altitude_km, e.altitude_low_km);
        EXPECT_LT(f.peak_deceleration_altitude_km, e.altitude_high_km);
        EXPECT_GT(f.touchdown_time_s, e.time_low_s);
        EXPECT_LT(f.touchdown_time_s, e.time_high_s);
        EXPECT_TRUE(sim::scenario_warnings(s).empty()) << sim::scenario_warnings(s).front();
    }
}

}  // namespace
