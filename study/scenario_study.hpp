// A Monte Carlo study of a scenario over its [dispersion] table: the engine as
// the study's runner.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "sim/engine.hpp"
#include "sim/scenario.hpp"
#include "study/study.hpp"

namespace study {

struct dispersion_options {
    std::string scenario_path;
    long long runs = 0;
    std::uint64_t seed = 1;
    long long threads = 0;  // 0: the hardware count
    std::string dir = ".";
    bool resume = false;  // continue the unfinished study in dir
    double rank_timeout_s = 600;  // another MPI rank silent this long ends the study
    std::optional<long long> scenario_of;  // print this run's scenario as TOML instead of running the study
    bool json = false;                     // the summary on standard output as JSON
};

// A study's threads share one process; far beyond any core count, the
// per-thread state alone would fill the memory.
inline constexpr long long max_threads = 4096;

// A descent's row: its outcome in the study's vocabulary, and its figures.
run_result result_of(const sim::flight_figures& f);

// What a study's files take from its base scenario: the plot's nominal
// abscissas, and over a globe the planet the footprint is measured on.  The
// command and the Python module both start their settings here.
void describe_base(settings& s, const sim::scenario& base);

// The base scenario with the drawn `values` (in the order of `vars`) set.
sim::scenario drawn_scenario(const sim::scenario& base, std::span<const variable> vars,
                             std::span<const double> values);

// One run of a study: the drawn scenario validated and flown.  Values that
// make the scenario invalid give a row with status invalid_input, a throwing
// simulation one with status failed.  Every study runs through this, from
// the command and from Python alike.
run_result fly_drawn(const sim::scenario& base, std::span<const variable> vars, std::span<const double> values);

// The scenario of run `run` of a study: re-run alone it gives that run's row.
sim::scenario scenario_of_run(const sim::scenario& base, std::span<const variable> vars, std::uint64_t seed,
                              std::uint64_t run);

// Exit statuses of a study.
inline constexpr int dispersion_ok = 0;
inline constexpr int dispersion_bad_input = 1;     // options, scenario or [dispersion]: nothing written
inline constexpr int dispersion_file_failure = 2;  // the output directory or a file could not be written

// Runs a study: the summary on standard output, faults as one line on
// standard error; returns an exit status above.  Under an MPI launcher every
// rank calls it, and rank 0 alone writes and prints.
int run_dispersion(const dispersion_options& options);

}  // namespace study
