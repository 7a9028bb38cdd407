// The `dispersion` subcommand of reentry-sim:
//   reentry-sim dispersion SCENARIO.toml --runs N [--seed S] [--threads K] [-o DIR] [--resume]
//                          [--rank-timeout SECONDS]
#include "apps/reentry-sim/dispersion_command.hpp"

#include <CLI/CLI.hpp>
#include <memory>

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
    cmd->add_option("-o,--output-dir", options->dir, "Directory for the study's files, created if missing (default: the current one)");
    cmd->add_flag("--resume", options->resume,
                  "Continue the unfinished study in DIR (killed or interrupted) from its last whole row; the "
                  "scenario, seed and program version must match");
    cmd->add_option("--rank-timeout", options->rank_timeout_s,
                    "Seconds an MPI rank may stay silent while it holds runs before the study ends (default 600); "
                    "the study is then resumable")
        ->check(CLI::Range(0.001, 1e9));
    cmd->footer(
        "Exit status: 0 done (runs that failed are rows with their status); 1 bad command line, scenario or "
        "[dispersion] table, nothing written; 2 the output directory or a file could not be written, no file "
        "replaced (the rows so far are kept for --resume).  Interrupted by SIGINT, SIGTERM or SIGHUP, a study "
        "keeps its rows for --resume and ends by that signal.");
    cmd->callback([options, &exit_status] { exit_status = run_dispersion(*options); });
    return cmd;
}

