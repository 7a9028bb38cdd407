/*
 * Writes floats as fixed-width, right-justified decimal text with five decimals, and joins a
 * record of them into one line ending in CR LF. format_field rounds exactly from the float's bits
 * through scaled_magnitude, so the text never depends on the C library's formatting. Non-finite
 * values print as words, and values too large for the field fill it with '*'.
 */
#include "sim/record_format.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

namespace sim {
namespace {

// len must not exceed field_width, or the unsigned pad wraps around.
void right_justify(const char* text, std::size_t len, char* out) noexcept {
    const std::size_t pad = static_cast<std::size_t>(field_width) - len;
    std::memset(out, ' ', pad);
    std::memcpy(out + pad, text, len);
}

// round(|value| * 10^5) to the nearest integer, ties to even, computed exactly
// from the binary representation.  Requires |value| < 1e9.
std::uint64_t scaled_magnitude(std::uint32_t bits) noexcept {
    // IEEE-754 single precision: 8 exponent bits and 23 fraction bits. 150 is the bias of 127 plus
    // the 23 fraction bits. A subnormal has no hidden bit and the fixed exponent -149.
    const std::uint32_t biased = (bits >> 23) & 0xffu;
    const std::uint32_t fraction = bits & 0x7fffffu;
    // value = mantissa * 2^exponent
    const std::uint64_t mantissa = biased != 0 ? (fraction | 0x800000u) : fraction;
    const int exponent = biased != 0 ? static_cast<int>(biased) - 150 : -149;
    if (exponent >= 0) return (mantissa << exponent) * 100000u;  // an integer below 1e9

    // Example: 0.1f has mantissa 13421773 and exponent -27. Multiplying by 100000 and shifting
    // right by 27 gives quotient 10000, with remainder 20000, far below half. The result prints as
    // "0.10000".
    const std::uint64_t numerator = mantissa * 100000u;  // below 2^41
    const int shift = -exponent;
    // The numerator is below 2^41, so from a shift of 42 on it lies below half and rounds to 0.
    // Returning early also keeps every shift below 64.
    if (shift > 42) return 0;  // below one half
    const std::uint64_t quotient = numerator >> shift;
    const std::uint64_t remainder = numerator & ((std::uint64_t{1} << shift) - 1);
    const std::uint64_t half = std::uint64_t{1} << (shift - 1);
    // Ties go to the even quotient, so an exact half rounds up only from an odd quotient.
    const bool round_up = remainder > half || (remainder == half && (quotient & 1u) != 0);
    return quotient + (round_up ? 1u : 0u);
}

}  // namespace

void format_field(float value, char* out) noexcept {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    const bool negative = (bits >> 31) != 0;

    // An all-ones exponent is NaN if any fraction bit is set, and infinity otherwise.
    if ((bits & 0x7f800000u) == 0x7f800000u) {
        if ((bits & 0x7fffffu) != 0) right_justify("NaN", 3, out);
        else if (negative) right_justify("-Infinity", 9, out);
        else right_justify("Infinity", 8, out);
        return;
    }
    // Positive values from 1e9 and negative ones from -1e8 do not fit and fill the field with
    // asterisks. This also keeps scaled_magnitude within its precondition.
    if (value >= 1e9f || value <= -1e8f) {
        std::memset(out, '*', field_width);
        return;
    }

    std::uint64_t scaled = scaled_magnitude(bits);
    std::uint64_t integer = scaled / 100000u;
    std::uint32_t decimals = static_cast<std::uint32_t>(scaled % 100000u);

    // Digits are written backwards from the field's end: five decimals, the point, and then the
    // integer part. The do-while gives at least "0".
    char* p = out + field_width;
    for (int i = 0; i < 5; ++i) {
        *--p = static_cast<char>('0' + decimals % 10u);
        decimals /= 10u;
    }
    *--p = '.';
    do {
        *--p = static_cast<char>('0' + integer % 10u);
        integer /= 10u;
    } while (integer != 0);
    // The sign comes from the sign bit, so -0.0f, and any negative value that rounds to zero,
    // prints as "-0.00000".
    if (negative) *--p = '-';
    while (p != out) *--p = ' ';
}

// Returns fields_per_record × (field_width, plus 1 when underscored) + 2 characters. out must hold
// that many, and no terminating zero is written.
std::size_t format_record(const float (&values)[fields_per_record], record_layout layout,
                          char* out) noexcept {
    char* p = out;
    for (float v : values) {
        format_field(v, p);
        p += field_width;
        if (layout == record_layout::underscored) *p++ = '_';
    }
    *p++ = '\r';
    *p++ = '\n';
    return static_cast<std::size_t>(p - out);
}

}  // namespace sim
