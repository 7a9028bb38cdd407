// The dispersion subcommand with the real engine: bad input, determinism,
// failing runs, and a study without spread reproducing the single run.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "io/figure_table.hpp"
#include "io/flight_map.hpp"
#include "io/json_report.hpp"
#include "io/number_text.hpp"
#include "io/run_output.hpp"
#include "sim/engine.hpp"
#include "sim/flight.hpp"
#include "sim/scenario.hpp"
#include "test_support.hpp"
#include "study/scenario_study.hpp"

namespace {

using test_support::read_file;
using test_support::scratch_dir;
using test_support::write_file;

// Exit status and captured standard output and standard error of one run_dispersion call.
struct outcome {
    int status;
    std::string out, err;
};

// Both captures start before run_dispersion and each Get call ends its own, so every outcome holds
// exactly what that one call printed and the next run begins with fresh captures.
outcome run(const study::dispersion_options& o) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = study::run_dispersion(o);
    std::string out = testing::internal::GetCapturedStdout();
    return {status, out, testing::internal::GetCapturedStderr()};
}

// Every test reads its scenario from s.toml and writes into out/ inside the scratch directory. The
// seed is fixed at 5, so two runs with the same options draw the same values, and threads defaults
// to 1.
study::dispersion_options options(const scratch_dir& dir, long long runs, long long threads = 1) {
    study::dispersion_options o;
    o.scenario_path = dir.file("s.toml");
    o.runs = runs;
    o.seed = 5;
    o.threads = threads;
    o.dir = dir.file("out");
    return o;
}

// Starts with one empty field, so an empty text gives one empty field and a trailing separator
// gives an empty last field: "a,b\n" split on '\n' is {"a,b", ""}. That is why runs.csv with a
// header and three rows splits into five pieces.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out(1);
    for (char c : text) {
        if (c == sep) out.emplace_back();
        else out.back() += c;
    }
    return out;
}

// Three normally drawn keys and one uniform one. The bad-count cases below use it as a valid table
// so that only --runs or --threads is wrong, and the determinism test appends it to a [run] table.
const char* const issue_table = R"([dispersion]
"entry.flight_path_angle_deg" = { normal = { mean = 0.7, sd = 0.05 } }
"vehicle.mass_kg"             = { uniform = { min = 2700, max = 2900 } }
"vehicle.drag_coefficient"    = { normal = { mean = 0.47, sd = 0.02, min = 0.3 } }
"atmosphere.density_factor"   = { normal = { mean = 1.0, sd = 0.1 } }
)";

// Each case must end with dispersion_bad_input before any work is done: nothing on standard
// output, a single error line under the subcommand's prefix holding the case's message, and no
// output directory.
TEST(DispersionCommand, BadInputIsOneLineAndWritesNothing) {
    struct bad {
        const char* scenario;  // nullptr: no file
        long long runs, threads;
        const char* message;
    };
    // The missing-file case expects the message to name s.toml. The key cases expect a suggestion
    // for a near name, or else the numeric keys of the named table, or of all tables starting with
    // planet.radius_km.
    const bad cases[] = {
        {issue_table, 0, 1, "--runs must be at least 1"},
        {issue_table, -3, 1, "--runs must be at least 1"},
        {issue_table, 10, -1, "--threads must be at least 1"},
        {nullptr, 10, 1, "s.toml"},
        {"[vehicle]\nmas_kg = 1\n[dispersion]\n", 10, 1, "mas_kg"},
        {"[run]\nprecision = \"single\"\n", 10, 1, "no [dispersion] table"},
        {"[dispersion]\n\"vehicle.mass\" = { normal = { mean = 1, sd = 1 } }", 10, 1,
         "\"vehicle.mass\" is not a numeric scenario key (did you mean \"vehicle.mass_kg\"?)"},
        {"[dispersion]\n\"parachute.enabled\" = { uniform = { min = 0, max = 1 } }", 10, 1,
         "\"parachute.enabled\" is not a numeric scenario key (numeric keys of [parachute]: parachute.radius_m, "
         "parachute.deploy_altitude_km)"},
        {"[dispersion]\ncd = { normal = { mean = 1, sd = 1 } }", 10, 1, "(numeric keys: planet.radius_km, "},
        {"[dispersion]\n\"vehicle.mass_kg\" = { normal = { mean = 2800, sd = -1 } }", 10, 1,
         "sd must not be negative"},
        {"[dispersion]\n\"vehicle.mass_kg\" = { uniform = { min = 2900, max = 2700 } }", 10, 1,
         "min is greater than max"},
    };
    // A fresh scratch directory per case, so an out directory left by one case cannot affect the
    // next case's check.
    for (const bad& c : cases) {
        scratch_dir dir;
        if (c.scenario != nullptr) write_file(dir.file("s.toml"), c.scenario);
        const outcome r = run(options(dir, c.runs, c.threads));
        EXPECT_EQ(r.status, study::dispersion_bad_input) << c.message;
        EXPECT_EQ(r.out, "");
        // rfind from position 0 can only match at the start, so this is a prefix test.
        EXPECT_EQ(r.err.rfind("reentry-sim dispersion: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // Exactly one newline: the whole message is a single line ending in a newline.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir.file("out"))) << c.message;
    }
}

// Forty runs done on one thread, then on two, must give the same bytes in runs.csv and
// summary.txt, so neither the draws nor the row order may depend on how runs are shared among
// threads.
TEST(DispersionCommand, SameBytesForOneAndTwoThreadsAndAgain) {
    scratch_dir dir;
    write_file(dir.file("s.toml"), std::string("[run]\nprecision = \"double\"\n") + issue_table);
    study::dispersion_options o = options(dir, 40, 1);
    const outcome one = run(o);
    ASSERT_EQ(one.status, 0) << one.err;
    const std::string runs1 = read_file(dir.file("out/runs.csv")), summary1 = read_file(dir.file("out/summary.txt"));
    // The summary printed on standard output is byte for byte the summary.txt file.
    EXPECT_EQ(one.out, summary1);
    EXPECT_EQ(one.err, "");  // no progress bar when standard error is not a terminal
    // The seed stays 5, so only the thread count differs between the two runs.
    o.threads = 2;
    ASSERT_EQ(run(o).status, 0);
    EXPECT_EQ(read_file(dir.file("out/runs.csv")), runs1);
    EXPECT_EQ(read_file(dir.file("out/summary.txt")), summary1);
    // Another seed, other draws.
    o.seed = 6;
    ASSERT_EQ(run(o).status, 0);
    // Only runs.csv is compared for seed 6: its rows hold the drawn values, so new draws must
    // change it.
    EXPECT_NE(read_file(dir.file("out/runs.csv")), runs1);
    // Rerunning replaces the files and leaves no temporary behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.file("out")), {}), 3);
}

// std::to_chars without a format writes the shortest text that reads back to the same double, e.g.
// 2800.0 as "2800" and 0.47 as "0.47"; 32 characters hold any double's shortest form. NaN becomes
// the empty field runs.csv uses for a figure a flight lacks.
std::string shortest(double x) {
    if (std::isnan(x)) return "";
    char buf[32];
    return std::string(buf, std::to_chars(buf, buf + 32, x).ptr);
}

TEST(DispersionCommand, NoSpreadReproducesTheSingleRunExactly) {
    // Every key drawn with sd 0 at its nominal value: every row must carry the
    // figures of one plain flight, bit for bit, in either precision and model.
    for (const char* run_table :
         {"[run]\nprecision = \"single\"\n", "[run]\nprecision = \"double\"\n",
          "[run]\nmodel = \"spherical\"\nprecision = \"double\"\nstepping = \"free\"\n"
          "[planet]\npreset = \"earth\"\n[atmosphere]\nmodel = \"exponential\"\n[entry]\nframe = \"inertial\"\n"}) {
        scratch_dir dir;
        // sd 0, and a min equal to its max, make each draw its mean or its bound, so every run
        // draws 0.7, 2800, 0.47 and 1.
        const std::string text = std::string(run_table) + R"([dispersion]
"entry.flight_path_angle_deg" = { normal = { mean = 0.7, sd = 0 } }
"vehicle.mass_kg"             = { uniform = { min = 2800, max = 2800 } }
"vehicle.drag_coefficient"    = { normal = { mean = 0.47, sd = 0, min = 0.3 } }
"atmosphere.density_factor"   = { normal = { mean = 1.0, sd = 0 } }
)";
        write_file(dir.file("s.toml"), text);
        // Three runs shared between two threads; every row must still carry the same figures.
        const outcome r = run(options(dir, 3, 2));
        ASSERT_EQ(r.status, 0) << r.err;
        // The single flight reads the same file; its [dispersion] table plays no part in
        // load_scenario, as the scenario tests show for the study's table.
        const sim::flight_figures f = sim::fly(sim::load_scenario(dir.file("s.toml")));
        ASSERT_EQ(f.end, sim::outcome::landed);
        // A row is the run index, the four drawn values in table order, the outcome name, then the
        // figures, each in its shortest form.
        std::string expected = ",0.7,2800,0.47,1,landed";
        // The nine figures every row has. The latitude test that follows relies on NaN comparing
        // unequal to itself: the four landing-point columns are expected only when the flight
        // gives a latitude.
        for (double x : {f.touchdown_time_s, f.touchdown_downrange_km, f.parachute_time_s, f.parachute_altitude_km,
                         f.parachute_opening_g, f.peak_deceleration_g, f.peak_dynamic_pressure_pa, f.peak_heat_flux_w_cm2, f.heat_load_j_cm2})
            expected += "," + shortest(x);
        // A spherical study's rows go on with the landing point; then the
        // radiative and total heating, after the older columns.
        if (f.touchdown_latitude_deg == f.touchdown_latitude_deg)
            for (double x : {f.touchdown_latitude_deg, f.touchdown_longitude_deg, f.touchdown_geodesic_downrange_km,
                             f.touchdown_crossrange_km})
                expected += "," + shortest(x);
        // The four heating totals come last in every row, with or without the landing-point
        // columns.
        for (double x : {f.peak_radiative_heat_flux_w_cm2, f.peak_total_heat_flux_w_cm2, f.radiative_heat_load_j_cm2,
                         f.total_heat_load_j_cm2})
            expected += "," + shortest(x);
        const std::vector<std::string> lines = split(read_file(dir.file("out/runs.csv")), '\n');
        ASSERT_EQ(lines.size(), 5u);  // header, three rows, the empty rest after the last newline
        // Rows must come in run-index order 0, 1, 2 although two threads flew them, and differ
        // only in their index.
        for (int run_index = 0; run_index < 3; ++run_index)
            EXPECT_EQ(lines[std::size_t(run_index) + 1], std::to_string(run_index) + expected) << run_table;
    }
}

// Thirty-two runs on two threads with masses drawn across zero; the study must still succeed and
// record each failed flight as a row.
TEST(DispersionCommand, ARunThatFailsIsARowNotACrash) {
    // Half the drawn masses are negative: those runs are invalid scenarios.
    scratch_dir dir;
    write_file(dir.file("s.toml"), "[run]\nprecision = \"double\"\n[dispersion]\n"
                                   "\"vehicle.mass_kg\" = { uniform = { min = -2800, max = 2800 } }\n");
    const outcome r = run(options(dir, 32, 2));
    ASSERT_EQ(r.status, 0) << r.err;
    int invalid = 0, landed = 0;
    // Field 0 is the run index, field 1 the drawn mass and field 2 the outcome. The header holds
    // no outcome name and the empty last piece has fewer than three fields, so neither is counted.
    for (const std::string& line : split(read_file(dir.file("out/runs.csv")), '\n')) {
        const std::vector<std::string> f = split(line, ',');
        if (f.size() < 3) continue;
        if (f[2] == "invalid_input") {
            ++invalid;
            // Only a mass of zero or below may give invalid_input.
            EXPECT_LE(std::stod(f[1]), 0) << line;
            // The row ends in nine commas, so at least its last nine fields are empty.
            EXPECT_EQ(line.substr(line.size() - 9), ",,,,,,,,,") << line;  // no figures
        }
        if (f[2] == "landed") ++landed;
    }
    // With masses uniform over [-2800, 2800], about 16 of 32 runs fall on each side; the bound of
    // 5 only asks that both kinds occur.
    EXPECT_GT(invalid, 5);
    EXPECT_GT(landed, 5);
    // The summary on standard output mentions the invalid_input outcome as well.
    EXPECT_NE(r.out.find("invalid_input"), std::string::npos);
}

}  // namespace

namespace {

// A lunar return with radiative heating and two [[parachute]] stages: every
// heating figure and every stage's opening is a number of its own.
const char* const lunar_return_with_stages = R"([run]
model = "spherical"
precision = "double"
stepping = "free"
[planet]
preset = "earth"
[atmosphere]
radiative_heating = "earth-air"
[vehicle]
mass_kg = 5500.0
drag_coefficient = 1.3
reference_radius_m = 1.95
nose_radius_m = 4.7
lift_to_drag = 0.3
bank_angle_deg = 60.0
[entry]
altitude_km = 121.92
speed_km_s = 11.0
flight_path_angle_deg = 6.5
latitude_deg = -20.0
longitude_deg = -170.0
heading_deg = 60.0
[[parachute]]
name = "drogue"
drag_coefficient = 0.55
area_m2 = 32.0
deploy_altitude_km = 7.0
inflation_time_s = 2.0
[[parachute]]
name = "main"
drag_coefficient = 0.8
area_m2 = 1269.0
deploy_altitude_km = 3.0
inflation_time_s = 3.0
release_previous = true
[dispersion]
"entry.flight_path_angle_deg" = { normal = { mean = 6.5, sd = 0 } }
)";

// A figure's runs.csv field: empty for NaN, otherwise its shortest round-trip text.
std::string csv_text(double x) { return std::isnan(x) ? std::string() : shortest(x); }

}  // namespace

// Each output lists the figures the table gives it, with the run's values:
// the JSON report, the map's landing point, runs.csv and summary.txt, and
// the text report's lines.  A figure left out of one fails here by name.
TEST(FigureTable, EveryOutputCarriesEveryFigureOfTheTable) {
    scratch_dir dir;
    write_file(dir.file("s.toml"), lunar_return_with_stages);
    // One scenario, flown once, feeds the JSON report, the map and the text report directly; the
    // study reruns the same file.
    const sim::scenario sc = sim::load_scenario(dir.file("s.toml"));
    const sim::flight_figures f = sim::fly(sc);
    ASSERT_EQ(f.end, sim::outcome::landed);
    // The stage checks below index f.stages up to sc.parachutes.size, so both stages must have
    // opened.
    ASSERT_EQ(f.stages_opened, 2);
    ASSERT_GT(f.peak_total_heat_flux_w_cm2, 1.5 * f.peak_heat_flux_w_cm2);  // radiative heating counts here

    // Only the report's figures object is kept; stage figures sit in its parachute_stages array.
    const nlohmann::json json = nlohmann::json::parse(io::run_report_json(sc, "s.toml", f))["figures"];
    const io::geo_document map = io::flight_map(sc, "s.toml", f, {});
    // The landing point is taken as the map's last feature; its properties are name and value
    // pairs.
    const io::geo_properties& landing = map.features.back().properties;
    // Two study runs with sd 0, so the first row is this same flight.
    const outcome r = run(options(dir, 2));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = split(read_file(dir.file("out/runs.csv")), '\n');
    // Header names locate each figure's column; row is the first run's line.
    const std::vector<std::string> header = split(lines[0], ','), row = split(lines[1], ',');
    const std::string summary = read_file(dir.file("out/summary.txt"));
    const std::string report = io::report_text(sc, "s.toml", f);

    // outputs is a bit set of io::in_json, in_map, in_study and in_report naming where the figure
    // must appear. in_json points at the JSON object to search and is read only when the in_json
    // bit is set.
    const auto check = [&](const std::string& name, double value, unsigned outputs, int decimals,
                           const nlohmann::json* in_json) {
        if ((outputs & io::in_json) != 0) {
            ASSERT_TRUE(in_json->contains(name)) << name;
            // A NaN figure must appear in JSON as null, any other as the exact double.
            if (std::isnan(value)) EXPECT_TRUE((*in_json)[name].is_null()) << name;
            else EXPECT_EQ((*in_json)[name].get<double>(), value) << name;
        }
        if ((outputs & io::in_map) != 0) {
            const auto p = std::find_if(landing.begin(), landing.end(), [&](const auto& kv) { return kv.first == name; });
            ASSERT_NE(p, landing.end()) << name << " is not on the map";
            // The value must be held as a double in the property's variant; any other alternative
            // fails here.
            const double* v = std::get_if<double>(&p->second);
            ASSERT_NE(v, nullptr) << name;
            // Equal, or NaN on both sides, since NaN never compares equal to itself.
            EXPECT_TRUE(*v == value || (std::isnan(*v) && std::isnan(value))) << name;
        }
        if ((outputs & io::in_study) != 0) {
            const auto c = std::find(header.begin(), header.end(), name);
            ASSERT_NE(c, header.end()) << name << " is not in runs.csv";
            // Compared as text, with the same empty-for-NaN shortest-form rule runs.csv follows.
            EXPECT_EQ(row[std::size_t(c - header.begin())], csv_text(value)) << name;
            // summary.txt must list the figure on its own line, indented by two spaces and
            // followed by a space.
            EXPECT_NE(summary.find("\n  " + name + " "), std::string::npos) << name << " is not in summary.txt";
        }
        // The text report is searched for the value printed with the table's decimals; NaN and
        // infinite values are not looked for.
        if ((outputs & io::in_report) != 0 && std::isfinite(value)) {
            EXPECT_NE(report.find(io::fixed_text(value, decimals)), std::string::npos)
                << name << " " << io::fixed_text(value, decimals) << " is not in the report:\n" << report;
        }
    };
    // Every figure of the flight table, each with its own outputs and decimals.
    for (const io::flight_figure& x : io::flight_figure_table)
        check(std::string(x.name), x.of(f), x.outputs, x.decimals, &json);
    // Each stage figure is checked twice: by its plain name in that stage's entry of
    // parachute_stages with only the JSON bit, and under stage_figure_name(i, g) in every other
    // output with the JSON bit cleared, so the null pointer is never read.
    for (std::size_t i = 0; i < sc.parachutes.size; ++i)
        for (const io::stage_figure& g : io::stage_figure_table) {
            check(std::string(g.name), g.of(f.stages[i]), g.outputs & io::in_json, g.decimals,
                  &json["parachute_stages"][i]);
            check(io::stage_figure_name(i, g), g.of(f.stages[i]), g.outputs & ~io::in_json, g.decimals, nullptr);
        }
}
