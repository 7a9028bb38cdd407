// The README's example: a harmonic oscillator in double precision.
#include <ode/rkf45.hpp>

#include <array>
#include <cmath>
#include <cstdio>

int main() {
    // Writes y'' = -y as two first-order equations; from y(0) = 1, y'(0) = 0 the exact solution is
    // cos t.
    auto f = [](double, const double* y, double* dydt) { dydt[0] = y[1]; dydt[1] = -y[0]; };
    std::array<double, 2> y{1.0, 0.0};
    std::array<double, ode::work_size(2)> work;
    std::array<int, ode::iwork_size> iwork;
    double t = 0, rel_tol = 1e-10;
    // Flag 1 starts the first call; each call must leave flag at 2, and that value is carried into
    // the next call.
    int flag = 1;
    // Multiples of 0.5 are exact in binary, so the loop makes 20 calls and the last one ends at
    // exactly t = 10.
    for (double tout = 0.5; tout <= 10; tout += 0.5) {
        ode::rkf45(f, 2, y.data(), t, tout, rel_tol, 1e-10, flag, work.data(), iwork.data());
        if (flag != 2) return std::fprintf(stderr, "status %d at t = %g\n", flag, t), 1;
    }
    std::printf("y(10) = %.9f, exact %.9f\n", y[0], std::cos(10.0));
    // The exit status is 0 only if y(10) is within 1e-8 of cos 10.
    return std::abs(y[0] - std::cos(10.0)) < 1e-8 ? 0 : 1;
}
