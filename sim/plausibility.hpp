// Values a scenario may hold but almost surely holds by mistake: a sign
// slipped, degrees written as radians, a parachute opened where it would
// tear.  The commands warn and still run.
#pragma once

#include <string>
#include <vector>

#include "sim/engine.hpp"
#include "sim/scenario.hpp"

namespace sim {

// Thresholds of the warnings.
inline constexpr double implausible_entry_altitude_km = 1000;  // above: an orbit, not an entry
// A speed above the local escape speed is a hyperbolic entry, which a return
// from a comet flies (12.9 km/s at the Earth, a hyperbolic excess of 6.6
// km/s); an excess beyond this is more likely a slip (m/s as km/s).
inline constexpr double implausible_hyperbolic_excess_km_s = 10;
inline constexpr double implausible_parachute_altitude_km = 50;
inline constexpr double implausible_parachute_mach = 2;
// A canopy takes seconds to fill; one that takes minutes is more likely a
// slip (milliseconds, or a time given for the whole descent).
inline constexpr double implausible_inflation_time_s = 60;
// An angle in degrees below this, if not 0, is more likely radians: 0.21 rad
// is 12 degrees, the steep end of entries, while 0.21 degrees is all but
// tangential.
inline constexpr double radian_looking_angle = 0.21;
// A bank in degrees up to pi, if not 0, is more likely radians (pi rad is a
// bank of 180 degrees; a bank of 3 degrees barely turns the lift).  A bank
// schedule looks like radians when all its angles do.
inline constexpr double radian_looking_bank = 3.1416;

// A planet this far from the Earth (relative difference of its radius or of
// its surface gravity GM/R^2) is another planet: Earth's exponential air
// there is more likely a key forgotten than meant.
inline constexpr double other_planet_difference = 0.1;

// One message per suspect value of a valid scenario, each naming the key, the
// value and why it is suspect; none for a plausible one.
std::vector<std::string> scenario_warnings(const scenario&);

// The same for what only the flight shows (the parachute's Mach number when
// it opened).
std::vector<std::string> flight_warnings(const scenario&, const flight_figures&);

}  // namespace sim
