// The Runge-Kutta-Fehlberg 4(5) method: its tableau as the fractions it is
// made of, the common denominators the code evaluates each row over, and one
// Fehlberg step, `fehl`.
//
//     c     |
//     0     |
//     1/4   |  1/4
//     3/8   |  3/32        9/32
//     12/13 |  1932/2197  -7200/2197   7296/2197
//     1     |  439/216    -8           3680/513    -845/4104
//     1/2   | -8/27        2          -3544/2565    1859/4104   -11/40
//     ------+-------------------------------------------------------------------
//     b     |  16/135      0           6656/12825   28561/56430  -9/50    2/55
//     b*    |  25/216      0           1408/2565    2197/4104    -1/5     0
//     e     |  1/360       0          -128/4275    -2197/75240    1/50    2/55
//
// b are the fifth-order weights the solution is advanced with, b* the
// embedded fourth-order ones, e = b - b* the local error estimate.
//
// The code does not multiply by these fractions: each row is evaluated as
// (step * scale) times a sum of integer multiples of the stages, the integers
// being the row over a common denominator.  The rounding, and so every bit of
// the results, depends on exactly these integers and scales; they are derived
// below from the fractions and checked at compile time.
#pragma once

#include <cstdint>

#include "ode/detail/fraction.hpp"
#include "ode/detail/lanes.hpp"

namespace ode {

namespace fehlberg {

using detail::fraction;

// Nodes.
inline constexpr fraction c2{1, 4}, c3{3, 8}, c4{12, 13}, c5{1}, c6{1, 2};
// Stage coefficients, row by row.
inline constexpr fraction a21{1, 4};
inline constexpr fraction a31{3, 32}, a32{9, 32};
inline constexpr fraction a41{1932, 2197}, a42{-7200, 2197}, a43{7296, 2197};
inline constexpr fraction a51{439, 216}, a52{-8}, a53{3680, 513}, a54{-845, 4104};
inline constexpr fraction a61{-8, 27}, a62{2}, a63{-3544, 2565}, a64{1859, 4104}, a65{-11, 40};
// Fifth-order weights (b2 = 0).
inline constexpr fraction b1{16, 135}, b3{6656, 12825}, b4{28561, 56430}, b5{-9, 50}, b6{2, 55};
// Fourth-order weights (b*2 = b*6 = 0).
inline constexpr fraction bs1{25, 216}, bs3{1408, 2565}, bs4{2197, 4104}, bs5{-1, 5};
// Their difference (e2 = 0).
inline constexpr fraction e1 = b1 - bs1, e3 = b3 - bs3, e4 = b4 - bs4, e5 = b5 - bs5, e6 = b6;

// Consistency: every row sums to its node, both weight rows to 1.
static_assert(a21 == c2 && a31 + a32 == c3 && a41 + a42 + a43 == c4 && a51 + a52 + a53 + a54 == c5 &&
              a61 + a62 + a63 + a64 + a65 == c6);
static_assert(b1 + b3 + b4 + b5 + b6 == fraction{1} && bs1 + bs3 + bs4 + bs5 == fraction{1});
static_assert(e1 == fraction{1, 360} && e3 == fraction{-128, 4275} && e4 == fraction{-2197, 75240} &&
              e5 == fraction{1, 50} && e6 == fraction{2, 55});

// The scale of each row: the row is (step * scale) * sum(integer_i * stage_i).
// Stage 2's argument: step/4 times the derivative.
inline constexpr fraction scale2 = a21;
// Stage 3's: the common denominator 32, with the common factor 3 of the
// numerators 3 and 9 taken into the scale.
inline constexpr fraction scale3{3, common_denominator(a31, a32)};
// Stages 4, 5 and 6: the least common denominator of the row.
inline constexpr fraction scale4{1, common_denominator(a41, a42, a43)};
inline constexpr fraction scale5{1, common_denominator(a51, a52, a53, a54)};
inline constexpr fraction scale6{1, common_denominator(a61, a62, a63, a64, a65)};
// The solution: 27 times the least common denominator of b, as in the
// original program (the numerators then share the factor 27).  A smaller
// denominator would round differently.
inline constexpr fraction scale_solution{1, 27 * common_denominator(b1, b3, b4, b5, b6)};
// The error estimate: twice the least common denominator of e, likewise.
inline constexpr fraction scale_error{1, 2 * common_denominator(e1, e3, e4, e5, e6)};

static_assert(scale3 == fraction{3, 32} && scale4.den == 2197 && scale5.den == 4104 && scale6.den == 20520 &&
              scale_solution.den == 7618050 && scale_error.den == 752400);

}  // namespace fehlberg

namespace detail {

// The integers of each row over its scale, as values of the real type
// (each exactly representable, or the program does not compile).
template <class Real>
struct fehlberg_integers {
    static constexpr Real of(fehlberg::fraction a, fehlberg::fraction scale) {
        return exactly<Real>(integer(a / scale));
    }
    static constexpr Real of(std::int64_t v) { return exactly<Real>(v); }
    using F = fehlberg::fraction;
    static constexpr F s3 = fehlberg::scale3, s4 = fehlberg::scale4, s5 = fehlberg::scale5,
                       s6 = fehlberg::scale6, sy = fehlberg::scale_solution, se = fehlberg::scale_error;

    static constexpr Real s3_num = of(s3.num), s3_den = of(s3.den);
    static constexpr Real s2_den = of(fehlberg::scale2.den), s4_den = of(s4.den), s5_den = of(s5.den),
                          s6_den = of(s6.den), sy_den = of(sy.den), se_den = of(se.den);
    static constexpr Real c3_num = of(fehlberg::c3.num), c3_den = of(fehlberg::c3.den),
                          c4_num = of(fehlberg::c4.num), c4_den = of(fehlberg::c4.den),
                          c6_den = of(fehlberg::c6.den);

    static constexpr Real a31 = of(fehlberg::a31, s3), a32 = of(fehlberg::a32, s3);
    static constexpr Real a41 = of(fehlberg::a41, s4), a42 = of(fehlberg::a42, s4), a43 = of(fehlberg::a43, s4);
    static constexpr Real a51 = of(fehlberg::a51, s5), a52 = of(fehlberg::a52, s5), a53 = of(fehlberg::a53, s5),
                          a54 = of(fehlberg::a54, s5);
    static constexpr Real a61 = of(fehlberg::a61, s6), a62 = of(fehlberg::a62, s6), a63 = of(fehlberg::a63, s6),
                          a64 = of(fehlberg::a64, s6), a65 = of(fehlberg::a65, s6);
    static constexpr Real b1 = of(fehlberg::b1, sy), b3 = of(fehlberg::b3, sy), b4 = of(fehlberg::b4, sy),
                          b5 = of(fehlberg::b5, sy), b6 = of(fehlberg::b6, sy);
    static constexpr Real e1 = of(fehlberg::e1, se), e3 = of(fehlberg::e3, se), e4 = of(fehlberg::e4, se),
                          e5 = of(fehlberg::e5, se), e6 = of(fehlberg::e6, se);
};

// The shape of each pass below relies on these.
static_assert(fehlberg::scale2 == fehlberg::c2 && fehlberg::c5 == fehlberg::fraction{1} &&
              fehlberg::c6.num == 1);
static_assert(fehlberg_integers<float>::a31 == 1 && fehlberg_integers<float>::a32 == 3);

// The error sum: scale_error times sum_i e_i k_i would be the local error per
// unit step; this is that sum over the common denominator (its magnitude is
// what the error test uses).
template <class Real, class T>
inline T fehlberg_error_sum(T d, T s3, T s4, T s5, T s6) noexcept {
    using m = fehlberg_integers<Real>;
    return (m::e3 * s3 + m::e6 * s6) + ((m::e4 * s4 + m::e5 * s5) + m::e1 * d);
}

}  // namespace detail

// One Fehlberg step from (t, y) with dydt = f(t, y) known.  Fills k2..k6 and
// writes the fifth-order solution at t + step into ynew, which may alias k2.
// In the formulas v is y, d is dydt and s2 .. s6 are the stage derivatives;
// a signed integer added is the same IEEE operation as its magnitude
// subtracted.
template <class Real, class F>
void fehl(F& f, int n, const Real* y, Real t, Real step, const Real* dydt, Real* k2, Real* k3,
          Real* k4, Real* k5, Real* k6, Real* ynew) {
    using detail::assign;
    using m = detail::fehlberg_integers<Real>;
    Real c = step / m::s2_den;
    assign(n, k6, [&](auto v, auto d) { return d * c + v; }, y, dydt);
    f(Real(t + c), static_cast<const Real*>(k6), k2);

    c = (m::s3_num * step) / m::s3_den;
    assign(n, k6, [&](auto v, auto d, auto s2) { return (m::a32 * s2 + d) * c + v; }, y, dydt, k2);
    f(Real((m::c3_num * step) / m::c3_den + t), static_cast<const Real*>(k6), k3);

    c = step / m::s4_den;
    assign(n, k6, [&](auto v, auto d, auto s2, auto s3) {
        return ((m::a43 * s3 + m::a42 * s2) + m::a41 * d) * c + v;
    }, y, dydt, k2, k3);
    f(Real((m::c4_num * step) / m::c4_den + t), static_cast<const Real*>(k6), k4);

    c = step / m::s5_den;
    assign(n, k6, [&](auto v, auto d, auto s2, auto s3, auto s4) {
        return ((m::a53 * s3 + m::a52 * s2) + (m::a51 * d + m::a54 * s4)) * c + v;
    }, y, dydt, k2, k3, k4);
    f(Real(step + t), static_cast<const Real*>(k6), k5);

    // k2 turns into the stage-6 argument: its old value is no longer needed.
    c = step / m::s6_den;
    assign(n, k2, [&](auto v, auto d, auto s2, auto s3, auto s4, auto s5) {
        return ((m::a62 * s2 + m::a63 * s3) + ((m::a64 * s4 + m::a65 * s5) + m::a61 * d)) * c + v;
    }, y, dydt, k2, k3, k4, k5);
    f(Real(step / m::c6_den + t), static_cast<const Real*>(k2), k6);

    // The solution never reads k2, so ynew may be k2.
    c = step / m::sy_den;
    assign(n, ynew, [&](auto v, auto d, auto s3, auto s4, auto s5, auto s6) {
        return ((m::b6 * s6 + m::b3 * s3) + ((m::b4 * s4 + m::b5 * s5) + m::b1 * d)) * c + v;
    }, y, dydt, k3, k4, k5, k6);
}

}  // namespace ode
