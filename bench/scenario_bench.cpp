// One descent of the built-in scenario through the engine, without files, in
// single and in double precision, on the legacy and on free stepping: the cost
// of one run of a dispersion study (descents per second = 1 / time).
#include <benchmark/benchmark.h>

#include "sim/engine.hpp"
#include "sim/scenario.hpp"

namespace {

void simulate_builtin(benchmark::State& state, sim::precision p, sim::stepping_mode m, double tol) {
    sim::scenario s = sim::builtin_scenario();
    s.run.prec = p;
    s.run.stepping = m;
    s.run.rel_tol = s.run.abs_tol = tol;
    for (auto _ : state) {
        const sim::flight_figures f = sim::simulate(s);
        if (f.end != sim::outcome::landed) state.SkipWithError("did not land");
        benchmark::DoNotOptimize(f.touchdown_time_s);
    }
    state.counters["descents/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
using sim::precision;
using sim::stepping_mode;
BENCHMARK_CAPTURE(simulate_builtin, single, precision::single_, stepping_mode::legacy, 1e-8)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(simulate_builtin, double, precision::double_, stepping_mode::legacy, 1e-8)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(simulate_builtin, double_free, precision::double_, stepping_mode::free, 1e-8)
    ->Unit(benchmark::kMillisecond);
// Tighter: legacy-double.toml's tolerance, and free stepping at 1e-10
// (scenarios/legacy-free.toml), which lands closer to the converged run.
BENCHMARK_CAPTURE(simulate_builtin, double_1e-11, precision::double_, stepping_mode::legacy, 1e-11)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(simulate_builtin, double_free_1e-10, precision::double_, stepping_mode::free, 1e-10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(simulate_builtin, single_free_1e-6, precision::single_, stepping_mode::free, 1e-6)
    ->Unit(benchmark::kMillisecond);

}  // namespace
