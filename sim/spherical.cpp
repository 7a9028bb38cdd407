/*
 * Builds the spherical model's inputs from a scenario and reads its states back in the planet's
 * terms. derive_spherical_params reuses the planar model's derived atmosphere and drag, then adds
 * the planet's shape and spin and the vehicle's bank. spherical_entry_state turns the entry's
 * geodetic position and velocity into the inertial state at t = 0. view_from_ground turns a state
 * back by the planet's rotation up to time t before converting it to geodetic coordinates and
 * air-relative angles.
 */
#include "sim/spherical.hpp"

#include "sim/geodesy.hpp"

namespace sim {

namespace {
constexpr double deg = std::numbers::pi / 180;
}

spherical_params derive_spherical_params(const scenario& s) noexcept {
    const basic_model_params<double> planar = derive_model_params<double>(s);
    spherical_params p{};
    p.mu = planar.mu;
    p.a = s.planet.radius_km;
    p.j2 = s.planet.j2;
    p.omega = s.planet.rotation_rate_rad_s;
    // Eccentricity squared from the flattening, e.g. f = 0.003353 gives about 0.006695; a sphere
    // (f = 0) gives 0, which locate treats exactly.
    p.e2 = s.planet.flattening * (2 - s.planet.flattening);
    p.rho0 = planar.rho0;
    p.inv_scale_height = planar.inv_scale_height;
    p.density_factor = planar.density_factor;
    p.air = planar.air;
    p.k_drag = planar.k_drag;
    p.lift_to_drag = s.vehicle.lift_to_drag;
    p.drag_table = planar.drag_table;
    // Points into the scenario, so the scenario must outlive these params.
    p.lift_table = s.vehicle.lift_to_drag_mach.given() ? &s.vehicle.lift_to_drag_mach : nullptr;
    p.drag_area_m2 = planar.drag_area_m2;
    p.mass_kg = planar.mass_kg;
    p.sound_m_s = planar.sound_m_s;
    // Constant bank only; the force routine recomputes both from the schedule when one is set.
    p.cos_bank = std::cos(s.vehicle.bank_angle_deg * deg);
    p.sin_bank = std::sin(s.vehicle.bank_angle_deg * deg);
    p.schedule = s.vehicle.bank_schedule.against == bank_variable::none ? nullptr : &s.vehicle.bank_schedule;
    return p;
}

double scheduled_bank_deg(const bank_schedule& b, double x) noexcept { return held_linear(b.rows.data(), b.size, x); }

spherical_state spherical_entry_state(const scenario& s) {
    const ellipsoid e(s.planet.radius_km, s.planet.flattening);
    const auto& in = s.entry;
    const vec3 r = e.to_cartesian({in.latitude_deg, in.longitude_deg, in.altitude_km});
    const local_axes ax = e.axes_at(in.latitude_deg, in.longitude_deg);
    // Along the local axes: the angle below the horizontal, the azimuth from north.
    const double gamma = in.flight_path_angle_deg * deg, psi = in.heading_deg * deg;
    const double horizontal = in.speed_km_s * std::cos(gamma);
    // A positive flight-path angle descends: at 90 degrees all the speed is in vu, straight down.
    const double ve = horizontal * std::sin(psi), vn = horizontal * std::cos(psi), vu = -(in.speed_km_s * std::sin(gamma));
    vec3 v{};
    for (std::size_t i = 0; i < 3; ++i) v[i] = ax.east[i] * ve + ax.north[i] * vn + ax.up[i] * vu;
    // Adds omega x r for a spin about z, i.e. (-w y, w x, 0), making the velocity inertial.
    if (in.frame == entry_frame::rotating) {  // add the planet's own motion there
        const double w = s.planet.rotation_rate_rad_s;
        v[0] -= w * r[1];
        v[1] += w * r[0];
    }
    // The ground distance flown starts at zero.
    return {r[0], r[1], r[2], v[0], v[1], v[2], 0};
}

ground_view view_from_ground(const spherical_params& p, const ellipsoid& e, double t, const double* y) {
    // Into the planet's axes: turned back by the rotation so far.
    const double turn = p.omega * t;
    const double c = std::cos(turn), s = std::sin(turn);
    // Rotates by -turn about z, giving planet-fixed axes.
    const vec3 r{c * y[0] + s * y[1], -(s * y[0]) + c * y[1], y[2]};
    const vec3 w_inertial = air_velocity(p, y);
    // The air velocity gets the same rotation, so its angles are taken against the rotating
    // planet's axes.
    const vec3 w{c * w_inertial[0] + s * w_inertial[1], -(s * w_inertial[0]) + c * w_inertial[1], w_inertial[2]};
    ground_view g{};
    g.place = e.to_geodetic(r);
    const local_axes ax = e.axes_at(g.place.latitude_deg, g.place.longitude_deg);
    const double ve = dot3(w, ax.east), vn = dot3(w, ax.north), vu = dot3(w, ax.up);
    g.air_speed_km_s = std::sqrt(dot3(w, w));
    g.flight_path_angle_deg = std::atan2(-vu, std::hypot(ve, vn)) / deg;
    double heading = std::atan2(ve, vn) / deg;
    if (heading < 0) heading += 360;
    if (heading >= 360) heading = 0;  // a tiny negative angle rounds up to 360
    g.heading_deg = heading;
    return g;
}

}  // namespace sim
