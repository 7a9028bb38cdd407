// Exact rational numbers at compile time, for writing a method's coefficients
// as the fractions they are and deriving from them the integers the code
// multiplies with.  Every operation is constexpr; one that has no exact
// answer (an integer asked of a non-integer, a value a real type cannot hold)
// throws, which makes the constant expression that asked for it ill-formed:
// a wrong coefficient fails to compile.
#pragma once

#include <cstdint>
#include <limits>
#include <numeric>
#include <stdexcept>

namespace ode::detail {

struct fraction {
    std::int64_t num = 0;
    std::int64_t den = 1;  // positive; num / den in lowest terms

    constexpr fraction() = default;
    constexpr fraction(std::int64_t n, std::int64_t d = 1) : num(n), den(d) {
        if (d == 0) throw std::domain_error("zero denominator");
        if (d < 0) {
            num = -num;
            den = -den;
        }
        const std::int64_t g = std::gcd(num, den);
        num /= g;
        den /= g;
    }

    friend constexpr bool operator==(fraction a, fraction b) { return a.num == b.num && a.den == b.den; }
    friend constexpr fraction operator-(fraction a) { return {-a.num, a.den}; }
    friend constexpr fraction operator+(fraction a, fraction b) {
        const std::int64_t l = std::lcm(a.den, b.den);
        return {a.num * (l / a.den) + b.num * (l / b.den), l};
    }
    friend constexpr fraction operator-(fraction a, fraction b) { return a + -b; }
    friend constexpr fraction operator*(fraction a, fraction b) { return {a.num * b.num, a.den * b.den}; }
    friend constexpr fraction operator/(fraction a, fraction b) { return {a.num * b.den, a.den * b.num}; }
};

// The fraction as an integer; not a constant expression unless it is one.
constexpr std::int64_t integer(fraction f) {
    if (f.den != 1) throw std::domain_error("not an integer");
    return f.num;
}

// The least common multiple of the denominators.
template <class... F>
constexpr std::int64_t common_denominator(F... f) {
    std::int64_t l = 1;
    ((l = std::lcm(l, fraction(f).den)), ...);
    return l;
}

// An integer as a Real, only if the Real holds it exactly.
template <class Real>
constexpr Real exactly(std::int64_t v) {
    constexpr std::int64_t limit = std::int64_t{1} << std::numeric_limits<Real>::digits;
    if (v > limit || v < -limit) throw std::domain_error("not exact in this real type");
    return static_cast<Real>(v);
}

}  // namespace ode::detail
