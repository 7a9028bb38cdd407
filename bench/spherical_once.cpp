// One descent of the built-in vehicle on the spherical model, for callgrind:
//   spherical_once [TOL [BANK_DEG [AIR]]]
// The built-in entry (200 km, 0.7 degrees below the horizontal, east along
// the equator, inertial) over the Earth preset (rotation, flattening, J2) with a
// lift-to-drag ratio of 0.3 at a constant bank (60 degrees unless given), in
// double on free stepping; against `simulate_once double free TOL`, the
// planar descent of the same vehicle.  AIR: "exponential" (the planar
// run's air) or "us76" (the preset's, the default, from an entry at
// 121.92 km, 7.6 km/s, 1.3 degrees that lands in it).  The standard
// atmosphere's layer bases are set up before the descent, once per process
// as in any program, so that the count is the descent's own.
#include <cstdlib>
#include <cstring>

#include "sim/atmosphere.hpp"
#include "sim/flight.hpp"
#include "sim/scenario.hpp"

int main(int argc, char** argv) {
    sim::scenario s = sim::builtin_scenario();
    s.run.model = sim::flight_model::spherical;
    s.run.prec = sim::precision::double_;
    s.run.stepping = sim::stepping_mode::free;
    if (!sim::apply_planet_preset(s, "earth")) return 2;
    s.entry.frame = sim::entry_frame::inertial;  // the planar run's inertial entry state
    s.vehicle.lift_to_drag = 0.3;
    s.vehicle.bank_angle_deg = argc > 2 ? std::strtod(argv[2], nullptr) : 60;
    if (argc > 3 && std::strcmp(argv[3], "exponential") == 0) {
        s.atmosphere.model = sim::air_model_kind::exponential;
    } else {
        // The standard atmosphere is far thinner above 100 km: from the
        // built-in entry the lifting vehicle stays in orbit.  This one lands.
        s.entry.altitude_km = 121.92;
        s.entry.speed_km_s = 7.6;
        s.entry.flight_path_angle_deg = 1.3;
    }
    (void)sim::us76_atmosphere();
    if (argc > 1) s.run.rel_tol = s.run.abs_tol = std::strtod(argv[1], nullptr);
    sim::validate(s);
    return sim::fly(s).end == sim::outcome::landed ? 0 : 1;
}
