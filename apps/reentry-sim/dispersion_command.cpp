// The `dispersion` subcommand of reentry-sim:
//   reentry-sim dispersion SCENARIO.toml --runs N [--seed S] [--threads K] [-o DIR]
#include "apps/reentry-sim/dispersion_command.hpp"

#include <CLI/CLI.hpp>
#include <map>
#include <memory>
#include <string>

#include "study/scenario_study.hpp"

namespace {
using namespace study;
}

CLI::App* add_dispersion_command(CLI::App& app, int& exit_status) {
    auto options = std::make_shared<dispersion_options>();
    CLI::App* cmd = app.add_subcommand(
        "dispersion",
        "Monte Carlo study: N descents with the values of the scenario's [dispersion] table drawn per run; "
        "writes DIR/runs.csv, DIR/summary.txt (also printed) and DIR/footprint.gp");
    cmd->add_option("scenario", options->scenario_path, "Scenario file (TOML) with a [dispersion] table")
        ->required();
    cmd->add_option("--runs", options->runs, "Number of descents (at least 1)")->required();
    cmd->add_option("--seed", options->seed, "Seed of the random streams (default 1)");
    cmd->add_option("--threads", options->threads, "Threads per process (default: every core)");
    cmd->add_option("--scenario-of", options->scenario_of,
                    "Print the scenario of run I (0 to N-1) as TOML instead of running the study");
    cmd->add_option("--report", options->json, "The summary on standard output: text (default) or json")
        ->transform(CLI::CheckedTransformer(std::map<std::string, bool>{{"text", false}, {"json", true}}));
    cmd->add_option("-o,--output-dir", options->dir, "Directory for the study's files, created if missing (default: the current one)");
    cmd->footer(
        "Exit status: 0 done (runs that failed are rows with their status); 1 bad command line, scenario or "
        "[dispersion] table, nothing written; 2 the output directory or a file could not be written, no partial "
        "file left under its name.");
    cmd->callback([options, &exit_status] { exit_status = run_dispersion(*options); });
    return cmd;
}

