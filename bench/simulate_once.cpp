// One simulate() of the built-in scenario, for callgrind: simulate_once single|double.
#include <cstring>

#include "sim/engine.hpp"
#include "sim/scenario.hpp"

int main(int argc, char** argv) {
    sim::scenario s = sim::builtin_scenario();
    if (argc > 1 && std::strcmp(argv[1], "double") == 0) s.run.prec = sim::precision::double_;
    return sim::simulate(s).end == sim::outcome::landed ? 0 : 1;
}
