// Physical constants and unit conversions of the descent, each named once.
// Constants that the legacy arithmetic folds into its own literals (the 500 of
// the drag factor, the 1e-9 of G times mass) stay beside their formulas in
// the model, where their grouping is part of the result.
#pragma once

#include <numbers>

namespace sim {

// pi in the real type: 3.1415927f in float, as the legacy run writes it.
template <class Real>
inline constexpr Real pi_of = static_cast<Real>(std::numbers::pi);

inline constexpr double rad_to_deg = 180.0 / std::numbers::pi;  // degrees per radian
static_assert(rad_to_deg == 180.0 / 3.14159265358979323846);

inline constexpr double km_to_m = 1000.0;
inline constexpr double cm2_per_m2 = 1e4;  // heat flux and heat load per cm^2: divide by it

// One g (standard gravity, exact by definition), for loads given in g.
inline constexpr double standard_gravity_m_s2 = 9.80665;

// The ratio of specific heats and the Sutton-Graves constant are the
// scenario's ([atmosphere] heat_capacity_ratio, sutton_graves_constant).

}  // namespace sim
