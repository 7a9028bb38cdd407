// Elementary functions as the legacy run evaluates them: in double, rounded
// back to the real type (the identity for double).
#pragma once

#include <cmath>

namespace sim {

template <class Real>
inline Real wide_exp(Real x) noexcept { return static_cast<Real>(std::exp(static_cast<double>(x))); }
template <class Real>
inline Real wide_sin(Real x) noexcept { return static_cast<Real>(std::sin(static_cast<double>(x))); }
template <class Real>
inline Real wide_cos(Real x) noexcept { return static_cast<Real>(std::cos(static_cast<double>(x))); }

}  // namespace sim
