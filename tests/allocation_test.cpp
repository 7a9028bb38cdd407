// The whole run allocates nothing from the heap: the integrator works in the
// caller's arrays, records are formatted into fixed buffers, and the files are
// plain descriptors.  Every malloc of this executable is counted.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>

#include "sim/descent.hpp"
#include "sim/engine.hpp"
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
    sim::run_report report;
    const long before = allocations.load();
    const int status = sim::run_descent(dir.fd(), &report);
    const long during = allocations.load() - before;
    ASSERT_EQ(status, 0);
    ASSERT_EQ(report.records, 5170);
    EXPECT_EQ(during, 0);
}

TEST(Allocation, SimulateAllocatesNothingInEitherPrecision) {
    sim::scenario s = sim::builtin_scenario();
    for (sim::precision p : {sim::precision::single_, sim::precision::double_}) {
        s.run.prec = p;
        const long before = allocations.load();
        const sim::flight_figures f = sim::simulate(s);
        const long during = allocations.load() - before;
        ASSERT_EQ(f.end, sim::outcome::landed);
        EXPECT_EQ(during, 0) << sim::precision_name(p);
    }
}

TEST(Allocation, CounterSeesAllocations) {
    const long before = allocations.load();
    void* p = ::operator new(16);  // a direct call, which may not be elided
    ::operator delete(p);
    EXPECT_GT(allocations.load(), before);
}

}  // namespace
