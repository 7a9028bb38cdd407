// The legacy program: the built-in scenario in single precision through the
// engine, written to fall.dat and fall_lv.dat with the legacy file rules.
#pragma once

#include <fcntl.h>

#include <array>

#include "sim/scenario.hpp"

namespace io {

// What a run did, for tests and benchmarks.
struct run_report {
    int records = 0;                 // records written to fall.dat
    std::array<int, 11> returns{};   // integrator return codes -2 .. 8, at [code + 2]
    long evaluations = 0;            // calls of the derivative routine
    int parachute_record = 0;        // the first record at the deploy altitude or below (0: none)

    int returns_of(int code) const noexcept { return returns[static_cast<std::size_t>(code + 2)]; }
};

// Runs the whole descent, writing fall.dat and fall_lv.dat relative to
// `dir_fd`, and returns the process exit status: 0 for a regular end (the
// ground or the record limit), 1 when the integrator stops the run, 2 when a
// trajectory file fails.  Diagnostics go to standard error.  The program
// flies the built-in scenario; another one is flown the same way (single
// precision, legacy stepping, NaN states carried on to the record limit).
int run_descent(int dir_fd = AT_FDCWD, run_report* report = nullptr,
                const sim::scenario& s = sim::builtin_scenario());

}  // namespace io
