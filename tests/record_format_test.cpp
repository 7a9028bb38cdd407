/*
 * Tests io::format_field, which writes a float or a double into fixed columns with five decimals,
 * and io::format_record, which lays eight such fields into one record. Each result is checked
 * against an independent reference: snprintf "%15.5f" for floats and std::to_chars fixed notation
 * for doubles. The inputs are hand-picked edge cases, values around every power of ten, exact ties
 * and random bit patterns. Non-finite values become right-aligned NaN or signed Infinity, and
 * results too wide for the field become fifteen asterisks.
 */
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "io/record_format.hpp"

namespace {

// format_field writes no terminating NUL, so the string is built from exactly field_width bytes.
std::string field(float v) {
    char out[io::field_width];
    io::format_field(v, out);
    return std::string(out, io::field_width);
}

// Independent reference: the C library's exact "%.5f" in the C locale, with
// the file layout's rules for signs, asterisks and non-finite values.
std::string reference(float v) {
    // A NaN of either sign gives the same text, padded to 15 columns: 12 blanks and "NaN", 7 and
    // "Infinity", 6 and "-Infinity".
    if (std::isnan(v)) return std::string(12, ' ') + "NaN";
    if (std::isinf(v)) return v < 0 ? std::string(6, ' ') + "-Infinity" : std::string(7, ' ') + "Infinity";
    char buf[64];
    // The width 15 pads short results on the left. A longer result, such as "1000000000.00000" for
    // 1e9 or "-100000000.00000" for -1e8 (16 characters each), makes len exceed field_width and
    // yields asterisks.
    const int len = std::snprintf(buf, sizeof buf, "%15.5f", static_cast<double>(v));
    if (len > io::field_width) return std::string(15, '*');
    return buf;
}

// One expectation: a label printed on failure, the input and the exact 15 columns expected.
struct row {
    const char* what;
    float value;
    const char* text;
};

TEST(FieldFormat, EdgeCases) {
    const float inf = std::numeric_limits<float>::infinity();
    // 1/64 is exactly 0.015625, a tie at five decimals; it goes to the even digit, 0.01562, while
    // 3/64 = 0.046875 goes up to 0.04688.
    const row rows[] = {
        {"start distance", 6578.0f, "     6578.00000"},
        {"zero integer part", 0.47f, "        0.47000"},
        {"positive zero", 0.0f, "        0.00000"},
        {"negative zero", -0.0f, "       -0.00000"},
        {"tiny negative", -4e-6f, "       -0.00000"},
        {"smallest denormal", std::bit_cast<float>(0x00000001u), "        0.00000"},
        {"negative smallest denormal", std::bit_cast<float>(0x80000001u), "       -0.00000"},
        {"tie 1/64 rounds to even (down)", 1.0f / 64, "        0.01562"},
        {"tie 3/64 rounds to even (up)", 3.0f / 64, "        0.04688"},
        {"tie 5/64 rounds to even (down)", 5.0f / 64, "        0.07812"},
        {"negative tie 7/64", -7.0f / 64, "       -0.10938"},
        {"tie 2047/64 rounds to even (up)", 2047.0f / 64, "       31.98438"},
        {"rounding carries into the integer part", 9.999996f, "       10.00000"},
        {"just above a tie", std::nextafter(1.0f / 64, 1.0f), "        0.01563"},
        {"largest float below 1e9", 999999936.0f, "999999936.00000"},
        {"1e9 gets asterisks", 1e9f, "***************"},
        {"largest float above -1e8", -99999992.0f, "-99999992.00000"},
        {"-1e8 gets asterisks", -1e8f, "***************"},
        {"largest finite", std::numeric_limits<float>::max(), "***************"},
        {"NaN", std::numeric_limits<float>::quiet_NaN(), "            NaN"},
        {"NaN with the sign bit", -std::numeric_limits<float>::quiet_NaN(), "            NaN"},
        {"infinity", inf, "       Infinity"},
        {"negative infinity", -inf, "      -Infinity"},
    };
    for (const row& r : rows) EXPECT_EQ(field(r.value), r.text) << r.what;
}

// k runs from -6 to 9, so the powers span 1e-6 to 1e9, where the integer part grows from one digit
// to ten and the asterisks begin.
TEST(FieldFormat, EveryDigitCountWithinItsFifteenColumns) {
    // The digits are placed by counting leading zeros: every count of integer
    // digits, at and around each power of ten, signed both ways, and not a
    // byte outside the field.
    for (int k = -6; k <= 9; ++k) {
        const float power = static_cast<float>(std::pow(10.0, k));
        float v = power;
        // Three steps toward zero, then seven steps upward, give three floats below the power, the
        // power itself and three above it.
        for (int i = 0; i < 3; ++i) v = std::nextafter(v, 0.0f);
        for (int i = 0; i < 7; ++i, v = std::nextafter(v, 2 * power)) {
            // Subtracting 5e-6, half a unit of the fifth decimal, puts the value near a rounding
            // boundary.
            for (const float x : {v, -v, v - 5e-6f, -(v - 5e-6f)}) {
                // Two spare bytes hold '#' guards on either side of the field, and the field is
                // written at out + 1; a changed guard means a write outside the 15 columns.
                char out[io::field_width + 2];
                std::memset(out, '#', sizeof out);
                io::format_field(x, out + 1);
                EXPECT_EQ(std::string(out + 1, io::field_width), reference(x)) << x;
                EXPECT_EQ(out[0], '#');
                EXPECT_EQ(out[io::field_width + 1], '#');
            }
        }
    }
}

TEST(FieldFormat, MatchesTheExactReferenceOnRandomBitPatterns) {
    // A fixed seed makes every draw, and any failure it finds, repeatable.
    std::mt19937 bits(20261215u);
    // Uniform bit patterns are mostly huge or tiny; half the draws are
    // confined to the magnitudes a trajectory really shows.
    std::uniform_real_distribution<float> moderate(-2e5f, 2e5f);
    for (int i = 0; i < 2'000'000; ++i) {
        // Odd draws are raw bit patterns, which include NaN, infinities and denormals; even draws
        // are uniform in -2e5 to 2e5.
        const float v = (i & 1) != 0 ? std::bit_cast<float>(static_cast<std::uint32_t>(bits()))
                                     : moderate(bits);
        const std::string got = field(v), want = reference(v);
        // The test stops at the first mismatch and prints its bits, instead of reporting up to two
        // million failures.
        if (got != want) {
            ADD_FAILURE() << "bits 0x" << std::hex << std::bit_cast<std::uint32_t>(v) << ": got '" << got
                          << "', want '" << want << "'";
            break;
        }
    }
}

TEST(FieldFormat, EveryTieBetweenConsecutiveMultiplesIsEven) {
    // k/64 for odd k is an exact tie at 5 decimals.
    for (int k = 1; k < 64 * 2000; k += 2) {
        // k stays below 2^24, so k/64 is exact in a float; each odd k gives six decimals ending in
        // 5, for example 2047/64 = 31.984375.
        const float v = static_cast<float>(k) / 64.0f;
        ASSERT_EQ(field(v), reference(v)) << k << "/64";
        ASSERT_EQ(field(-v), reference(-v)) << -k << "/64";
    }
}

TEST(FieldFormat, IgnoresTheLocale) {
    // The name is copied because a later setlocale call may overwrite the string it returns.
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr)
        GTEST_SKIP() << "locale de_DE.UTF-8 is not installed (localedef -i de_DE -f UTF-8 de_DE.UTF-8)";
    char probe[16];
    // The probe formats 0.5 under the new locale to prove it really uses a decimal comma.
    std::snprintf(probe, sizeof probe, "%.1f", 0.5);
    const std::string decimal_point_of_locale = probe;
    const std::string text = field(-1234.5f);
    // The old locale is restored before the checks, so it is back whatever they find.
    std::setlocale(LC_ALL, saved.c_str());
    EXPECT_EQ(decimal_point_of_locale, "0,5");  // the locale really is active
    EXPECT_EQ(text, "    -1234.50000");
}

// ---- Doubles: the same columns from std::to_chars's exact fixed notation ----

std::string field(double v) {
    // Same guard-byte layout as in the float digit-count test; every call through this helper also
    // checks that nothing is written outside the field.
    char out[io::field_width + 2];
    std::memset(out, '#', sizeof out);
    io::format_field(v, out + 1);
    EXPECT_EQ(out[0], '#');
    EXPECT_EQ(out[io::field_width + 1], '#');
    return std::string(out + 1, io::field_width);
}

std::string reference(double v) {
    if (std::isnan(v)) return std::string(12, ' ') + "NaN";
    if (std::isinf(v)) return v < 0 ? std::string(6, ' ') + "-Infinity" : std::string(7, ' ') + "Infinity";
    char text[400];
    // Fixed notation with precision 5 rounds the exact binary value; 400 bytes hold even the
    // largest double, which has 309 integer digits.
    const auto r = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, 5);
    const std::size_t len = static_cast<std::size_t>(r.ptr - text);
    // The range test gives asterisks for 1e9 and -1e8 themselves; the length test catches values
    // that only reach that width by rounding, such as nextafter(1e9, 0) giving "1000000000.00000".
    if (v >= 1e9 || v <= -1e8 || len > static_cast<std::size_t>(io::field_width)) return std::string(15, '*');
    return std::string(static_cast<std::size_t>(io::field_width) - len, ' ') + std::string(text, len);
}

// Fails at the first difference, naming the value's bits.
void expect_as_to_chars(double v) {
    // ADD_FAILURE does not stop the caller; the random test checks HasFailure itself to end its
    // loop.
    const std::string got = field(v), want = reference(v);
    if (got != want)
        ADD_FAILURE() << "bits 0x" << std::hex << std::bit_cast<std::uint64_t>(v) << " (" << v << "): got '" << got
                      << "', want '" << want << "'";
}

TEST(DoubleFieldFormat, EdgeCases) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        const char* what;
        double value;
        const char* text;
    } rows[] = {
        {"negative zero", -0.0, "       -0.00000"},
        {"tiny negative", -1e-300, "       -0.00000"},
        {"smallest subnormal", std::bit_cast<double>(std::uint64_t{1}), "        0.00000"},
        {"tie 1/64 to even (down)", 1.0 / 64, "        0.01562"},
        {"tie 3/64 to even (up)", 3.0 / 64, "        0.04688"},
        {"just below half a unit", std::nextafter(0.000005, 0.0), "        0.00000"},
        {"the double nearest 0.000005 (above it)", 0.000005, "        0.00001"},
        {"largest with nine integer digits", 999999999.99999, "999999999.99999"},
        {"rounds up to ten integer digits", std::nextafter(1e9, 0.0), "***************"},
        {"rounds up to nine digits and a sign", -99999999.999996, "***************"},
        {"1e9", 1e9, "***************"},
        {"-1e8", -1e8, "***************"},
        {"infinity", inf, "       Infinity"},
        {"negative infinity", -inf, "      -Infinity"},
        {"NaN with the sign bit", -std::numeric_limits<double>::quiet_NaN(), "            NaN"},
    };
    for (const auto& r : rows) EXPECT_EQ(field(r.value), r.text) << r.what;
}

TEST(DoubleFieldFormat, MatchesToCharsAroundPowersOfTenAndTies) {
    for (int k = -8; k <= 9; ++k) {
        double v = std::pow(10.0, k);
        for (int i = 0; i < 4; ++i) v = std::nextafter(v, 0.0);
        for (int i = 0; i < 9; ++i, v = std::nextafter(v, 1e300))
            for (const double x : {v, -v, v - 5e-6, v + 5e-6}) expect_as_to_chars(x);
    }
    // Odd multiples of 2^-6, 2^-7 .. 2^-12 are ties or hold more decimals
    // than the field, from small magnitudes to nine integer digits.
    std::mt19937_64 gen(5);
    for (int i = 0; i < 200'000; ++i) {
        // The shift of 17 to 56 bits leaves a random integer of 47 down to 8 bits, and the or with
        // 1 makes it odd. With i % 7 == 0 and odd = 3, v = 3 * 2^-6 = 0.046875.
        const double odd = static_cast<double>((gen() >> (i % 40 + 17)) | 1u);
        const double v = std::ldexp(odd, -6 - i % 7);
        expect_as_to_chars(v);
        expect_as_to_chars(-v);
    }
}

TEST(DoubleFieldFormat, MatchesToCharsOnRandomValues) {
    std::mt19937_64 gen(20261218u);
    // Uniform bit patterns are mostly huge or tiny: most draws are
    // log-uniform over the magnitudes a record holds, 1e-7 to 2e9.
    std::uniform_real_distribution<double> exponent(-7.0, 9.3);
    for (int i = 0; i < 1'000'000; ++i) {
        // One draw in four is a raw bit pattern; the rest have a random sign and 10^e with e in -7
        // to 9.3, up to about 2e9.
        const double v = i % 4 == 0 ? std::bit_cast<double>(gen())
                                    : ((gen() & 1u) != 0 ? -1.0 : 1.0) * std::pow(10.0, exponent(gen));
        expect_as_to_chars(v);
        if (HasFailure()) break;
    }
}

TEST(RecordFormat, Layouts) {
    const float values[io::fields_per_record] = {1.0f, 6578.0f, 0.0f, -0.5f, 7.5f, 200.0f, 7788.5f, 9.25f};
    char out[io::max_record_length];
    // Plain layout: eight 15-column fields with no separator, 120 bytes, then "\r\n" for 122.
    const std::size_t plain = io::format_record(values, io::record_layout::plain, out);
    ASSERT_EQ(plain, 122u);
    EXPECT_EQ(std::string(out, 30), "        1.00000     6578.00000");
    EXPECT_EQ(std::string(out + 120, 2), "\r\n");

    const std::size_t underscored = io::format_record(values, io::record_layout::underscored, out);
    // The underscored layout puts '_' after every field: 8 × 16 + 2 = 130, so field 2 starts at 16
    // and the last field at 112.
    ASSERT_EQ(underscored, 130u);
    EXPECT_EQ(std::string(out + 16, 16), "     6578.00000_");
    EXPECT_EQ(std::string(out + 112, 18), "        9.25000_\r\n");
}

}  // namespace
