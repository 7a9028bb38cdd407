/*
 * Turns text into printable bytes, writing every other byte as lowercase \xHH (for example ESC as
 * \x1b), and wraps that in a single-quoted gnuplot literal.
 */
#include "io/escape.hpp"

namespace io {

std::string escaped(std::string_view text, bool keep_high) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // DEL (0x7f) is escaped too; with keep_high, multibyte UTF-8 passes through whole.
        if ((byte >= 0x20 && byte < 0x7f) || (keep_high && byte >= 0x80)) {
            out += c;
        } else {
            out += "\\x";
            out += digits[byte >> 4];
            out += digits[byte & 0xf];
        }
    }
    return out;
}

std::string gnuplot_string(std::string_view text) {
    std::string out = "'";
    for (const char c : escaped(text, true)) {
        if (c == '\'') out += c;  // doubled
        out += c;
    }
    return out + "'";
}

}  // namespace io
