// The step-size laws of both integrators, in one place.
//
//  - fehlberg_law: the raw rkf45 protocol's law, the classical one of its
//    original program: the next step is the last one times
//    safety / est^(1/5), est being the error estimate relative to the
//    tolerance, with the factor bounded to [0.1, 5] (at most 1 right after a
//    rejection; the protocol applies that bound itself).
//  - pi_controller: the free-stepping solver's proportional-integral law on
//    the last two accepted error ratios,
//        h_new = h * safety * err^-alpha * err_old^beta,
//    the factor bounded to [1/5, 10], no growth right after a rejection; a
//    rejected step shrinks by safety * err^-(1/5), at most to 1/5 of itself
//    (to 1/4 when the attempt was not finite).  Its powers are taken through
//    rough_log2 and rough_exp2 below: a step-size law needs a smooth,
//    increasing power law, not the last digits of one, and these cost a
//    fraction of the C library's log and exp per step.
//
// Every constant is a named value of the real type (or of double where the
// law is evaluated in double); the bits of both integrators depend on them.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "ode/detail/lanes.hpp"

namespace ode::step_control {

template <class Real>
struct fehlberg_law {
    // Exponent: 1/(order + 1) for the fourth-order error estimate.  pow is
    // taken in double on the widened float 0.2 (0.20000000298023224).
    static constexpr Real exponent = static_cast<Real>(0.2);
    static constexpr Real safety = static_cast<Real>(0.9);
    static constexpr Real shrink_limit = static_cast<Real>(0.1);  // smallest factor after a rejection
    static constexpr Real grow_limit = Real(5);                    // largest factor after an acceptance
    // Where safety / est^(1/5) meets the limits: (safety / limit)^5, so the
    // factor is continuous: 0.9 / 59049^0.2 = 0.1 and 0.9 / 1.889568e-4^0.2 = 5.
    static constexpr Real shrink_bound = Real(59049);
    static constexpr Real grow_bound = static_cast<Real>(1.889568e-4);

    // safety / est^(1/5): the factor that would make the estimate just pass.
    static Real factor(Real err_est) noexcept { return safety / detail::pow_wide(err_est, exponent); }
    // After a rejection: 0.1 .. 0.9 (0.1 for a NaN estimate).
    static Real shrink(Real err_est) noexcept { return err_est < shrink_bound ? factor(err_est) : shrink_limit; }
    // After an acceptance: up to 5.
    static Real grow(Real err_est) noexcept { return err_est > grow_bound ? factor(err_est) : grow_limit; }
};

// The bounds are (safety / limit)^5, to the last place of each real type.
static_assert(fehlberg_law<double>::shrink_bound == 9.0 * 9.0 * 9.0 * 9.0 * 9.0);
static_assert(fehlberg_law<double>::grow_bound == 59049.0 / 312500000.0);  // (9/50)^5
static_assert(fehlberg_law<float>::grow_bound == static_cast<float>(59049.0 / 312500000.0));
// Narrowing from the double literal gives the float literal.
static_assert(fehlberg_law<float>::exponent == 0.2f && fehlberg_law<float>::safety == 0.9f &&
              fehlberg_law<float>::shrink_limit == 0.1f && fehlberg_law<float>::grow_bound == 1.889568e-4f);

// log2 x for x >= +0, to within 9e-4: the exponent from the bits and, on the
// mantissa 1 + f, a cubic in f (a near-minimax fit through 0 and 1), so it is
// exact at powers of two, continuous and increasing.  0 gives -1023 and
// infinity 1024; subnormal numbers fall in [-1023, -1022) in order.
constexpr double rough_log2(double x) noexcept {
    constexpr std::uint64_t mantissa = (std::uint64_t{1} << 52) - 1;
    constexpr std::uint64_t one = std::uint64_t{1023} << 52;
    const auto bits = std::bit_cast<std::uint64_t>(x);
    const double e = static_cast<double>(static_cast<std::int64_t>(bits >> 52) - 1023);
    const double f = std::bit_cast<double>((bits & mantissa) | one) - 1;
    return e + f * (1.4229 + f * (-0.5821 + f * 0.1592));
}

// 2^y for y in [-16, 16], to within a relative 1.4e-4: 2^floor(y) from the
// bits times a cubic in the fraction (a near-minimax fit through 1 and 2), so
// it is exact at integers, continuous and increasing.
constexpr double rough_exp2(double y) noexcept {
    constexpr int bias = 16;                   // y + bias >= 0: truncation is the floor
    const double s = y + bias;
    const int i = static_cast<int>(s);
    const double g = s - i;
    const double scale = std::bit_cast<double>(static_cast<std::uint64_t>(i - bias + 1023) << 52);
    return scale * (1 + g * (0.6959 + g * (0.2249 + g * 0.0792)));
}

template <class Real>
class pi_controller {
public:
    static constexpr double alpha = 0.17;  // exponent of the error ratio just measured (1/5 - 3/4 beta)
    static constexpr double beta = 0.04;   // exponent of the last accepted one
    // Chosen by measurement: with these exponents, 0.8 needs the fewest
    // evaluations at equal final error on orbit problems.
    static constexpr Real safety = Real(8) / Real(10);
    static constexpr Real max_factor = Real(10);
    static constexpr Real min_factor = Real(1) / Real(5);
    static constexpr double rejection_exponent = -0.2;   // of a rejected step's error ratio
    static constexpr Real non_finite_factor = Real(1) / Real(4);  // after an attempt that overflowed
    // An accepted error ratio below this is remembered as this.
    static constexpr Real smallest_remembered = Real(1) / Real(10000);

    // A new integration: no error remembered yet (as if 1e-4), no rejection.
    void reset() {
        log_err_old_ = log2_smallest;
        rejected_last_ = false;
    }

    // The factor for the step after one accepted with error ratio err (<= 1),
    // as 2 to a sum of logarithms: one rough_exp2 instead of two powers.
    Real accepted(Real err) {
        const double log_err = rough_log2(static_cast<double>(err));
        Real fac = safety * power_of_two(-alpha * log_err + beta * log_err_old_);
        if (!(fac <= max_factor)) fac = max_factor;
        fac = std::max(fac, min_factor);
        if (rejected_last_) fac = std::min(fac, Real(1));
        log_err_old_ = err >= smallest_remembered ? log_err : log2_smallest;
        rejected_last_ = false;
        return fac;
    }

    // The factor for the next attempt after one rejected with error ratio err
    // (`finite` false: the attempt overflowed); never more than 1.
    Real rejected(Real err, bool finite) {
        const Real fac =
            finite ? std::max(safety * power_of_two(rejection_exponent * rough_log2(static_cast<double>(err))),
                              min_factor)
                   : non_finite_factor;
        rejected_last_ = true;
        return std::min(fac, Real(1));
    }

private:
    static constexpr double log2_smallest = rough_log2(1e-4);
    // 2^y in the real type; y is first held to [-8, 8], where the factor's
    // bounds already bite (an error ratio of 0 gives +8, infinity -8).
    static Real power_of_two(double y) { return static_cast<Real>(rough_exp2(std::clamp(y, -8.0, 8.0))); }

    double log_err_old_ = 0;  // log2 of the last accepted error ratio, at least 1e-4
    bool rejected_last_ = false;
};

}  // namespace ode::step_control
