// How a run ends on hostile input.  Each value that once stopped the time of
// a run (every record at t = 0 up to the record limit, or hours of CPU for
// no record) or ended one in success with infinities is refused by
// validation, which names the key and its range; flown regardless, it ends
// with the outcome that says what happened, within a few passes of work, and
// no record it writes holds an infinity.  A lifting vehicle banked beyond 90
// degrees, once stalled in a vertical dive, lands.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "sim/flight.hpp"
#include "sim/plausibility.hpp"
#include "sim/scenario.hpp"

namespace {

using sim::outcome;
using sim::scenario;

scenario planar_double() {
    scenario s = sim::builtin_scenario();
    s.run.prec = sim::precision::double_;
    return s;
}

scenario planar_free() {
    scenario s = planar_double();
    s.run.stepping = sim::stepping_mode::free;
    return s;
}

scenario earth() {
    scenario s = planar_free();
    s.run.model = sim::flight_model::spherical;
    EXPECT_TRUE(sim::apply_planet_preset(s, "earth"));
    return s;
}

// A capsule with a little lift over the Earth in the exponential air, no
// parachute: banked beyond 90 degrees it dived vertically and stalled there.
scenario banked(double bank_deg, double lift_to_drag) {
    scenario s = earth();
    s.atmosphere.model = sim::air_model_kind::exponential;
    s.vehicle.mass_kg = 5500;
    s.vehicle.drag_coefficient = 1.3;
    s.vehicle.reference_radius_m = 1.95;
    s.vehicle.lift_to_drag = lift_to_drag;
    s.vehicle.bank_angle_deg = bank_deg;
    s.parachute.enabled = false;
    s.entry.altitude_km = 122;
    s.entry.speed_km_s = 7.6;
    s.entry.flight_path_angle_deg = 1.5;
    s.entry.latitude_deg = 20;
    s.entry.longitude_deg = -150;
    s.entry.heading_deg = 60;
    return s;
}

// Counts the records and whether each column of each one is finite.
class finite_records final : public sim::record_sink<double> {
public:
    int count = 0, non_finite = 0;
    bool spherical = false;
    bool record(const sim::flight_record<double>& r) override {
        ++count;
        non_finite += !r.finite(true, spherical);
        return true;
    }
};

struct hostile {
    const char* what;
    std::function<scenario()> make;
    const char* refused;  // what validation says; null: a valid scenario
    outcome end;          // flown (regardless of validation)
    long max_evaluations;
    const char* ending = nullptr;  // in the message of a run that did not land
    const char* warning = nullptr;  // in one of the scenario's warnings
};

// Whether a text shows a number that is not finite ("inf", "-nan").
bool shows_non_finite(const std::string& text) {
    for (const char* word : {"inf ", "nan ", "inf)", "nan)", "NaN", "Inf"})
        if (text.find(word) != std::string::npos) return true;
    return false;
}

// Validation's verdict, then the flight's.
void expect_ends(const hostile& h) {
    SCOPED_TRACE(h.what);
    const scenario s = h.make();
    const std::optional<std::pair<std::string, std::string>> fault = sim::find_fault(s);
    if (h.refused == nullptr) {
        EXPECT_FALSE(fault) << fault->first << " " << fault->second;
    } else {
        ASSERT_TRUE(fault);
        EXPECT_NE((fault->first + " " + fault->second).find(h.refused), std::string::npos)
            << fault->first << " " << fault->second;
    }
    finite_records sink;
    sink.spherical = s.run.model == sim::flight_model::spherical;
    const sim::flight_figures f = sim::fly<double>(s, &sink);
    EXPECT_EQ(sim::outcome_name(f.end), std::string(sim::outcome_name(h.end)));
    EXPECT_LE(f.evaluations, h.max_evaluations);
    EXPECT_EQ(sink.non_finite, 0) << "records with a non-finite column";
    EXPECT_EQ(sink.count, f.records);
    // The record limit only with as many records.
    EXPECT_EQ(f.end == outcome::record_limit, f.records == s.run.max_records && f.end != outcome::landed);
    if (h.ending != nullptr) {
        EXPECT_NE(sim::ending_text(f).find(h.ending), std::string::npos) << sim::ending_text(f);
    }
    bool warned = h.warning == nullptr;
    for (const std::string& w : sim::scenario_warnings(s)) {
        EXPECT_FALSE(shows_non_finite(w)) << w;
        warned = warned || w.find(h.warning) != std::string::npos;
    }
    EXPECT_TRUE(warned) << h.warning;
}

TEST(RunEnd, ValuesThatStoppedTheTimeAreRefusedAndStallNamed) {
    const auto edited = [](scenario (*base)(), std::function<void(scenario&)> edit) {
        return [base, edit] {
            scenario s = base();
            edit(s);
            return s;
        };
    };
    const hostile rows[] = {
        // Planar, double: every record at t = 0 with an infinite acceleration, up to the record limit.
        {"a vehicle of 1e-300 kg", edited(planar_double, [](scenario& s) { s.vehicle.mass_kg = 1e-300; }),
         "vehicle.mass_kg must lie in [1e-6, 1e9] (got 1e-300)", outcome::time_stalled, 100,
         "time_stalled: the time stopped advancing at t = 0.000 s"},
        {"a drag coefficient of 1e300",
         edited(planar_double, [](scenario& s) { s.vehicle.drag_coefficient = 1e300; }),
         "vehicle.drag_coefficient must lie in [0, 10]", outcome::time_stalled, 100, "no record was written"},
        {"a drag area of 1e300 m radius",
         edited(planar_double, [](scenario& s) { s.vehicle.reference_radius_m = 1e300; }),
         "vehicle.reference_radius_m must lie in [0.001, 1000]", outcome::time_stalled, 100},
        {"air 1e300 times as dense",
         edited(planar_double, [](scenario& s) { s.atmosphere.density_factor = 1e300; }),
         "atmosphere.density_factor must lie in [0, 1000]", outcome::time_stalled, 100},
        {"a ballistic coefficient of 1e-300",
         edited(planar_double, [](scenario& s) { s.vehicle.ballistic_coefficient_kg_m2 = 1e-300; }),
         "vehicle.ballistic_coefficient_kg_m2 must lie in [0.01, 1e6]", outcome::time_stalled, 100},
        // Free stepping: steps of 1e-290 s, a pass of evaluations at a time.
        {"free stepping, 1e-300 kg", edited(planar_free, [](scenario& s) { s.vehicle.mass_kg = 1e-300; }),
         "vehicle.mass_kg must lie in", outcome::time_stalled, 10000},
        // Spherical: 239 s and 20 s of CPU for no record.
        {"a lift-to-drag ratio of 1e300", edited(earth, [](scenario& s) { s.vehicle.lift_to_drag = 1e300; }),
         "vehicle.lift_to_drag must lie in [0, 10]", outcome::time_stalled, 10000},
        {"spherical, 1e-300 kg", edited(earth, [](scenario& s) { s.vehicle.mass_kg = 1e-300; }),
         "vehicle.mass_kg must lie in", outcome::time_stalled, 10000},
        // Banked beyond 90 degrees: the path turned vertical and 59 million
        // evaluations ended at the record limit 14.6 km up; L/D 0.5 took
        // 560 000 steps, and L/D 3 pinned the path 0.0002 degrees off vertical.
        {"bank 180, L/D 0.3", [] { return banked(180, 0.3); }, nullptr, outcome::landed, 20000},
        {"bank 120, L/D 0.3", [] { return banked(120, 0.3); }, nullptr, outcome::landed, 20000},
        {"bank -150, L/D 0.5", [] { return banked(-150, 0.5); }, nullptr, outcome::landed, 20000},
        {"bank 180, L/D 3", [] { return banked(180, 3); }, nullptr, outcome::landed, 20000},
    };
    for (const hostile& h : rows) expect_ends(h);
}

TEST(RunEnd, NoRunEndsInSuccessWithInfinitiesAndEachSaysWhatStoppedIt) {
    const hostile rows[] = {
        // It "landed" at t = 0, status 0, with inf in the records.
        {"J2 of 1e300",
         [] {
             scenario s = earth();
             s.planet.j2 = 1e300;
             return s;
         },
         "planet.j2 must lie in [-0.1, 0.1]", outcome::time_stalled, 10000},
        // -nan and positions near 1e106 km, as record_limit.
        {"rel_tol 1",
         [] {
             scenario s = planar_free();
             s.run.rel_tol = 1;
             return s;
         },
         "run.rel_tol must lie in (0, 0.01]", outcome::non_finite_state, 10000, "non_finite_state"},
        // Status 0 with an infinite heat flux.
        {"a Sutton-Graves constant of 1e300",
         [] {
             scenario s = planar_double();
             s.atmosphere.sutton_graves_constant = 1e300;
             return s;
         },
         "atmosphere.sutton_graves_constant must lie in [1e-6, 0.01]", outcome::non_finite_state, 100000,
         "became infinite or NaN"},
        // An orbit that the evaluations cannot follow to the first output
        // time: 0 records was "record_limit, the records up to there were written".
        {"an orbit, the first output a day later",
         [] {
             scenario s = planar_free();
             s.entry.altitude_km = 1000;
             s.entry.speed_km_s = 7.35;
             s.entry.flight_path_angle_deg = 0;
             s.run.output_interval_s = 86400;
             s.run.max_records = 2;
             return s;
         },
         nullptr, outcome::evaluation_limit, 6100,
         "evaluation_limit: the evaluations ran out, run.max_records passes of the output loop of up to 3000 "
         "evaluations each, by t = "},
        // A speed whose square overflows: "a hyperbolic excess of inf km/s".
        {"a speed of 1e300 km/s",
         [] {
             scenario s = planar_double();
             s.entry.speed_km_s = 1e300;
             return s;
         },
         "entry.speed_km_s must lie in [0, 299792.458)", outcome::time_stalled, 100, nullptr,
         "by a hyperbolic excess of 1e+300 km/s"},
        {"the record limit",
         [] {
             scenario s = planar_double();
             s.run.max_records = 100;
             return s;
         },
         nullptr, outcome::record_limit, 100000, "(record_limit: the 100 records of run.max_records were written)"},
    };
    for (const hostile& h : rows) expect_ends(h);
}

}  // namespace
