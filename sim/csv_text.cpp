/*
 * Reads a scenario's CSV table into memory and takes its lines apart: trimming, splitting at
 * commas and parsing a field as a finite double. Every refusal is thrown through table_fault,
 * naming the file and, when known, the line.
 */
#include "sim/csv_text.hpp"

#include <charconv>
#include <cmath>
#include <fstream>
#include <stdexcept>

namespace sim {

namespace {
constexpr std::size_t max_table_bytes = std::size_t{64} << 20;
}

void table_fault(const std::string& name, std::size_t line, const std::string& what) {
    throw std::runtime_error(name + (line ? ":" + std::to_string(line) : std::string()) + ": " + what);
}

std::string read_table_file(const std::string& path, const std::string& what) {
    std::ifstream in(path, std::ios::binary);
    if (!in) table_fault(path, 0, "cannot open " + what);
    std::string text;
    char buffer[65536];
    // The last, partial chunk makes read fail but leaves gcount above 0, so it is still appended
    // before the loop ends.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (text.size() > max_table_bytes) table_fault(path, 0, what + " is larger than 64 MiB");
    }
    if (in.bad()) table_fault(path, 0, "cannot read " + what + " (a directory?)");
    // A spreadsheet's export may start with a byte-order mark.
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
    return text;
}

std::string trimmed(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string_view::npos) return {};
    return std::string(s.substr(b, s.find_last_not_of(" \t\r") - b + 1));
}

std::vector<std::string> csv_fields(const std::string& line) {
    std::vector<std::string> out;
    std::size_t from = 0;
    for (;;) {
        const std::size_t comma = line.find(',', from);
        // At the last field comma is npos, so comma - from wraps and substr takes the rest:
        // "a,,b," gives a, "", b, "".
        out.push_back(trimmed(std::string_view(line).substr(from, comma - from)));
        if (comma == std::string::npos) return out;
        from = comma + 1;
    }
}

bool finite_number(const std::string& field, double& value) {
    const char* end = field.data() + field.size();
    const auto r = std::from_chars(field.data(), end, value);
    // ptr == end rejects trailing text such as "0.1x"; from_chars also refuses leading blanks and
    // a '+'.
    return r.ec == std::errc() && r.ptr == end && std::isfinite(value);
}

}  // namespace sim
