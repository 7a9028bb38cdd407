// Flight geometry in the orbital plane: where a state is and where it is
// heading, relative to the planet's centre.  Positions in km, velocities in
// km/s; double throughout, whatever the state's precision.
#pragma once

#include <array>
#include <cmath>

#include "sim/constants.hpp"
#include "sim/wide_math.hpp"

namespace sim {

// Angle of the velocity below the local horizontal, degrees (positive while
// descending).
inline double flight_path_angle_deg(double x, double y, double vx, double vy) noexcept {
    return std::atan2(-(x * vx + y * vy), std::fabs(x * vy - y * vx)) * rad_to_deg;
}

// Central angle from position a to position b, radians, signed (positive
// counterclockwise) and in (-pi, pi]: a path of more than half a turn is
// summed from the angles between nearer positions.
inline double central_angle(double ax, double ay, double bx, double by) noexcept {
    return std::atan2(ax * by - ay * bx, ax * bx + ay * by);
}

// The state (px, py, vx, vy) of an entry given by its altitude, speed and
// flight-path angle: on the x axis, moving towards +y, `angle_deg` below the
// horizontal; in the real type's arithmetic, sin and cos widened.
template <class Real>
std::array<Real, 4> planar_entry_state(Real radius_km, Real altitude_km, Real speed_km_s, Real angle_deg) noexcept {
    const Real angle = (pi_of<Real> * angle_deg) / static_cast<Real>(180);
    return {radius_km + altitude_km, static_cast<Real>(0), -(wide_sin(angle) * speed_km_s),
            wide_cos(angle) * speed_km_s};
}

}  // namespace sim
