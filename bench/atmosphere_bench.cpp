// The cost of one density evaluation: the exponential air's exp against the
// standard atmosphere (its layers evaluated below 86 km, its built-in nodes
// above) and a CSV profile's table, over altitudes a descent
// visits (0 to 200 km): in a shuffled order, so that no branch is learnt and
// the table is read out of cache, and in a descent's order (falling by 50 m
// steps), as the integrator asks.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "sim/atmosphere.hpp"
#include "sim/model.hpp"

namespace {

std::vector<double> altitudes() {
    std::mt19937_64 random(20);
    std::uniform_real_distribution<double> z(0.0, 200.0);
    std::vector<double> out(4096);
    for (double& h : out) h = z(random);
    return out;
}

std::vector<double> descent() {
    std::vector<double> out(4096);
    for (std::size_t k = 0; k < out.size(); ++k) out[k] = 200.0 - 0.05 * static_cast<double>(k) * (200.0 / 204.8);
    return out;
}

template <std::vector<double> (*Altitudes)()>
void exponential_density(benchmark::State& state) {
    const sim::basic_model_params<double> p = sim::derive_model_params<double>(sim::builtin_scenario());
    const std::vector<double> h = Altitudes();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize((p.rho0 * std::exp(-(p.inv_scale_height * h[i]))) * p.density_factor);
        i = (i + 1) & (h.size() - 1);
    }
}
BENCHMARK(exponential_density<altitudes>)->Name("exponential_density/shuffled");
BENCHMARK(exponential_density<descent>)->Name("exponential_density/descent");

template <std::vector<double> (*Altitudes)()>
void us76_density(benchmark::State& state) {
    const sim::air_model& air = sim::us76_atmosphere();
    const std::vector<double> h = Altitudes();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(air.density_kg_m3(h[i]));
        i = (i + 1) & (h.size() - 1);
    }
}
BENCHMARK(us76_density<altitudes>)->Name("us76_density/shuffled");
BENCHMARK(us76_density<descent>)->Name("us76_density/descent");

void csv_profile_density(benchmark::State& state) {
    std::string text = "altitude_km,density_kg_m3,temperature_k\n";
    for (int k = 0; k <= 200; ++k) {
        const sim::air_properties a = sim::us76_atmosphere().at(k);
        // %g, not to_string: six decimals would write the thin air above 100 km as 0.
        char row[96];
        std::snprintf(row, sizeof row, "%d,%.17g,%.17g\n", k, a.density_kg_m3, a.temperature_k);
        text += row;
    }
    const auto air = sim::air_table::parse(text, "bench.csv", {1.4, 287.05});
    const std::vector<double> h = altitudes();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(air->density_kg_m3(h[i]));
        i = (i + 1) & (h.size() - 1);
    }
}
BENCHMARK(csv_profile_density);

}  // namespace
