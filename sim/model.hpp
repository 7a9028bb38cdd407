// Planar point-mass dynamics of the descent: inverse-square gravity plus drag
// in an exponential atmosphere.  Units: km, s, km/s; density in kg/m^3.
#pragma once

namespace sim {

// The five derived model parameters.  The driver fills them once and rewrites
// `k_drag` when the parachute opens; the derivative routine only reads them.
struct model_params {
    float mu;                // km^3/s^2, gravitational parameter of the Earth
    float r_earth;           // km
    float rho0;              // kg/m^3, air density at zero altitude
    float inv_scale_height;  // 1/km
    float k_drag;            // k_drag * rho * speed * v is the drag acceleration in km/s^2
};

// Everything the acceleration formula yields at one state.
struct acceleration {
    float radius;  // km from the centre
    float speed;   // km/s
    float alt;     // km above the surface
    float rho;     // kg/m^3
    float ax;      // km/s^2
    float ay;      // km/s^2
};

// The acceleration formula, shared by the derivative routine and the driver's
// diagnostics.  `state` is (px, py, vx, vy).  No guard at the centre: a zero
// radius yields infinities or NaNs.
acceleration accelerate(const model_params& p, const float* state) noexcept;

// Derivative routine for the integrator: deriv = (vx, vy, ax, ay).  The time
// has no influence.
struct keplerf {
    const model_params* params;
    void operator()(float t, const float* y, float* deriv) const noexcept;
};

}  // namespace sim
