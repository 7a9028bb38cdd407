// reentry-sim as a user meets it: the writers of its files, its exit statuses,
// and the rule that a failure leaves no output behind.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <dirent.h>
#include <cstdio>
#include <functional>
#include <map>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "io/file_set.hpp"
#include "io/number_text.hpp"
#include "io/record_format.hpp"
#include "test_support.hpp"
#include "io/run_output.hpp"

namespace {

using test_support::lines_of;
using test_support::read_file;
using test_support::scratch_dir;
using test_support::write_file;

std::string field_of(double v) {
    char out[io::field_width];
    io::format_field(v, out);
    return std::string(out, io::field_width);
}
std::string field_of_float(float v) {
    char out[io::field_width];
    io::format_field(v, out);
    return std::string(out, io::field_width);
}

TEST(FixedLayoutOfDoubles, FollowsTheFloatFormattersRulesExactly) {
    const float edges[] = {0.0f, -0.0f, 1.0f, -1.0f, 0.5e-5f, -0.5e-5f, 1e-45f, 999999999.0f, 1e9f, -99999999.0f,
                           -1e8f, 123.456789f, std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()};
    for (float f : edges) EXPECT_EQ(field_of(f), field_of_float(f)) << f;
    std::mt19937 gen(7);
    std::uniform_int_distribution<std::uint32_t> bits;
    for (int i = 0; i < 200000; ++i) {
        const float f = std::bit_cast<float>(bits(gen));
        ASSERT_EQ(field_of(f), field_of_float(f)) << f;
    }
    // The exact binary value decides: 3.5e-5 and 2.000005 are just below the
    // tie, 1.000005 just above it.
    EXPECT_EQ(field_of(3.5e-5), "        0.00003");
    EXPECT_EQ(field_of(2.000005), "        2.00000");
    EXPECT_EQ(field_of(1.000005), "        1.00001");
    EXPECT_EQ(field_of(-1e-300), "       -0.00000");
    EXPECT_EQ(field_of(123456789.123456789), "123456789.12346");
}

TEST(CsvRow, HoldsEveryValueToTheLastBit) {
    sim::flight_record<double> r{};
    r.time = 7;
    r.state = {6578.123456789012, -1e-300, 1.0 / 3.0, -7.7};
    r.altitude_km = 0.1;
    r.speed_m_s = 7788.408;
    r.acceleration_m_s2 = std::nextafter(9.8, 10.0);
    r.state_time_s = 6.999999999;
    r.downrange_km = 34111.371292350;
    r.flight_path_angle_deg = -0.0;
    r.dynamic_pressure_pa = 5e-324;
    r.mach = 22.4;
    r.heat_flux_w_cm2 = 1e300;
    r.heat_load_j_cm2 = 29786.0;
    r.g_load = 0.1 + 0.2;
    r.radiative_heat_flux_w_cm2 = 1.0 / 7.0;
    r.radiative_heat_load_j_cm2 = 1e-17;
    char row[io::max_csv_row_length];
    const std::string text(row, io::format_csv_row(r, row));
    ASSERT_EQ(text.back(), '\n');
    const double expected[] = {r.state_time_s, r.state[0], r.state[1], r.state[2], r.state[3], r.altitude_km,
                               r.speed_m_s, r.acceleration_m_s2, r.downrange_km, r.flight_path_angle_deg,
                               r.dynamic_pressure_pa, r.mach, r.heat_flux_w_cm2, r.heat_load_j_cm2, r.g_load,
                               r.radiative_heat_flux_w_cm2, r.heat_flux_w_cm2 + r.radiative_heat_flux_w_cm2,
                               r.radiative_heat_load_j_cm2, r.heat_load_j_cm2 + r.radiative_heat_load_j_cm2};
    const char* p = text.data();
    for (double e : expected) {
        double v = 0;
        const auto res = std::from_chars(p, text.data() + text.size(), v);
        ASSERT_EQ(res.ec, std::errc{});
        EXPECT_EQ(std::bit_cast<std::uint64_t>(v), std::bit_cast<std::uint64_t>(e)) << e;
        p = res.ptr + 1;
    }
    EXPECT_EQ(p, text.data() + text.size());
    // As many header columns as values.
    const std::string_view header = io::csv_header();
    EXPECT_EQ(std::count(header.begin(), header.end(), ','), 18);
}

// ---- the program ------------------------------------------------------------------

struct cli_result {
    int status;
    std::string out, err;
};

// A shell command; its output is captured beside `dir`.
cli_result shell(const scratch_dir& dir, const std::string& command_line) {
    const std::string out = dir.path() + "/../stdout." + std::to_string(::getpid());
    const std::string err = dir.path() + "/../stderr." + std::to_string(::getpid());
    const std::string command = command_line + " >'" + out + "' 2>'" + err + "'";
    const int raw = std::system(command.c_str());
    cli_result r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(out), read_file(err)};
    std::remove(out.c_str());
    std::remove(err.c_str());
    return r;
}

cli_result reentry_sim(const scratch_dir& dir, const std::string& args, const std::string& prefix = "") {
    return shell(dir, prefix + "'" REENTRY_SIM_PATH "' " + args);
}

std::vector<std::string> entries(const scratch_dir& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.path().c_str());
    while (const dirent* e = ::readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.emplace_back(e->d_name);
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ReentrySim, BadScenariosExitWithOneLineAndWriteNothing) {
    struct row {
        const char* text;
        const char* message;
    };
    const row rows[] = {
        {"[run\n", "bad.toml:1:"},
        {"[vehicle]\nmass = 1.0\n", "bad.toml:2:1: unknown key 'vehicle.mass' (did you mean 'vehicle.mass_kg'?)"},
        {"[run]\noutput_interval_s = -1.0\n", "run.output_interval_s must be positive"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        scratch_dir files, out;
        write_file(files.file("bad.toml"), r.text);
        const cli_result res = reentry_sim(out, "run '" + files.file("bad.toml") + "' -o '" + out.path() + "'");
        EXPECT_EQ(res.status, io::exit_usage);
        EXPECT_NE(res.err.find(r.message), std::string::npos) << res.err;
        EXPECT_EQ(std::count(res.err.begin(), res.err.end(), '\n'), 1) << res.err;
        EXPECT_EQ(res.out, "");
        EXPECT_TRUE(entries(out).empty());
        const cli_result checked = reentry_sim(out, "check '" + files.file("bad.toml") + "'");
        EXPECT_EQ(checked.status, io::exit_usage);
    }
}

TEST(ReentrySim, CommandLine) {
    scratch_dir dir;
    const cli_result help = reentry_sim(dir, "--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("defaults"), std::string::npos);
    EXPECT_EQ(reentry_sim(dir, "run --format fixed,pdf").status, io::exit_usage);
    EXPECT_EQ(reentry_sim(dir, "fly").status, io::exit_usage);
    EXPECT_EQ(reentry_sim(dir, "").status, io::exit_usage);
    EXPECT_EQ(reentry_sim(dir, "check").status, io::exit_usage);
    // A missing output directory is created, as a study's is.
    EXPECT_EQ(reentry_sim(dir, "run -q -o '" + dir.file("missing/deeper") + "'").status, 0);
    EXPECT_TRUE(test_support::exists(dir.file("missing/deeper/fall_lv.dat")));
    write_file(dir.file("plain"), "");
    EXPECT_EQ(reentry_sim(dir, "run -q -o '" + dir.file("plain") + "'").status, io::exit_file);

    const cli_result checked = reentry_sim(dir, "check '" SCENARIOS_DIR "/light-capsule.toml'");
    EXPECT_EQ(checked.status, 0);
    EXPECT_NE(checked.out.find("mass_kg = 1200.0"), std::string::npos) << checked.out;
    EXPECT_NE(checked.out.find("scale height"), std::string::npos);
    EXPECT_NE(checked.out.find("\nstepping = \"legacy\"  # "), std::string::npos) << checked.out;
}

TEST(ReentrySim, ReportSaysWhichSteppingRan) {
    scratch_dir dir;
    const cli_result legacy = reentry_sim(dir, "run --format csv -o '" + dir.path() + "'");
    EXPECT_EQ(legacy.status, 0);
    EXPECT_EQ(legacy.out.substr(0, legacy.out.find('\n')), "Scenario built-in, single precision, legacy stepping");
    EXPECT_NE(legacy.out.find("(cubic Hermite on the last step)"), std::string::npos) << legacy.out;
    const cli_result free =
        reentry_sim(dir, "run --format csv -o '" + dir.path() + "' '" SCENARIOS_DIR "/legacy-free.toml'");
    EXPECT_EQ(free.status, 0);
    EXPECT_EQ(free.out.substr(0, free.out.find('\n')),
              "Scenario " SCENARIOS_DIR "/legacy-free.toml, double precision, free stepping");
    EXPECT_NE(free.out.find(" km (event)\n"), std::string::npos) << free.out;
    EXPECT_NE(free.out.find(" steps, "), std::string::npos) << free.out;
}

TEST(ReentrySim, ReportGivesTheEntryPeakAndTheOpeningApart) {
    sim::scenario s = sim::builtin_scenario();
    sim::flight_figures f = sim::simulate(s);
    std::string text = io::report_text(s, "built-in", f);
    EXPECT_NE(text.find("\n  peak deceleration       7.38 g at t 4475.7 s, altitude 46.218 km (before the parachute)\n"
                        "  opening deceleration    109.54 g (the parachute's drag at the opening state)\n"),
              std::string::npos)
        << text;
    s.parachute.enabled = false;
    f = sim::simulate(s);
    text = io::report_text(s, "built-in", f);
    EXPECT_NE(text.find("\n  peak deceleration       7.38 g at t 4475.7 s, altitude 46.218 km\n"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("opening"), std::string::npos) << text;
}

TEST(ReentrySim, FileFailureLeavesTheOldOutputInPlace) {
    scratch_dir dir;
    write_file(dir.file("fall.dat"), "a good old file\r\n");
    // 100 blocks of 512 bytes: the run needs far more; SIGXFSZ is ignored by the program.
    const cli_result res = reentry_sim(dir, "run -q -o '" + dir.path() + "'", "ulimit -f 100; ");
    EXPECT_EQ(res.status, io::exit_file);
    EXPECT_NE(res.err.find(": write failed: File too large"), std::string::npos) << res.err;
    EXPECT_NE(res.err.find("no file was replaced"), std::string::npos) << res.err;
    EXPECT_EQ(read_file(dir.file("fall.dat")), "a good old file\r\n");
    EXPECT_EQ(entries(dir), std::vector<std::string>{"fall.dat"});
}

TEST(ReentrySim, DoubleRunWritesTheSameRecordsInEveryFormat) {
    scratch_dir dir;
    write_file(dir.file("d.toml"), "[run]\nprecision = \"double\"\nmax_records = 300\n");
    const cli_result res =
        reentry_sim(dir, "run -q --format fixed,csv -o '" + dir.path() + "' '" + dir.file("d.toml") + "'");
    EXPECT_EQ(res.status, io::exit_simulation);  // 300 records do not reach the ground
    EXPECT_NE(res.err.find("record_limit"), std::string::npos) << res.err;
    EXPECT_EQ(res.out, "");
    const auto plain = lines_of(read_file(dir.file("fall.dat")));
    const auto underscored = lines_of(read_file(dir.file("fall_lv.dat")));
    std::vector<std::string> csv;
    {
        std::string text = read_file(dir.file("fall.csv"));
        std::size_t start = 0;
        for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
            csv.push_back(text.substr(start, nl - start));
    }
    ASSERT_EQ(plain.size(), 300u);
    ASSERT_EQ(underscored.size(), 300u);
    ASSERT_EQ(csv.size(), 301u);
    EXPECT_EQ(csv[0] + "\n", io::csv_header());
    for (std::size_t i = 0; i < plain.size(); ++i) {
        ASSERT_EQ(plain[i].size(), 120u);
        ASSERT_EQ(underscored[i].size(), 128u);
        // Columns 2 to 8 of the fixed layout are the CSV's doubles rounded to 5 decimals.
        const char* p = csv[i + 1].data();
        double v = 0;
        p = std::from_chars(p, csv[i + 1].data() + csv[i + 1].size(), v).ptr + 1;  // the state's time
        for (int column = 1; column < 8; ++column) {
            p = std::from_chars(p, csv[i + 1].data() + csv[i + 1].size(), v).ptr + 1;
            ASSERT_EQ(std::string(io::field_text(plain[i], io::record_layout::plain, column)), field_of(v))
                << "record " << i + 1 << " column " << column + 1;
        }
    }
}

// A spherical run that writes no CSV skips the records' crossrange search:
// its fixed files are the same bytes as beside a CSV that shows it.
TEST(ReentrySim, FixedFilesAreTheSameWithOrWithoutTheCsv) {
    scratch_dir dir;
    write_file(dir.file("s.toml"), "[run]\nmodel = \"spherical\"\nmax_records = 200\n[planet]\npreset = \"earth\"\n"
                                   "[vehicle]\nlift_to_drag = 0.3\nbank_angle_deg = 50.0\n");
    std::string sets[2];
    const char* formats[2] = {"fixed", "fixed,csv"};
    for (int i = 0; i < 2; ++i) {
        const std::string out = dir.file(formats[i]);
        const cli_result res = reentry_sim(dir, "run -q --format " + std::string(formats[i]) + " -o '" + out + "' '" +
                                                    dir.file("s.toml") + "'");
        EXPECT_EQ(res.status, io::exit_simulation) << res.err;  // 200 records end the run aloft
        sets[i] = read_file(out + "/fall.dat") + read_file(out + "/fall_lv.dat");
    }
    EXPECT_FALSE(sets[0].empty());
    EXPECT_EQ(sets[0], sets[1]);
}

// Faults found by probing as a hostile or careless user: each row failed
// before its fix.  `{R}` stands for the program (a row that names no program
// starts with it), `{L}` for the legacy one, `{S}` for reentry-summary, `{D}`
// for a scratch directory holding s.toml (a study) and the row's file f.toml;
// standard error is captured, standard output goes where the row says.
TEST(ReentrySim, HostileAndCarelessUse) {
    const std::string study = "[dispersion]\n\"vehicle.mass_kg\" = { uniform = { min = 2700, max = 2900 } }\n";
    struct row {
        std::string file;     // f.toml
        std::string command;  // after the program's name
        int status;
        std::string message;  // in standard error; "" for none
    };
    const std::string deep = "[" + [] {
        std::string names = "a";
        for (int i = 1; i < 50000; ++i) names += ".a";
        return names;
    }() + "]\n";
    const std::string quiet_study = "dispersion {D}/s.toml --runs 2 -o {D}/out";
    const row rows[] = {
        // A deep dotted header crashed the parser (SIGSEGV).
        {deep, "check {D}/f.toml", io::exit_usage, "f.toml:1:129: nested deeper than 64 levels"},
        // Values that vanish in single precision passed check.
        {"[run]\noutput_interval_s = 1e-300\nmax_records = 100000000\n", "check {D}/f.toml", io::exit_usage,
         "run.output_interval_s is too small for a single-precision run (it would be zero or a denormal) "
         "(got 1e-300)"},
        {"[planet]\nradius_km = 1e-300\n", "check {D}/f.toml", io::exit_usage, "planet.radius_km is too small"},
        {"[run]\nprecision = \"double\"\nabs_tol = 1e-310\n", "check {D}/f.toml", io::exit_usage,
         "run.abs_tol is too small for a double-precision run"},
        // The value shown was clamped.
        {"[run]\nmax_records = 5000000000\n", "check {D}/f.toml", io::exit_usage, "(got 5000000000)"},
        {"[run]\nmax_records = -9223372036854775808\n", "check {D}/f.toml", io::exit_usage,
         "(got -9223372036854775808)"},
        // Out-of-range options were clamped or wrapped round and started a study.
        {"", "dispersion {D}/s.toml --runs 99999999999999999999 -o {D}/out", io::exit_usage,
         "--runs: must be an integer from 1 to 9223372036854775807 (got 99999999999999999999)"},
        {"", quiet_study + " --seed -1", io::exit_usage, "--seed: must be an integer from 0 to 18446744073709551615"},
        {"", quiet_study + " --seed 18446744073709551616", io::exit_usage, "(got 18446744073709551616)"},
        {"", quiet_study + " --threads 5000000000", io::exit_usage,
         "--threads: must be an integer from 1 to 4096 (got 5000000000)"},
        // --format took the scenario after it for another format.
        {"[run]\nmax_records = 5\n", "run -q --format csv {D}/f.toml -o {D}/out", io::exit_simulation,
         "record_limit"},
        // An index read otherwise than the counts: a base, a blank or a sign passed.
        {"", quiet_study + " --scenario-of 0x5", io::exit_usage,
         "--scenario-of: must be an integer from 0 to 9223372036854775806 (got 0x5)"},
        {"", quiet_study + " --scenario-of ' 3'", io::exit_usage, "(got  3)"},
        {"", quiet_study + " --scenario-of -0", io::exit_usage, "(got -0)"},
        // A choice of two words took 1 and 0, and refused others in words of its own.
        {"", quiet_study + " --report 1", io::exit_usage, "--report: 1 not in {text,json}"},
        {"", quiet_study + " --report xml", io::exit_usage, "--report: xml not in {text,json}"},
        // An empty value (an unset variable) was "not given": the built-in run
        // replaced the files of the current directory, the whole study ran.
        {"", "cd {D} && {R} run ''", io::exit_usage, "scenario: must not be empty"},
        {"", "cd {D} && {R} run -q -o ''", io::exit_usage, "--output-dir: must not be empty"},
        {"", quiet_study + " --scenario-of ''", io::exit_usage, "--scenario-of: must not be empty"},
        {"", quiet_study + " --runs ''", io::exit_usage, "--runs: must not be empty"},
        {"", "check ''", io::exit_usage, "scenario: must not be empty"},
        {"", "cd {D} && {S} ''", 2, "reentry-summary: FILE must not be empty"},
        // A report that could not be written was lost with status 0.
        {"", "run -o {D} >/dev/full", io::exit_file,
         "cannot write to standard output: No space left on device; the run's files were written"},
        {"", "run -o {D} >&-", io::exit_file, "standard output is closed; nothing written"},
        {"", quiet_study + " >/dev/full", io::exit_file, "cannot write the summary to standard output"},
        {"", "check {D}/s.toml >/dev/full", io::exit_file, "No space left on device"},
        {"", "--version >/dev/full", io::exit_file, "cannot write to standard output: No space left on device"},
        {"", "{L} --help >/dev/full", 2, "reentry: cannot write to standard output: No space left on device"},
        // Control bytes from a key or a file name reached the terminal.
        {"[vehicle]\n\"\\u001b[2J\" = 1\n", "check {D}/f.toml", io::exit_usage, "unknown key 'vehicle.\\x1b[2J'"},
        {"", "check '{D}/\x1b[2J.toml'", io::exit_usage, "/\\x1b[2J.toml: cannot open"},
        {"", "run '\x1b[31m'", io::exit_usage, "\\x1b[31m: cannot open"},
        {"", "run '--\x1b[31m'", io::exit_usage, "The following argument was not expected: --\\x1b[31m\n"},
        // A key was echoed whole (a megabyte of it), or cut at a NUL byte.
        {"[vehicle]\n\"" + std::string((1 << 20) - 64, 'x') + "\" = 1\n", "check {D}/f.toml", io::exit_usage,
         "unknown key 'vehicle." + std::string(32, 'x') + "...' (valid keys of [vehicle]: "},
        {"[vehicle]\n\"mass_kg\\u0000x\" = 1\n", "check {D}/f.toml", io::exit_usage,
         "unknown key 'vehicle.mass_kg\\x00x' (did you mean 'vehicle.mass_kg'?)"},
        // A key recalled by its words was taken for a slip of another.
        {"[vehicle]\nbank_deg = 10.0\n", "check {D}/f.toml", io::exit_usage,
         "unknown key 'vehicle.bank_deg' (did you mean 'vehicle.bank_angle_deg'?)"},
        // The spherical model allows one precision and one stepping, yet
        // needed both spelled out; single precision was blamed on rel_tol.
        {"[run]\nmodel = \"spherical\"\n",
         "check {D}/f.toml | grep -qx '# Implied by run.model = \"spherical\": run.precision = \"double\", "
         "run.stepping = \"free\"'",
         0, ""},
        {"[run]\nmodel = \"spherical\"\nprecision = \"single\"\n", "check {D}/f.toml", io::exit_usage,
         "f.toml:3:13: run.precision must be \"double\" with run.model = \"spherical\"\n"},
        // A study read from a pipe was read twice, the second time empty.
        {"", "dispersion /dev/stdin --runs 2 -o {D}/out < {D}/s.toml >/dev/null", 0, ""},
        {"", "cat {D}/s.toml | {R} dispersion /dev/stdin --runs 2 -o {D}/out >/dev/null", 0, ""},
        // An integer beyond 2^53 is a number.
        {"[dispersion]\n\"vehicle.mass_kg\" = { normal = { mean = 2800, sd = 10, max = 9223372036854775807 } }\n",
         "dispersion {D}/f.toml --runs 2 -o {D}/out >/dev/null", 0, ""},
        // An output directory that is a symbolic link to nothing: "File exists".
        {"", "dispersion {D}/s.toml --runs 2 -o {D}/dangling", io::exit_file,
         "dangling: a symbolic link to /nonexistent/x, which does not exist"},
        {"", "run -o {D}/dangling", io::exit_file, "dangling: a symbolic link to /nonexistent/x, which does not exist"},
    };
    const std::pair<std::string, std::string> programs[] = {
        {"{R}", "'" REENTRY_SIM_PATH "'"}, {"{L}", "'" REENTRY_PATH "'"}, {"{S}", "'" REENTRY_SUMMARY "'"}};
    for (const row& r : rows) {
        scratch_dir dir;
        SCOPED_TRACE(r.command.substr(0, 200));
        write_file(dir.file("s.toml"), study);
        if (!r.file.empty()) write_file(dir.file("f.toml"), r.file);
        ASSERT_EQ(::symlink("/nonexistent/x", dir.file("dangling").c_str()), 0);
        std::string command = r.command;
        if (std::none_of(std::begin(programs), std::end(programs),
                         [&](const auto& p) { return command.find(p.first) != std::string::npos; }))
            command = "{R} " + command;
        for (const auto& [from, to] : programs)
            for (std::size_t at; (at = command.find(from)) != std::string::npos;) command.replace(at, 3, to);
        for (std::size_t at; (at = command.find("{D}")) != std::string::npos;) command.replace(at, 3, dir.path());
        const std::string err = dir.path() + "/../stderr." + std::to_string(::getpid());
        const int raw = std::system((command.find('>') == std::string::npos ? command + " >/dev/null" : command)
                                        .append(" 2>'" + err + "'")
                                        .c_str());
        const std::string text = read_file(err);
        std::remove(err.c_str());
        EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, r.status) << text;
        if (r.message.empty()) EXPECT_EQ(text, "");
        else EXPECT_NE(text.find(r.message), std::string::npos) << text;
        EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    }
}

// The conventions every program keeps: --help and --version answer on
// standard output with status 0 and write no file (the legacy program too,
// which otherwise writes its two files into the current directory); usages
// carry the program's name; an unknown command is named.
TEST(CommandLine, ConventionsOfEveryProgram) {
    struct row {
        const char* program;
        const char* args;
        int status;
        std::string out, err;  // a part of each; "" for empty
    };
    const std::string version = REENTRY_VERSION;
    const row rows[] = {
        {REENTRY_PATH, "--help", 0, "usage: reentry\n", ""},
        {REENTRY_PATH, "-h", 0, "usage: reentry\n", ""},
        {REENTRY_PATH, "ignored --version", 0, "reentry " + version + "\n", ""},
        {REENTRY_SIM_PATH, "--version", 0, "reentry-sim " + version + "\n", ""},
        {REENTRY_SUMMARY, "--version", 0, "reentry-summary " + version + "\n", ""},
        {REENTRY_SIM_PATH, "--help", 0, "Usage: reentry-sim [OPTIONS] SUBCOMMAND", ""},
        {REENTRY_SIM_PATH, "run --help", 0, "Usage: reentry-sim run [OPTIONS]", ""},
        {REENTRY_SIM_PATH, "bogus", io::exit_usage, "",
         "reentry-sim: unknown command 'bogus' (commands: run, defaults, check, dispersion)\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.program) + " " + r.args);
        scratch_dir dir;
        const cli_result res = shell(dir, "cd '" + dir.path() + "' && '" + r.program + "' " + r.args);
        EXPECT_EQ(res.status, r.status) << res.err;
        EXPECT_NE(res.out.find(r.out), std::string::npos) << res.out;
        EXPECT_NE(res.err.find(r.err), std::string::npos) << res.err;
        if (r.out.empty()) {
            EXPECT_EQ(res.out, "");
        }
        if (r.err.empty()) {
            EXPECT_EQ(res.err, "");
        }
        EXPECT_TRUE(entries(dir).empty());
    }
}

cli_result summary_of(const scratch_dir& dir, const std::string& args) {
    return shell(dir, "'" REENTRY_SUMMARY "' " + args);
}

// A run opening its parachute at 3 km: the plot and the summary know it.
TEST(CommandLine, PlotAndSummaryShowTheRunsOwnParachute) {
    scratch_dir dir;
    write_file(dir.file("s.toml"), "[parachute]\ndeploy_altitude_km = 3.0\n");
    const cli_result run = reentry_sim(dir, "run --plot -o '" + dir.file("out") + "' '" + dir.file("s.toml") + "'");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("parachute               t 4655.4 s, altitude 2.944 km"), std::string::npos) << run.out;
    ASSERT_TRUE(test_support::exists(dir.file("out/fall.csv")));  // --plot brings the CSV it draws
    const std::string script = read_file(dir.file("out/fall.gp"));
    // The opening marked where the figures put it, its load from the figures too.
    EXPECT_NE(script.find("\nset arrow 1 from 4655.36"), std::string::npos) << script;
    EXPECT_NE(script.find("'parachute, 2.944 km'"), std::string::npos) << script;
    const std::size_t from = run.out.find("opening deceleration") + 24;
    const std::string load = run.out.substr(from, run.out.find(" g", from) - from);
    EXPECT_NE(script.find("'parachute " + load + " g' at 4655.36"), std::string::npos) << load << "\n" << script;
    // Every column the script names is a column of the CSV.
    const std::string header = "," + std::string(io::csv_header()).replace(io::csv_header().size() - 1, 1, ",");
    std::size_t columns = 0;
    for (std::size_t at = 0; (at = script.find('\'', at)) != std::string::npos; ++at) {
        const std::size_t end = script.find('\'', at + 1);
        const std::string word = script.substr(at + 1, end - at - 1);
        // A column name: a word with an underscore, no blank, no point.
        if (word.find('_') != std::string::npos && word.find_first_of(" .") == std::string::npos) {
            EXPECT_NE(header.find("," + word + ","), std::string::npos) << word;
            ++columns;
        }
        at = end;
    }
    EXPECT_GE(columns, 7u);
    // gnuplot draws it, with a parachute and without one (CI installs gnuplot).
    if (test_support::exists("/usr/bin/gnuplot")) {
        write_file(dir.file("none.toml"), "[parachute]\nenabled = false\n");
        const std::string none = "run -q --plot -o '" + dir.file("none") + "' '" + dir.file("none.toml") + "'";
        ASSERT_EQ(reentry_sim(dir, none).status, 0);
        for (const char* out : {"out", "none"}) {
            const cli_result drawn = shell(dir, "cd '" + dir.file(out) + "' && gnuplot fall.gp");
            EXPECT_EQ(drawn.status, 0) << out << ": " << drawn.err;
            EXPECT_EQ(drawn.err, "") << out;
            EXPECT_EQ(read_file(dir.file(out) + "/fall.png").substr(1, 3), "PNG") << out;
        }
    }

    // The summary: the opening at the altitude given, not at the built-in 5 km.
    const cli_result given = summary_of(dir, "--parachute-altitude 3 '" + dir.file("out/fall.dat") + "'");
    EXPECT_NE(given.out.find("parachute (<= 3 km)       t 4655.4 s, altitude 2.944 km"), std::string::npos)
        << given.out;
    const cli_result builtin = summary_of(dir, "'" + dir.file("out/fall.dat") + "'");
    EXPECT_NE(builtin.out.find("parachute (<= 5 km)       t 4638.4 s"), std::string::npos) << builtin.out;
    // A CSV file is named for what it is, not for its line length.
    const cli_result csv = summary_of(dir, "'" + dir.file("out/fall.csv") + "'");
    EXPECT_EQ(csv.status, 1);
    EXPECT_NE(csv.err.find("fall.csv:1: a CSV file, not a trajectory file of fixed-width records"),
              std::string::npos)
        << csv.err;
}

// The run plot draws what the report says: the total heat flux beside its
// parts, the sensed load with lift, every stage's opening where the figures
// put it (not at a record) with its opening load, the air-relative speed,
// and over a globe the ground track.  A stage's name is only text.
TEST(CommandLine, RunPlotDrawsWhatTheReportSays) {
    scratch_dir dir;
    write_file(dir.file("s.toml"), R"toml([run]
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
flight_path_angle_deg = 7.0
latitude_deg = -20.0
longitude_deg = -170.0
heading_deg = 60.0
[[parachute]]
name = "a'; system('touch PWNED')"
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
)toml");
    const cli_result run = reentry_sim(dir, "run --plot --report json -o '" + dir.file("out") + "' '" +
                                                dir.file("s.toml") + "'");
    ASSERT_EQ(run.status, 0) << run.err;
    const nlohmann::json figures = nlohmann::json::parse(run.out)["figures"];
    const std::string script = read_file(dir.file("out/fall.gp"));
    for (const char* drawn : {"'total_heat_flux_w_cm2'", "'heat_flux_w_cm2'", "'radiative_heat_flux_w_cm2'",
                              "'g_load'", "'air-relative speed (m/s)'", "'longitude_deg':'latitude_deg'"})
        EXPECT_NE(script.find(drawn), std::string::npos) << drawn << "\n" << script;
    EXPECT_NE(script.find(io::fixed_text(figures["peak_total_heat_flux_w_cm2"].get<double>(), 2) + " W/cm^2"),
              std::string::npos);
    const auto shortest = [](double x) { return io::shortest_text(x); };
    for (std::size_t i = 0; i < 2; ++i) {
        const nlohmann::json& stage = figures["parachute_stages"][i];
        SCOPED_TRACE(stage["name"].get<std::string>());
        EXPECT_NE(script.find("set arrow " + std::to_string(i + 1) + " from " +
                              shortest(stage["time_s"].get<double>()) + ", graph 0"),
                  std::string::npos);
        const std::string load = io::fixed_text(stage["peak_opening_load_g"].get<double>(), 2) + " g' at " +
                                 shortest(stage["peak_opening_load_time_s"].get<double>()) + ", " +
                                 shortest(stage["peak_opening_load_g"].get<double>());
        EXPECT_NE(script.find(load), std::string::npos) << load << "\n" << script;
    }
    EXPECT_NE(script.find("'a''; system(''touch PWNED'')"), std::string::npos);
    if (test_support::exists("/usr/bin/gnuplot")) {
        const cli_result drawn = shell(dir, "cd '" + dir.file("out") + "' && gnuplot fall.gp");
        EXPECT_EQ(drawn.status, 0) << drawn.err;
        EXPECT_EQ(drawn.err, "");
        EXPECT_FALSE(test_support::exists(dir.file("out/PWNED")));
    }
}


// ---- output sets: whole or not at all ------------------------------------------

// Everything in a directory: name to content ("<dir>" for a directory).
std::map<std::string, std::string> snapshot(const std::string& dir) {
    std::map<std::string, std::string> out;
    DIR* d = ::opendir(dir.c_str());
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        ::lstat((dir + "/" + name).c_str(), &st);
        out[name] = S_ISDIR(st.st_mode) ? "<dir>" : S_ISLNK(st.st_mode) ? "<link>" : read_file(dir + "/" + name);
    }
    ::closedir(d);
    return out;
}

bool running_as_root() { return ::geteuid() == 0; }

// A small tmpfs on `dir` while it lives; ok() is false where mounting is refused.
class small_disk {
public:
    small_disk(const std::string& dir, const char* size) : dir_(dir) {
        ok_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
        if (ok_) ::chmod(dir.c_str(), 0777);
    }
    ~small_disk() {
        if (ok_) ::umount(dir_.c_str());
    }
    bool ok() const { return ok_; }

private:
    std::string dir_;
    bool ok_ = false;
};

const std::string sim_path = REENTRY_SIM_PATH;
const std::string as_nobody = "setpriv --reuid=nobody --regid=nogroup --clear-groups ";

// A shell prefix under which a program's writes into `dir` fail with "No
// space left on device" beyond `bytes` in all.
std::string full_disk(const scratch_dir& dir, long bytes) {
    return "FULL_DISK_DIR='" + dir.path() + "' FULL_DISK_BYTES=" + std::to_string(bytes) +
           " LD_PRELOAD='" FULL_DISK_PATH "' ";
}

// Whether the preloaded full disk takes effect here: a sanitizer's runtime,
// linked into the program, catches write() before it.
bool full_disk_works() {
#ifdef REENTRY_SANITIZED
    return false;
#else
    static const bool works = [] {
        const scratch_dir dir;
        return std::system((full_disk(dir, 0) + "sh -c 'echo x >" + dir.file("f") + "' 2>/dev/null").c_str()) != 0;
    }();
    return works;
#endif
}

TEST(ReentrySim, AFailedCommitLeavesTheWholeOldSet) {
    struct row {
        const char* name;
        const char* disk;  // a tmpfs of this size, or none
        bool unprivileged;  // as nobody, in a sticky directory
        std::function<void(const std::string&)> setup;
        std::string args;  // DIR is the output directory
        std::vector<std::string> may_appear;
        long full_disk = -1;  // bytes the run may write into DIR before its disk is full; -1: no limit
    };
    const auto old_files = [](std::vector<std::string> names) {
        return [names](const std::string& dir) {
            for (const std::string& n : names) write_file(dir + "/" + n, "OLD " + n + "\r\n");
        };
    };
    // Old files, and a directory at `blocked`: its rename fails.
    const auto blocked_at = [&](std::vector<std::string> names, std::string blocked) {
        return [=](const std::string& dir) {
            old_files(names)(dir);
            ::mkdir((dir + "/" + blocked).c_str(), 0755);
        };
    };
    const std::vector<std::string> resumable = {".runs.csv.partial", ".runs.csv.sums", ".study.resume"};
    std::vector<row> rows = {
        {"a directory in the way of the second file", nullptr, false, blocked_at({"fall.dat"}, "fall_lv.dat"),
         "run -q -o DIR", {}},
        {"another user's file in a sticky directory", nullptr, true,
         [&](const std::string& d) {
             ::chmod(d.c_str(), 01777);
             old_files({"fall.dat", "fall_lv.dat"})(d);
             ::chmod((d + "/fall_lv.dat").c_str(), 0666);  // writable, but not ours to rename
             ::chown((d + "/fall.dat").c_str(), 65534, 65534);
         },
         "run -q -o DIR", {}},
        {"a full disk at the last file", "2200k", false, old_files({"fall.dat", "fall_lv.dat", "fall.csv"}),
         "run -q --format fixed,csv -o DIR", {}},
        // The maps and the plot script were put in place apart from the
        // other files: the CSV new, the maps or the script old.
        {"a full disk at the map files", nullptr, false, old_files({"fall.csv", "fall.geojson", "fall.kml"}),
         "run '" SCENARIOS_DIR "/lifting-capsule.toml' -q --format csv,geojson,kml -o DIR", {}, 400000},
        {"a directory in the way of fall.gp", nullptr, false, blocked_at({"fall.csv"}, "fall.gp"),
         "run -q --plot -o DIR", {}},
#ifdef REENTRY_HAVE_STUDY
        {"a directory in the way of summary.txt", nullptr, false,
         blocked_at({"runs.csv", "footprint.gp"}, "summary.txt"),
         "dispersion '" STUDIES_DIR "/footprint.toml' --runs 20 -o DIR", resumable},
        {"a full disk under a study's files", "104k", false,
         [&](const std::string& d) {
             reentry_sim(scratch_dir(), "dispersion '" STUDIES_DIR "/footprint.toml' --runs 200 --seed 7 -o '" + d + "'");
         },
         "dispersion '" STUDIES_DIR "/footprint.toml' --runs 200 -o DIR", resumable},
#endif
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scratch_dir dir;
        std::optional<small_disk> disk;
        if (r.disk != nullptr || r.unprivileged) {
            if (!running_as_root()) continue;  // needs root to set up
        }
        if (r.disk != nullptr && !disk.emplace(dir.path(), r.disk).ok()) continue;
        if (r.full_disk >= 0 && !full_disk_works()) continue;
        r.setup(dir.path());
        const auto before = snapshot(dir.path());
        std::string args = r.args;
        args.replace(args.find("DIR"), 3, "'" + dir.path() + "'");
        const cli_result res = reentry_sim(
            dir, args, r.unprivileged ? as_nobody : r.full_disk >= 0 ? full_disk(dir, r.full_disk) : "");
        EXPECT_EQ(res.status, io::exit_file) << res.err;
        const bool truthful = res.err.find("the old files are unchanged") != std::string::npos ||
                              res.err.find("no file was replaced") != std::string::npos;
        EXPECT_TRUE(truthful) << res.err;
        auto after = snapshot(dir.path());
        for (const std::string& extra : r.may_appear) after.erase(extra);
        EXPECT_EQ(after, before);
    }
}

TEST(ReentrySim, ConcurrentRunsIntoOneDirectoryLeaveOneWholeSet) {
    // Two different runs into one directory, round after round: the pair of
    // files must always come from one run (before the lock, 14 to 45 rounds
    // in 100 mixed them).
    scratch_dir a, b, x;
    const std::string other = "'" SCENARIOS_DIR "/light-capsule.toml'";
    ASSERT_EQ(reentry_sim(a, "run -q -o '" + a.path() + "'").status, 0);
    ASSERT_EQ(reentry_sim(b, "run -q -o '" + b.path() + "' " + other).status, 0);
    const std::string set_a = read_file(a.file("fall.dat")) + read_file(a.file("fall_lv.dat"));
    const std::string set_b = read_file(b.file("fall.dat")) + read_file(b.file("fall_lv.dat"));
    const std::string pair = "'" + sim_path + "' run -q -o '" + x.path() + "' & '" + sim_path + "' run -q -o '" +
                             x.path() + "' " + other + "; wait";
    int mixed = 0;
    for (int round = 0; round < 30; ++round) {
        ASSERT_EQ(std::system(pair.c_str()), 0);
        const std::string set = read_file(x.file("fall.dat")) + read_file(x.file("fall_lv.dat"));
        if (set != set_a && set != set_b) ++mixed;
    }
    EXPECT_EQ(mixed, 0);
    EXPECT_EQ(entries(x), (std::vector<std::string>{"fall.dat", "fall_lv.dat"}));
}

// A study's rows file, made for a later run to find, is locked from the
// moment it can be found: another program adopting it in between would take
// it from its writer.  The other program here is a thread, whose own
// descriptions of the file conflict with this one's as another process's do.
TEST(OutputFile, ANamedFileIsLockedBeforeAnyoneCanFindIt) {
    scratch_dir dir;
    std::atomic<bool> stop{false};
    std::atomic<int> adopted{0};
    std::thread other([&] {
        while (!stop.load()) {
            io::output_file f;
            if (f.adopt(dir.path(), "runs.csv", ".runs.csv.partial")) adopted.fetch_add(1);
        }
    });
    int refused = 0;
    for (int round = 0; round < 20000 && adopted.load() == 0 && refused == 0; ++round) {
        io::output_file f;
        if (!f.open_named(dir.path(), "runs.csv", ".runs.csv.partial")) ++refused;
        f.discard();
    }
    stop = true;
    other.join();
    EXPECT_EQ(adopted.load(), 0);
    EXPECT_EQ(refused, 0);
}

// Runs a shell script; its exit status.
int run_script(const std::string& body) {
    const scratch_dir place;
    write_file(place.file("script.sh"), body);
    const int raw = std::system(("sh '" + place.file("script.sh") + "'").c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// A program in the background of a script starts with SIGINT ignored; it
// gets every signal back.
const std::string launch = "exec env --default-signal \"" + sim_path + "\" ";

// Runs `command` in the background, waits until `ready` (a shell test) holds,
// sends `signal` and returns the shell's view of the end: 128 + the signal
// for a program the signal ended.
int interrupted(const std::string& command, const std::string& ready, int signal) {
    return run_script(command + " &\np=$!; i=0\nuntil " + ready +
                      " || [ $i -gt 3000 ]; do sleep 0.01; i=$((i+1)); done\nkill -" + std::to_string(signal) +
                      " $p\nwait $p\n");
}

TEST(ReentrySim, ARunStoppedBySignalLeavesNoTemporaries) {
    // A million CSV rows: long enough to be caught writing.
    scratch_dir files;
    write_file(files.file("long.toml"),
               "[run]\nprecision = \"double\"\noutput_interval_s = 0.001\nmax_records = 1000000\n");
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        scratch_dir dir;
        write_file(dir.file("fall.csv"), "OLD\n");
        const std::string command = launch + "run -q --format csv -o " + dir.path() + " " +
                                    files.file("long.toml") + " 2>" + files.file("err");
        const int status = interrupted(command, "[ -n \"$(find " + dir.path() + " -name \".fall.csv.*\" -size +1k)\" ]", signal);
        EXPECT_EQ(status, 128 + signal);
        EXPECT_EQ(entries(dir), std::vector<std::string>{"fall.csv"});
        EXPECT_EQ(read_file(dir.file("fall.csv")), "OLD\n");
        EXPECT_NE(read_file(files.file("err")).find("interrupted"), std::string::npos) << read_file(files.file("err"));
    }
}

// What a program killed outright (SIGKILL, SIGQUIT) left, a later one of
// the same kind removes, and says so; it leaves alone a temporary that a
// live program holds, another user's, a link and what only looks alike.
TEST(ReentrySim, ALaterCommandRemovesWhatAKilledOneLeft) {
    scratch_dir files;
    write_file(files.file("long.toml"),
               "[run]\nprecision = \"double\"\noutput_interval_s = 0.001\nmax_records = 1000000\n");
    write_file(files.file("victim"), "precious\n");
    // Left as a killed program leaves them: unlocked files of this user.
    const auto plant = [&](const std::string& dir) {
        for (const char* name : {".fall.csv.Ab12Cd", ".fall.dat.old.Cc22Dd", ".fall.kml.old.Ee33Ff", ".fall.csv.partial",
                                 ".fall.csv.Ab12C", "fall.csv.Gg44Hh", ".summary.txt.Ab12Cd", "..study.resume.Xy12Zw"})
            write_file(dir + "/" + name, std::string("LEFT ") + name);
        write_file(dir + "/fall.dat", "OLD\n");
        write_file(dir + "/.fall.csv.Ii55Jj", "ANOTHER USER'S");
        ::chown((dir + "/.fall.csv.Ii55Jj").c_str(), 65534, 65534);
        ::symlink(files.file("victim").c_str(), (dir + "/.fall.dat.Kk66Ll").c_str());
    };
    const std::vector<std::string> look_alikes = {".fall.csv.Ab12C", ".fall.csv.Ii55Jj", ".fall.csv.Mm77Nn",
                                                  ".fall.csv.partial", ".fall.dat.Kk66Ll", "fall.csv.Gg44Hh"};
    struct row {
        const char* name;
        int signal;  // kills a long run first; 0: the files are planted
        std::string command;
        std::vector<std::string> removed;  // named in the message
        std::vector<std::string> left;     // in DIR afterwards, besides the command's files and the look-alikes
    };
    const row rows[] = {
        {"killed", SIGKILL, "run -q --format csv -o DIR", {}, {"fall.csv"}},
        {"dumped core", SIGQUIT, "run -q --format csv -o DIR", {}, {"fall.csv"}},
        // The old fall.kml was set aside and its new file never came: it goes back.
        {"planted, run", 0, "run -q --format csv -o DIR", {".fall.csv.Ab12Cd", ".fall.dat.old.Cc22Dd"},
         {"..study.resume.Xy12Zw", ".summary.txt.Ab12Cd", "fall.csv", "fall.dat", "fall.kml"}},
#ifdef REENTRY_HAVE_STUDY
        {"planted, study", 0, "dispersion '" STUDIES_DIR "/footprint.toml' --runs 20 -o DIR",
         {"..study.resume.Xy12Zw", ".summary.txt.Ab12Cd"},
         {".fall.csv.Ab12Cd", ".fall.dat.old.Cc22Dd", ".fall.kml.old.Ee33Ff", "fall.dat", "footprint.gp", "runs.csv",
          "summary.txt"}},
#endif
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scratch_dir dir;
        std::string command = r.command;
        command.replace(command.find("DIR"), 3, "'" + dir.path() + "'");
        std::vector<std::string> left = r.left;
        if (r.signal != 0) {
            // No core file from SIGQUIT: the directory must hold only what the run left.
            interrupted("ulimit -c 0; " + launch + "run -q --format csv -o " + dir.path() + " " + files.file("long.toml") +
                            " 2>/dev/null",
                        "[ -n \"$(find " + dir.path() + " -name \".fall.csv.*\" -size +1k)\" ]", r.signal);
            ASSERT_EQ(entries(dir).size(), 1u);
        } else {
            plant(dir.path());
            left.insert(left.end(), look_alikes.begin(), look_alikes.end());
        }
        // A live program's temporary: locked.
        const int held = ::open(dir.file(".fall.csv.Mm77Nn").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
        if (r.signal != 0) left.push_back(".fall.csv.Mm77Nn");
        const std::vector<std::string> before = entries(dir);
        const cli_result res = reentry_sim(dir, command);
        ::close(held);
        EXPECT_EQ(res.status, 0) << res.err;
        std::sort(left.begin(), left.end());
        EXPECT_EQ(entries(dir), left);
        const std::vector<std::string> removed =
            r.signal != 0 ? std::vector<std::string>{before[0] == ".fall.csv.Mm77Nn" ? before[1] : before[0]}
                          : r.removed;
        std::string message = "removed " + std::to_string(removed.size()) +
                              (removed.size() == 1 ? " temporary file" : " temporary files") +
                              " that a killed program left in " + dir.path() + ": ";
        for (std::size_t i = 0; i < removed.size(); ++i) message += (i > 0 ? ", " : "") + removed[i];
        EXPECT_NE(res.err.find(message + "\n"), std::string::npos) << res.err;
        if (r.signal == 0 && r.command.starts_with("run")) {
            EXPECT_EQ(read_file(dir.file("fall.kml")), "LEFT .fall.kml.old.Ee33Ff");
        }
    }
    EXPECT_EQ(read_file(files.file("victim")), "precious\n");
}

#ifdef REENTRY_HAVE_STUDY

const std::string footprint = "'" STUDIES_DIR "/footprint.toml'";

std::string study_args(const scratch_dir& dir, int runs, const std::string& more = "") {
    return "dispersion " + footprint + " --runs " + std::to_string(runs) + " --threads 2 -o '" + dir.path() + "'" +
           more;
}

void expect_same_study(const scratch_dir& got, const scratch_dir& want) {
    for (const char* name : {"runs.csv", "summary.txt", "footprint.gp"})
        EXPECT_EQ(read_file(got.file(name)), read_file(want.file(name))) << name;
    EXPECT_EQ(entries(got), (std::vector<std::string>{"footprint.gp", "runs.csv", "summary.txt"}));
}

std::string size_at_least(const scratch_dir& dir, std::size_t bytes) {
    const std::string partial = dir.file(".runs.csv.partial");
    return "{ [ -e " + partial + " ] && [ $(stat -c %s " + partial + ") -ge " + std::to_string(bytes) + " ]; }";
}

TEST(ReentrySim, AKilledStudyResumesToTheSameBytes) {
    constexpr int runs = 600;  // 150 kB of rows, stored about 64 kB at a time
    scratch_dir reference;
    ASSERT_EQ(reentry_sim(reference, study_args(reference, runs)).status, 0);
    std::string resume_file;
    // Killed before its first row is stored, after one block of rows, and
    // after two.
    for (const std::size_t bytes : {std::size_t{0}, std::size_t{60000}, std::size_t{120000}}) {
        SCOPED_TRACE(bytes);
        scratch_dir dir;
        interrupted(launch + study_args(dir, runs) + " >/dev/null 2>&1",
                    size_at_least(dir, bytes), SIGKILL);
        ASSERT_EQ(entries(dir), (std::vector<std::string>{".runs.csv.partial", ".runs.csv.sums", ".study.resume"}));
        resume_file = read_file(dir.file(".study.resume"));
        const cli_result resumed = reentry_sim(dir, study_args(dir, runs, " --resume"));
        EXPECT_EQ(resumed.status, 0) << resumed.err;
        EXPECT_EQ(resumed.out, read_file(reference.file("summary.txt")));
        expect_same_study(dir, reference);
    }
    // Every cut of the rows, torn rows included, as a kill may leave them:
    // the rows and checksums of a study whose commit failed (a directory in
    // the way of summary.txt), cut.
    scratch_dir small, failed;
    ASSERT_EQ(reentry_sim(small, study_args(small, 40)).status, 0);
    ASSERT_EQ(::mkdir(failed.file("summary.txt").c_str(), 0755), 0);
    ASSERT_EQ(reentry_sim(failed, study_args(failed, 40)).status, io::exit_file);
    const std::string rows = read_file(failed.file(".runs.csv.partial"));
    ASSERT_EQ(rows, read_file(small.file("runs.csv")));
    const std::size_t header = rows.find('\n') + 1, second = rows.find('\n', header) + 1;
    for (const std::size_t cut : {header, header + 3, second, rows.size() / 2, rows.size() - 2, rows.size()}) {
        SCOPED_TRACE(cut);
        scratch_dir dir;
        write_file(dir.file(".runs.csv.partial"), rows.substr(0, cut));
        write_file(dir.file(".runs.csv.sums"), read_file(failed.file(".runs.csv.sums")));
        write_file(dir.file(".study.resume"), resume_file);
        const cli_result resumed = reentry_sim(dir, study_args(dir, 40, " --resume"));
        EXPECT_EQ(resumed.status, 0) << resumed.err;
        expect_same_study(dir, small);
    }
}

TEST(ReentrySim, AResumeChecksWhatItContinues) {
    scratch_dir dir, other;
    interrupted(launch + study_args(dir, 1500) + " >/dev/null 2>&1", size_at_least(dir, 1),
                SIGKILL);
    const auto before = snapshot(dir.path());
    struct row {
        std::string args, message;
    };
    write_file(other.file("heavier.toml"), read_file(STUDIES_DIR "/footprint.toml") + "\n[vehicle]\nmass_kg = 2900.0\n");
    const row rows[] = {
        {study_args(dir, 1500, " --resume --seed 2"), "seed = 2"},
        {"dispersion '" + other.file("heavier.toml") + "' --runs 1500 -o '" + dir.path() + "' --resume", "mass_kg"},
        {study_args(dir, 1500), "continue it with --resume"},
        {study_args(other, 1500, " --resume"), "no unfinished study"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.args);
        const cli_result res = reentry_sim(dir, r.args);
        EXPECT_NE(res.status, 0);
        EXPECT_NE(res.err.find(r.message), std::string::npos) << res.err;
        EXPECT_EQ(snapshot(dir.path()), before);
    }
    // A study still writing there (its lock held): neither a new study nor a
    // resume touches it.
    const int held = ::open(dir.file(".runs.csv.partial").c_str(), O_RDONLY);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    EXPECT_NE(reentry_sim(dir, study_args(dir, 1500)).err.find("another study is writing"), std::string::npos);
    EXPECT_NE(reentry_sim(dir, study_args(dir, 1500, " --resume")).err.find("another study is writing"),
              std::string::npos);
    ::close(held);
    EXPECT_EQ(snapshot(dir.path()), before);
}

// The printed scenario names a table file; the identity also carries what
// it holds, so a table edited between the runs of a study is caught.
TEST(ReentrySim, AResumeChecksTheAtmosphereTablesContents) {
    scratch_dir dir, files;
    const std::string table = "altitude_km,density_kg_m3,temperature_k\n0,1.2,288\n100,5e-7,195\n";
    write_file(files.file("air.csv"), table);
    write_file(files.file("s.toml"), read_file(STUDIES_DIR "/footprint.toml") +
                                         "\n[atmosphere]\nmodel = \"table\"\ntable_file = \"air.csv\"\n");
    const std::string args = "dispersion '" + files.file("s.toml") + "' --runs 1500 --threads 2 -o '" + dir.path() + "'";
    interrupted(launch + args + " >/dev/null 2>&1", size_at_least(dir, 1), SIGKILL);
    const auto before = snapshot(dir.path());
    write_file(files.file("air.csv"), table + "150,2e-9,600\n");
    const cli_result res = reentry_sim(dir, args + " --resume");
    EXPECT_NE(res.status, 0);
    EXPECT_NE(res.err.find("atmosphere table digest"), std::string::npos) << res.err;
    EXPECT_EQ(snapshot(dir.path()), before);
}

TEST(ReentrySim, AStudyWritingIsLeftAloneByAnotherIntoItsDirectory) {
    constexpr int runs = 1500;
    scratch_dir reference, files;
    ASSERT_EQ(reentry_sim(reference, study_args(reference, runs)).status, 0);
    // While a study writes its rows, a second command into its directory.
    for (const std::string more : {"", " --resume"}) {
        SCOPED_TRACE(more);
        scratch_dir dir;
        const int status = run_script(
            launch + study_args(dir, runs) + " >/dev/null 2>" + files.file("err") + " &\np=$!; i=0\nuntil " +
            size_at_least(dir, 1) + " || [ $i -gt 3000 ]; do sleep 0.01; i=$((i+1)); done\n\"" + sim_path + "\" " +
            study_args(dir, runs, more) + " >/dev/null 2>" + files.file("err2") + "; echo $? >" +
            files.file("status2") + "\nwait $p\n");
        EXPECT_EQ(status, 0) << read_file(files.file("err"));
        expect_same_study(dir, reference);
        EXPECT_EQ(read_file(files.file("status2")), "2\n");
        EXPECT_EQ(read_file(files.file("err2")), "reentry-sim dispersion: another study is writing to " + dir.path() +
                                                     " now; no file was replaced\n");
    }
}

TEST(ReentrySim, AStudyStoppedBySignalKeepsWhatResumeNeeds) {
    constexpr int runs = 500;
    scratch_dir reference, files;
    ASSERT_EQ(reentry_sim(reference, study_args(reference, runs)).status, 0);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        scratch_dir dir;
        const int status = interrupted(
            launch + study_args(dir, runs) + " >/dev/null 2>" + files.file("err"),
            size_at_least(dir, 1), signal);
        EXPECT_EQ(status, 128 + signal);
        const std::string err = read_file(files.file("err"));
        EXPECT_NE(err.find("interrupted"), std::string::npos) << err;
        EXPECT_NE(err.find("continue with --resume"), std::string::npos) << err;
        ASSERT_EQ(entries(dir), (std::vector<std::string>{".runs.csv.partial", ".runs.csv.sums", ".study.resume"}));
        if (signal != SIGINT) continue;
        ASSERT_EQ(reentry_sim(dir, study_args(dir, runs, " --resume")).status, 0);
        expect_same_study(dir, reference);
    }
}

TEST(ReentrySim, AStudyNeverFollowsAPlantedLink) {
    // Links at every name a temporary had or has, pointing at a file the
    // study must not touch.
    scratch_dir files;
    write_file(files.file("victim"), "precious\n");
    const std::string link_all = "for n in .runs.csv .summary.txt .footprint.gp; do ln -s " + files.file("victim") +
                                 " $n.$$.tmp; done; ln -s " + files.file("victim") + " .study.resume; ";
    {
        scratch_dir dir;
        EXPECT_EQ(run_script("cd '" + dir.path() + "'\n" + link_all + "exec '" + sim_path + "' " + study_args(dir, 20) +
                             " >/dev/null\n"),
                  0);
        EXPECT_TRUE(test_support::exists(dir.file("runs.csv")));
        EXPECT_FALSE(test_support::exists(dir.file(".study.resume")));
        EXPECT_EQ(read_file(files.file("victim")), "precious\n");
    }
    {
        scratch_dir dir;
        ::symlink(files.file("victim").c_str(), dir.file(".runs.csv.partial").c_str());
        ::symlink(files.file("victim").c_str(), dir.file(".study.resume").c_str());
        EXPECT_NE(reentry_sim(dir, study_args(dir, 20)).status, 0);
        EXPECT_NE(reentry_sim(dir, study_args(dir, 20, " --resume")).status, 0);
        EXPECT_EQ(read_file(files.file("victim")), "precious\n");
    }
    // A FIFO at either name: opening one waits for its other end, so a
    // resume that opened it plainly would hang; it must be refused at once.
    for (const char* fifo : {".runs.csv.partial", ".study.resume"}) {
        scratch_dir dir;
        write_file(dir.file(".runs.csv.partial"), "");
        write_file(dir.file(".study.resume"), "");
        ::unlink(dir.file(fifo).c_str());
        ASSERT_EQ(::mkfifo(dir.file(fifo).c_str(), 0600), 0);
        const cli_result r = reentry_sim(dir, study_args(dir, 20, " --resume"));
        EXPECT_NE(r.status, 0) << fifo;
        EXPECT_NE(r.err.find(fifo), std::string::npos) << r.err;
    }
}

// The unfinished study of `runs` runs of seed 1 in `dir`, every row written:
// its commit failed (a directory in the way of summary.txt, then removed).
void leave_unfinished(const scratch_dir& dir, int runs) {
    ASSERT_EQ(::mkdir(dir.file("summary.txt").c_str(), 0755), 0);
    ASSERT_EQ(reentry_sim(dir, study_args(dir, runs)).status, io::exit_file);
    ASSERT_EQ(::rmdir(dir.file("summary.txt").c_str()), 0);
}

// Replaces the first `from` in the file at `path` by `to`.
void edit(const std::string& path, const std::string& from, const std::string& to) {
    std::string text = read_file(path);
    const std::size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    write_file(path, text.replace(at, from.size(), to));
}

// Rows a resume keeps must be what this study wrote: a row changed since,
// or another study's under an edited identity, is run again with every row
// after it, and the files are those of the study asked for.
TEST(ReentrySim, AResumeRunsAgainTheRowsThatFailTheirCheck) {
    constexpr int runs = 200;
    scratch_dir seed1, seed2;
    ASSERT_EQ(reentry_sim(seed1, study_args(seed1, runs)).status, 0);
    ASSERT_EQ(reentry_sim(seed2, study_args(seed2, runs, " --seed 2")).status, 0);
    const std::string row_99 = "\n99,";
    struct row {
        const char* name;
        std::function<void(const scratch_dir&)> change;
        std::string more;                // resume options
        const scratch_dir& want;
        std::string note;                // on standard error; "" for none
    };
    const row rows[] = {
        {"a changed digit", [&](const scratch_dir& d) { edit(d.file(".runs.csv.partial"), row_99 + "0.", row_99 + "1."); },
         "", seed1, "the row of run 99 does not match its checksum"},
        {"seed-1 rows under an identity edited to seed 2",
         [](const scratch_dir& d) { edit(d.file(".study.resume"), "seed = 1\n", "seed = 2\n"); }, " --seed 2", seed2,
         "the row of run 0 does not match its checksum"},
        {"no checksums", [](const scratch_dir& d) { ::unlink(d.file(".runs.csv.sums").c_str()); }, "", seed1, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        scratch_dir dir;
        leave_unfinished(dir, runs);
        r.change(dir);
        const cli_result res = reentry_sim(dir, study_args(dir, runs, " --resume" + r.more));
        EXPECT_EQ(res.status, 0) << res.err;
        expect_same_study(dir, r.want);
        if (r.note.empty()) EXPECT_EQ(res.err, "");
        else EXPECT_NE(res.err.find(r.note), std::string::npos) << res.err;
    }
}

// A study that cannot go on says what holds: the hint to resume only when
// this study's rows are kept, and the cause of a failure, not a symptom.
TEST(ReentrySim, AFailedStudySaysWhatHolds) {
    constexpr int runs = 40;
    const std::string resume_hint = "continue with --resume";
    struct row {
        const char* name;
        std::function<void(const scratch_dir&)> setup;  // on an unfinished study's directory; none: a fresh one
        std::string more;                               // options
        std::string message;
        bool hint;  // the rows are this study's, kept
        long full_disk = -1;
        int runs = 40;
    };
    const row rows[] = {
        {"rows without .study.resume", [](const scratch_dir& d) { ::unlink(d.file(".study.resume").c_str()); },
         " --resume", ".runs.csv.partial is there without .study.resume", false},
        {"an empty .study.resume", [](const scratch_dir& d) { write_file(d.file(".study.resume"), ""); }, " --resume",
         ".study.resume is empty", false},
        {"another user's .study.resume",
         [](const scratch_dir& d) { ASSERT_EQ(::chown(d.file(".study.resume").c_str(), 65534, 65534), 0); },
         " --resume", ".study.resume is another user's file", false},
        {"the rows a symbolic link",
         [](const scratch_dir& d) {
             ::rename(d.file(".runs.csv.partial").c_str(), d.file("rows").c_str());
             ::symlink(d.file("rows").c_str(), d.file(".runs.csv.partial").c_str());
         },
         " --resume", ".runs.csv.partial is a symbolic link", false},
        {"an empty .study.resume, a new study", [](const scratch_dir& d) { write_file(d.file(".study.resume"), ""); },
         "", ".study.resume is empty", false},
        // Two threads: the second met the first's failure as rows out of order.
        // Rows beyond one buffer: the disk fills while the rows are written.
        {"a full disk under the rows", nullptr, "", "No space left on device", true, 20000, 600},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        if (r.full_disk >= 0 && !full_disk_works()) continue;
        scratch_dir dir;
        if (r.setup) {
            leave_unfinished(dir, r.runs);
            r.setup(dir);
        }
        const auto before = snapshot(dir.path());
        const cli_result res =
            reentry_sim(dir, study_args(dir, r.runs, r.more), r.full_disk >= 0 ? full_disk(dir, r.full_disk) : "");
        EXPECT_EQ(res.status, io::exit_file);
        EXPECT_NE(res.err.find(r.message), std::string::npos) << res.err;
        EXPECT_EQ(res.err.find(resume_hint) != std::string::npos, r.hint) << res.err;
        EXPECT_EQ(res.err.find("out of order"), std::string::npos) << res.err;
        if (!r.hint) {
            EXPECT_EQ(snapshot(dir.path()), before);
        }
    }
    // Two studies started at once into one directory: the one that finds
    // the other's rows says so, and leaves its files alone.
    for (int round = 0; round < 4; ++round) {
        scratch_dir dir, files;
        const std::string pair = "'" + sim_path + "' " + study_args(dir, runs) + " >/dev/null 2>" +
                                 files.file("a") + " & '" + sim_path + "' " + study_args(dir, runs, " --seed 3") +
                                 " >/dev/null 2>" + files.file("b") + "; wait";
        ASSERT_EQ(std::system(pair.c_str()) == -1, false);
        const std::string err = read_file(files.file("a")) + read_file(files.file("b"));
        EXPECT_EQ(err, "reentry-sim dispersion: another study is writing to " + dir.path() + " now; no file was replaced\n");
        EXPECT_EQ(entries(dir), (std::vector<std::string>{"footprint.gp", "runs.csv", "summary.txt"}));
    }
}

#endif  // REENTRY_HAVE_STUDY

}  // namespace

namespace {

// The map formats: the ground track from the entry point to the landing
// point the report gives, and a usage error on the planar model.
TEST(ReentrySim, MapFormatsCarryTheTrackFromEntryToLanding) {
    scratch_dir dir;
    const cli_result res = reentry_sim(
        dir, "run --format geojson,kml -o '" + dir.path() + "' '" SCENARIOS_DIR "/lifting-capsule.toml'");
    ASSERT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"fall.geojson", "fall.kml"}));
    const nlohmann::json d = nlohmann::json::parse(read_file(dir.file("fall.geojson")));
    const nlohmann::json& track = d["features"][0]["geometry"]["coordinates"];
    EXPECT_EQ(track.front(), nlohmann::json::parse("[-120, -40, 121920]"));  // the scenario's entry
    const nlohmann::json& landing = d["features"][2];
    EXPECT_EQ(landing["properties"]["name"], "landing");
    EXPECT_EQ(track.back(), landing["geometry"]["coordinates"]);
    char line[96];
    std::snprintf(line, sizeof line, "landing point           latitude %.4f deg, longitude %.4f deg",
                  landing["properties"]["touchdown_latitude_deg"].get<double>(),
                  landing["properties"]["touchdown_longitude_deg"].get<double>());
    EXPECT_NE(res.out.find(line), std::string::npos) << res.out;
    EXPECT_NE(read_file(dir.file("fall.kml")).find("<coordinates>-120,-40,121920 "), std::string::npos);

    scratch_dir planar;
    const cli_result refused = reentry_sim(planar, "run --format csv,kml -o '" + planar.path() + "'");
    EXPECT_EQ(refused.status, io::exit_usage);
    EXPECT_EQ(refused.err,
              "reentry-sim: --format kml: the planar model has no latitude and longitude (set [run] model = "
              "\"spherical\"); nothing written\n");
    EXPECT_TRUE(entries(planar).empty());
}

// A suspect value is a warning on standard error; the command still does its work.
TEST(ReentrySim, PlausibilityWarningsDoNotStopTheCommand) {
    scratch_dir dir;
    write_file(dir.file("climb.toml"), "[entry]\nflight_path_angle_deg = -2.5\n");
    const cli_result checked = reentry_sim(dir, "check '" + dir.file("climb.toml") + "'");
    EXPECT_EQ(checked.status, 0);
    EXPECT_NE(checked.out.find("valid"), std::string::npos);
    EXPECT_EQ(checked.err.rfind("reentry-sim: warning: entry.flight_path_angle_deg = -2.5 climbs: ", 0), 0U)
        << checked.err;
    EXPECT_EQ(std::count(checked.err.begin(), checked.err.end(), '\n'), 1);
}

}  // namespace
