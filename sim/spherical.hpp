// The spherical flight model: a point mass in three dimensions over a
// rotating, oblate planet, integrated in a planet-centred inertial frame.
//
// Frame: the inertial axes coincide with the planet's at t = 0 (x through
// longitude 0 on the equator, z along the spin axis, north); the planet turns
// about z at the rotation rate, so a planet-fixed longitude is the inertial
// one less rate * t.  Units: km, s, km/s; density in kg/m^3; double only.
//
// State (7): position x, y, z (km), inertial velocity vx, vy, vz (km/s), and
// the distance flown along the ground track (km): the path of the point
// below the vehicle on the ellipsoid, relative to the rotating planet.
//
// Forces: point-mass gravity plus the J2 term; drag opposite to the velocity
// relative to the air, which turns with the planet; lift of lift_to_drag
// times the drag, perpendicular to the air-relative velocity, pointing up
// (away from the planet, in the vertical plane through the velocity) at zero
// bank and rotated about the velocity by the bank angle, a positive bank
// turning it to the right of the direction of flight; it fades within 2.9
// degrees of vertical flight (vertical_lift_fade).  The vertical is the
// ellipsoid normal: the density's altitude is geodetic.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "sim/geodesy.hpp"
#include "sim/model.hpp"
#include "sim/scenario.hpp"

namespace sim {

inline constexpr std::size_t spherical_dimension = 7;
using spherical_state = std::array<double, spherical_dimension>;

struct spherical_params {
    double mu;               // km^3/s^2
    double a;                // km, equatorial radius (and J2's reference radius)
    double j2;
    double omega;            // rad/s, about z
    double e2;               // eccentricity squared of the ellipsoid, f (2 - f)
    double rho0;             // kg/m^3, the planar model's atmosphere, at the geodetic altitude
    double inv_scale_height; // 1/km
    double density_factor;
    const air_model* air;    // another atmosphere in place of the exponential one; null: the exponential one
    double k_drag;           // as the planar model's: k_drag rho |w| w is the drag in km/s^2
    double lift_to_drag;     // 0 under the parachute
    // The coefficients against the Mach number, in place of the vehicle's
    // k_drag and lift_to_drag (null: the constants; with a drag table k_drag
    // is what [[parachute]] stages add); the drag area is the [parachute]
    // table's once it is open, and there is no lift under a canopy.
    const mach_table* drag_table;
    const mach_table* lift_table;
    double drag_area_m2, mass_kg;
    double sound_m_s;        // the exponential air's speed of sound, for the Mach number
    // The bank: a constant (cos and sin taken once) or the schedule.
    double cos_bank, sin_bank;
    const bank_schedule* schedule;  // null: the constant
};

// The scenario's model (valid, spherical).  The schedule is referred to, not copied.
spherical_params derive_spherical_params(const scenario& s) noexcept;

// The bank angle (deg) of a schedule at a value of its variable: linear
// between rows, the end rows held beyond them.
double scheduled_bank_deg(const bank_schedule& b, double x) noexcept;

// Where a position is over the ellipsoid, as far as the forces need it: the
// geodetic altitude and the sine and cosine of the geodetic latitude.
// Closed form in one pass (the parametric latitude as the first guess, one
// correction): on the Earth its altitude is within a micrometre of the exact
// conversion from below the surface to beyond 1000 km, at a tenth of its
// cost; a sphere is exact.  The records take their coordinates from the
// exact conversion (geodesy.hpp).
struct vertical_fix {
    double altitude;    // km
    double sin_lat, cos_lat;
    double horizontal;  // km, distance from the spin axis
};
inline vertical_fix locate(const spherical_params& p, double x, double y, double z) noexcept {
    vertical_fix v;
    v.horizontal = std::sqrt(x * x + y * y);
    if (p.e2 == 0) {
        const double r = std::sqrt(v.horizontal * v.horizontal + z * z);
        v.altitude = r - p.a;
        v.sin_lat = z / r;
        v.cos_lat = v.horizontal / r;
        return v;
    }
    const double b = p.a * std::sqrt(1 - p.e2);
    const double ep2 = p.e2 / (1 - p.e2);
    const double az = p.a * z, bp = b * v.horizontal;
    const double n0 = std::sqrt(az * az + bp * bp);
    const double sin_beta = az / n0, cos_beta = bp / n0;
    const double num = z + ep2 * b * (sin_beta * sin_beta * sin_beta);
    const double den = v.horizontal - p.e2 * p.a * (cos_beta * cos_beta * cos_beta);
    const double n1 = std::sqrt(num * num + den * den);
    v.sin_lat = num / n1;
    v.cos_lat = den / n1;
    // Along the normal: first-order insensitive to the latitude's residual.
    v.altitude = v.horizontal * v.cos_lat + z * v.sin_lat - p.a * std::sqrt(1 - p.e2 * v.sin_lat * v.sin_lat);
    return v;
}

// The drag factor and lift-to-drag ratio at a geodetic altitude and an
// air-relative speed (km/s): the constants, or the Mach tables'.
struct aero_coefficients {
    double k_drag, lift_to_drag;
};
inline aero_coefficients aero_at(const spherical_params& p, double altitude_km, double air_speed) noexcept {
    aero_coefficients c{p.k_drag, p.lift_to_drag};
    if (p.drag_table == nullptr && p.lift_table == nullptr) [[likely]]
        return c;
    const double mach = local_mach(p.air, p.sound_m_s, altitude_km, km_to_m * air_speed);
    if (p.drag_table != nullptr) c.k_drag = drag_factor_of(p.drag_area_m2, p.drag_table->at(mach), p.mass_kg) + p.k_drag;
    if (p.lift_table != nullptr) c.lift_to_drag = p.lift_table->at(mach);
    return c;
}

// The lift's direction in the vertical plane through the air-relative
// velocity is undefined when that velocity is vertical, and a bank beyond 90
// degrees steers the path towards the vertical, where the direction would
// flip from one side to the other.  So the lift fades when the velocity comes
// within this sine of the vertical (2.9 degrees): by the factor u/u0 (2 -
// u/u0), u the sine of the angle from the vertical, which is 1 with a zero
// slope at u0 and goes to 0 with u, so that the lift vector turns smoothly
// through the vertical.  Above the threshold the lift is as it was.
inline constexpr double vertical_lift_fade = 0.05;

// Everything the right-hand side yields at one state.
struct spherical_forces {
    vertical_fix where;
    double rho;            // kg/m^3
    double air_speed;      // km/s, relative to the air
    std::array<double, 3> air_velocity;  // km/s, relative to the rotating air, inertial axes
    std::array<double, 3> aero;          // km/s^2, drag plus lift
    std::array<double, 3> gravity;       // km/s^2
    double ground_speed;   // km/s, of the ground track on the ellipsoid
};

inline double dot3(const std::array<double, 3>& a, const std::array<double, 3>& b) noexcept {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// The velocity relative to the air, which turns with the planet: v - omega x r
// (inertial axes).
inline std::array<double, 3> air_velocity(const spherical_params& p, const double* y) noexcept {
    return {y[3] + p.omega * y[1], y[4] - p.omega * y[0], y[5]};
}

// The density at a geodetic altitude: the scenario's atmosphere, as the
// planar model's.
inline double air_density(const spherical_params& p, double altitude_km) noexcept {
    if (p.air == nullptr) [[likely]]
        return (p.rho0 * std::exp(-(p.inv_scale_height * altitude_km))) * p.density_factor;
    return p.air->density_kg_m3(altitude_km) * p.density_factor;
}

// The forces at (t, y); y is the spherical state.
inline spherical_forces spherical_forces_at(const spherical_params& p, double t, const double* y) noexcept {
    spherical_forces f;
    const double x = y[0], yy = y[1], z = y[2];
    f.where = locate(p, x, yy, z);
    const vertical_fix& w = f.where;

    // Gravity: point mass and J2.
    const double r2 = x * x + yy * yy + z * z;
    const double r = std::sqrt(r2);
    const double g = p.mu / (r2 * r);
    const double j = 1.5 * p.j2 * (p.a * p.a) / r2;
    const double zz = 5 * (z * z) / r2;
    const double equatorial = g * (1 + j * (1 - zz)), polar = g * (1 + j * (3 - zz));
    f.gravity = {-(x * equatorial), -(yy * equatorial), -(z * polar)};

    // The air turns with the planet.
    f.air_velocity = air_velocity(p, y);
    const std::array<double, 3>& v = f.air_velocity;
    const double speed2 = dot3(v, v);
    f.air_speed = std::sqrt(speed2);
    f.rho = air_density(p, w.altitude);
    const aero_coefficients aero = aero_at(p, w.altitude, f.air_speed);
    const double drag = (aero.k_drag * f.rho) * f.air_speed;  // per km/s of air velocity
    f.aero = {-(v[0] * drag), -(v[1] * drag), -(v[2] * drag)};

    // The local up (the ellipsoid normal) and the air velocity's east and north parts.
    const double q = w.horizontal > 0 ? 1 / w.horizontal : 0;
    const double cx = x * q, cy = yy * q;  // cos and sin of the inertial longitude
    const std::array<double, 3> up{w.cos_lat * cx, w.cos_lat * cy, w.sin_lat};
    const double v_east = v[1] * cx - v[0] * cy;
    const double v_north = w.cos_lat * v[2] - w.sin_lat * (v[0] * cx + v[1] * cy);

    if (aero.lift_to_drag != 0 && f.air_speed > 0) {
        double c = p.cos_bank, s = p.sin_bank;
        if (p.schedule != nullptr) {
            const double bank = scheduled_bank_deg(*p.schedule, p.schedule->against == bank_variable::time
                                                                    ? t
                                                                    : f.air_speed) *
                                (std::numbers::pi / 180);
            c = std::cos(bank);
            s = std::sin(bank);
        }
        // The up vector's part across the velocity: the lift's direction at zero bank.
        const double along = dot3(up, v) / speed2;
        const std::array<double, 3> l0{up[0] - along * v[0], up[1] - along * v[1], up[2] - along * v[2]};
        // |l0| is the sine of the angle from the vertical.
        const double l0_norm = std::sqrt(dot3(l0, l0));
        // v x l0 points to the right of the direction of flight.
        const std::array<double, 3> right{v[1] * l0[2] - v[2] * l0[1], v[2] * l0[0] - v[0] * l0[2],
                                          v[0] * l0[1] - v[1] * l0[0]};
        // lift = L/D drag |v| fade (cos l0 / |l0| + sin right / (|v| |l0|))
        const double lift = aero.lift_to_drag * drag;
        const double k = l0_norm >= vertical_lift_fade
                             ? lift / l0_norm
                             : lift * (2 - l0_norm / vertical_lift_fade) / vertical_lift_fade;
        for (std::size_t i = 0; i < 3; ++i) f.aero[i] += k * (f.air_speed * c * l0[i] + s * right[i]);
    }

    // The ground track's speed: east and north rates scaled down to the surface.
    const double w2 = 1 - p.e2 * w.sin_lat * w.sin_lat;
    const double n_radius = p.a / std::sqrt(w2);
    const double m_radius = n_radius * (1 - p.e2) / w2;
    const double east = v_east * (n_radius / (n_radius + w.altitude));
    const double north = v_north * (m_radius / (m_radius + w.altitude));
    f.ground_speed = w.horizontal > 0 ? std::sqrt(east * east + north * north)
                                      : std::sqrt(std::max(0.0, speed2 - dot3(up, v) * dot3(up, v))) *
                                            (m_radius / (m_radius + w.altitude));
    return f;
}

// Derivative routine for the solver: (v, gravity + aero, ground speed).
struct spherical_rhs {
    const spherical_params* params;
    void operator()(double t, const double* y, double* deriv) const noexcept {
        const spherical_forces f = spherical_forces_at(*params, t, y);
        deriv[0] = y[3];
        deriv[1] = y[4];
        deriv[2] = y[5];
        for (std::size_t i = 0; i < 3; ++i) deriv[3 + i] = f.gravity[i] + f.aero[i];
        deriv[6] = f.ground_speed;
    }
};

// The state at t = 0 from the scenario's entry (latitude, longitude,
// altitude, speed, flight-path angle, heading, in its frame).
spherical_state spherical_entry_state(const scenario& s);

// A state seen from the rotating planet: where it is and how it moves over
// the ground.  `crossrange_km` is measured from the geodesic that leaves the
// entry point along the entry's ground heading, positive to its right.
struct ground_view {
    geodetic_point place;     // exact geodetic coordinates (longitude planet-fixed)
    double air_speed_km_s;    // relative to the air
    double flight_path_angle_deg;  // of the air-relative velocity, below the geodetic horizontal
    double heading_deg;       // of the air-relative velocity, from north clockwise, in [0, 360)
};

ground_view view_from_ground(const spherical_params& p, const ellipsoid& e, double t, const double* y);

}  // namespace sim
