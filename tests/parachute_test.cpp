// [[parachute]] stages: the drag law against its closed form through the
// records, the old [parachute] table reproduced by one stage, the sequence's
// rules (conditions, delay, release, a stage due at once), the opening loads
// against brute-force sampling, and the files that describe stages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "sim/engine.hpp"
#include "sim/plausibility.hpp"
#include "sim/scenario.hpp"

namespace {

using sim::flight_figures;
using sim::scenario;

struct recorder final : sim::record_sink<double> {
    std::vector<sim::flight_record<double>> records;
    bool record(const sim::flight_record<double>& r) override {
        records.push_back(r);
        return true;
    }
};

// The built-in vehicle in double on free stepping, and stages from TOML.
scenario with_stages(const std::string& stages) {
    return sim::parse_scenario("[run]\nprecision = \"double\"\nstepping = \"free\"\nrel_tol = 1e-10\n"
                               "abs_tol = 1e-10\n" +
                                   stages,
                               "test.toml");
}

scenario example() { return sim::load_scenario(SCENARIOS_DIR "/drogue-and-main.toml"); }

double vehicle_cd_area(const scenario& s) {
    return s.vehicle.drag_coefficient * std::numbers::pi * s.vehicle.reference_radius_m * s.vehicle.reference_radius_m;
}

// The sensed load of a record from its own dynamic pressure and the areas
// the stages describe: q (Cd A of the vehicle + of the canopies open, the
// inflating one at tau^n of its area) / (m g0).
double expected_load(const scenario& s, const flight_figures& f, const sim::flight_record<double>& r) {
    double cd_area = vehicle_cd_area(s);
    for (std::size_t i = 0; i < s.parachutes.size; ++i) {
        const sim::parachute_stage& c = s.parachutes.stage[i];
        const double opened = f.stages[i].time_s;
        if (!(r.time >= opened)) continue;
        bool cut = false;  // a later stage opened and cut it away
        for (std::size_t j = i + 1; j < s.parachutes.size; ++j)
            cut = cut || (s.parachutes.stage[j].release_previous && r.time >= f.stages[j].time_s);
        if (cut) continue;
        const double tau = c.inflation_time_s == 0 ? 1 : std::min(1.0, (r.time - opened) / c.inflation_time_s);
        cd_area += c.drag_coefficient * c.area_m2 * std::pow(tau, c.inflation_exponent);
    }
    return r.dynamic_pressure_pa * cd_area / (s.vehicle.mass_kg * sim::standard_gravity_m_s2);
}

// Every record's load, before, during and after each stage's inflation and
// across a release, is the closed form of the drag law at its time.
TEST(ParachuteStages, EveryRecordCarriesTheDragLawsLoad) {
    scenario s = example();
    s.run.output_interval_s = 0.25;
    recorder rec;
    const flight_figures f = sim::run_flight<double>(s, &rec);
    ASSERT_EQ(f.end, sim::outcome::landed);
    ASSERT_EQ(f.stages_opened, 3);
    int inflating = 0;
    for (const auto& r : rec.records) {
        const double expected = expected_load(s, f, r);
        ASSERT_NEAR(r.g_load, expected, 1e-9 * expected) << "t " << r.time;
        for (std::size_t i = 0; i < 3; ++i)
            inflating += r.time > f.stages[i].time_s && r.time < f.stages[i].inflated_time_s;
    }
    EXPECT_GT(inflating, 30);  // the records saw every inflation from inside
    // Each stage fills in its own time; the next one waits for that.
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_NEAR(f.stages[i].inflated_time_s - f.stages[i].time_s, s.parachutes.stage[i].inflation_time_s, 1e-9);
}

// The [parachute] table's parachute replaces the vehicle's drag area; a stage
// adds to it.  A stage of the vehicle's Cd and the area pi (r^2 - r_v^2),
// opening at once, is therefore the same parachute: the same landing.
TEST(ParachuteStages, OneInstantStageIsTheParachuteTable) {
    const scenario table = with_stages("");
    const double r = table.parachute.radius_m, rv = table.vehicle.reference_radius_m;
    const scenario staged = with_stages("[[parachute]]\ndrag_coefficient = 0.47\narea_m2 = " +
                                        sim::toml_number_text(std::numbers::pi * (r * r - rv * rv)) +
                                        "\ndeploy_altitude_km = 5.0\n");
    const flight_figures a = sim::simulate(table), b = sim::simulate(staged);
    ASSERT_EQ(a.end, sim::outcome::landed);
    ASSERT_EQ(b.end, sim::outcome::landed);
    EXPECT_EQ(a.parachute_time_s, b.parachute_time_s);  // before the opening nothing differs
    EXPECT_NEAR(b.touchdown_time_s, a.touchdown_time_s, 1e-9 * a.touchdown_time_s);
    EXPECT_NEAR(b.touchdown_downrange_km, a.touchdown_downrange_km, 1e-9 * a.touchdown_downrange_km);
    // The instant opening's shock is the table's opening deceleration.
    EXPECT_NEAR(b.stages[0].peak_load_g, a.parachute_opening_g, 1e-9 * a.parachute_opening_g);
    EXPECT_EQ(b.stages[0].peak_load_time_s, b.parachute_time_s);
}

// The opening loads are located on the solution: they bound a brute-force
// sampling every millisecond and come within its resolution, and do not move
// with the output interval.  The example's loads are a capsule's: a few g.
TEST(ParachuteStages, OpeningLoadsMatchAFineSamplingAndIgnoreTheOutputInterval) {
    scenario s = example();
    const flight_figures base = sim::simulate(s);
    ASSERT_EQ(base.stages_opened, 3);
    for (const double interval : {7.0, 1000.0}) {
        s.run.output_interval_s = interval;
        const flight_figures f = sim::simulate(s);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_NEAR(f.stages[i].peak_load_g, base.stages[i].peak_load_g, 1e-9 * base.stages[i].peak_load_g);
            EXPECT_NEAR(f.stages[i].time_s, base.stages[i].time_s, 1e-9);
        }
    }
    s.run.output_interval_s = 0.001;
    s.run.max_records = 100000000;
    recorder rec;
    (void)sim::run_flight<double>(s, &rec);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const double from = base.stages[i].time_s, to = i < 2 ? base.stages[i + 1].time_s : base.touchdown_time_s;
        // The sampling's resolution at its largest sample: how far the load
        // moves in a millisecond on either side (the peak may be a corner,
        // at the end of an inflation, between two samples).
        double sampled = 0, resolution = 0;
        for (std::size_t k = 1; k + 1 < rec.records.size(); ++k) {
            const auto& r = rec.records[k];
            if (!(r.time > from && r.time < to) || r.g_load <= sampled) continue;
            sampled = r.g_load;
            resolution = std::max(std::fabs(rec.records[k - 1].g_load - sampled),
                                  std::fabs(rec.records[k + 1].g_load - sampled));
        }
        const sim::stage_figures& g = base.stages[i];
        EXPECT_GE(g.peak_load_g, sampled * (1 - 1e-12));
        EXPECT_LE(g.peak_load_g, sampled + resolution);
        EXPECT_LT(resolution, 1e-3 * sampled);
        EXPECT_GT(g.peak_load_g, 1.0);
        EXPECT_LT(g.peak_load_g, 5.0);
        EXPECT_GE(g.peak_load_time_s, from);
        EXPECT_LE(g.peak_load_time_s, to);
    }
    EXPECT_EQ(base.parachute_opening_g, std::max({base.stages[0].peak_load_g, base.stages[1].peak_load_g,
                                                  base.stages[2].peak_load_g}));
    EXPECT_EQ(base.parachute_time_s, base.stages[0].time_s);
}

// When each stage opens: where its last condition to hold comes to hold.
TEST(ParachuteStages, AStageOpensWhereItsLastConditionComesToHold) {
    const std::string drogue = "[[parachute]]\ndrag_coefficient = 0.6\narea_m2 = 20.0\n";
    struct {
        const char* what;
        std::string stages;
        std::size_t stage;
        double (*measured)(const sim::stage_figures&, const flight_figures&);
        double expected;
    } cases[] = {
        {"altitude", drogue + "deploy_altitude_km = 9.0\n", 0,
         [](const sim::stage_figures& g, const flight_figures&) { return g.altitude_km; }, 9.0},
        {"Mach after the altitude", drogue + "deploy_altitude_km = 60.0\ndeploy_mach = 2.5\n", 0,
         [](const sim::stage_figures& g, const flight_figures&) { return g.mach; }, 2.5},
        {"dynamic pressure after the altitude", drogue + "deploy_altitude_km = 40.0\ndeploy_dynamic_pressure_pa = 5000.0\n",
         0, [](const sim::stage_figures& g, const flight_figures&) { return g.dynamic_pressure_pa; }, 5000.0},
        {"delay after the stage before", drogue + "deploy_altitude_km = 9.0\ninflation_time_s = 1.5\n" + drogue +
                                             "deploy_altitude_km = 9.0\ndeploy_delay_s = 4.0\n",
         1, [](const sim::stage_figures& g, const flight_figures& f) { return g.time_s - f.stages[0].time_s; }, 4.0},
        {"due when armed: at the full inflation before", drogue + "deploy_altitude_km = 9.0\ninflation_time_s = 1.5\n" +
                                                             drogue + "deploy_altitude_km = 12.0\n",
         1, [](const sim::stage_figures& g, const flight_figures& f) { return g.time_s - f.stages[0].time_s; }, 1.5},
        {"entry below the altitude: at once", drogue + "deploy_altitude_km = 250.0\n", 0,
         [](const sim::stage_figures& g, const flight_figures&) { return g.time_s; }, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const flight_figures f = sim::simulate(with_stages(c.stages));
        ASSERT_EQ(f.end, sim::outcome::landed);
        ASSERT_GT(f.stages_opened, static_cast<int>(c.stage));
        EXPECT_NEAR(c.measured(f.stages[c.stage], f), c.expected, 1e-7 * std::max(1.0, c.expected));
    }
    // The Mach and pressure cases: the altitude alone was met far earlier.
    const flight_figures mach = sim::simulate(with_stages(cases[1].stages));
    EXPECT_LT(mach.stages[0].altitude_km, 59.0);
}

// A stage below the ground never opens; a landing while a canopy fills leaves
// it not full.  Both land, with the figures of what happened.
TEST(ParachuteStages, StagesCutShortByTheGround) {
    const flight_figures f = sim::simulate(with_stages(
        "[[parachute]]\ndrag_coefficient = 0.6\narea_m2 = 20.0\ndeploy_altitude_km = 0.05\ninflation_time_s = 60.0\n"
        "[[parachute]]\ndrag_coefficient = 0.6\narea_m2 = 20.0\ndeploy_altitude_km = -1.0\n"));
    ASSERT_EQ(f.end, sim::outcome::landed);
    EXPECT_EQ(f.stages_opened, 1);
    EXPECT_TRUE(std::isnan(f.stages[0].inflated_time_s));
    EXPECT_FALSE(std::isnan(f.stages[0].peak_load_g));
    EXPECT_TRUE(std::isnan(f.stages[1].time_s));
}

// An inflation shorter than the time's resolution at the opening is at once:
// the stage is full there and the next one is armed, in either precision.
TEST(ParachuteStages, AnInflationBelowTheTimesResolutionIsAtOnce) {
    for (const auto& [precision, inflation] : {std::pair{sim::precision::double_, "1e-300"},
                                               std::pair{sim::precision::single_, "1e-9"}}) {
        SCOPED_TRACE(inflation);
        const sim::precision prec = precision;  // a copy: a lambda may not capture a structured binding in C++20
        const auto fly = [prec](const std::string& time) {
            scenario s = with_stages("[[parachute]]\ndrag_coefficient = 0.6\narea_m2 = 20.0\ndeploy_altitude_km = 9.0\n"
                                     "inflation_time_s = " + time + "\n[[parachute]]\ndrag_coefficient = 0.8\n"
                                     "area_m2 = 200.0\ndeploy_altitude_km = 3.0\n");
            s.run.prec = prec;
            if (prec == sim::precision::single_) s.run.rel_tol = s.run.abs_tol = 1e-6;
            return sim::simulate(s);
        };
        const flight_figures tiny = fly(inflation), instant = fly("0.0");
        ASSERT_EQ(tiny.end, sim::outcome::landed);
        EXPECT_EQ(tiny.stages_opened, 2);
        EXPECT_EQ(tiny.stages[0].inflated_time_s, tiny.stages[0].time_s);
        EXPECT_EQ(tiny.touchdown_time_s, instant.touchdown_time_s);
    }
}

// Stages in single precision fly too, and land where double does.
TEST(ParachuteStages, SinglePrecisionAgreesWithDouble) {
    scenario s = example();
    const flight_figures d = sim::simulate(s);
    s.run.prec = sim::precision::single_;
    s.run.rel_tol = 1e-6;
    s.run.abs_tol = 1e-6;
    const flight_figures f = sim::simulate(s);
    ASSERT_EQ(f.end, sim::outcome::landed);
    ASSERT_EQ(f.stages_opened, 3);
    EXPECT_NEAR(f.touchdown_time_s, d.touchdown_time_s, 1e-3 * d.touchdown_time_s);
    // Single precision's peak at the end of an inflation moves by up to 3e-3
    // as its tolerance goes from 0.8e-6 to 2e-6.
    EXPECT_NEAR(f.stages[1].peak_load_g, d.stages[1].peak_load_g, 5e-3 * d.stages[1].peak_load_g);
}

// ---- The files ------------------------------------------------------------------

TEST(ParachuteScenario, StagesPrintAndReadBackBitForBit) {
    scenario s = example();
    ASSERT_EQ(s.parachutes.size, 3u);
    EXPECT_EQ(s.parachutes.stage[0].name_view(), "drogues");
    EXPECT_EQ(*s.parachutes.stage[0].deploy_mach, 0.8);
    EXPECT_FALSE(s.parachutes.stage[1].deploy_mach.has_value());
    EXPECT_TRUE(s.parachutes.stage[1].release_previous);
    s.parachutes.stage[2].deploy_dynamic_pressure_pa = 1234.5;
    // 31 characters are 31 whatever their bytes; quotes and backslashes are escaped.
    std::string accented;
    for (int i = 0; i < 30; ++i) accented += "\u00e9";
    ASSERT_TRUE(s.parachutes.stage[0].set_name(accented + "\""));
    ASSERT_TRUE(s.parachutes.stage[1].set_name("a\\b \u2014 \U0001F680"));
    const std::string text = sim::to_toml(s);
    const scenario back = sim::parse_scenario(text, "back.toml");
    EXPECT_EQ(sim::to_toml(back), text);
    EXPECT_EQ(back.parachutes.stage[2].deploy_dynamic_pressure_pa, 1234.5);
    EXPECT_EQ(back.parachutes.stage[0].name_view(), accented + "\"");
    EXPECT_EQ(back.parachutes.stage[1].name_view(), "a\\b \u2014 \U0001F680");
    // Without stages the printed file shows one commented out, and reads back without any.
    const scenario none = sim::parse_scenario(sim::to_toml(sim::builtin_scenario()), "builtin.toml");
    EXPECT_TRUE(none.parachutes.empty());
    EXPECT_EQ(sim::to_toml(none), sim::to_toml(sim::builtin_scenario()));
}

TEST(ParachuteScenario, BadStagesAreNamedWithTheirFault) {
    const std::string ok = "drag_coefficient = 1.0\narea_m2 = 2.0\ndeploy_altitude_km = 3.0\n";
    const std::string free = "[run]\nstepping = \"free\"\nrel_tol = 1e-6\n";
    const struct {
        std::string text, message;
    } cases[] = {
        {"[parachute]\nradius_m = 3.0\n[[parachute]]\n" + ok,
         "test.toml:3:1: [parachute] and [[parachute]] cannot both be given"},
        {free + "[[parachute]]\n" + ok + "[parachute]\nradius_m = 3.0\n",
         "[parachute] and [[parachute]] cannot both be given"},
        {"[[parachute]]\n" + ok, "run.stepping must be \"free\" with [[parachute]] stages"},
        {free + "[[parachute]]\ndrag_coefficient = 1.0\narea_m2 = 2.0\n",
         "test.toml:4:1: parachute[0].deploy_altitude_km is missing"},
        {free + "[[parachute]]\n" + ok + "[[parachute]]\ndrag_coefficient = 1.0\narea_m2 = -2.0\ndeploy_altitude_km = 3.0\n",
         "test.toml:10:11: parachute[1].area_m2 must be positive (got -2.0)"},
        {free + "[[parachute]]\n" + ok + "drag_coeficient = 1.0\n",
         "unknown key 'parachute[0].drag_coeficient' (did you mean 'parachute[0].drag_coefficient'?)"},
        {free + "[[parachute]]\n" + ok + "cd = 1.0\n", "(valid keys of [[parachute]]: name, drag_coefficient"},
        {free + "[[parachute]]\n" + ok + "name = \"a\\nb\"\n", "parachute[0].name must not contain a control character"},
        {free + "[[parachute]]\n" + ok + "name = \"a\\u0000b\"\n", "parachute[0].name must not contain a control"},
        {free + "[[parachute]]\n" + ok + "name = \"a\\u009bb\"\n", "parachute[0].name must not contain a control"},
        {free + "[[parachute]]\n" + ok + "name = \"" + std::string(32, 'x') + "\"\n",
         "parachute[0].name is longer than 31 characters"},
        {free + "[[parachute]]\n" + ok + "release_previous = true\n", "parachute[0].release_previous is true on the first stage"},
        {free + "[[parachute]]\n" + ok + "inflation_exponent = 0.0\n", "parachute[0].inflation_exponent must be positive"},
        {free + "[[parachute]]\n" + ok + "inflation_time_s = -1.0\n", "parachute[0].inflation_time_s must not be negative"},
        {free + "[[parachute]]\n" + ok + "deploy_mach = 0.0\n", "parachute[0].deploy_mach must be positive"},
        {free + "[[parachute]]\n" + ok + "deploy_mach = \"low\"\n", "parachute[0].deploy_mach must be a number, not a string"},
        {"parachute = []\n" + free, "test.toml:1:13: parachute is an empty array"},
        {"parachute = [1]\n" + free, "parachute[0] must be a table"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            (void)sim::parse_scenario(c.text, "test.toml");
            ADD_FAILURE() << "accepted";
        } catch (const sim::scenario_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    std::string many = free;
    for (int i = 0; i < 9; ++i) many += "[[parachute]]\n" + ok;
    EXPECT_THROW((void)sim::parse_scenario(many, "test.toml"), sim::scenario_error);
}

// A study draws a stage's numbers by its index; a stage the scenario lacks has no key.
TEST(ParachuteScenario, StageNumbersAreNumericKeys) {
    scenario s = example();
    EXPECT_EQ(sim::get_numeric(s, "parachute[1].deploy_altitude_km"), 3.0);
    EXPECT_FALSE(sim::get_numeric(s, "parachute[1].deploy_mach").has_value());
    EXPECT_TRUE(sim::set_numeric(s, "parachute[1].deploy_mach", 0.5));
    EXPECT_EQ(s.parachutes.stage[1].deploy_mach, 0.5);
    EXPECT_TRUE(sim::set_numeric(s, "parachute[2].area_m2", 1000));
    EXPECT_EQ(s.parachutes.stage[2].area_m2, 1000);
    for (const char* absent : {"parachute[3].area_m2", "parachute[01].area_m2", "parachute[1].name",
                               "parachute[1].release_previous", "parachute[].area_m2", "parachute[8].area_m2"})
        EXPECT_FALSE(sim::set_numeric(s, absent, 1)) << absent;
    const auto keys = sim::numeric_keys();
    EXPECT_NE(std::find(keys.begin(), keys.end(), "parachute[7].inflation_time_s"), keys.end());
    // A drawn value the stage cannot take is a fault of the drawn scenario.
    EXPECT_TRUE(sim::set_numeric(s, "parachute[0].inflation_time_s", -1));
    EXPECT_EQ(sim::find_fault(s)->first, "parachute[0].inflation_time_s");
}

TEST(ParachuteScenario, WarningsNameTheSuspectStage) {
    const std::string stage = "[[parachute]]\ndrag_coefficient = 0.6\narea_m2 = 20.0\n";
    const struct {
        std::string stages, warning;
    } cases[] = {
        {stage + "deploy_altitude_km = 60.0\n", "parachute[0].deploy_altitude_km = 60 is above 50 km"},
        {stage + "deploy_altitude_km = 5.0\ndeploy_mach = 3.0\n", "parachute[0].deploy_mach = 3 is above Mach 2"},
        {stage + "deploy_altitude_km = 5.0\ninflation_time_s = 120.0\n", "parachute[0].inflation_time_s = 120 is longer"},
        {stage + "deploy_altitude_km = 5.0\n" + stage + "deploy_altitude_km = 8.0\n",
         "parachute[1].deploy_altitude_km = 8 is above parachute[0].deploy_altitude_km = 5"},
        {stage + "deploy_altitude_km = -1.0\n", "the stage can never open"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.warning);
        const std::vector<std::string> w = sim::scenario_warnings(with_stages(c.stages));
        ASSERT_EQ(w.size(), 1u);
        EXPECT_NE(w[0].find(c.warning), std::string::npos) << w[0];
    }
    EXPECT_TRUE(sim::scenario_warnings(example()).empty());
    // Opened above Mach 2 (the altitude alone at 40 km): the flight says so.
    const scenario fast = with_stages(stage + "deploy_altitude_km = 40.0\n");
    const std::vector<std::string> w = sim::flight_warnings(fast, sim::simulate(fast));
    ASSERT_EQ(w.size(), 1u);
    EXPECT_NE(w[0].find("parachute[0] opened at Mach"), std::string::npos) << w[0];
}

}  // namespace
