// Timings of the whole run and of its hot parts.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "ode/rkf45.hpp"
#include "io/legacy_run.hpp"
#include "sim/model.hpp"
#include "io/record_format.hpp"

namespace {

// The whole standard run, both files written into a scratch directory.
void standard_run(benchmark::State& state) {
    std::string path = (std::filesystem::temp_directory_path() / "reentry-bench-XXXXXX").string();
    if (::mkdtemp(path.data()) == nullptr) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY);
    for (auto _ : state) {
        if (io::run_descent(dir) != 0) state.SkipWithError("run failed");
    }
    ::close(dir);
    std::filesystem::remove_all(path);
}
BENCHMARK(standard_run)->Unit(benchmark::kMillisecond);

// One Fehlberg step of the descent model (five evaluations of keplerf).
void fehlberg_step(benchmark::State& state) {
    const sim::model_params params = sim::initial_model_params();
    sim::keplerf f{&params};
    std::array<float, 4> y = sim::initial_state();
    std::array<float, 4> dydt, k2, k3, k4, k5, k6;
    f(0.0f, y.data(), dydt.data());
    for (auto _ : state) {
        ode::fehl(f, 4, y.data(), 0.0f, 0.7f, dydt.data(), k2.data(), k3.data(), k4.data(), k5.data(),
                  k6.data(), k2.data());
        benchmark::DoNotOptimize(k2);
    }
}
BENCHMARK(fehlberg_step);

// One integrator call per output second along the start of the trajectory.
void integrator_interval(benchmark::State& state) {
    const sim::model_params params = sim::initial_model_params();
    const sim::keplerf f{&params};
    std::array<float, ode::work_size(4)> work;
    std::array<int, ode::iwork_size> iwork;
    std::array<float, 4> y{};
    float t = 0, rel = 1e-8f;
    int flag = 1, calls = 0;
    for (auto _ : state) {
        if (calls % 1000 == 0) {  // restart, so every call is a 1 s interval high up
            y = sim::initial_state();
            t = 0;
            flag = 1;
        }
        ode::rkf45(f, 4, y.data(), t, t + 1.0f, rel, 1e-8f, flag, work.data(), iwork.data());
        if (flag != 2) flag = 2;
        ++calls;
    }
}
BENCHMARK(integrator_interval);

// The field formatter on values of trajectory-like magnitudes.
void format_field(benchmark::State& state) {
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> dist(-8000.0f, 8000.0f);
    std::vector<float> values(4096);
    for (float& v : values) v = dist(gen);
    char out[io::field_width];
    std::size_t i = 0;
    for (auto _ : state) {
        io::format_field(values[i++ & 4095], out);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(format_field);

}  // namespace
