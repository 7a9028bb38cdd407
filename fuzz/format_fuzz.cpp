// Fuzz target: the field formatter against an exact reference computed here,
// independently, from the float's bits with decimal digit-string arithmetic,
// and against the C library's "%.5f" for finite values; the double formatter
// (the first eight bytes as a double) against std::to_chars's fixed notation.
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "io/record_format.hpp"

namespace {

// Decimal digits, least significant first.
using digits = std::string;

void multiply(digits& d, int factor) {
    int carry = 0;
    for (char& c : d) {
        const int v = (c - '0') * factor + carry;
        c = static_cast<char>('0' + v % 10);
        carry = v / 10;
    }
    for (; carry != 0; carry /= 10) d.push_back(static_cast<char>('0' + carry % 10));
}

// The field text by the file layout's rules, from the exact decimal value.
std::string reference(float value) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    const bool negative = (bits >> 31) != 0;
    const int biased = static_cast<int>((bits >> 23) & 0xff);
    const std::uint32_t fraction = bits & 0x7fffff;
    std::string text;
    if (biased == 0xff) {
        text = fraction != 0 ? "NaN" : negative ? "-Infinity" : "Infinity";
    } else {
        // value = mantissa * 2^exponent = mantissa * 5^k / 10^k for exponent = -k.
        const std::uint32_t mantissa = biased != 0 ? (fraction | 0x800000u) : fraction;
        const int exponent = biased != 0 ? biased - 150 : -149;
        digits d = std::to_string(mantissa);
        d.assign(d.rbegin(), d.rend());
        int scale = 0;  // decimal places held in d
        for (int i = 0; i < exponent; ++i) multiply(d, 2);
        for (int i = exponent; i < 0; ++i, ++scale) multiply(d, 5);
        while (static_cast<int>(d.size()) <= scale + 1) d.push_back('0');
        // Keep 5 decimals; the dropped ones decide, ties to even.
        const int dropped = scale - 5;
        digits kept = dropped > 0 ? d.substr(static_cast<std::size_t>(dropped)) : d;
        if (dropped < 0) kept.insert(0, static_cast<std::size_t>(-dropped), '0');
        if (dropped > 0) {
            const std::size_t lead = static_cast<std::size_t>(dropped - 1);  // first dropped digit
            const bool rest_zero = d.find_first_not_of('0') >= lead;
            const bool up = d[lead] > '5' || (d[lead] == '5' && (!rest_zero || (kept[0] - '0') % 2 == 1));
            if (up) {
                std::size_t i = 0;
                while (i < kept.size() && kept[i] == '9') kept[i++] = '0';
                if (i == kept.size()) kept.push_back('1');
                else ++kept[i];
            }
        }
        std::string integer(kept.rbegin(), kept.rend() - 5);
        const std::size_t first = integer.find_first_not_of('0');
        integer = first == std::string::npos ? "0" : integer.substr(first);
        text = (negative ? "-" : "") + integer + "." + std::string(kept.rend() - 5, kept.rend());
        if (text.size() > 15) return std::string(15, '*');
    }
    return std::string(15 - text.size(), ' ') + text;
}

// The double field as std::to_chars writes it, with the layout's rules.
std::string reference(double value) {
    if (value != value) return std::string(12, ' ') + "NaN";
    if (value - value != 0.0) return value < 0 ? std::string(6, ' ') + "-Infinity" : std::string(7, ' ') + "Infinity";
    char text[400];
    const auto r = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 5);
    const std::string s(text, r.ptr);
    if (value >= 1e9 || value <= -1e8 || s.size() > 15) return std::string(15, '*');
    return std::string(15 - s.size(), ' ') + s;
}

void check_double(const std::uint8_t* data) {
    std::uint64_t bits;
    std::memcpy(&bits, data, 8);
    const double value = std::bit_cast<double>(bits);
    char out[io::field_width];
    io::format_field(value, out);
    const std::string got(out, io::field_width), want = reference(value);
    if (got != want) {
        std::fprintf(stderr, "double bits 0x%016llx: formatter '%s', to_chars '%s'\n",
                     static_cast<unsigned long long>(bits), got.c_str(), want.c_str());
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    if (size >= 8) check_double(data);
    std::uint32_t bits;
    std::memcpy(&bits, data, 4);
    const float value = std::bit_cast<float>(bits);

    char out[io::field_width];
    io::format_field(value, out);
    const std::string got(out, io::field_width), want = reference(value);
    if (got != want) {
        std::fprintf(stderr, "bits 0x%08x: formatter '%s', reference '%s'\n", bits, got.c_str(), want.c_str());
        std::abort();
    }
    if (value == value && value - value == 0.0f) {  // finite: the C library agrees too
        char libc[64];
        const int n = std::snprintf(libc, sizeof libc, "%15.5f", static_cast<double>(value));
        if (n <= 15 && got != libc) {
            std::fprintf(stderr, "bits 0x%08x: formatter '%s', %%.5f '%s'\n", bits, got.c_str(), libc);
            std::abort();
        }
    }
    return 0;
}
