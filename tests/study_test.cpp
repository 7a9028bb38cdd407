// The dispersion study's machinery: random streams, distributions, the
// [dispersion] table, and the study itself with a stand-in for the descent.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <charconv>
#include <cstdlib>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <map>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "io/run_output.hpp"
#include "io/run_plot.hpp"
#include "sim/scenario.hpp"
#include "study/dispersion.hpp"
#include "study/study.hpp"
#include "test_support.hpp"

namespace {

using study::distribution;
using study::variable;

// Compares study::philox4x32 against three fixed counter/key pairs: all-zero words, all-ones words
// (~0u) and a mixed pair. Any change to the generator's arithmetic shows up in these twelve output
// words.
TEST(Philox, KnownAnswers) {
    // The generator's published known-answer vectors.
    using a4 = std::array<std::uint32_t, 4>;
    EXPECT_EQ(study::philox4x32({0, 0, 0, 0}, {0, 0}), (a4{0x6627e8d5, 0xe169c58d, 0xbc57ac4c, 0x9b00dbd8}));
    EXPECT_EQ(study::philox4x32({~0u, ~0u, ~0u, ~0u}, {~0u, ~0u}),
              (a4{0x408f276d, 0x41c83b0e, 0xa20bc7c6, 0x6d5451fd}));
    EXPECT_EQ(study::philox4x32({0x243f6a88, 0x85a308d3, 0x13198a2e, 0x03707344}, {0xa4093822, 0x299f31d0}),
              (a4{0xd16cfe09, 0x94fdcceb, 0x5001e420, 0x24126ea1}));
}

TEST(RunStream, DependsOnSeedAndRunOnly) {
    // A run_stream is built from (seed, run). Two streams with the same pair must agree draw for
    // draw, and changing either the seed or the run must change every draw.
    study::run_stream a(7, 12), b(7, 12), other_run(7, 13), other_seed(8, 12);
    for (int i = 0; i < 5; ++i) {
        const std::uint64_t x = a.next_u64();
        EXPECT_EQ(x, b.next_u64());
        // Each of the five draws is compared on its own; two independent 64-bit streams agreeing
        // by chance on any of them is negligible.
        EXPECT_NE(x, other_run.next_u64());
        EXPECT_NE(x, other_seed.next_u64());
    }
    // Runs past 2^32 use the counter's high word, not a wrapped copy.
    study::run_stream low(7, 5), high(7, (std::uint64_t{1} << 32) + 5);
    // Run 5 and run 2^32 + 5 share their low 32 bits. Equal first draws would mean the run number
    // lost its high word on the way into the counter.
    EXPECT_NE(low.next_u64(), high.next_u64());
}

// The inputs span the double range and include neighbouring values near 1/sqrt(2) and near 1. The
// tolerance is 4e-16 times max(1, |log x|): about two ulp of the result when |log x| > 1, and
// 4e-16 absolute near x = 1, where log x is small.
TEST(PortableLog, AgreesWithTheLibraryToAFewUlp) {
    for (double x : {1e-300, 1e-17, 0x1p-53, 0.001, 0.3, 0.70710678118654752, 0.7071067811865476, 0.9999999,
                     1.0, 1.0000001, 1.5, 2.0, 1234.5, 1e300}) {
        EXPECT_NEAR(study::portable_log(x), std::log(x), 4e-16 * std::max(1.0, std::abs(std::log(x)))) << x;
    }
    // The result for 1.0 must be exactly zero, not just near it.
    EXPECT_EQ(study::portable_log(1.0), 0.0);
}

// Draws of one distribution over many runs, as a study makes them.
std::vector<double> draws(const distribution& d, std::uint64_t n, std::uint64_t seed = 2026) {
    // The single variable is named "x", so draw_values writes one value per run into out[i]. Run
    // i's value depends only on (seed, i), so out matches what runs 0 to n-1 of a study with this
    // seed would draw.
    const std::vector<variable> vars{{"x", d}};
    std::vector<double> out(n);
    for (std::uint64_t i = 0; i < n; ++i) study::draw_values(vars, seed, i, &out[i]);
    return out;
}

// Divides by the size, so an empty vector gives NaN.
double mean_of(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0) / double(v.size()); }
// Sample sd with the n - 1 divisor, the same estimator the summary is compared against later. It
// needs at least two values.
double sd_of(const std::vector<double>& v) {
    const double m = mean_of(v);
    double s = 0;
    for (double x : v) s += (x - m) * (x - m);
    return std::sqrt(s / double(v.size() - 1));
}

// N = 40000 draws.  The sample mean has standard error sd/sqrt(N), the sample
// sd about sd/sqrt(2N) (normal) and the fraction within one sd
// sqrt(p(1-p)/N); 5 standard errors bound a correct sampler's deviation (a
// chance of about 6e-7 per check, and the seed is fixed) while a wrong scale,
// shift or shape lies far outside.
constexpr std::uint64_t n_draws = 40000;
// For 40000 draws this is 200, so a mean's five-standard-error tolerance is sd / 40.
const double root_n = std::sqrt(double(n_draws));

// With mean 0.7 and sd 0.05, the mean may be off by 5 * 0.05 / 200 = 0.00125. The sd may be off by
// 5 * 0.05 / sqrt(80000), about 0.00088.
TEST(Distributions, NormalHasItsMeanSdAndShape) {
    distribution d;
    d.mean = 0.7;
    d.sd = 0.05;
    const std::vector<double> x = draws(d, n_draws);
    EXPECT_NEAR(mean_of(x), 0.7, 5 * 0.05 / root_n);
    EXPECT_NEAR(sd_of(x), 0.05, 5 * 0.05 / std::sqrt(2.0 * n_draws));
    // Counts draws within one sd of the mean. This checks the shape, which a sampler with the
    // right mean and sd but the wrong form would miss.
    const double within = double(std::count_if(x.begin(), x.end(), [](double v) { return std::abs(v - 0.7) < 0.05; }));
    // The fraction of a normal distribution within one standard deviation of its mean.
    const double p = 0.6826894921370859;
    // Binomial tolerance: 5 * sqrt(0.683 * 0.317 / 40000), about 0.0116 on the fraction.
    EXPECT_NEAR(within / n_draws, p, 5 * std::sqrt(p * (1 - p) / n_draws));
}

// A uniform on [2700, 2900] has sd 200 / sqrt(12), about 57.7, so the mean may be off by about
// 1.44.
TEST(Distributions, UniformHasItsMeanSdAndRange) {
    distribution d;
    d.type = distribution::kind::uniform;
    d.min = 2700;
    d.max = 2900;
    const std::vector<double> x = draws(d, n_draws);
    const double sd = 200 / std::sqrt(12.0);
    EXPECT_NEAR(mean_of(x), 2800, 5 * sd / root_n);
    // The sd of a uniform's sample sd is sd * sqrt(0.8 / (4N)) (kurtosis 1.8).
    EXPECT_NEAR(sd_of(x), sd, 5 * sd * std::sqrt(0.8 / (4.0 * n_draws)));
    // Every draw must lie within the bounds themselves, not just on average.
    EXPECT_GE(*std::min_element(x.begin(), x.end()), 2700);
    EXPECT_LE(*std::max_element(x.begin(), x.end()), 2900);
    // Each tenth of the range holds a tenth of the draws.
    std::array<int, 10> decile{};
    // Each bucket is 20 wide. The min with 9 folds a draw of exactly 2900 into the last bucket
    // instead of indexing past the array.
    for (double v : x) ++decile[std::min<std::size_t>(9, std::size_t((v - 2700) / 20))];
    // Each decile expects 4000 draws with binomial sd sqrt(40000 * 0.1 * 0.9) = 60, so the
    // tolerance is 300.
    for (int c : decile) EXPECT_NEAR(c, n_draws / 10, 5 * std::sqrt(n_draws * 0.09));
}

// The bounds cover one-sided cuts below and above the mean 0.47, a window around it, and [0.5,
// 0.52], which lies 1.5 to 2.5 sd above the mean and so needs draws from the tail.
TEST(Distributions, TruncationIsNeverExceeded) {
    struct bounds {
        double min, max;
    };
    for (const bounds b : {bounds{0.3, INFINITY}, bounds{0.46, 0.5}, bounds{-INFINITY, 0.45}, bounds{0.5, 0.52}}) {
        distribution d;
        d.mean = 0.47;
        d.sd = 0.02;
        d.min = b.min;
        d.max = b.max;
        const std::vector<double> x = draws(d, 5000);
        EXPECT_GE(*std::min_element(x.begin(), x.end()), b.min);
        EXPECT_LE(*std::max_element(x.begin(), x.end()), b.max);
    }
    // A uniform on a range of one value, and a normal of sd 0, give that value.
    distribution point;
    point.type = distribution::kind::uniform;
    point.min = point.max = 3.25;
    // Three runs each give exactly the single value, compared bit for bit.
    EXPECT_EQ(draws(point, 3), std::vector<double>(3, 3.25));
    // Only the mean is set. The sd is left at its default, which the existing comment takes to be
    // 0, and the type at its default, which NormalHasItsMeanSdAndShape takes to be normal.
    distribution fixed;
    fixed.mean = 0.47;
    // Three runs each give exactly the mean.
    EXPECT_EQ(draws(fixed, 3), std::vector<double>(3, 0.47));
}

// --- the [dispersion] table --------------------------------------------------

constexpr std::string_view keys_array[] = {"vehicle.mass_kg", "vehicle.drag_coefficient",
                                           "entry.flight_path_angle_deg", "atmosphere.density_factor"};
// The keys the parser accepts as numeric scenario keys. It also draws its "did you mean"
// suggestions from this list.
const std::span<const std::string_view> keys(keys_array);

// The entries come back in the order the text gives them, not the order of keys. The [vehicle]
// table is read past without effect.
TEST(DispersionTable, ReadsDistributionsInFileOrder) {
    const auto vars = study::parse_dispersion_text(R"(
[vehicle]
mass_kg = 2800
[dispersion]
"entry.flight_path_angle_deg" = { normal = { mean = 0.7, sd = 0.05 } }
"vehicle.mass_kg"             = { uniform = { min = 2700, max = 2900 } }
"vehicle.drag_coefficient"    = { normal = { mean = 0.47, sd = 0.02, min = 0.3 } }
)",
                                                   "s.toml", keys);
    // Three entries, one per line of [dispersion].
    ASSERT_EQ(vars.size(), 3u);
    // entry.flight_path_angle_deg is third in keys but first in the text, so this checks file
    // order.
    EXPECT_EQ(vars[0].key, "entry.flight_path_angle_deg");
    EXPECT_EQ(vars[0].dist.describe(), "normal mean 0.7 sd 0.05");
    EXPECT_EQ(vars[1].dist.describe(), "uniform min 2700 max 2900");  // integers accepted
    // A normal entry with only a lower bound describes only that bound.
    EXPECT_EQ(vars[2].dist.describe(), "normal mean 0.47 sd 0.02 min 0.3");
}

TEST(DispersionTable, FaultsAreOneLineNamingTheKeyAndPlace) {
    struct fault {
        const char* table;
        const char* message;
    };
    // "run.precision" is refused because it is missing from keys. "vehicle.mas_kg" gets a
    // suggestion of the nearby listed key.
    const fault faults[] = {
        {"", "s.toml: no [dispersion] table"},
        {"dispersion = 3", "s.toml:1:14: [dispersion] must be a table"},
        {"[dispersion]\n\"vehicle.mas_kg\" = { uniform = { min = 1, max = 2 } }",
         "s.toml:2:20: [dispersion]: \"vehicle.mas_kg\" is not a numeric scenario key (did you mean "
         "\"vehicle.mass_kg\"?)"},
        {"[dispersion]\n\"run.precision\" = { uniform = { min = 1, max = 2 } }",
         "[dispersion]: \"run.precision\" is not a numeric scenario key"},
        {"[dispersion]\n\"vehicle.mass_kg\" = { normal = { mean = 1, sd = -0.1 } }",
         "s.toml:2:49: [dispersion] \"vehicle.mass_kg\": sd must not be negative"},
        {"[dispersion]\n\"vehicle.mass_kg\" = { uniform = { min = 3, max = 2 } }",
         "[dispersion] \"vehicle.mass_kg\": min is greater than max"},
        {"[dispersion]\n\"vehicle.mass_kg\" = { normal = { mean = 1, sd = 1, min = 3, max = 2 } }",
         "min is greater than max"},
        {"[dispersion]\n\"vehicle.mass_kg\" = { normal = { mean = 1, sd = 1, min = 9, max = 10 } }",
         "min and max keep almost none of the normal distribution"},
        {"[dispersion]\n\"vehicle.mass_kg\" = { normal = { mean = 1, sd = 0, min = 2 } }",
         "with sd = 0 the mean must lie within min and max"},
        {"[dispersion]\n\"vehicle.mass_kg\" = { normal = { mean = 1 } }", "\"vehicle.mass_kg\": missing \"sd\""},
        {"[dispersion]\n\"vehicle.mass_kg\" = { normal = { mean = \"1\", sd = 1 } }", "\"mean\" must be a number"},
        {"[dispersion]\n\"vehicle.mass_kg\" = { normal = { mean = nan, sd = 1 } }", "\"mean\" must be finite"},
        {"[dispersion]\n\"vehicle.mass_kg\" = { normal = { mean = 1, sd = 1, sigma = 2 } }",
         "unknown field \"sigma\" of a normal distribution"},
        {"[dispersion]\n\"vehicle.mass_kg\" = { lognormal = { mean = 1, sd = 1 } }",
         "unknown distribution \"lognormal\""},
        {"[dispersion]\n\"vehicle.mass_kg\" = { normal = { mean = 1, sd = 1 }, uniform = { min = 0, max = 1 } }",
         "expected one distribution"},
        {"[dispersion]\n\"vehicle.mass_kg\" = 2800", "expected one distribution"},
        {"[dispersion\n", "s.toml:1:"},
    };
    // Any exception other than study_error escapes the loop and fails the test outright.
    for (const fault& f : faults) {
        try {
            // The call must throw; reaching the next line means the text was accepted.
            study::parse_dispersion_text(f.table, "s.toml", keys);
            ADD_FAILURE() << "accepted: " << f.table;
        } catch (const study::study_error& e) {
            const std::string what = e.what();
            // The message only has to contain the fragment, so wording around it may change. The
            // truncated header case checks only "s.toml:1:" and leaves the column free.
            EXPECT_NE(what.find(f.message), std::string::npos) << what;
            // Errors must fit on one line.
            EXPECT_EQ(what.find('\n'), std::string::npos) << what;
        }
    }
}

TEST(DispersionTable, MissingFileIsOneLine) {
    // Only the exception type is checked here, not the message.
    EXPECT_THROW(study::parse_dispersion("/nonexistent/s.toml", keys), study::study_error);
}

// --- the study, with a stand-in for the descent ------------------------------

// A cheap, deterministic function of the drawn values with every kind of
// row: landed, other statuses, missing figures.
study::run_result stand_in(std::uint64_t run, std::span<const double> v) {
    // Every figure starts as NaN, so a run that returns early reports none.
    study::run_result r;
    r.figures.fill(NAN);
    using enum study::run_status;
    // Status by run number: run % 7 == 3 is integrator_stopped; otherwise run % 11 == 5 is
    // invalid_input; otherwise landed. For example, run 3 stops, run 5 is invalid and run 38 (38 %
    // 7 == 3) stops even though 38 % 11 == 5.
    r.status = run % 7 == 3 ? integrator_stopped : run % 11 == 5 ? invalid_input : landed;
    if (r.status == invalid_input) return r;
    // Figure f is v0 * (f + 1) + v1 * v1. Each figure then depends on both drawn values, and the
    // figures differ from one another.
    for (std::size_t f = 0; f < study::n_figures; ++f) r.figures[f] = v[0] * double(f + 1) + v[1] * v[1];
    // Applies to stopped runs too; for example, run 3 keeps figures 0, 1 and 5 onward.
    if (run % 3 == 0) r.figures[2] = r.figures[3] = r.figures[4] = NAN;  // no parachute
    return r;
}

// Normal with mean 10 and sd 2 and no bounds, then uniform on [-1, 1]. The keys are real scenario
// keys, so runs.csv names its columns after them.
std::vector<variable> two_vars() {
    distribution a, b;
    a.mean = 10;
    a.sd = 2;
    b.type = distribution::kind::uniform;
    b.min = -1;
    b.max = 1;
    return {{"vehicle.mass_kg", a}, {"entry.flight_path_angle_deg", b}};
}

// Contents of runs.csv, summary.txt and footprint.gp after a study.
struct study_files {
    std::string runs, summary, plot;
};

// The seed is fixed at 99 so the tests can recompute any run with draw_values(vars, 99, run) and
// compare.
study_files run_in(const test_support::scratch_dir& dir, std::uint64_t runs, unsigned threads,
                   std::vector<variable> vars = two_vars()) {
    study::settings s;
    s.scenario_name = "stand-in";
    s.runs = runs;
    s.seed = 99;
    s.threads = threads;
    s.dir = dir.path();
    // Built from two null pointers, the form every study in these tests uses.
    study::cluster one(nullptr, nullptr);
    const auto summary = study::run_study(s, vars, stand_in, one);
    study_files out{test_support::read_file(dir.file("runs.csv")), test_support::read_file(dir.file("summary.txt")),
                    test_support::read_file(dir.file("footprint.gp"))};
    // The text that run_study returns must equal summary.txt byte for byte. A null result compares
    // as an empty string.
    EXPECT_EQ(summary ? summary->text : "", out.summary);
    return out;
}

// 203 runs give the threads uneven shares. Only the bytes of the output files are compared.
TEST(Study, SameBytesForAnyThreadCount) {
    test_support::scratch_dir one, two, three;
    const study_files a = run_in(one, 203, 1), b = run_in(two, 203, 2), c = run_in(three, 203, 3);
    EXPECT_EQ(a.runs, b.runs);
    EXPECT_EQ(a.runs, c.runs);
    EXPECT_EQ(a.summary, b.summary);
    EXPECT_EQ(a.plot, b.plot);
    // Only the three files: no temporary left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(one.path()), {}), 3);
}

TEST(Study, RowsHoldTheDrawsStatusAndFigures) {
    test_support::scratch_dir dir;
    // Splits on '\n' by hand so that a missing final newline is caught rather than absorbed.
    const std::vector<std::string> lines = [&] {
        std::vector<std::string> out;
        std::string text = run_in(dir, 40, 2).runs, line;
        for (char ch : text) {
            if (ch == '\n') out.push_back(std::exchange(line, {}));
            else line += ch;
        }
        EXPECT_TRUE(line.empty()) << "last row unterminated";
        return out;
    }();
    // One header line plus one line per run.
    ASSERT_EQ(lines.size(), 41u);
    EXPECT_EQ(lines[0],
              "run,vehicle.mass_kg,entry.flight_path_angle_deg,status,touchdown_time_s,touchdown_downrange_km,"
              "parachute_time_s,parachute_altitude_km,parachute_opening_g,peak_deceleration_g,peak_dynamic_pressure_pa,"
              "peak_heat_flux_w_cm2,heat_load_j_cm2,peak_radiative_heat_flux_w_cm2,peak_total_heat_flux_w_cm2,"
              "radiative_heat_load_j_cm2,total_heat_load_j_cm2");
    const auto vars = two_vars();
    // The chosen runs are 0 and 39 (landed, parachute figures missing), 3 (integrator_stopped,
    // parachute figures missing), 5 (invalid_input, no figures) and 17 (landed, all figures).
    for (std::uint64_t run : {0u, 3u, 5u, 17u, 39u}) {
        double v[2];
        study::draw_values(vars, 99, run, v);
        const study::run_result r = stand_in(run, v);
        // Shortest round-trip numbers, empty fields for missing figures.
        std::string expected = std::to_string(run);
        const auto num = [](double x) {
            char buf[32];
            // std::to_chars without a precision gives the shortest text that reads back to the
            // same double. NaN becomes an empty field.
            return std::isnan(x) ? std::string() : std::string(buf, std::to_chars(buf, buf + 32, x).ptr);
        };
        expected += "," + num(v[0]) + "," + num(v[1]) + "," + std::string(study::status_name(r.status));
        // A planar study's rows leave out the figures of a globe.
        const study::study_columns planar(2);
        std::vector<double> figures(planar.figures());
        planar.put_figures(r, figures.data());
        for (const double x : figures) expected += "," + num(x);
        EXPECT_EQ(lines[run + 1], expected);
    }
}

// --- a study over a globe: the landing footprint ------------------------------

std::string g6(double x) {
    char buf[48];
    return std::string(buf, std::to_chars(buf, buf + 48, x, std::chars_format::general, 6).ptr);
}


// Landing points about 45 N by the antimeridian, spread by the drawn values;
// the stand-in's statuses and missing figures otherwise.
study::run_result globe_stand_in(std::uint64_t run, std::span<const double> v) {
    // Starts from stand_in, so statuses and missing figures follow the same rule by run number.
    study::run_result r = stand_in(run, v);
    if (r.status != study::run_status::landed) {
        // A run that did not land has no landing point.
        r.figures[study::latitude_figure] = r.figures[study::longitude_figure] = NAN;
        return r;
    }
    // Latitude stays within about 45 ± 0.4 degrees; v1 in [-1, 1] moves it by up to 0.3.
    r.figures[study::latitude_figure] = 45 + 0.3 * v[1] + 0.02 * (v[0] - 10);
    // Longitude 179.8 moves by up to ±0.5 with v1. For example, v1 = 0.8 with v0 = 10 gives 180.2,
    // which the next line wraps to -179.8, so the footprint straddles ±180.
    const double lon = 179.8 + 0.5 * v[1] - 0.1 * (v[0] - 10);
    r.figures[study::longitude_figure] = lon > 180 ? lon - 360 : lon;
    return r;
}

// Collects every file that a globe study of 301 runs, seed 5, writes. The scenario name contains
// double quotes so each output format's escaping is exercised.
std::map<std::string, std::string> globe_study(const test_support::scratch_dir& dir, unsigned threads) {
    study::settings s;
    s.scenario_name = "stand-in \"globe\"";
    s.runs = 301;
    s.seed = 5;
    s.threads = threads;
    s.dir = dir.path();
    s.globe = true;
    // Values matching the WGS 84 ellipsoid: equatorial radius in km and flattening.
    s.planet = {6378.137, 1 / 298.257223563};
    study::cluster one(nullptr, nullptr);
    study::run_study(s, two_vars(), globe_stand_in, one);
    std::map<std::string, std::string> files;
    // The map keys files by name, so they come back sorted.
    for (const auto& f : std::filesystem::directory_iterator(dir.path()))
        files[f.path().filename().string()] = test_support::read_file(f.path().string());
    return files;
}

TEST(GlobeStudy, FootprintFilesAgreeWithTheRunsAndTheThreadCount) {
    test_support::scratch_dir one, two;
    const auto a = globe_study(one, 1), b = globe_study(two, 2);
    // Every file, byte for byte, must be the same for one and two threads.
    EXPECT_EQ(a, b);
    const std::vector<std::string> names = {"footprint.csv",     "footprint.geojson", "footprint.gp",
                                            "footprint.kml",     "runs.csv",          "summary.txt"};
    std::vector<std::string> got;
    for (const auto& [name, text] : a) got.push_back(name);
    // Exactly these six files, in sorted order, and no others.
    ASSERT_EQ(got, names);

    // footprint.csv: a row per landed run, east/north about the mean point:
    // their mean is zero and their spread the summary's.
    std::istringstream runs(a.at("runs.csv"));
    std::string line;
    std::getline(runs, line);
    // A globe study's runs.csv adds the touchdown's latitude, longitude, geodesic downrange and
    // crossrange columns.
    EXPECT_NE(line.find(",touchdown_latitude_deg,touchdown_longitude_deg,touchdown_geodesic_downrange_km,touchdown_crossrange_km"), std::string::npos);
    std::size_t landed = 0;
    while (std::getline(runs, line)) landed += line.find(",landed,") != std::string::npos ? 1U : 0U;
    std::istringstream points(a.at("footprint.csv"));
    std::getline(points, line);
    EXPECT_EQ(line, "east_km,north_km");
    std::vector<std::array<double, 2>> en;
    while (std::getline(points, line)) en.push_back({std::stod(line), std::stod(line.substr(line.find(',') + 1))});
    // footprint.csv holds exactly one row per landed run.
    ASSERT_EQ(en.size(), landed);
    double me = 0, mn = 0, ve = 0, vn = 0;
    for (const auto& p : en) me += p[0] / double(landed), mn += p[1] / double(landed);
    for (const auto& p : en) ve += (p[0] - me) * (p[0] - me), vn += (p[1] - mn) * (p[1] - mn);
    // The points are taken about their own mean, so the means of east and north vanish to within
    // 1e-6 km.
    EXPECT_LT(std::hypot(me, mn), 1e-6);
    const std::string& summary = a.at("summary.txt");
    EXPECT_NE(summary.find("Landing footprint of the " + std::to_string(landed) + " runs with a landing point"),
              std::string::npos)
        << summary;
    // The summary's east / north spreads must equal the sample sds of footprint.csv at six digits,
    // so the summary and the CSV rest on the same points.
    EXPECT_NE(summary.find(g6(std::sqrt(ve / double(landed - 1))) + " / " + g6(std::sqrt(vn / double(landed - 1)))),
              std::string::npos)
        << summary;
    EXPECT_NE(summary.find("  2 sigma"), std::string::npos);

    // The maps: every landing point, the mean, three ellipses.
    EXPECT_EQ(std::count(a.at("footprint.kml").begin(), a.at("footprint.kml").end(), '\n'), 10);
    // The GeoJSON name escapes the scenario name's double quotes with backslashes.
    EXPECT_NE(a.at("footprint.geojson").find("\"name\":\"stand-in \\\"globe\\\": landing footprint\""),
              std::string::npos);
    // The gnuplot script's third ellipse object is centred on the mean point, the origin of east
    // and north.
    EXPECT_NE(a.at("footprint.gp").find("set object 3 ellipse center 0,0"), std::string::npos);
    // Inside the single-quoted gnuplot title, the double quotes are left as they are.
    EXPECT_NE(a.at("footprint.gp").find("title 'stand-in \"globe\": 301 runs, seed 5, "), std::string::npos);
}

// The fields of one row of the summary's statistics table.
std::vector<std::string> stat_row(const std::string& summary, const std::string& name) {
    // Rows are searched for only after the "Statistics" heading, so a name appearing earlier does
    // not match.
    const std::size_t table = summary.find("\nStatistics");
    const std::size_t at = summary.find("\n  " + name + " ", table);
    // Returns no fields when the table or the row is absent; find from npos also yields npos.
    if (table == std::string::npos || at == std::string::npos) return {};
    // Takes the row without its leading newline and up to its end, then splits it on whitespace.
    std::istringstream in(summary.substr(at + 1, summary.find('\n', at + 1) - at - 1));
    std::vector<std::string> fields;
    for (std::string f; in >> f;) fields.push_back(f);
    return fields;
}

TEST(Study, SummaryHasExactStatisticsAndOutcomeCounts) {
    test_support::scratch_dir dir;
    constexpr std::uint64_t n = 1001;
    const std::string summary = run_in(dir, n, 2).summary;
    // Reference: all values in memory, sorted.
    const auto vars = two_vars();
    std::vector<double> touchdown;
    std::array<int, study::status_names.size()> statuses{};
    for (std::uint64_t run = 0; run < n; ++run) {
        double v[2];
        study::draw_values(vars, 99, run, v);
        const study::run_result r = stand_in(run, v);
        ++statuses[static_cast<std::size_t>(r.status)];
        // Only finite touchdown times count, which leaves out invalid_input runs.
        if (std::isfinite(r.figures[0])) touchdown.push_back(r.figures[0]);
    }
    std::sort(touchdown.begin(), touchdown.end());
    // Nearest-rank percentile: index ceil(p * n / 100) - 1. For n = 1000, p = 1 gives index 9 and
    // p = 50 gives index 499.
    const auto rank = [&](unsigned p) { return touchdown[(p * touchdown.size() + 99) / 100 - 1]; };
    const std::vector<std::string> row = stat_row(summary, "touchdown_time_s");
    // Fields: name, count, mean, sd, min, p1, p50, p99, max.
    ASSERT_EQ(row.size(), 9u) << summary;
    const std::string &count = row[1], &mean = row[2], &sd = row[3], &mn = row[4], &p1 = row[5], &p50 = row[6],
                      &p99 = row[7], &mx = row[8];
    EXPECT_EQ(count, std::to_string(touchdown.size()));
    EXPECT_EQ(mn, g6(touchdown.front()));
    EXPECT_EQ(p1, g6(rank(1)));
    EXPECT_EQ(p50, g6(rank(50)));
    EXPECT_EQ(p99, g6(rank(99)));
    EXPECT_EQ(mx, g6(touchdown.back()));
    // The mean and sd are compared within 1e-5 relative, because six-digit output rounds by up to
    // about 5e-6.
    EXPECT_NEAR(std::stod(mean), mean_of(touchdown), 1e-5 * std::abs(mean_of(touchdown)));
    EXPECT_NEAR(std::stod(sd), sd_of(touchdown), 1e-5 * sd_of(touchdown));
    for (std::size_t s = 0; s < statuses.size(); ++s) {
        const std::string key = "  " + std::string(study::status_names[s]);
        const std::size_t pos = summary.find(key + " ");
        ASSERT_NE(pos, std::string::npos) << key;
        // Each status name in the summary is followed by that status's count of runs.
        EXPECT_EQ(std::stoi(summary.substr(pos + key.size())), statuses[s]) << key;
    }
}

TEST(Study, PercentilesAreExactAcrossSignsZerosAndTies) {
    // Drawn values that are all equal, or straddle zero: the selection works
    // on the bit patterns, so signs and ties are where it could go wrong.
    distribution tie, signed_values;
    // A mean of negative zero with the default sd of 0, so every draw of "a" is -0.0.
    tie.mean = -0.0;
    signed_values.type = distribution::kind::uniform;
    signed_values.min = -3;
    signed_values.max = 2;
    const std::vector<variable> vars{{"a", tie}, {"b", signed_values}};
    test_support::scratch_dir dir;
    const std::string summary = run_in(dir, 500, 1, vars).summary;
    // The mean and sd print as 0, while min, the percentiles and max print as -0, the drawn value
    // itself.
    EXPECT_EQ(stat_row(summary, "a"), (std::vector<std::string>{"a", "500", "0", "0", "-0", "-0", "-0", "-0", "-0"}));
    std::vector<double> b(500);
    for (std::uint64_t run = 0; run < 500; ++run) {
        double v[2];
        study::draw_values(vars, 99, run, v);
        b[run] = v[1];
    }
    std::sort(b.begin(), b.end());
    // For 500 values the nearest-rank indices are 4 for p1 ((500 + 99) / 100 - 1), 249 for p50 and
    // 494 for p99.
    EXPECT_EQ(stat_row(summary, "b"), (std::vector<std::string>{"b", "500", g6(mean_of(b)), g6(sd_of(b)), g6(b[0]),
                                                                g6(b[4]), g6(b[249]), g6(b[494]), g6(b[499])}));
}

TEST(Study, AFailedStudyLeavesNoFiles) {
    // The output directory is a file: creating runs.csv fails, even as root.
    test_support::scratch_dir dir;
    // Creates a regular file that then serves as the output directory.
    test_support::write_file(dir.file("out"), "");
    study::settings s;
    s.runs = 10;
    s.dir = dir.file("out");
    study::cluster one(nullptr, nullptr);
    // Setting up the study's files fails, and the failure is a study_error.
    EXPECT_THROW(study::run_study(s, two_vars(), stand_in, one), study::study_error);
    // A runner that throws mid-study: the temporary runs.csv goes too.
    s.dir = dir.path();
    s.runs = 100;
    const auto throwing = [](std::uint64_t run, std::span<const double> v) {
        if (run == 40) throw std::runtime_error("boom");
        return stand_in(run, v);
    };
    // The runner's own exception reaches the caller unchanged, not wrapped in a study_error.
    EXPECT_THROW(study::run_study(s, two_vars(), throwing, one), std::runtime_error);
    // Only the file "out" remains, so the interrupted study left nothing behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(Study, AFailedRowWriteIsWhatEveryLaterChunkReports) {
    // The rows file stops growing (a file-size limit, as a full disk would).
    // Another thread may hand on the next chunk before the failure stops
    // the study: it must meet that failure, not rows out of order.
    test_support::scratch_dir dir;
    study::settings s;
    s.runs = 1000000;
    s.dir = dir.path();
    // A writer used directly, without run_study, so the test controls which chunk arrives when.
    study::study_writer writer(s, two_vars());
    const std::size_t width = study::study_columns(2).row_width();
    // One chunk of rows, every field 1.5.
    std::vector<double> rows(study::chunk_runs * width, 1.5);
    for (std::size_t r = 0; r < study::chunk_runs; ++r) rows[r * width + 2] = 0;  // the status: landed
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // A soft limit of 4096 bytes on file size. The hard limit is kept so the old limit can be
    // restored.
    const rlimit small{4096, old.rlim_max};
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG ("File too large") instead of
    // ending the process.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string first_failure;
    std::uint64_t next = 0;
    try {
        // Chunks are added in run order until one throws. next is then left at the failing chunk.
        for (; next < s.runs; next += study::chunk_runs) writer.add(next, rows.data(), study::chunk_runs);
    } catch (const study::study_error& e) {
        first_failure = e.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);
    EXPECT_NE(first_failure.find("File too large"), std::string::npos) << first_failure;
    try {
        // This chunk skips one past the failure. It must be refused with the very same message,
        // not with a complaint about order.
        writer.add(next + study::chunk_runs, rows.data(), study::chunk_runs);
        ADD_FAILURE() << "a chunk after the failure was taken";
    } catch (const study::study_error& e) {
        EXPECT_EQ(e.what(), first_failure);
    }
}

TEST(Study, CancelStopsBetweenChunksLeavingNothingOrWhatResumeNeeds) {
    test_support::scratch_dir reference;
    // A finished study of 2000 runs, used as the reference for what a resumed study must produce.
    const study_files whole = run_in(reference, 2000, 2);
    for (const bool resumable : {false, true}) {
        SCOPED_TRACE(resumable);
        test_support::scratch_dir dir;
        study::settings s;
        s.scenario_name = "stand-in";
        s.runs = 2000;
        s.seed = 99;
        s.threads = 2;
        s.dir = dir.path();
        s.resumable = resumable;
        std::atomic<bool> cancel{false};
        s.cancel = &cancel;
        // The flag is raised while run 700 is computed. Work already handed out still finishes.
        const auto cancelling = [&](std::uint64_t run, std::span<const double> v) {
            if (run == 700) cancel = true;
            return stand_in(run, v);
        };
        study::cluster one(nullptr, nullptr);
        try {
            study::run_study(s, two_vars(), cancelling, one);
            ADD_FAILURE() << "not cancelled";
        } catch (const study::cancelled& c) {
            // The cancelled exception reports whether the study can be resumed and how many rows
            // it kept.
            EXPECT_EQ(c.resumable, resumable);
            // Between chunks: what was handed out is finished, nothing more.
            EXPECT_LT(c.rows_kept, 2000u);
            // The test expects a resumable study to keep at least 700 rows.
            EXPECT_GE(c.rows_kept, resumable ? 700u : 0u);
        }
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        if (!resumable) {
            EXPECT_TRUE(names.empty());
            continue;
        }
        // A resumable cancel leaves three hidden files: the partial rows, their running sums and
        // the resume state.
        EXPECT_EQ(names, (std::vector<std::string>{".runs.csv.partial", ".runs.csv.sums", ".study.resume"}));
        s.cancel = nullptr;
        // Resuming with no cancel flag must finish the study and produce the reference's bytes, as
        // if it had never stopped.
        s.resume = true;
        const auto summary = study::run_study(s, two_vars(), stand_in, one);
        EXPECT_EQ(summary ? summary->text : "", whole.summary);
        EXPECT_EQ(test_support::read_file(dir.file("runs.csv")), whole.runs);
        EXPECT_EQ(test_support::read_file(dir.file("footprint.gp")), whole.plot);
        // The hidden files are gone, leaving the three outputs.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 3);
    }
}

// Runs gnuplot on `script` in `dir`: it must draw `png`, and unless `warns`,
// say nothing.
void expect_gnuplot_draws(const test_support::scratch_dir& dir, const std::string& script, const std::string& png,
                          bool warns = false) {
    // Runs gnuplot from within the directory, with the path in single quotes. gnuplot's stderr
    // goes to gnuplot.err so it can be checked and reported.
    const std::string command = "cd '" + dir.path() + "' && gnuplot " + script + " 2>gnuplot.err";
    EXPECT_EQ(std::system(command.c_str()), 0) << test_support::read_file(dir.file("gnuplot.err"));
    if (!warns) {
        EXPECT_EQ(test_support::read_file(dir.file("gnuplot.err")), "");
    }
    // A PNG file begins with one byte and then the letters "PNG".
    EXPECT_EQ(test_support::read_file(dir.file(png)).substr(1, 3), "PNG");
}

// Exit status 0 from gnuplot --version means gnuplot can be run.
bool have_gnuplot() { return std::system("gnuplot --version >/dev/null 2>&1") == 0; }

TEST(Study, FootprintDrawsWhatThereIsWhenNoRunLanded) {
    // Runs still in orbit at the record limit (peaks, no touchdown), and runs
    // without any figure, on a plane and over a globe: the script must still
    // draw, and say why panels are empty.
    const auto in_orbit = [](std::uint64_t run, std::span<const double> v) {
        study::run_result r = stand_in(run, v);
        r.status = study::run_status::record_limit;
        r.figures[0] = r.figures[1] = NAN;
        for (std::size_t f = study::latitude_figure; f < study::latitude_figure + study::n_globe_figures; ++f)
            r.figures[f] = NAN;
        return r;
    };
    // Every run is invalid_input and has no figures.
    const auto nothing = [](std::uint64_t, std::span<const double>) {
        study::run_result r;
        r.status = study::run_status::invalid_input;
        r.figures.fill(NAN);
        return r;
    };
    // Over a globe, one landing: the mean itself, no ellipse (gnuplot warns
    // that the panels against the drawn values have ranges of one value).
    const auto one_landed = [&](std::uint64_t run, std::span<const double> v) {
        return run == 7 ? globe_stand_in(run, v) : in_orbit(run, v);
    };
    const bool gnuplot = have_gnuplot();
    for (const bool globe : {false, true}) {
        for (const int landed : {-1, 0, 1}) {  // -1: no figure at all
            // A single landing is tried only over a globe.
            if (landed == 1 && !globe) continue;
            SCOPED_TRACE(std::to_string(globe) + " " + std::to_string(landed));
            test_support::scratch_dir dir;
            study::settings s;
            s.scenario_name = "stand-in";
            s.runs = 50;
            s.dir = dir.path();
            s.globe = globe;
            s.planet = {6378.137, 1 / 298.257223563};
            study::cluster one(nullptr, nullptr);
            if (landed == 1) study::run_study(s, two_vars(), one_landed, one);
            else if (landed == 0) study::run_study(s, two_vars(), in_orbit, one);
            else study::run_study(s, two_vars(), nothing, one);
            const std::string plot = test_support::read_file(dir.file("footprint.gp"));
            // The script says "No run landed" exactly when no run landed.
            EXPECT_EQ(plot.find("No run landed") != std::string::npos, landed < 1) << plot;
            // gnuplot output is tolerated only in the one-landing case.
            if (gnuplot) expect_gnuplot_draws(dir, "footprint.gp", "footprint.png", landed == 1);
        }
    }
}

// Every drawn key has its panels (over a globe, downrange and crossrange
// apart), the heating panel is the total's, and the histogram of a skewed
// downrange (a tenth of the runs far out) shows the data's range, not one
// stretched to a mean - 3 sd below every run.
TEST(PlotScripts, APanelForEveryKeyAndNoMarkOutsideTheData) {
    // Five more keys, each with the normal distribution (mean 10, sd 2) of the first variable.
    std::vector<variable> vars = two_vars();
    for (const char* key : {"atmosphere.density_factor", "vehicle.drag_coefficient", "vehicle.lift_to_drag",
                            "vehicle.bank_angle_deg", "entry.heading_deg"})
        vars.push_back({key, vars[0].dist});
    for (const bool globe : {false, true}) {
        SCOPED_TRACE(globe ? "globe" : "plane");
        test_support::scratch_dir dir;
        study::settings s;
        s.scenario_name = "panels";
        s.runs = 40;
        s.dir = dir.path();
        s.globe = globe;
        s.planet = {6378.137, 1 / 298.257223563};
        study::cluster one(nullptr, nullptr);
        // Runs 0, 10, 20 and 30 land 1000 km out and the rest 10 to 12 km. The mean is about 110
        // and the sd about 300, so mean - 3 sd is near -790, below every run.
        const auto skewed = [](std::uint64_t run, std::span<const double> v) {
            study::run_result r = stand_in(run, v);
            r.status = study::run_status::landed;
            r.figures[1] = run % 10 == 0 ? 1000 : 10 + double(run % 3);
            return r;
        };
        if (globe) study::run_study(s, vars, globe_stand_in, one);
        else study::run_study(s, vars, skewed, one);
        const std::string plot = test_support::read_file(dir.file("footprint.gp"));
        for (const variable& v : vars)
            for (const char* what : {"Touchdown downrange", "Downrange", "Crossrange"}) {
                // A plane expects only "Touchdown downrange" panels; a globe expects "Downrange"
                // and "Crossrange" panels instead.
                if ((std::string(what) == "Touchdown downrange") == globe) continue;
                EXPECT_NE(plot.find("set title '" + std::string(what) + " against " + v.key + "'"), std::string::npos)
                    << what << " " << v.key;
            }
        EXPECT_NE(plot.find("set title 'Peak total heat flux"), std::string::npos);
        // No second y axis anywhere in the script.
        EXPECT_EQ(plot.find("y2"), std::string::npos);  // one quantity per axis
        if (globe) continue;
        const std::size_t range = plot.find("set xrange [");
        ASSERT_NE(range, std::string::npos);
        // 12 is the length of "set xrange [". The upper bound follows the first colon after it.
        const double lo = std::stod(plot.substr(range + 12)),
                     hi = std::stod(plot.substr(plot.find(':', range) + 1));
        // The script defines mean and sd as variables; 8 and 6 skip "\nmean = " and "\nsd = ".
        const double mean = std::stod(plot.substr(plot.find("\nmean = ") + 8)),
                     sd = std::stod(plot.substr(plot.find("\nsd = ") + 6));
        // The histogram's range starts above mean - 3 sd but still below the smallest value and
        // ends above 1000.
        EXPECT_GT(lo, mean - 3 * sd);
        EXPECT_LT(lo, 10);
        EXPECT_GT(hi, 1000);
        for (const char* mark : {"set arrow 2 from ", "set arrow 3 from "}) {
            const std::size_t at = plot.find(mark);
            if (at == std::string::npos) continue;
            // 17 is the length of "set arrow N from ". Each arrow's x must lie strictly inside the
            // range.
            const double x = std::stod(plot.substr(at + 17));
            EXPECT_TRUE(x > lo && x < hi) << mark << x << " outside [" << lo << ", " << hi << "]";
        }
    }
}


// A name from outside (the scenario's path, in every plot's title) stays
// text in each script that draws it: gnuplot runs none of it, a line break
// does not end the command, a quote does not end the string.
TEST(PlotScripts, AHostileNameIsOnlyText) {
    // Expected escaping: a single quote is doubled, and a newline becomes the text \x0a.
    // Backticks, backslashes, $ and @ are kept as written.
    const std::pair<std::string, std::string> names[] = {
        // the name, and its text inside the title's quotes
        {"x`touch PWNED`.toml", "x`touch PWNED`.toml"},
        {"it's \"q\"/s.toml", "it''s \"q\"/s.toml"},
        {"a'; system('touch PWNED'); b='", "a''; system(''touch PWNED''); b=''"},
        {"back\\slash\\", "back\\slash\\"},
        {"x\n!touch PWNED\n", "x\\x0a!touch PWNED\\x0a"},
        {"$(touch PWNED);$HOME;@PWNED", "$(touch PWNED);$HOME;@PWNED"},
    };
    const bool gnuplot = have_gnuplot();
    for (const auto& [name, inside] : names) {
        SCOPED_TRACE(name);
        // The two footprint scripts.
        for (const bool globe : {false, true}) {
            test_support::scratch_dir dir;
            study::settings s;
            s.scenario_name = name;
            s.runs = 20;
            s.dir = dir.path();
            s.globe = globe;
            s.planet = {6378.137, 1 / 298.257223563};
            study::cluster one(nullptr, nullptr);
            // No seed is set, and the expected title below reads "seed 1".
            study::run_study(s, two_vars(), globe ? globe_stand_in : stand_in, one);
            const std::string plot = test_support::read_file(dir.file("footprint.gp"));
            // The scenario name appears escaped inside the quoted title.
            EXPECT_NE(plot.find(" title '" + inside + ": 20 runs, seed 1"), std::string::npos) << plot;
            if (!gnuplot) continue;
            expect_gnuplot_draws(dir, "footprint.gp", "footprint.png");
            // No file named PWNED exists, so none of the name's text was run by gnuplot or the
            // shell.
            EXPECT_FALSE(test_support::exists(dir.file("PWNED")));
        }
        // A run's fall.gp, over a CSV of three records.
        test_support::scratch_dir dir;
        std::string csv(io::csv_header());
        // One more column than the header has commas.
        const auto columns = static_cast<std::size_t>(std::count(csv.begin(), csv.end(), ',')) + 1;
        for (int t = 1; t <= 3; ++t)
            for (std::size_t c = 0; c < columns; ++c) csv += std::to_string(t) + (c + 1 < columns ? "," : "\n");
        test_support::write_file(dir.file("fall.csv"), csv);
        sim::flight_figures f;
        f.touchdown_time_s = 2;
        const std::string plot = io::run_plot_script(sim::builtin_scenario(), name, f);
        test_support::write_file(dir.file("fall.gp"), plot);
        // fall.gp's title holds the escaped name followed by ": single precision".
        EXPECT_NE(plot.find(" title '" + inside + ": single precision"), std::string::npos) << plot;
        if (!gnuplot) continue;
        expect_gnuplot_draws(dir, "fall.gp", "fall.png");
        EXPECT_FALSE(test_support::exists(dir.file("PWNED")));
    }
    // Reported at the end, so the checks on the scripts' text still count when gnuplot is absent.
    if (!gnuplot) GTEST_SKIP() << "gnuplot is not installed: the scripts were not run";
}

// --- handing chunks to other ranks, with stand-ins for the ranks ------------

// Rank 0's view of two other ranks of one thread each.  Rank 2 returns every
// chunk at once.  Rank 1 is stuck on its first chunk (it asked for one more
// when it started it, then queued the rest unstarted) until rank 0 has made
// no grant for a while, i.e. its reorder buffer is full; then it catches up.
class stalling_ranks final : public study::root_channel {
public:
    // Both other ranks start by asking for three chunks each.
    stalling_ranks(std::size_t width, study::chunk_plan plan) : width_(width), plan_(plan) {
        for (int r : {1, 2}) outbox_.push_back({r, kind::ask, 3, {}});
    }
    int size() const override { return 3; }
    bool receive(message& m) override {
        // Guards against a dispatcher that never ends.
        if (++calls_ > 10'000'000) throw std::runtime_error("the dispatcher never finishes");
        // After 200 calls in a row with nothing to deliver, rank 0 is taken to have stopped
        // granting, so rank 1 is released.
        if (outbox_.empty() && !released_ && ++idle_ > 200) {
            released_ = true;
            // highest_ + 1 counts the chunks granted so far; rank 1's chunk 0 is the gap they wait
            // behind.
            span_when_stalled = highest_ + 1;  // rank 1's chunk 0 is the gap
            for (std::size_t i = 0; i < held_.size(); ++i) {
                // Rank 1 asks once more for each held chunk after the first, because it asked for
                // the first one's successor when it started.
                if (i > 0) outbox_.push_back({1, kind::ask, 1, {}});
                outbox_.push_back(rows_of(1, held_[i]));
            }
        }
        if (outbox_.empty()) return false;
        m = std::move(outbox_.front());
        outbox_.pop_front();
        // Any message delivered restarts the idle count.
        idle_ = 0;
        return true;
    }
    void grant(int rank, std::uint64_t chunk) override {
        const auto r = static_cast<std::size_t>(rank);
        // Each final "no more" grant is counted per rank and answered with done.
        if (chunk == study::no_more_chunks) {
            ++no_more[r];
            outbox_.push_back({rank, kind::done, 0, {}});
            return;
        }
        highest_ = std::max(highest_, chunk);
        // Before release, rank 1 holds its chunks. Its first held chunk prompts a single ask for
        // one more.
        if (rank == 1 && !released_) {
            if (held_.empty()) outbox_.push_back({1, kind::ask, 1, {}});
            held_.push_back(chunk);
            return;
        }
        // Otherwise the rank asks for one more chunk and returns the granted chunk's rows at once.
        outbox_.push_back({rank, kind::ask, 1, {}});
        outbox_.push_back(rows_of(rank, chunk));
    }
    void flush() override {}

    // Chunks granted while rank 1 held chunk 0.
    std::uint64_t span_when_stalled = 0;  // chunks granted while rank 1 held chunk 0
    // Counts of "no more chunks" grants, indexed by rank.
    std::array<int, 3> no_more{};

private:
    // Every figure of run i is i, status landed.
    message rows_of(int rank, std::uint64_t chunk) const {
        // Each run's row is a status of 0 followed by width - 1 copies of the run number.
        message m{rank, kind::rows, 0, {}};
        // The plan gives the chunk's first run and its number of runs.
        const study::chunk c = plan_.at(chunk);
        for (std::uint64_t run = c.first_run; run < c.first_run + c.runs; ++run) {
            m.rows.push_back(0);
            m.rows.insert(m.rows.end(), width_ - 1, double(run));
        }
        return m;
    }
    std::size_t width_;
    study::chunk_plan plan_;
    std::deque<message> outbox_;
    std::vector<std::uint64_t> held_;
    std::uint64_t highest_ = 0, calls_ = 0, idle_ = 0;
    bool released_ = false;
};

TEST(ChunkDispatcher, AStalledRankHoldsBackGrantsNotMemoryNorOrder) {
    test_support::scratch_dir dir;
    study::settings s;
    s.runs = 300 * study::chunk_runs;
    s.dir = dir.path();
    // A study with no drawn variables.
    study::study_writer writer(s, {});
    const study::chunk_plan plan(0, s.runs);
    const std::size_t width = study::study_columns(0).row_width();
    stalling_ranks ranks(width, plan);
    // Rank 0's own window of chunks, part of the reorder buffer's bound below.
    constexpr std::uint64_t own_window = 4;
    // A minute is far longer than the test takes, so no rank is timed out.
    study::chunk_dispatcher dispatcher(ranks, writer, plan, width, own_window, std::chrono::minutes(1));
    std::atomic<bool> failed{false};
    dispatcher.drain({failed});
    writer.finish();

    // The reorder buffer's bound: 64 chunks plus four times what all ranks
    // hold (rank 0's window and the two asks of 3).  Rank 2 ran into it.
    EXPECT_GT(ranks.span_when_stalled, 64u);
    // With a window of 4 and two asks of 3, the bound is 64 + 4 * 10 = 104 chunks.
    EXPECT_LE(ranks.span_when_stalled, 64 + 4 * (own_window + 3 + 3));
    // Rank 0 is not a channel rank and gets no final grant; ranks 1 and 2 get one each.
    EXPECT_EQ(ranks.no_more, (std::array<int, 3>{0, 1, 1}));
    // Every run once, in run order.
    std::istringstream csv(test_support::read_file(dir.file("runs.csv")));
    std::string line;
    std::getline(csv, line);
    for (std::uint64_t run = 0; run < s.runs; ++run) {
        ASSERT_TRUE(std::getline(csv, line));
        const std::string i = std::to_string(run);
        // The text before ",landed," is the run number.
        ASSERT_EQ(line.substr(0, line.find(",landed,")), i);
        // The last field is also the run number, so the row belongs to that run.
        ASSERT_EQ(line.substr(line.rfind(',') + 1), i);
    }
    // Nothing follows the last run.
    EXPECT_FALSE(std::getline(csv, line));
}

TEST(ChunkDispatcher, ASilentRankEndsTheStudyNamingIt) {
    // Rank 2 asks for a chunk, is granted it and never answers again (a
    // SIGSTOP, a lost node); rank 1 finishes its share.
    class silent_rank final : public study::root_channel {
    public:
        int size() const override { return 3; }
        bool receive(message& m) override {
            if (outbox_.empty()) return false;
            m = std::move(outbox_.front());
            outbox_.pop_front();
            return true;
        }
        void grant(int rank, std::uint64_t chunk) override {
            // Grants to rank 2 are dropped, so rank 2 never answers.
            if (rank != 1) return;
            if (chunk == study::no_more_chunks) {
                outbox_.push_back({1, kind::done, 0, {}});
                return;
            }
            outbox_.push_back({1, kind::ask, 1, {}});
            // A full chunk of zero rows for rank 1, enough to pass the dispatcher's size check.
            outbox_.push_back({1, kind::rows, 0, std::vector<double>(study::chunk_runs * width, 0.0)});
        }
        void flush() override {}
        std::size_t width = study::study_columns(0).row_width();

    private:
        // Both ranks start by asking for one chunk.
        std::deque<message> outbox_{{1, kind::ask, 1, {}}, {2, kind::ask, 1, {}}};
    } ranks;
    test_support::scratch_dir dir;
    study::settings s;
    s.runs = 20 * study::chunk_runs;
    s.dir = dir.path();
    s.resumable = true;
    study::study_writer writer(s, {});
    const study::chunk_plan plan(0, s.runs);
    // A window of one chunk and 200 ms of silence before a rank counts as lost.
    study::chunk_dispatcher dispatcher(ranks, writer, plan, ranks.width, 1, std::chrono::milliseconds(200));
    std::atomic<bool> failed{false};
    try {
        dispatcher.drain({failed});
        ADD_FAILURE() << "the silent rank went unnoticed";
    } catch (const study::study_error& e) {
        // The error names the rank that went silent.
        EXPECT_NE(std::string(e.what()).find("rank 2 has sent nothing"), std::string::npos) << e.what();
    }
}

TEST(ChunkDispatcher, RowsOfTheWrongSizeAreRefused) {
    class short_rows final : public study::root_channel {
    public:
        int size() const override { return 2; }
        bool receive(message& m) override {
            if (step_ >= 2) return false;
            // The first message asks for a chunk. The second returns 5 doubles, not a full chunk's
            // rows.
            m = step_++ == 0 ? message{1, kind::ask, 1, {}} : message{1, kind::rows, 0, std::vector<double>(5)};
            return true;
        }
        void grant(int, std::uint64_t) override {}
        void flush() override {}

    private:
        int step_ = 0;
    } ranks;
    test_support::scratch_dir dir;
    study::settings s;
    s.runs = 100;
    s.dir = dir.path();
    study::study_writer writer(s, {});
    const study::chunk_plan plan(0, s.runs);
    study::chunk_dispatcher dispatcher(ranks, writer, plan, study::study_columns(0).row_width(), 1,
                                       std::chrono::minutes(1));
    std::atomic<bool> failed{false};
    // The dispatcher refuses the short rows with a logic_error.
    EXPECT_THROW(dispatcher.drain({failed}), std::logic_error);
}

}  // namespace
