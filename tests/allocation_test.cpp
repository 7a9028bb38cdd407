// The whole run allocates nothing from the heap: the integrator works in the
// caller's arrays, records are formatted into fixed buffers, and the files are
// plain descriptors.  Every malloc of this executable is counted.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstddef>

#include "ode/solver.hpp"
#include "io/legacy_run.hpp"
#include "sim/engine.hpp"
#include "sim/flight.hpp"
#include "test_support.hpp"

extern "C" void* __libc_malloc(std::size_t size);
extern "C" void* __libc_calloc(std::size_t count, std::size_t size);
extern "C" void* __libc_realloc(void* p, std::size_t size);

namespace {
std::atomic<long> allocations{0};
}

extern "C" void* malloc(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
extern "C" void* calloc(std::size_t count, std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}
extern "C" void* realloc(void* p, std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, size);
}

namespace {

TEST(Allocation, StandardRunAllocatesNothing) {
    test_support::scratch_dir dir;
    io::run_report report;
    const long before = allocations.load();
    const int status = io::run_descent(dir.fd(), &report);
    const long during = allocations.load() - before;
    ASSERT_EQ(status, 0);
    ASSERT_EQ(report.records, 5170);
    EXPECT_EQ(during, 0);
}

// The dense-output solver works in the caller's storage: stepping, output by
// interpolation, event location and a restart from an event allocate nothing.
TEST(Allocation, SolverAllocatesNothing) {
    const auto f = [](double, const double* y, double* d) {
        d[0] = y[1];
        d[1] = -y[0];
    };
    const auto x = [](double, const double* y) { return y[0]; };
    const auto v = [](double, const double* y) { return y[1]; };
    const ode::event<double> events[] = {{x, ode::event_direction::both, false},
                                         {v, ode::event_direction::falling, true}};
    using solver = ode::solver<double, decltype(f)>;
    std::array<double, solver::storage_size(2, 2)> storage;
    solver s(f, 2, storage, {.rel_tol = 1e-9, .abs_tol = 1e-9});
    double y[2] = {0, 1};
    int found = 0;
    const long before = allocations.load();
    s.start(0, y, events);
    for (double t = 0.25; t <= 20; t += 0.25) {
        ode::solver_status st;
        while ((st = s.advance_to(t, y)) == ode::solver_status::event) {
            ++found;
            if (s.event_index() == 1) s.start(s.t(), s.y(), events);
        }
        if (st != ode::solver_status::reached) break;
    }
    while (s.step(30) == ode::solver_status::ok) {}
    s.interpolate(29.5, y);
    const long during = allocations.load() - before;
    EXPECT_GT(found, 6);
    EXPECT_EQ(during, 0);
}

TEST(Allocation, SimulateAllocatesNothingInEitherPrecisionOrStepping) {
    sim::scenario s = sim::builtin_scenario();
    for (sim::stepping_mode m : {sim::stepping_mode::legacy, sim::stepping_mode::free})
        for (sim::precision p : {sim::precision::single_, sim::precision::double_}) {
            s.run.prec = p;
            s.run.stepping = m;
            s.run.rel_tol = m == sim::stepping_mode::free && p == sim::precision::single_ ? 1e-6 : 1e-8;
            const long before = allocations.load();
            const sim::flight_figures f = sim::simulate(s);
            const long during = allocations.load() - before;
            ASSERT_EQ(f.end, sim::outcome::landed);
            EXPECT_EQ(during, 0) << sim::precision_name(p) << " " << sim::stepping_name(m);
        }
}

// Stages that fill over time: the events, the inflation and the opening
// loads work in the flight's own storage, on either model.
TEST(Allocation, ParachuteStagesAllocateNothing) {
    sim::scenario s = sim::builtin_scenario();
    s.run.prec = sim::precision::double_;
    s.run.stepping = sim::stepping_mode::free;
    s.parachutes.size = 2;
    for (sim::parachute_stage& p : s.parachutes.stage) {
        p.drag_coefficient = 0.6;
        p.area_m2 = 50;
        p.inflation_time_s = 3;
    }
    ASSERT_TRUE(s.parachutes.stage[0].set_name("a name longer than fifteen"));
    s.parachutes.stage[0].deploy_altitude_km = 8;
    s.parachutes.stage[0].deploy_mach = 0.9;
    s.parachutes.stage[1].deploy_altitude_km = 3;
    s.parachutes.stage[1].release_previous = true;
    for (sim::flight_model m : {sim::flight_model::planar, sim::flight_model::spherical}) {
        s.run.model = m;
        sim::validate(s);
        const long before = allocations.load();
        const sim::scenario copy = s;  // as a study's run copies it
        const sim::flight_figures f = sim::fly(copy);
        const long during = allocations.load() - before;
        ASSERT_EQ(f.end, sim::outcome::landed);
        EXPECT_EQ(f.stages_opened, 2);
        EXPECT_EQ(during, 0) << sim::model_name(m);
    }
}

TEST(Allocation, CounterSeesAllocations) {
    const long before = allocations.load();
    void* p = ::operator new(16);  // a direct call, which may not be elided
    ::operator delete(p);
    EXPECT_GT(allocations.load(), before);
}

// The spherical model too: the geodesy works in place, the bank schedule is
// the scenario's own array.
TEST(Allocation, SphericalFlightAllocatesNothing) {
    sim::scenario s = sim::builtin_scenario();
    s.run.model = sim::flight_model::spherical;
    s.run.prec = sim::precision::double_;
    s.run.stepping = sim::stepping_mode::free;
    ASSERT_TRUE(sim::apply_planet_preset(s, "earth"));
    s.atmosphere.model = sim::air_model_kind::exponential;  // the air this entry was chosen for
    s.vehicle.lift_to_drag = 0.3;
    s.vehicle.bank_schedule.against = sim::bank_variable::time;
    s.vehicle.bank_schedule.size = 2;
    s.vehicle.bank_schedule.rows[0] = {0, 45};
    s.vehicle.bank_schedule.rows[1] = {4000, -45};
    s.entry.latitude_deg = 20;
    s.entry.altitude_km = 120;
    s.entry.flight_path_angle_deg = 1.5;
    sim::validate(s);
    const long before = allocations.load();
    const sim::flight_figures f = sim::fly(s);
    const long during = allocations.load() - before;
    EXPECT_EQ(f.end, sim::outcome::landed);
    EXPECT_EQ(during, 0);
}

}  // namespace

namespace {

// The Mach tables are the scenario's own arrays, in either model and
// precision; the radiative heating is a formula.
TEST(Allocation, MachTablesAndRadiativeHeatingAllocateNothing) {
    sim::scenario s = sim::builtin_scenario();
    s.vehicle.drag_coefficient_mach.size = 3;
    s.vehicle.drag_coefficient_mach.rows[0] = {0.5, 0.9};
    s.vehicle.drag_coefficient_mach.rows[1] = {2.0, 1.3};
    s.vehicle.drag_coefficient_mach.rows[2] = {5.0, 1.2};
    s.entry.speed_km_s = 10.5;  // radiative heating from 9 km/s
    s.entry.flight_path_angle_deg = 12;
    sim::scenario spherical = s;
    spherical.run.model = sim::flight_model::spherical;
    spherical.run.prec = sim::precision::double_;
    spherical.run.stepping = sim::stepping_mode::free;
    spherical.vehicle.lift_to_drag_mach = spherical.vehicle.drag_coefficient_mach;
    for (const sim::scenario& run : {s, spherical}) {
        sim::validate(run);
        const long before = allocations.load();
        const sim::flight_figures f = sim::fly(run);
        const long during = allocations.load() - before;
        EXPECT_EQ(f.end, sim::outcome::landed);
        EXPECT_GT(f.peak_radiative_heat_flux_w_cm2, 0);
        EXPECT_EQ(during, 0) << sim::model_name(run.run.model);
    }
}

}  // namespace
