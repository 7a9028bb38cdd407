// One simulate() of the built-in scenario, for callgrind:
//   simulate_once single|double [free [TOL]]
#include <cstdlib>
#include <cstring>

#include "sim/engine.hpp"
#include "sim/scenario.hpp"

int main(int argc, char** argv) {
    sim::scenario s = sim::builtin_scenario();
    if (argc > 1 && std::strcmp(argv[1], "double") == 0) s.run.prec = sim::precision::double_;
    if (argc > 2 && std::strcmp(argv[2], "free") == 0) s.run.stepping = sim::stepping_mode::free;
    if (argc > 3) s.run.rel_tol = s.run.abs_tol = std::strtod(argv[3], nullptr);
    sim::validate(s);
    return sim::simulate(s).end == sim::outcome::landed ? 0 : 1;
}
