// The `dispersion` subcommand of reentry-sim:
//   reentry-sim dispersion SCENARIO.toml --runs N [--seed S] [--threads K] [-o DIR] [--resume]
//                          [--rank-timeout SECONDS] [--scenario-of I] [--report text|json]
#include "apps/reentry-sim/dispersion_command.hpp"

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdio>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>

#include "study/scenario_study.hpp"

namespace {

using namespace study;

// An integer option within [lo, hi], checked on its text: converted first,
// a value outside the type would be clamped or wrapped round (-1 as a seed
// is 2^64 - 1) and start a study nobody asked for.
template <class T>
CLI::Validator integer_in(T lo, T hi) {
    const std::string range = "must be an integer from " + std::to_string(lo) + " to " + std::to_string(hi);
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            T v{};
            const char* end = text.data() + text.size();
            const auto r = std::from_chars(text.data(), end, v);
            if (r.ec == std::errc{} && r.ptr == end && v >= lo && v <= hi) return {};
            return range + " (got " + text + ")";
        },
        "");
}

}  // namespace

CLI::App* add_dispersion_command(CLI::App& app, int& exit_status, bool stdout_closed) {
    auto options = std::make_shared<dispersion_options>();
    CLI::App* cmd = app.add_subcommand("dispersion", dispersion_summary);
    cmd->add_option("scenario", options->scenario_path, "Scenario file (TOML) with a [dispersion] table")
        ->required();
    cmd->add_option("--runs", options->runs, "Number of descents (at least 1)")
        ->required()
        ->check(integer_in<long long>(1, std::numeric_limits<long long>::max()));
    cmd->add_option("--seed", options->seed, "Seed of the random streams, 0 to 2^64 - 1 (default 1)")
        ->check(integer_in<std::uint64_t>(0, std::numeric_limits<std::uint64_t>::max()));
    cmd->add_option("--threads", options->threads, "Threads per process, 1 to 4096 (default: every core)")
        ->check(integer_in<long long>(1, max_threads));
    cmd->add_option("--scenario-of", options->scenario_of,
                    "Print the scenario of run I (0 to N-1) as TOML instead of running the study");
    cmd->add_option("--report", options->json, "The summary on standard output: text (default) or json")
        ->transform(CLI::CheckedTransformer(std::map<std::string, bool>{{"text", false}, {"json", true}}));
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
    cmd->callback([options, &exit_status, stdout_closed] {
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
