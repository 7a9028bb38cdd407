// Lanes and elementwise algebra: the layer under the integrators' formulas.
//
// A formula is written once, as a generic lambda over the element type, and
// runs on packs of lanes (one SSE/NEON register) where the compiler offers
// vector types, with scalars on the tail.  IEEE arithmetic is lane by lane,
// so a pack gives exactly the bits of the scalar code.  Also here: the
// scalar max/min with the NaN rules the step-size laws rely on, and pow in
// double precision.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

namespace ode::detail {

// pow in double precision on the widened arguments, rounded back.
template <class Real>
inline Real pow_wide(Real x, Real e) noexcept {
    return static_cast<Real>(std::pow(static_cast<double>(x), static_cast<double>(e)));
}

// max/min whose NaN handling the step-size rules rely on: a NaN first operand
// yields the second, a NaN second operand yields the first.
template <class Real>
inline Real max_of(Real a, Real b) noexcept { return (b > a || a != a) ? b : a; }
template <class Real>
inline Real min_of(Real a, Real b) noexcept { return (a > b || a != a) ? b : a; }

// A pack of lanes of Real, or Real itself where there is no vector type.
template <class Real>
struct pack {
    using type = Real;
    static constexpr int lanes = 1;
};
#if defined(__GNUC__)
template <>
struct pack<float> {
    typedef float type __attribute__((vector_size(16)));
    typedef std::int32_t bits __attribute__((vector_size(16)));
    static constexpr int lanes = 4;
};
template <>
struct pack<double> {
    typedef double type __attribute__((vector_size(16)));
    typedef std::int64_t bits __attribute__((vector_size(16)));
    static constexpr int lanes = 2;
};
#endif

template <class T, class Real>
inline T load(const Real* p) noexcept {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <class T, class Real>
inline void store(Real* p, const T& v) noexcept {
    std::memcpy(p, &v, sizeof v);
}

// |v|: the sign bit cleared, as std::abs does for a scalar.
template <class Real, class T>
inline T magnitude(T v) noexcept {
    if constexpr (std::is_same_v<T, Real>) {
        return std::abs(v);
    } else {
        using bits = typename pack<Real>::bits;
        using lane_bits = std::remove_cvref_t<decltype(bits{}[0])>;
        bits b;
        std::memcpy(&b, &v, sizeof v);
        b &= std::numeric_limits<lane_bits>::max();
        std::memcpy(&v, &b, sizeof v);
        return v;
    }
}

// Calls kernel(T{}, k) for T a pack at k = 0, lanes, ... and then for T = Real
// on the remaining elements.
template <class Real, class Kernel>
inline void elementwise(int n, Kernel&& kernel) {
    constexpr int lanes = pack<Real>::lanes;
    int k = 0;
    if constexpr (lanes > 1) {
        for (; k + lanes <= n; k += lanes) kernel(typename pack<Real>::type{}, k);
    }
    for (; k < n; ++k) kernel(Real{}, k);
}

// The lanes of a value, in order.
template <class Real, class T, class Visit>
inline void for_each_lane(const T& v, Visit&& visit) {
    if constexpr (std::is_same_v<T, Real>) {
        visit(v);
    } else {
        for (int i = 0; i < pack<Real>::lanes; ++i) visit(static_cast<Real>(v[i]));
    }
}

// Whether every lane of v is greater than zero (a NaN lane is not).
template <class Real, class T>
inline bool all_positive(T v) noexcept {
    if constexpr (std::is_same_v<T, Real>) {
        return v > Real(0);
    } else {
        const auto greater = v > T{};  // each lane all ones or all zeros
        std::uint64_t half[2];
        static_assert(sizeof greater == sizeof half);
        std::memcpy(half, &greater, sizeof half);
        return (half[0] & half[1]) == ~std::uint64_t{0};
    }
}

// out[k] = formula(in[k]...) for every k.  out may be one of the inputs: each
// element reads only its own index.
template <class Real, class Formula, class... In>
inline void assign(int n, Real* out, const Formula& formula, const In*... in) {
    elementwise<Real>(n, [&](auto v, int k) {
        using T = decltype(v);
        store(out + k, formula(load<T>(in + k)...));
    });
}

// visit(formula(in[k]...)) for every k, in order.
template <class Real, class Formula, class Visit, class... In>
inline void each(int n, Visit&& visit, const Formula& formula, const In*... in) {
    elementwise<Real>(n, [&](auto v, int k) {
        using T = decltype(v);
        for_each_lane<Real>(formula(load<T>(in + k)...), visit);
    });
}

}  // namespace ode::detail
