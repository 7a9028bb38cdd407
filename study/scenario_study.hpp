// A Monte Carlo study of a scenario over its [dispersion] table: the engine as
// the study's runner.
#pragma once

#include <cstdint>
#include <string>

#include "sim/engine.hpp"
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
};

// A descent's row: its outcome in the study's vocabulary, and its figures.
run_result result_of(const sim::flight_figures& f);

// Exit statuses of a study.
inline constexpr int dispersion_ok = 0;
inline constexpr int dispersion_bad_input = 1;     // options, scenario or [dispersion]: nothing written
inline constexpr int dispersion_file_failure = 2;  // the output directory or a file could not be written

// Runs a study: the summary on standard output, faults as one line on
// standard error; returns an exit status above.  Under an MPI launcher every
// rank calls it, and rank 0 alone writes and prints.
int run_dispersion(const dispersion_options& options);

}  // namespace study
