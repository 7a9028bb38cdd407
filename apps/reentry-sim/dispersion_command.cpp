// The `dispersion` subcommand of reentry-sim:
//   reentry-sim dispersion SCENARIO.toml --runs N [--seed S] [--threads K] [-o DIR] [--resume]
//                          [--rank-timeout SECONDS] [--scenario-of I] [--report text|json]
#include "apps/reentry-sim/dispersion_command.hpp"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <string>

#include "study/count_options.hpp"
#include "study/scenario_study.hpp"

namespace {

using namespace study;

// A count or index option, checked on its text by the reader the Python
// module uses too.  Converted first, a value outside the type would be clamped or
// wrapped round (-1 as a seed is 2^64 - 1) and start a study nobody asked for.
CLI::Validator count_in(count_range r) {
    return CLI::Validator([r](std::string& text) { return count_of(text, r) ? std::string() : count_fault(r, text); },
                          "");
}

}  // namespace

CLI::App* add_dispersion_command(CLI::App& app, int& exit_status, bool stdout_closed) {
    auto options = std::make_shared<dispersion_options>();
    auto report = std::make_shared<std::string>("text");
    CLI::App* cmd = app.add_subcommand("dispersion", dispersion_summary);
    cmd->add_option("scenario", options->scenario_path, "Scenario file (TOML) with a [dispersion] table")
        ->required();
    cmd->add_option("--runs", options->runs, "Number of descents (at least 1)")
        ->required()
        ->check(count_in(runs_range));
    cmd->add_option("--seed", options->seed, "Seed of the random streams, 0 to 2^64 - 1 (default 1)")
        ->check(count_in(seed_range));
    cmd->add_option("--threads", options->threads, "Threads per process, 1 to 4096 (default: every core)")
        ->check(count_in(threads_range));
    cmd->add_option("--scenario-of", options->scenario_of,
                    "Print the scenario of run I (0 to N-1) as TOML instead of running the study")
        ->check(count_in(run_index_range));
    cmd->add_option("--report", *report, "The summary on standard output: text (default) or json")
        ->check(CLI::IsMember({"text", "json"}));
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
    cmd->callback([options, report, &exit_status, stdout_closed] {
        options->json = *report == "json";
        if (stdout_closed) {
            std::fputs("reentry-sim dispersion: cannot write the summary: standard output is closed; nothing written\n",
                       stderr);
            exit_status = dispersion_file_failure;
            return;
        }
        exit_status = run_dispersion(*options);
    });
    return cmd;
}
