// Our figures beside independent ones: the Allen-Eggers closed form of a
// steep ballistic entry, and historic entries on three planets flown from
// their published vehicle and entry data (scenarios/validation), each
// compared with the published flight figure within a stated tolerance.
// docs/validation.md sets the same table out with its sources; the test
// prints the rows it checked so the page can be kept to them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

#include "sim/constants.hpp"
#include "sim/engine.hpp"
#include "sim/flight.hpp"
#include "sim/scenario.hpp"

namespace {

std::string validation_file(const std::string& name) { return SCENARIOS_DIR "/validation/" + name; }

// The records of a run, kept so that a crossing can be interpolated between
// the two that straddle it.
struct kept_record {
    double t, altitude_km, speed_m_s, mach;
};
class keep_records : public sim::record_sink<double> {
public:
    std::vector<kept_record> rows;
    bool record(const sim::flight_record<double>& r) override {
        rows.push_back({r.state_time_s, r.altitude_km, r.speed_m_s, r.mach});
        return true;
    }
};

// Where a falling quantity first reaches a level: time and altitude,
// linear between the records (at 0.02 s apart, far inside any tolerance
// here).  NaN when it never does.
struct crossing {
    double t = std::nan(""), altitude_km = std::nan("");
};
template <class Field>
crossing first_below(const std::vector<kept_record>& rows, Field field, double level) {
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const double a = field(rows[i - 1]), b = field(rows[i]);
        if (a > level && b <= level) {
            const double w = (a - level) / (a - b);
            return {rows[i - 1].t + w * (rows[i].t - rows[i - 1].t),
                    rows[i - 1].altitude_km + w * (rows[i].altitude_km - rows[i - 1].altitude_km)};
        }
    }
    return {};
}

struct flown {
    sim::flight_figures figures;
    std::vector<kept_record> rows;
};
// The scenario's run with records 0.02 s apart, down to `stop_km` (what is
// compared comes before it).
flown fly_file(const std::string& name, double stop_km = 0) {
    sim::scenario s = sim::load_scenario(validation_file(name));
    s.run.output_interval_s = 0.02;
    s.run.stop_altitude_km = stop_km;
    s.run.max_records = 2'000'000;
    keep_records sink;
    const sim::flight_figures f = sim::fly<double>(s, &sink);
    EXPECT_EQ(f.end, sim::outcome::landed) << name;
    return {f, std::move(sink.rows)};
}

void print_row(const std::string& what, double ours, double theirs, double tolerance) {
    std::printf("| %s | %.4g | %.4g | %+.1f %% | ±%.0f %% |\n", what.c_str(), ours, theirs,
                100 * (ours - theirs) / theirs, 100 * tolerance);
}

// ---- Allen-Eggers ----------------------------------------------------------------
// A ballistic entry at a constant flight-path angle gamma through an
// exponential atmosphere, gravity neglected, decelerates most at
// a = V^2 sin(gamma) / (2 e H), where the density is beta sin(gamma) / H
// (beta = m / (Cd A)).
struct allen_eggers {
    double peak_g, peak_altitude_km;
};
allen_eggers closed_form(const sim::scenario& s) {
    const auto& air = s.atmosphere;
    const double rt_over_m = air.gas_constant_j_kmol_k * air.temperature_k / air.molar_mass_kg_kmol;
    const double h_m = rt_over_m / (air.scale_height_gravity_mm_s2 / 1000);
    const double rho0 = air.surface_pressure_pa / rt_over_m;
    const double area = std::numbers::pi * s.vehicle.reference_radius_m * s.vehicle.reference_radius_m;
    const double beta = s.vehicle.mass_kg / (s.vehicle.drag_coefficient * area);
    const double sin_gamma = std::sin(s.entry.flight_path_angle_deg * std::numbers::pi / 180);
    const double v = s.entry.speed_km_s * 1000;
    return {v * v * sin_gamma / (2 * std::numbers::e * h_m) / sim::standard_gravity_m_s2,
            h_m * std::log(rho0 / (beta * sin_gamma / h_m)) / 1000};
}

// The published case: a 1 ft iron sphere falling vertically at 30 000 ft/s
// from 40 miles.  Gravity adds about 1 % to the peak.
TEST(Validation, AllenEggersIronSphere) {
    const sim::scenario s = sim::load_scenario(validation_file("allen-eggers-iron-sphere.toml"));
    const allen_eggers theirs = closed_form(s);
    const sim::flight_figures ours = sim::fly(s);
    print_row("iron sphere, peak deceleration (g)", ours.peak_deceleration_g, theirs.peak_g, 0.02);
    print_row("iron sphere, its altitude (km)", ours.peak_deceleration_altitude_km, theirs.peak_altitude_km, 0.01);
    EXPECT_NEAR(ours.peak_deceleration_g / theirs.peak_g, 1, 0.02);
    EXPECT_NEAR(ours.peak_deceleration_altitude_km / theirs.peak_altitude_km, 1, 0.01);
}

// The same sphere from 100 km at shallower angles.  The closed form holds
// the angle fixed; at 9.1 km/s, faster than a circular orbit, the path
// flattens as it falls, the more so the shallower it starts: 8 degrees
// peaks about 11 % below the closed form, 15 degrees and steeper within 3 %.
TEST(Validation, AllenEggersAcrossAngles) {
    struct row {
        double gamma_deg, tolerance;
    };
    for (const row r : {row{8, 0.12}, row{15, 0.03}, row{30, 0.03}, row{45, 0.03}, row{60, 0.03}}) {
        sim::scenario s = sim::load_scenario(validation_file("allen-eggers-iron-sphere.toml"));
        s.entry.altitude_km = 100;
        s.entry.flight_path_angle_deg = r.gamma_deg;
        const allen_eggers theirs = closed_form(s);
        const sim::flight_figures ours = sim::fly(s);
        print_row("iron sphere at " + std::to_string(int(r.gamma_deg)) + " deg, peak deceleration (g)",
                  ours.peak_deceleration_g, theirs.peak_g, r.tolerance);
        EXPECT_NEAR(ours.peak_deceleration_g / theirs.peak_g, 1, r.tolerance) << r.gamma_deg;
        EXPECT_NEAR(ours.peak_deceleration_altitude_km / theirs.peak_altitude_km, 1, 0.03) << r.gamma_deg;
    }
}

// ---- Historic entries ------------------------------------------------------------
// Each figure relative to the published one, within a tolerance that covers
// the published uncertainty and what our model leaves out (the day's
// atmosphere, a drag coefficient constant in Mach); docs/validation.md says
// which for each row.

TEST(Validation, StardustSlowsToItsDrogueMachWhereTheFlightDid) {
    // Drogue deployment at Mach 1.23, 137.9 s after the entry interface, at
    // 31.03 km (the mission's reconstruction).
    const flown run = fly_file("stardust.toml");
    const crossing c = first_below(run.rows, [](const kept_record& r) { return r.mach; }, 1.23);
    print_row("Stardust, Mach 1.23: altitude (km)", c.altitude_km, 31.03, 0.05);
    print_row("Stardust, Mach 1.23: time from entry (s)", c.t, 137.9, 0.15);
    EXPECT_NEAR(c.altitude_km / 31.03, 1, 0.05);
    EXPECT_NEAR(c.t / 137.9, 1, 0.15);
}

const auto speed = [](const kept_record& r) { return r.speed_m_s; };

TEST(Validation, HuygensPeakDecelerationAndParachuteSpeed) {
    // Measured by the probe's accelerometers: 12.36 g at 234.9 km; the
    // parachute sequence began at 157.1 km at 342.1 m/s.
    const flown run = fly_file("huygens.toml", 100);
    const sim::flight_figures& f = run.figures;
    print_row("Huygens, peak deceleration (g)", f.peak_deceleration_g, 12.36, 0.10);
    print_row("Huygens, its altitude (km)", f.peak_deceleration_altitude_km, 234.9, 0.12);
    EXPECT_NEAR(f.peak_deceleration_g / 12.36, 1, 0.10);
    EXPECT_NEAR(f.peak_deceleration_altitude_km / 234.9, 1, 0.12);
    const crossing c = first_below(run.rows, speed, 342.1);
    print_row("Huygens, 342.1 m/s: altitude (km)", c.altitude_km, 157.1, 0.12);
    EXPECT_NEAR(c.altitude_km / 157.1, 1, 0.12);
}

TEST(Validation, PathfinderSlowsTo400MetresASecondOnTime) {
    // About 160 s from the entry to 400 m/s.
    const flown run = fly_file("pathfinder.toml", 5);
    const crossing c = first_below(run.rows, speed, 400);
    print_row("Pathfinder, 400 m/s: time from entry (s)", c.t, 160, 0.10);
    EXPECT_NEAR(c.t / 160, 1, 0.10);
}

TEST(Validation, SchiaparelliReachesItsParachuteSpeedWhereTheFlightDid) {
    // The parachute opened at 12 km at 1730 km/h.
    const flown run = fly_file("schiaparelli.toml", 5);
    const crossing c = first_below(run.rows, speed, 1730 / 3.6);
    print_row("Schiaparelli, 480.6 m/s: altitude (km)", c.altitude_km, 12, 0.10);
    EXPECT_NEAR(c.altitude_km / 12, 1, 0.10);
}

}  // namespace
