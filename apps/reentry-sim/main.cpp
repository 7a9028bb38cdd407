// reentry-sim: one descent described by a scenario file.
//   reentry-sim run [SCENARIO.toml] [-o DIR] [--format fixed,csv] [--quiet]
//   reentry-sim defaults
//   reentry-sim check SCENARIO.toml
// Exit statuses: see io/run_output.hpp (and the README).
#include <sys/stat.h>

#include <csignal>

#include <CLI/CLI.hpp>
#include <iostream>
#include <string>
#include <vector>

#include "sim/engine.hpp"
#include "sim/scenario.hpp"
#include "io/json_report.hpp"
#include "io/run_output.hpp"
#ifdef REENTRY_HAVE_STUDY
#include "apps/reentry-sim/dispersion_command.hpp"
#endif

namespace {

using namespace io;

struct run_request {
    std::string scenario_path;  // empty: built-in
    std::string dir = ".";
    std::vector<std::string> formats{"fixed"};
    bool quiet = false;
    std::string report = "text";
};

int fail(int status, const std::string& message) {
    std::cerr << "reentry-sim: " << message << "\n";
    return status;
}

template <class Real>
int run_with(const sim::scenario& s, const run_request& req, const std::string& source) {
    run_outputs<Real> outputs;
    for (const std::string& f : req.formats) {
        if (f == "fixed") outputs.fixed = true;
        else outputs.csv = true;
    }
    if (!outputs.open(req.dir)) {
        const std::string why = outputs.error();
        outputs.discard();
        return fail(exit_file, why + "; nothing written");
    }
    const sim::flight_figures fig = sim::run_flight<Real>(s, &outputs);
    if (fig.end == sim::outcome::output_failed || !outputs.commit()) {
        const std::string why = outputs.error();
        outputs.discard();
        return fail(exit_file, why + "; the partial output was removed");
    }
    if (!req.quiet)
        std::cout << (req.report == "json" ? run_report_json(s, source, fig) : report_text(s, source, fig))
                  << std::flush;
    switch (fig.end) {
        case sim::outcome::landed: return exit_landed;
        case sim::outcome::integrator_stopped:
            return fail(exit_simulation, outputs.stop_reason + "; the records up to there were written");
        default:
            return fail(exit_simulation, std::string("the run ended before the ground (") +
                                             sim::outcome_name(fig.end) + "); the records up to there were written");
    }
}

int run_command(const run_request& req) {
    sim::scenario s;
    try {
        s = req.scenario_path.empty() ? sim::builtin_scenario() : sim::load_scenario(req.scenario_path);
    } catch (const sim::scenario_error& e) {
        return fail(exit_usage, e.what());
    }
    struct stat st {};
    if (::stat(req.dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fail(exit_file, req.dir + ": not a directory; nothing written");
    const std::string source = req.scenario_path.empty() ? "built-in" : req.scenario_path;
    return s.run.prec == sim::precision::double_ ? run_with<double>(s, req, source) : run_with<float>(s, req, source);
}

int check_command(const std::string& path) {
    try {
        const sim::scenario s = sim::load_scenario(path);
        std::cout << "# " << path << ": valid.  Resolved values:\n"
                  << sim::to_toml(s) << "\n"
                  << sim::derived_values_text(s) << std::flush;
    } catch (const sim::scenario_error& e) {
        return fail(exit_usage, e.what());
    }
    return std::cout ? 0 : exit_file;
}

}  // namespace

int main(int argc, char** argv) {
    // A file-size limit then fails the write (EFBIG), which removes the
    // partial output, instead of killing the program with it in place.
    std::signal(SIGXFSZ, SIG_IGN);
    CLI::App app{"Simulates one descent from orbit described by a scenario file (TOML)."};
    app.require_subcommand(1);
    app.footer(
        "Exit status: 0 landed (or printed); 1 bad command line or scenario, nothing written; 2 an output file "
        "failed, nothing left behind; 3 the run ended before the ground (integrator stopped, non-finite state or "
        "record limit), its records written.");

    run_request req;
    CLI::App* run = app.add_subcommand("run", "Run a scenario (the built-in one without SCENARIO) and write its trajectory");
    run->add_option("scenario", req.scenario_path, "Scenario file (TOML)");
    run->add_option("-o,--output-dir", req.dir, "Directory for the output files (default: the current one)");
    run->add_option("--format", req.formats,
                    "Comma-separated: fixed (fall.dat and fall_lv.dat, the legacy layouts), csv (fall.csv)")
        ->delimiter(',')
        ->check(CLI::IsMember({"fixed", "csv"}));
    run->add_flag("-q,--quiet", req.quiet, "Print no report");
    run->add_option("--report", req.report, "The report's form: text (default) or json")
        ->check(CLI::IsMember({"text", "json"}));

    CLI::App* defaults = app.add_subcommand("defaults", "Print the built-in scenario as a commented TOML file");
    std::string check_path;
    CLI::App* check = app.add_subcommand("check", "Validate a scenario file and print its resolved values");
    check->add_option("scenario", check_path, "Scenario file (TOML)")->required();

#ifdef REENTRY_HAVE_STUDY
    int dispersion_status = 0;
    CLI::App* dispersion = add_dispersion_command(app, dispersion_status);
#endif

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int status = app.exit(e);  // help goes to standard output with status 0
        return status == 0 ? 0 : exit_usage;
    }
    if (*run) return run_command(req);
    if (*defaults) {
        std::cout << sim::to_toml(sim::builtin_scenario()) << std::flush;
        return std::cout ? 0 : exit_file;
    }
    if (*check) return check_command(check_path);
#ifdef REENTRY_HAVE_STUDY
    if (*dispersion) return dispersion_status;
#endif
    return exit_usage;
}
