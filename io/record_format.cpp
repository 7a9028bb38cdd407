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

// Inlined into the record loop: a call per field would cost a sixth of a field.
[[gnu::always_inline]] inline void put_field(float value, char* out) noexcept {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    const bool negative = (bits >> 31) != 0;

    // One test on the magnitude's bits (ordered as the magnitudes are) sends
    // asterisks, infinities and NaN aside.
    constexpr std::uint32_t positive_limit = std::bit_cast<std::uint32_t>(1e9f),
                            negative_limit = std::bit_cast<std::uint32_t>(1e8f);
    if ((bits & 0x7fffffffu) >= (negative ? negative_limit : positive_limit)) {
        if ((bits & 0x7fffffffu) > 0x7f800000u) right_justify("NaN", 3, out);
        else if ((bits & 0x7fffffffu) < 0x7f800000u) std::memset(out, '*', field_width);
        else if (negative) right_justify("-Infinity", 9, out);
        else right_justify("Infinity", 8, out);
        return;
    }

    // round(|value| * 10^5), ties to even, exactly: the product of a float
    // (24 significant bits) and 10^5 (17) is exact in double, and adding 2^52
    // rounds it to the nearest integer, ties to even (the product stays below
    // 1e14 < 2^52); in [2^52, 2^53) that integer is the low bits of the sum.
    const double product = std::fabs(static_cast<double>(value)) * 1e5;
    const std::uint64_t scaled = std::bit_cast<std::uint64_t>(product + 0x1p52) - std::bit_cast<std::uint64_t>(0x1p52);

    // The field's columns: nine for the integer part (below 1e9), the point,
    // five decimals.  tenths is the integer part and the first four decimals.
    const std::uint64_t tenths = scaled / 10u;
    const std::uint64_t last = scaled - tenths * 10u;
    std::uint64_t integer = tenths / 10000u;
    const std::uint64_t first_decimals = tenths - integer * 10000u;
    std::uint64_t head = 0;  // columns 0..7
    if (integer >= 10000u) {  // columns 0..4
        head = digit_bytes((integer / 100000000u) | ((integer / 10000u % 10000u) << 32)) >> 24;
        integer %= 10000u;
    }
    // Columns 5..8 and 10..13.
    const std::uint64_t digits = digit_bytes(integer | (first_decimals << 32));
    head |= digits << 40;
    // Columns 7..14: two integer digits, the point, five decimals; column 7
    // is stored again with head.
    constexpr std::uint64_t text_of_tail = 0x30303030'302e3030ull;  // '0' but '.' in column 9
    const std::uint64_t tail = (((digits >> 16) & 0xffffu) | ((digits >> 32) << 24) | (last << 56)) + text_of_tail;
    // Leading zeros become spaces; column 8 always shows a digit.
    constexpr std::uint64_t zeros = 0x30303030'30303030ull, spaces = 0x20202020'20202020ull;
    const int lead = head == 0 ? 8 : std::countr_zero(head) / 8;
    const std::uint64_t blank = lead == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * lead)) - 1;
    store_columns(out + 7, tail);
    store_columns(out, ((head + zeros) & ~blank) | (spaces & blank));
    // |value| < 1e8 when negative: at most eight integer digits, so lead >= 1.
    if (negative) out[lead - 1] = '-';
}

}  // namespace

void format_field(float value, char* out) noexcept { put_field(value, out); }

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
