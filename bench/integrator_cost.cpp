// Drives the integrator along the descent (no parachute, 4000 one-second
// intervals) so that callgrind can separate the integrator's own work from the
// derivative routine's: integrate() minus model(), per step attempt.
// Prints the number of attempts; bench/callgrind.sh does the division.
#include <array>
#include <cstdio>

#include "ode/rkf45.hpp"
#include "io/legacy_run.hpp"
#include "sim/model.hpp"

namespace {

sim::model_params params = sim::initial_model_params();
const float* stage2_output = nullptr;  // each attempt starts by writing k2
long attempts = 0;

__attribute__((noinline)) void model(float t, const float* y, float* deriv) {
    if (deriv == stage2_output) ++attempts;
    sim::keplerf{&params}(t, y, deriv);
}

__attribute__((noinline)) void integrate(int intervals) {
    std::array<float, 4> y = sim::initial_state();
    std::array<float, ode::work_size(4)> work{};
    std::array<int, ode::iwork_size> iwork{};
    stage2_output = ode::workspace<float>{work.data(), iwork.data(), 4}.k2();
    float t = 0, rel = 1e-8f;
    int flag = ode::start::interval;
    for (int i = 0; i < intervals; ++i) {
        ode::rkf45(model, 4, y.data(), t, t + 1.0f, rel, 1e-8f, flag, work.data(), iwork.data());
        if (flag != ode::status::reached) flag = ode::status::reached;
    }
}

}  // namespace

int main() {
    integrate(4000);
    std::printf("%ld\n", attempts);
}
