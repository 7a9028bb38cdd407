// Plausibility warnings: a table of scenarios, each with the warnings it must
// give (by a phrase of each) and no others.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sim/plausibility.hpp"

namespace {

// One row of the scenario table: a label for failure messages, an edit applied to a fresh built-in
// scenario, and the phrases its warnings must contain.
struct warning_case {
    const char* what;
    // Mutates the scenario in place. The empty lambda of the first row keeps the built-in run,
    // which must give no warnings at all.
    std::function<void(sim::scenario&)> edit;
    // Each phrase is matched as a substring, so a fragment such as "climbs" is enough. An empty
    // vector demands that no warning is given.
    std::vector<std::string> phrases;  // one per expected warning, in order
};

// The spherical model, which flies a bank, in the precision and stepping it needs.
void spherical(sim::scenario& s) {
    s.run.model = sim::flight_model::spherical;
    s.run.prec = sim::precision::double_;
    s.run.stepping = sim::stepping_mode::free;
}

void expect_warnings(const std::vector<std::string>& got, const std::vector<std::string>& phrases,
                     const char* what) {
    // The counts are compared with ASSERT first, so the indexed loop below never reads past
    // phrases. On a mismatch the first warning actually given is printed to show which check
    // fired.
    ASSERT_EQ(got.size(), phrases.size()) << what << (got.empty() ? "" : ": first: " + got.front());
    // The i-th warning must contain the i-th phrase, so order matters. For the climbing radian
    // angle, "climbs" must come before "looks like radians".
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_NE(got[i].find(phrases[i]), std::string::npos) << what << ": " << got[i];
}

TEST(Plausibility, ScenarioWarningsSayWhy) {
    const std::vector<warning_case> cases = {
        {"the built-in run", [](sim::scenario&) {}, {}},
        {"a tangential start", [](sim::scenario& s) { s.entry.flight_path_angle_deg = 0; }, {}},
        {"a steep entry", [](sim::scenario& s) { s.entry.flight_path_angle_deg = 60; }, {}},
        {"a climbing angle", [](sim::scenario& s) { s.entry.flight_path_angle_deg = -2.5; },
         {"-2.5 climbs: the angle is measured below the horizontal, so an entry descends at a positive angle (2.5)"}},
        {"an angle in radians", [](sim::scenario& s) { s.entry.flight_path_angle_deg = 0.0436; },
         {"0.0436 looks like radians: so shallow an entry is all but tangential, while 0.0436 rad would be 2.5 "
          "degrees"}},
        {"a climbing radian angle", [](sim::scenario& s) { s.entry.flight_path_angle_deg = -0.0436; },
         {"climbs", "looks like radians"}},
        {"the radius given as the altitude", [](sim::scenario& s) { s.entry.altitude_km = 6578; },
         {"the entry altitude, 6578 km, is above 1000 km"}},
        {"m/s given as km/s", [](sim::scenario& s) { s.entry.speed_km_s = 7788; },
         {"the entry speed, 7788 km/s, is above the escape speed at the entry, 11.0086 km/s, by a hyperbolic "
          "excess of 7.79e+03 km/s",
          "the entry speed, 7788 km/s, is above the 16 km/s of the radiative heating correlation's table"}},
        // Beyond the radiative correlation's table (and so hyperbolic at the Earth), with and without it.
        {"beyond the radiative table", [](sim::scenario& s) { s.entry.speed_km_s = 16.5; },
         {"hyperbolic excess", "its velocity function is held at the table's last value there"}},
        {"beyond it without radiative heating",
         [](sim::scenario& s) {
             s.entry.speed_km_s = 16.5;
             // The same 16.5 km/s with radiative heating off drops the table warning and leaves
             // only the hyperbolic one.
             s.atmosphere.radiative_heating = sim::radiative_heating_model::none;
         },
         {"hyperbolic excess"}},
        // The escape speed at 200 km is 11.0086 km/s: 14.873 km/s has an excess of 10 km/s.
        {"a comet's return", [](sim::scenario& s) { s.entry.speed_km_s = 12.9; }, {}},
        {"just below the excess", [](sim::scenario& s) { s.entry.speed_km_s = 14.86; }, {}},
        {"just above the excess", [](sim::scenario& s) { s.entry.speed_km_s = 14.89; }, {"hyperbolic excess of 10"}},
        {"a climbing vector", [](sim::scenario& s) {
             // The position lies on the x axis, so the radial direction is x. Position·velocity =
             // 6578·0.1 = 657.8 > 0, an outward velocity.
             s.entry.position_km = std::array<double, 2>{6578, 0};
             s.entry.velocity_km_s = std::array<double, 2>{0.1, 7.8};
         },
         {"entry.velocity_km_s points away from the planet's centre"}},
        {"a descending vector", [](sim::scenario& s) {
             // Here position·velocity = 6578·(−0.1) < 0, an inward velocity, so no warning is
             // given.
             s.entry.position_km = std::array<double, 2>{6578, 0};
             s.entry.velocity_km_s = std::array<double, 2>{-0.1, 7.8};
         },
         {}},
        {"a bank in degrees", [](sim::scenario& s) { spherical(s), s.vehicle.bank_angle_deg = -55; }, {}},
        {"a bank in radians", [](sim::scenario& s) { spherical(s), s.vehicle.bank_angle_deg = 0.96; },
         {"vehicle.bank_angle_deg = 0.96 looks like radians: so small a bank barely turns the lift, while 0.96 rad "
          "would be 55 degrees"}},
        {"a reversal in radians", [](sim::scenario& s) {
             // Every row's angle is ±0.96, so the whole schedule lies within one degree of zero
             // and the radians warning fires.
             spherical(s);
             s.vehicle.bank_schedule.against = sim::bank_variable::time;
             s.vehicle.bank_schedule.size = 3;
             s.vehicle.bank_schedule.rows[0] = {0, 0.96};
             s.vehicle.bank_schedule.rows[1] = {470, 0.96};
             s.vehicle.bank_schedule.rows[2] = {481, -0.96};
         },
         {"the bank schedule's angles are all within 0.96 degrees of zero and look like radians"}},
        {"a reversal through zero in degrees", [](sim::scenario& s) {
             // The zero at 470 s sits between ±55 rows, so one zero angle alone does not make the
             // schedule look like radians.
             spherical(s);
             s.vehicle.bank_schedule.against = sim::bank_variable::time;
             s.vehicle.bank_schedule.size = 3;
             s.vehicle.bank_schedule.rows[0] = {0, 55};
             s.vehicle.bank_schedule.rows[1] = {470, 0};
             s.vehicle.bank_schedule.rows[2] = {481, -55};
         },
         {}},
        {"a parachute at 60 km", [](sim::scenario& s) { s.parachute.deploy_altitude_km = 60; },
         {"parachute.deploy_altitude_km = 60 is above 50 km"}},
        {"no parachute, its altitude left high", [](sim::scenario& s) {
             // With the parachute disabled, the same 60 km deploy altitude that warned above is
             // not checked.
             s.parachute.enabled = false;
             s.parachute.deploy_altitude_km = 60;
         },
         {}},
        // Another planet in the legacy run's air: said; in its own air, or
        // in an air of its own given by the keys, not.
        {"Mars in Earth's air", [](sim::scenario& s) {
             // The surface gravity in the phrase follows from these two fields: 42828.37 /
             // 3396.19² ≈ 0.003713 km/s², which is 3.713 m/s².
             s.planet.radius_km = 3396.19;
             s.planet.gravitational_parameter_km3_s2 = 42828.37;
         },
         {"the planet (radius 3396.19 km, surface gravity 3.713 m/s^2) is not the Earth, but the air is Earth's "
          "exponential air"}},
        {"Mars in an air of its own", [](sim::scenario& s) {
             s.planet.radius_km = 3396.19;
             s.planet.gravitational_parameter_km3_s2 = 42828.37;
             // A surface pressure of its own counts as Mars's own air, so the Earth's-air warning
             // no longer fires.
             s.atmosphere.surface_pressure_pa = 699;
         },
         {}},
        {"a planet like the Earth", [](sim::scenario& s) { s.planet.radius_km = 6200; }, {}},
        // In another planet's reference air the altitudes are those where it
        // is as thin as the Earth's at the Earth's thresholds: Titan's air
        // reaches far higher.
        {"Titan from 1270 km, a parachute at 157 km", [](sim::scenario& s) {
             spherical(s);
             sim::apply_planet_preset(s, "titan");
             sim::attach_air_profile(s);
             // 1270 km is above the 1000 km that warned for the Earth, yet gives no warning in
             // Titan's air.
             s.entry.altitude_km = 1270;
             s.parachute.deploy_altitude_km = 157;
         },
         {}},
        {"Titan, a parachute at 400 km", [](sim::scenario& s) {
             spherical(s);
             sim::apply_planet_preset(s, "titan");
             sim::attach_air_profile(s);
             // 400 km exceeds 229.3 km, Titan's counterpart of the Earth's 50 km, whereas 157 km
             // in the previous case stays below it.
             s.parachute.deploy_altitude_km = 400;
         },
         {"parachute.deploy_altitude_km = 400 is above 229.3 km (where this air is as thin as the Earth's at 50 km)"}},
    };
    for (const warning_case& c : cases) {
        // Each case starts from a fresh built-in scenario, so one row's edits never leak into the
        // next.
        sim::scenario s = sim::builtin_scenario();
        c.edit(s);
        // Warnings are only checked on scenarios that pass validation. An edit that made a
        // scenario invalid fails here rather than hiding behind a validation error.
        const auto fault = sim::find_fault(s);
        ASSERT_FALSE(fault) << c.what << ": the case must be a valid scenario: " << fault->first << " " << fault->second;
        expect_warnings(sim::scenario_warnings(s), c.phrases, c.what);
    }
}

TEST(Plausibility, ParachuteMachFromTheFlight) {
    struct mach_case {
        double mach;
        bool enabled;
        // The number of flight warnings this Mach must produce.
        std::size_t warnings;
    };
    for (const mach_case c : {mach_case{2.5, true, 1}, mach_case{2.0, true, 0}, mach_case{0.3, true, 0},
                              mach_case{sim::flight_figures::none, true, 0}}) {
        sim::scenario s = sim::builtin_scenario();
        s.parachute.enabled = c.enabled;
        sim::flight_figures f;
        f.parachute_mach = c.mach;
        const auto got = sim::flight_warnings(s, f);
        ASSERT_EQ(got.size(), c.warnings) << "Mach " << c.mach;
        if (!got.empty()) {
            // Only the 2.5 row reaches this check, and its message must name both the opening Mach
            // and the limit.
            EXPECT_NE(got[0].find("opened at Mach 2.5, above Mach 2"), std::string::npos) << got[0];
        }
    }
}

}  // namespace
