#include "sim/model.hpp"

#include <cmath>

namespace sim {

acceleration accelerate(const model_params& p, const float* state) noexcept {
    const float px = state[0], py = state[1], vx = state[2], vy = state[3];
    acceleration a;
    a.radius = std::sqrt(px * px + py * py);
    a.speed = std::sqrt(vx * vx + vy * vy);
    a.alt = a.radius - p.r_earth;
    a.rho = p.rho0 * static_cast<float>(std::exp(static_cast<double>(-(p.inv_scale_height * a.alt))));
    const float radius3 = a.radius * (a.radius * a.radius);
    const float drag = (p.k_drag * a.rho) * a.speed;
    a.ax = -((px * p.mu) / radius3) - vx * drag;
    a.ay = -((py * p.mu) / radius3) - vy * drag;
    return a;
}

void keplerf::operator()(float /*t*/, const float* y, float* deriv) const noexcept {
    const acceleration a = accelerate(*params, y);
    deriv[0] = y[2];
    deriv[1] = y[3];
    deriv[2] = a.ax;
    deriv[3] = a.ay;
}

}  // namespace sim
