#include "io/record_format.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace io {
namespace {

void right_justify(const char* text, std::size_t len, char* out) noexcept {
    const std::size_t pad = static_cast<std::size_t>(field_width) - len;
    std::memset(out, ' ', pad);
    std::memcpy(out + pad, text, len);
}

// Text is built in 64-bit words whose byte i is column i; stored in memory
// order, whatever the byte order.
void store_columns(char* out, std::uint64_t columns) noexcept {
    if constexpr (std::endian::native == std::endian::big) columns = __builtin_bswap64(columns);
    std::memcpy(out, &columns, sizeof columns);
}

// Two numbers below 10^4 in the 32-bit lanes of x (the first in the low
// lane) as eight digits, byte values 0..9, the most significant in byte 0:
// pairs in 16-bit lanes, then single digits in bytes.  Each quotient is a
// multiply and a shift, exact over its lane's range (x * 10486 >> 20 is
// x / 100 for x < 10^4; x * 103 >> 10 is x / 10 for x < 100).
std::uint64_t digit_bytes(std::uint64_t x) noexcept {
    const std::uint64_t hundreds = ((x * 10486u) >> 20) & 0x0000007f'0000007full;
    x = ((x - hundreds * 100u) << 16) | hundreds;
    const std::uint64_t tens = ((x * 103u) >> 10) & 0x000f000f'000f000full;
    return ((x - tens * 10u) << 8) | tens;
}

// The eight digits of x < 10^8, values 0..9 in bytes 0..7, the most significant in byte 0.
std::uint64_t eight_digit_bytes(std::uint64_t x) noexcept {
    // x * 109951163 >> 40 is x / 10^4 for x < 4.9e8.
    const std::uint64_t high = (x * 109951163u) >> 40;
    return digit_bytes(high | ((x - high * 10000u) << 32));
}

constexpr std::uint64_t columns_limit = 100'000'000'000'000u;  // 10^14: nine integer columns
constexpr std::uint64_t negative_columns_limit = columns_limit / 10;  // eight and the sign

// A finite field from round(|value| * 10^5), below columns_limit (below
// negative_columns_limit when negative).  Nine integer columns, the point,
// five decimals; leading zeros blank (column 8 always shows a digit), the
// sign just before the first digit.
[[gnu::always_inline]] inline void put_scaled(std::uint64_t scaled, bool negative, char* out) noexcept {
    // The last eight digits: columns 6..8 and the five decimals; `top` the
    // digits above them, columns 0..5.
    const std::uint64_t top = scaled / 100'000'000u;
    const std::uint64_t low = eight_digit_bytes(scaled - top * 100'000'000u);
    // Columns 0..7: top's six digits, then the first two of low.
    std::uint64_t head = low << 48;
    if (top >= 10u) head |= digit_bytes((top / 10000u) | ((top % 10000u) << 32)) >> 16;
    else head |= top << 40;
    // Columns 7..14: two integer digits, the point, five decimals (column 7
    // is stored again with head).
    constexpr std::uint64_t text_of_tail = 0x30303030'302e3030ull;  // '0' but '.' in column 9
    const std::uint64_t tail = (((low >> 8) & 0xffffu) | (low & 0xffffffff'ff000000ull)) + text_of_tail;
    // Zeros before the first nonzero digit of head become spaces ('0' less
    // 0x10): the bits below head's lowest set bit fill those bytes whole and
    // touch only bits 0..2 of the digit's own byte.
    constexpr std::uint64_t zeros = 0x30303030'30303030ull, zero_to_space = 0x10101010'10101010ull;
    const std::uint64_t blank = ((head & (~head + 1)) - 1) & zero_to_space;
    store_columns(out + 7, tail);
    store_columns(out, head + zeros - blank);
    // Below 10^13 when negative: at most eight integer digits, so column 0 is blank.
    if (negative) out[std::countr_zero(head) / 8 - 1] = '-';
}

// Non-finite values and magnitudes beyond the columns; `nan`, `infinite`
// from the value's bits.
void put_special(bool nan, bool infinite, bool negative, char* out) noexcept {
    if (nan) right_justify("NaN", 3, out);
    else if (!infinite) std::memset(out, '*', field_width);
    else if (negative) right_justify("-Infinity", 9, out);
    else right_justify("Infinity", 8, out);
}

// Inlined into the record loop: a call per field would cost a sixth of a field.
[[gnu::always_inline]] inline void put_field(float value, char* out) noexcept {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    const bool negative = (bits >> 31) != 0;
    const std::uint32_t magnitude = bits & 0x7fffffffu;

    // One test on the magnitude's bits (ordered as the magnitudes are) sends
    // asterisks, infinities and NaN aside.
    constexpr std::uint32_t positive_limit = std::bit_cast<std::uint32_t>(1e9f),
                            negative_limit = std::bit_cast<std::uint32_t>(1e8f);
    if (magnitude >= (negative ? negative_limit : positive_limit)) [[unlikely]]
        return put_special(magnitude > 0x7f800000u, magnitude == 0x7f800000u, negative, out);

    // round(|value| * 10^5), ties to even, exactly: the product of a float
    // (24 significant bits) and 10^5 (17) is exact in double, and adding 2^52
    // rounds it to the nearest integer, ties to even (the product stays below
    // 1e14 < 2^52); in [2^52, 2^53) that integer is the low bits of the sum.
    // Below the limits a float's text fits the columns.
    const double product = static_cast<double>(std::bit_cast<float>(magnitude)) * 1e5;
    put_scaled(std::bit_cast<std::uint64_t>(product + 0x1p52) ^ std::bit_cast<std::uint64_t>(0x1p52), negative, out);
}

// round(m * 3125 / 2^shift), ties to even, exactly; shift >= 1.
std::uint64_t shifted_rounded(std::uint64_t m, int shift) noexcept {
    __extension__ using wide = unsigned __int128;
    const wide product = static_cast<wide>(m) * 3125u;  // below 2^65
    if (shift > 66) return 0;  // below half a unit
    const std::uint64_t q = static_cast<std::uint64_t>(product >> shift);
    const wide rest = product - (static_cast<wide>(q) << shift), half = static_cast<wide>(1) << (shift - 1);
    return q + static_cast<std::uint64_t>(rest > half || (rest == half && (q & 1u) != 0));
}

// round(|value| * 10^5), ties to even, exactly, for a finite |value| below 1e9.
std::uint64_t scaled_exactly(std::uint64_t magnitude) noexcept {
    // The product in double is within 2^-7 of the exact one (below 2^47), so
    // its nearest integer is the exact product's unless it lies near a half.
    const double product = std::bit_cast<double>(magnitude) * 1e5;
    const double sum = product + 0x1p52;  // the nearest integer in the low bits, as for a float
    if (std::fabs(product - (sum - 0x1p52)) < 0.49) [[likely]]
        return std::bit_cast<std::uint64_t>(sum) ^ std::bit_cast<std::uint64_t>(0x1p52);
    // |value| * 10^5 = m * 3125 / 2^shift for |value| = m * 2^e, e = biased - 1075
    // (subnormals: m without the implicit bit, e = -1074), shift = -(e + 5).
    const int biased = static_cast<int>(magnitude >> 52);
    const std::uint64_t fraction = magnitude & 0x000fffff'ffffffffull;
    const std::uint64_t m = biased != 0 ? fraction | 0x00100000'00000000ull : fraction;
    return shifted_rounded(m, biased != 0 ? 1070 - biased : 1069);
}

}  // namespace

void format_field(float value, char* out) noexcept { put_field(value, out); }

void format_field(double value, char* out) noexcept {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
    const bool negative = (bits >> 63) != 0;
    const std::uint64_t magnitude = bits & 0x7fffffff'ffffffffull;
    constexpr std::uint64_t positive_limit = std::bit_cast<std::uint64_t>(1e9),
                            negative_limit = std::bit_cast<std::uint64_t>(1e8), infinity = 0x7ff00000'00000000ull;
    if (magnitude >= (negative ? negative_limit : positive_limit)) [[unlikely]]
        return put_special(magnitude > infinity, magnitude == infinity, negative, out);
    // A double just below the limits may round up to a text one column too wide.
    const std::uint64_t scaled = scaled_exactly(magnitude);
    if (scaled >= (negative ? negative_columns_limit : columns_limit)) return put_special(false, false, negative, out);
    put_scaled(scaled, negative, out);
}

void format_fields(const float (&values)[fields_per_record], char (&out)[fields_text_length]) noexcept {
    for (int i = 0; i < fields_per_record; ++i) put_field(values[i], out + i * field_width);
}

std::size_t lay_out_record(const char (&fields)[fields_text_length], record_layout layout,
                           char* out) noexcept {
    char* p = out;
    if (layout == record_layout::plain) {
        std::memcpy(p, fields, fields_text_length);
        p += fields_text_length;
    } else {
        // Sixteen bytes a field, its fifteen and one to be overwritten by the
        // '_' (the last field has no byte after it in `fields`).
        for (int i = 0; i < fields_per_record - 1; ++i) {
            std::memcpy(p, fields + i * field_width, field_width + 1);
            p[field_width] = '_';
            p += field_width + 1;
        }
        std::memcpy(p, fields + (fields_per_record - 1) * field_width, field_width);
        p[field_width] = '_';
        p += field_width + 1;
    }
    *p++ = '\r';
    *p++ = '\n';
    return static_cast<std::size_t>(p - out);
}

std::size_t format_record(const float (&values)[fields_per_record], record_layout layout,
                          char* out) noexcept {
    char fields[fields_text_length];
    format_fields(values, fields);
    return lay_out_record(fields, layout, out);
}

std::optional<record_layout> layout_of_line(std::size_t length) noexcept {
    for (record_layout layout : {record_layout::plain, record_layout::underscored})
        if (length + 2 == record_length(layout)) return layout;
    return std::nullopt;
}

std::string_view field_text(std::string_view line, record_layout layout, int index) noexcept {
    const std::size_t stride = layout == record_layout::plain ? field_width : field_width + 1;
    return line.substr(static_cast<std::size_t>(index) * stride, field_width);
}

parsed_field parse_field(std::string_view text) noexcept {
    parsed_field result;
    if (text.size() != static_cast<std::size_t>(field_width)) return result;
    if (text.find_first_not_of('*') == std::string_view::npos) {
        result.status = field_status::asterisks;
        return result;
    }
    std::size_t i = text.find_first_not_of(' ');
    const std::string_view rest = text.substr(i == std::string_view::npos ? text.size() : i);
    if (rest == "NaN") {
        result.status = field_status::not_a_number;
        return result;
    }
    if (rest == "Infinity" || rest == "-Infinity") {
        result.status = field_status::infinity;
        return result;
    }
    // [-]digits.ddddd, right-justified.
    const bool negative = !rest.empty() && rest[0] == '-';
    const std::string_view number = rest.substr(negative ? 1 : 0);
    const std::size_t point = number.find('.');
    if (point == std::string_view::npos || point == 0 || number.size() - point != 6) return result;
    std::uint64_t scaled = 0;  // the value times 10^5
    for (std::size_t k = 0; k < number.size(); ++k) {
        if (k == point) continue;
        if (number[k] < '0' || number[k] > '9') return result;
        scaled = scaled * 10u + static_cast<std::uint64_t>(number[k] - '0');
    }
    result.status = field_status::number;
    result.value = static_cast<double>(scaled) / 1e5;
    if (negative) result.value = -result.value;
    return result;
}

}  // namespace io
