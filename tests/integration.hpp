// One integration with its workspace, for driving the integrator in tests.
#pragma once

#include <cmath>

#include <array>
#include <functional>
#include <vector>

#include "ode/rkf45.hpp"

namespace test_support {

// One integration: state, workspace and the counters a test wants to see.
template <class Real>
struct integration {
    using system = std::function<void(Real, const Real*, Real*)>;

    system f;
    int n;
    std::vector<Real> y;
    Real t = 0;
    Real rel_tol;
    Real abs_tol;
    int flag = 1;
    std::vector<Real> work;
    std::array<int, ode::iwork_size> iwork{};

    integration(system f_, std::vector<Real> y0, Real rel, Real abs)
        : f(std::move(f_)), n(static_cast<int>(y0.size())), y(std::move(y0)), rel_tol(rel),
          abs_tol(abs), work(ode::work_size(n), Real(0)) {}

    int advance(Real tout) {
        ode::rkf45(f, n, y.data(), t, tout, rel_tol, abs_tol, flag, work.data(), iwork.data());
        return flag;
    }
    int evals() const { return ode::evaluations(iwork.data()); }
    int crowd() const { return ode::crowded_calls(iwork.data()); }
    int resume_code() const { return ode::resume_code(iwork.data()); }
    Real step() const { return ode::step_size(work.data(), n); }
    // The workspace by name, for tests that set a counter.
    ode::workspace<Real> view() { return {work.data(), iwork.data(), n}; }
};

// dy/dt = 0: every step is exact, so the step grows by the full factor 5.
template <class Real>
inline void still(Real, const Real*, Real* d) { d[0] = 0; }

template <class Real>
inline void decay(Real, const Real* y, Real* d) {
    for (int k = 0; k < 2; ++k) d[k] = -y[k];
}

// Kepler's circular orbit (mu = 1, radius 1): nonlinear, known everywhere.
inline void circular(double, const double* y, double* d) {
    const double r = std::hypot(y[0], y[1]);
    const double r3 = r * r * r;
    d[0] = y[2];
    d[1] = y[3];
    d[2] = -y[0] / r3;
    d[3] = -y[1] / r3;
}

}  // namespace test_support
