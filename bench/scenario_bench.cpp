// One descent of the built-in scenario through the engine, without files, in
// single and in double precision.
#include <benchmark/benchmark.h>

#include "sim/engine.hpp"
#include "sim/scenario.hpp"

namespace {

void simulate_builtin(benchmark::State& state, sim::precision p) {
    sim::scenario s = sim::builtin_scenario();
    s.run.prec = p;
    for (auto _ : state) {
        const sim::flight_figures f = sim::simulate(s);
        if (f.end != sim::outcome::landed) state.SkipWithError("did not land");
        benchmark::DoNotOptimize(f.touchdown_time_s);
    }
}
BENCHMARK_CAPTURE(simulate_builtin, single, sim::precision::single_)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(simulate_builtin, double, sim::precision::double_)->Unit(benchmark::kMillisecond);

}  // namespace
