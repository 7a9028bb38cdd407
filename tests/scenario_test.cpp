// Scenario files: the printed defaults read back exactly, the numeric keys,
// and one clear message for each kind of bad file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "sim/model.hpp"
#include "sim/scenario.hpp"

namespace {

using sim::scenario;

// Compares every numeric key's value with memcmp, so even 0.0 against -0.0, or two NaNs with
// different bits, count as different; then four settings that are not read through numeric keys.
void expect_same(const scenario& a, const scenario& b) {
    for (std::string_view key : sim::numeric_keys()) {
        const auto x = sim::get_numeric(a, key), y = sim::get_numeric(b, key);
        // A key present in one scenario and missing in the other fails here, before any bits are
        // compared.
        ASSERT_EQ(x.has_value(), y.has_value()) << key;
        if (x) {
            EXPECT_EQ(std::memcmp(&*x, &*y, sizeof(double)), 0) << key << ": " << *x << " vs " << *y;
        }
    }
    EXPECT_EQ(a.parachute.enabled, b.parachute.enabled);
    EXPECT_EQ(a.run.prec, b.run.prec);
    EXPECT_EQ(a.run.stepping, b.run.stepping);
    EXPECT_EQ(a.entry.uses_vectors(), b.entry.uses_vectors());
}

// The built-in scenario, printed by to_toml and parsed back, must equal itself bit for bit.
TEST(Scenario, PrintedScenarioReadsBackBitForBit) {
    expect_same(sim::parse_scenario(sim::to_toml(sim::builtin_scenario()), "defaults"), sim::builtin_scenario());

    // Every other form: vectors, an explicit gravitational parameter, no
    // parachute, double precision, values without a short decimal form.
    scenario odd = sim::builtin_scenario();
    // Setting a velocity component switches the entry to its vector form; the value needs all 17
    // significant digits to come back unchanged.
    ASSERT_TRUE(sim::set_numeric(odd, "entry.velocity_km_s[1]", 7.1234567890123456));
    // Not a numeric key (get_numeric gives nothing for it below), so expect_same does not compare
    // it; the printed text must still parse with it present.
    odd.planet.gravitational_parameter_km3_s2 = 398600.4418;
    odd.parachute.enabled = false;
    odd.run.prec = sim::precision::double_;
    odd.run.stepping = sim::stepping_mode::free;
    // One third has no short decimal form; only its full shortest round-trip digits read back to
    // the same bits.
    odd.vehicle.mass_kg = 1.0 / 3.0;
    odd.run.max_records = 123;
    // A negative stop altitude must also survive the round trip.
    odd.run.stop_altitude_km = -0.25;
    expect_same(sim::parse_scenario(sim::to_toml(odd), "odd"), odd);
}

TEST(Scenario, NumericKeysCoverTheSchemaAndSetWhatTheyGet) {
    const auto keys = sim::numeric_keys();
    ASSERT_FALSE(keys.empty());
    // The keys come in a fixed order, from planet.radius_km to run.stop_altitude_km, the same
    // order the dispersion messages list.
    EXPECT_EQ(keys.front(), "planet.radius_km");
    EXPECT_EQ(keys.back(), "run.stop_altitude_km");
    for (std::string_view key : keys) {
        scenario s = sim::builtin_scenario();
        s.parachutes.size = sim::parachute_stages::capacity;  // a stage's keys are those of a stage it has
        // 17.0 is set on a fresh scenario for each key and must read back exactly, so set and get
        // reach the same field.
        ASSERT_TRUE(sim::set_numeric(s, key, 17.0)) << key;
        EXPECT_EQ(sim::get_numeric(s, key), 17.0) << key;
    }
    scenario s = sim::builtin_scenario();
    // Near misses and non-numeric settings are refused rather than matched loosely.
    EXPECT_FALSE(sim::set_numeric(s, "vehicle.mass", 1.0));
    EXPECT_FALSE(sim::set_numeric(s, "run.precision", 1.0));
    EXPECT_FALSE(sim::get_numeric(s, "nonsense").has_value());
    // A real-valued setting outside the key list reads as absent.
    EXPECT_FALSE(sim::get_numeric(s, "planet.gravitational_parameter_km3_s2").has_value());
    // The built-in scenario gives its entry by angles, so a position component reads as absent
    // until the vector form is in use.
    EXPECT_FALSE(sim::get_numeric(s, "entry.position_km[0]").has_value());

    // A vector component turns the angle form into the same state as vectors.
    const auto before = sim::entry_state<double>(s);
    // Writing one position component converts the whole entry to vectors; with 0 here the
    // resulting state must equal the one before.
    ASSERT_TRUE(sim::set_numeric(s, "entry.position_km[1]", 0.0));
    EXPECT_TRUE(s.entry.uses_vectors());
    EXPECT_EQ(sim::entry_state<double>(s), before);
}

TEST(Scenario, DerivedModelOfTheBuiltInScenarioIsTheLegacyOne) {
    // The legacy literals, in the legacy grouping.
    const sim::model_params p = sim::derive_model_params<float>(sim::builtin_scenario());
    // EXPECT_EQ on floats: each parameter must come from these float literals with the same
    // operations in the same grouping, since regrouping can change the last bit.
    EXPECT_EQ(p.mu, (6.67408e-11f * 5.9722e24f) * 1e-9f);
    EXPECT_EQ(p.r_earth, 6378.0f);
    EXPECT_EQ(p.rho0, (101000.0f * 29.0f) / (8314.0f * 300.0f));
    EXPECT_EQ(p.inv_scale_height, (9814.0f * 29.0f) / (8314.0f * 300.0f));
    EXPECT_EQ(p.k_drag, (500.0f * (((2.0f * 2.0f) * 3.1415927f) * 0.47f)) / 2800.0f);
    // The first component of the float entry state must match the literal exactly too.
    EXPECT_EQ(sim::entry_state<float>(sim::builtin_scenario())[0], 6578.0f);
}

// Each bad text must throw scenario_error with a single-line message holding the row's fragment; a
// position, where given, reads f.toml:line:column.
TEST(Scenario, BadFilesGetOneClearMessage) {
    struct row {
        const char* text;
        const char* message;  // a part of the message
    };
    const row rows[] = {
        {"[vehicle]\nmass_kg = = 3\n", "f.toml:2:"},                                       // syntax, with position
        {"[vehicle]\nmass = 3000.0\n", "f.toml:2:1: unknown key 'vehicle.mass' (did you mean 'vehicle.mass_kg'?)"},
        {"[vehicel]\nmass_kg = 3000.0\n", "unknown key 'vehicel' (did you mean 'vehicle'?)"},
        {"[run]\nrel_tl = 1e-9\n", "did you mean 'run.rel_tol'?"},
        // No key near: the valid keys of that table, not a far-fetched guess.
        {"[vehicle]\ncd = 0.5\n", "unknown key 'vehicle.cd' (valid keys of [vehicle]: mass_kg, drag_coefficient, "
                                  "ballistic_coefficient_kg_m2, drag_coefficient_mach, aero_file, "
                                  "reference_radius_m, nose_radius_m, lift_to_drag, lift_to_drag_mach, bank_angle_deg, "
                                  "bank_schedule_time_s, bank_schedule_relative_speed_km_s)"},
        {"[entry]\ngamma_deg = 1.0\n", "unknown key 'entry.gamma_deg' (valid keys of [entry]: altitude_km, "
                                       "speed_km_s, flight_path_angle_deg, position_km, velocity_km_s, latitude_deg, "
                                       "longitude_deg, heading_deg, frame)"},
        {"cd = 0.5\n", "f.toml:1:1: unknown key 'cd' (valid tables: planet, atmosphere, vehicle, parachute, entry, "
                       "run, dispersion)"},
        {"vehicle = 3\n", "f.toml:1:11: vehicle must be a table"},
        {"[vehicle]\nmass_kg = \"heavy\"\n", "f.toml:2:11: vehicle.mass_kg must be a number, not a string"},
        {"[run]\nmax_records = 10.5\n", "run.max_records must be an integer"},
        {"[run]\nprecision = \"quad\"\n", "run.precision must be \"single\" or \"double\""},
        {"[parachute]\nenabled = 1\n", "parachute.enabled must be true or false"},
        {"[run]\nstepping = \"dense\"\n", "f.toml:2:12: run.stepping must be \"legacy\" or \"free\""},
        // The solver's floor, 4 epsilon of the run's real type.
        {"[run]\nstepping = \"free\"\n", "run.rel_tol must be at least 4.76837158203125e-07 (4 epsilon of "
                                           "single precision) with free stepping (got 1e-08)"},
        {"[run]\nstepping = \"free\"\nprecision = \"double\"\nrel_tol = 5e-16\n",
         "run.rel_tol must be at least 8.881784197001252e-16"},
        {"[entry]\nposition_km = [7000.0, 0.0]\n", "entry.velocity_km_s is missing"},
        {"[entry]\nvelocity_km_s = [0.0, 7.0]\n", "entry.position_km is missing"},
        {"[entry]\nposition_km = [7000.0]\nvelocity_km_s = [0.0, 7.0]\n", "must be an array of two numbers"},
        {"[entry]\naltitude_km = 100.0\nposition_km = [7000.0, 0.0]\nvelocity_km_s = [0.0, 7.0]\n",
         "f.toml:2:15: entry.altitude_km cannot be given with entry.position_km"},
        {"[vehicle]\nmass_kg = -5.0\n", "f.toml:2:11: vehicle.mass_kg must be positive (got -5.0)"},
        {"[vehicle]\nreference_radius_m = 0\n", "vehicle.reference_radius_m must be positive"},
        {"[vehicle]\nnose_radius_m = -1.0\n", "vehicle.nose_radius_m must be positive"},
        {"[run]\nrel_tol = 0.0\n", "run.rel_tol must be positive"},
        {"[run]\nabs_tol = -1e-9\n", "run.abs_tol must be positive"},
        {"[run]\noutput_interval_s = 0.0\n", "run.output_interval_s must be positive"},
        {"[run]\nmax_records = 0\n", "run.max_records must lie in [1, 1e8]"},
        {"[entry]\nflight_path_angle_deg = 90.0\n", "entry.flight_path_angle_deg must lie in (-90, 90)"},
        {"[entry]\nflight_path_angle_deg = -90.0\n", "must lie in (-90, 90)"},
        {"[entry]\naltitude_km = 3.0\n[run]\nstop_altitude_km = 3.0\n",
         "f.toml:2:15: entry.altitude_km gives an entry altitude of 3.0 km, not above run.stop_altitude_km"},
        {"[entry]\nposition_km = [6000.0, 0.0]\nvelocity_km_s = [0.0, 7.0]\n", "entry.position_km gives an entry altitude of -378.0 km"},
        {"[parachute]\ndeploy_altitude_km = -1.0\n", "parachute.deploy_altitude_km must not be negative"},
        {"[atmosphere]\ndensity_factor = -0.5\n", "atmosphere.density_factor must not be negative"},
        {"[atmosphere]\ntemperature_k = inf\n", "atmosphere.temperature_k must be a finite number"},
        {"[planet]\nmass_kg = 1e39\n", "planet.mass_kg is out of range for a single-precision run"},
        {"[planet]\ngravitational_parameter_km3_s2 = 0.0\n", "planet.gravitational_parameter_km3_s2 must be positive"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        // parse_scenario is the only call in the try, so reaching ADD_FAILURE means the text was
        // accepted.
        try {
            (void)sim::parse_scenario(r.text, "f.toml");
            ADD_FAILURE() << "accepted";
        } catch (const sim::scenario_error& e) {
            EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos) << e.what();
            // A newline anywhere in the message breaks the one-line rule.
            EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << "one line: " << e.what();
        }
    }
}

// dotted("a", 3) is "a.a.a": count copies of name joined by dots.
std::string dotted(const char* name, int count) {
    std::string text = name;
    for (int i = 1; i < count; ++i) text += "." + std::string(name);
    return text;
}

TEST(Scenario, NestingIsLimitedBeforeParsing) {
    // 64 levels pass the limit (and fail on the unknown table); 65 do not,
    // whether in a header, a dotted key below it, inline tables or arrays.
    const auto message = [](const std::string& text) {
        // Returns the error text, or "accepted" when parsing succeeds.
        try {
            (void)sim::parse_scenario(text, "f.toml");
        } catch (const sim::scenario_error& e) {
            return std::string(e.what());
        }
        return std::string("accepted");
    };
    // Sixty-four levels get past the depth check to the table check, which rejects the unknown
    // first name 'a'.
    EXPECT_NE(message("[" + dotted("a", 64) + "]\n").find("unknown key 'a'"), std::string::npos);
    // The k-th 'a' sits at column 2k, so column 129 is the dot after the 64th 'a', where a 65th
    // level would begin.
    EXPECT_EQ(message("[" + dotted("a", 65) + "]\n"), "f.toml:1:129: nested deeper than 64 levels");
    // Forty levels in the header plus 24 in the dotted key under it make 64, so the header's depth
    // counts toward the key's.
    EXPECT_NE(message("[" + dotted("a", 40) + "]\n" + dotted("b", 24) + " = 1\n").find("unknown key"),
              std::string::npos);
    EXPECT_EQ(message("[" + dotted("a", 40) + "]\n" + dotted("b", 25) + " = 1\n"),
              "f.toml:2:48: nested deeper than 64 levels");
    // Seventy nested array brackets in a value are over the limit too.
    EXPECT_NE(message("x = " + std::string(70, '[') + std::string(70, ']') + "\n").find("nested deeper"),
              std::string::npos);
    // Quoted names, strings and comments hold no levels; siblings do not add up.
    EXPECT_NE(message("\"" + dotted("a", 100) + "\" = 1 # " + dotted("c", 100) + "\nb = '''" + dotted("d", 100) +
                      "'''\n")
                  .find("unknown key"),
              std::string::npos);
    // A hundred and one sibling keys of three levels each in one inline table: each alone is
    // shallow, so siblings must not be summed.
    std::string wide = "[dispersion]\nx = {k.b.c = 1";
    for (int i = 0; i < 100; ++i) wide += ", k" + std::to_string(i) + ".b.c = 1";
    // The table sits under [dispersion], whose contents the parser leaves alone, so the text is
    // accepted outright.
    EXPECT_EQ(message(wide + "}\n"), "accepted");
}

TEST(Scenario, GoodFilesAndTheStudysTable) {
    // The study's table is left alone; integers stand for reals; a planet of
    // 1e32 kg, the top of its range, is fine.
    const scenario s = sim::parse_scenario(
        "[dispersion]\nruns = 100\nwhatever = \"x\"\n[vehicle]\nmass_kg = 3000\n"
        "[planet]\nmass_kg = 1e32\n[run]\nprecision = \"double\"\nstepping = \"free\"\n",
        "f.toml");
    EXPECT_EQ(s.run.stepping, sim::stepping_mode::free);
    // Free stepping must come from the file: the built-in scenario uses legacy stepping.
    EXPECT_EQ(sim::builtin_scenario().run.stepping, sim::stepping_mode::legacy);
    // At the floor exactly, free stepping in single precision is accepted.
    EXPECT_NO_THROW(sim::parse_scenario("[run]\nstepping = \"free\"\nrel_tol = 4.76837158203125e-07\n", "f.toml"));
    // The integer 3000 reads as the real 3000.0.
    EXPECT_EQ(s.vehicle.mass_kg, 3000.0);
    EXPECT_EQ(s.planet.mass_kg, 1e32);
    EXPECT_EQ(s.run.prec, sim::precision::double_);
    // A missing file, a directory and a device that never ends must each give scenario_error, so
    // load_scenario has to stop reading /dev/zero at some point.
    EXPECT_THROW(sim::load_scenario("/nonexistent/f.toml"), sim::scenario_error);
    EXPECT_THROW(sim::load_scenario("/"), sim::scenario_error);  // a directory
    EXPECT_THROW(sim::load_scenario("/dev/zero"), sim::scenario_error);  // endless
    // The built-in scenario passes validate without a throw.
    EXPECT_NO_THROW(sim::validate(sim::builtin_scenario()));
}

}  // namespace
