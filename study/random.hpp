// Random numbers for dispersion studies.  Every draw is a pure function of
// (seed, run, draw number), computed with integer arithmetic and the IEEE
// basic operations only, so a study gives the same bytes with any number of
// threads or processes, any compiler and any standard or maths library.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>

namespace study {

// Philox-4x32 with 10 rounds: a counter-based generator.  The key is the
// study's seed; the counter holds the run index and the number of the block
// within the run, so the streams of different runs are disjoint by
// construction and need no state shared between threads.
inline std::array<std::uint32_t, 4> philox4x32(std::array<std::uint32_t, 4> ctr,
                                               std::array<std::uint32_t, 2> key) noexcept {
    constexpr std::uint64_t m0 = 0xD2511F53u, m1 = 0xCD9E8D57u;
    constexpr std::uint32_t w0 = 0x9E3779B9u, w1 = 0xBB67AE85u;
    for (int round = 0; round < 10; ++round) {
        const std::uint64_t p0 = m0 * ctr[0], p1 = m1 * ctr[2];
        const auto hi0 = static_cast<std::uint32_t>(p0 >> 32), lo0 = static_cast<std::uint32_t>(p0);
        const auto hi1 = static_cast<std::uint32_t>(p1 >> 32), lo1 = static_cast<std::uint32_t>(p1);
        ctr = {hi1 ^ ctr[1] ^ key[0], lo1, hi0 ^ ctr[3] ^ key[1], lo0};
        key[0] += w0;
        key[1] += w1;
    }
    return ctr;
}

// The random stream of one run.
class run_stream {
public:
    run_stream(std::uint64_t seed, std::uint64_t run) noexcept
        : key_{static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32)},
          run_lo_(static_cast<std::uint32_t>(run)), run_hi_(static_cast<std::uint32_t>(run >> 32)) {}

    std::uint64_t next_u64() noexcept {
        if (used_ == 2) {
            const auto out = philox4x32({run_lo_, run_hi_, static_cast<std::uint32_t>(block_),
                                         static_cast<std::uint32_t>(block_ >> 32)},
                                        key_);
            buffer_ = {(std::uint64_t{out[1]} << 32) | out[0], (std::uint64_t{out[3]} << 32) | out[2]};
            ++block_;
            used_ = 0;
        }
        return buffer_[used_++];
    }

    // Uniform on [0, 1): 53 random bits, exactly.
    double uniform01() noexcept { return static_cast<double>(next_u64() >> 11) * 0x1p-53; }

    // Standard normal by the polar method; see portable_log.
    double standard_normal() noexcept;

private:
    std::array<std::uint32_t, 2> key_;
    std::uint32_t run_lo_, run_hi_;
    std::uint64_t block_ = 0;
    std::array<std::uint64_t, 2> buffer_{};
    unsigned used_ = 2;
};

// Natural logarithm of a positive finite x from the basic operations only
// (frexp is exact): the C library's log may differ in the last bit between
// libraries, which would change a study's bytes.  Accurate to a few units in
// the last place.
inline double portable_log(double x) noexcept {
    int e = 0;
    double m = std::frexp(x, &e);  // x = m * 2^e, m in [0.5, 1)
    if (m < 0.70710678118654752) {
        m *= 2;
        --e;
    }
    // log m = 2 atanh(s) with s = (m - 1) / (m + 1), |s| <= 0.1716: the odd
    // series to s^23 leaves a remainder below 1e-17.
    const double f = m - 1;  // exact
    const double s = f / (2 + f);
    const double s2 = s * s;
    double series = 1.0 / 23;
    for (int k = 21; k >= 3; k -= 2) series = 1.0 / k + s2 * series;
    const double log_m = 2 * s + 2 * s * (s2 * series);
    // ln 2 split so that e * ln2_hi is exact for any exponent of a double.
    constexpr double ln2_hi = 6.93147180369123816490e-01;
    constexpr double ln2_lo = 1.90821492927058770002e-10;
    const double de = static_cast<double>(e);
    return de * ln2_hi + (de * ln2_lo + log_m);
}

inline double run_stream::standard_normal() noexcept {
    for (;;) {
        const double u = 2 * uniform01() - 1;  // exact
        const double v = 2 * uniform01() - 1;
        const double s = u * u + v * v;
        if (s >= 1 || s == 0) continue;
        // The pair's second deviate is dropped: simpler, and draws are cheap
        // beside a descent.
        return u * std::sqrt(-2 * portable_log(s) / s);
    }
}

}  // namespace study
