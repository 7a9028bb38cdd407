// Throughput of dispersion studies: descents per second on one core in
// either precision, and a whole study (draws, descents, rows, statistics) on
// one and two threads.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "sim/engine.hpp"
#include "sim/scenario.hpp"
#include "study/scenario_study.hpp"
#include "study/study.hpp"

namespace {

// One descent of the built-in scenario without files: in single precision
// that is the legacy run's grid, in double the same scenario in double.
void descent(benchmark::State& state, sim::precision prec) {
    sim::scenario s = sim::builtin_scenario();
    s.run.prec = prec;
    for (auto _ : state) {
        const sim::flight_figures f = sim::simulate(s);
        benchmark::DoNotOptimize(f.touchdown_time_s);
    }
    state.SetItemsProcessed(state.iterations());  // descents
}
BENCHMARK_CAPTURE(descent, single, sim::precision::single_)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(descent, double, sim::precision::double_)->Unit(benchmark::kMillisecond);

// The issue's distributions over the built-in scenario in double.
std::vector<study::variable> issue_distributions() {
    const auto normal = [](double mean, double sd, double min = -INFINITY) {
        study::distribution d;
        d.mean = mean;
        d.sd = sd;
        d.min = min;
        return d;
    };
    study::distribution mass;
    mass.type = study::distribution::kind::uniform;
    mass.min = 2700;
    mass.max = 2900;
    return {{"entry.flight_path_angle_deg", normal(0.7, 0.05)},
            {"vehicle.mass_kg", mass},
            {"vehicle.drag_coefficient", normal(0.47, 0.02, 0.3)},
            {"atmosphere.density_factor", normal(1.0, 0.1)}};
}

// A whole study of 512 runs on state.range(0) threads; items are descents.
void study_threads(benchmark::State& state) {
    const std::string dir =
        (std::filesystem::temp_directory_path() / ("reentry-study-bench-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(dir);
    sim::scenario base = sim::builtin_scenario();
    base.run.prec = sim::precision::double_;
    const std::vector<study::variable> vars = issue_distributions();
    study::settings s;
    s.scenario_name = "built-in";
    s.runs = 512;
    s.threads = static_cast<unsigned>(state.range(0));
    s.dir = dir;
    const auto runner = [&](std::uint64_t, std::span<const double> values) {
        sim::scenario sc = base;
        for (std::size_t v = 0; v < vars.size(); ++v) sim::set_numeric(sc, vars[v].key, values[v]);
        return study::result_of(sim::simulate(sc));
    };
    study::cluster one(nullptr, nullptr);
    for (auto _ : state) benchmark::DoNotOptimize(study::run_study(s, vars, runner, one));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(s.runs));
    std::filesystem::remove_all(dir);
}
BENCHMARK(study_threads)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// Rank 0's own work per row, with a descent that costs nothing: drawing,
// formatting runs.csv, the moments, and the percentiles' passes over the file.
// Its rate bounds a study on many cores, where rank 0 writes every row.
void study_rows(benchmark::State& state) {
    const std::string dir =
        (std::filesystem::temp_directory_path() / ("reentry-rows-bench-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(dir);
    const std::vector<study::variable> vars = issue_distributions();
    study::settings s;
    s.scenario_name = "rows";
    s.runs = static_cast<std::uint64_t>(state.range(0));
    s.threads = 1;
    s.dir = dir;
    const auto runner = [](std::uint64_t run, std::span<const double> values) {
        study::run_result r;
        for (std::size_t f = 0; f < study::n_figures; ++f) r.figures[f] = values[f % values.size()] * double(run);
        return r;
    };
    study::cluster one(nullptr, nullptr);
    for (auto _ : state) benchmark::DoNotOptimize(study::run_study(s, vars, runner, one));
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.counters["csv_bytes_per_row"] =
        double(std::filesystem::file_size(dir + "/runs.csv")) / double(state.range(0));
    std::filesystem::remove_all(dir);
}
BENCHMARK(study_rows)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
