#include "sim/csv_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace sim {

namespace {
constexpr std::size_t max_table_bytes = std::size_t{64} << 20;
}

void table_fault(const std::string& name, std::size_t line, const std::string& what) {
    throw std::runtime_error(name + (line ? ":" + std::to_string(line) : std::string()) + ": " + what);
}

std::string read_table_file(const std::string& path, const std::string& what) {
    // Without blocking: a FIFO would wait for a writer; it is refused below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) table_fault(path, 0, "cannot open " + what + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        table_fault(path, 0, what + " is not a regular file (a directory, a FIFO or a device?)");
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got == 0) break;
        const std::string fault = got < 0 ? "cannot read " + what + ": " + std::strerror(errno)
                                  : text.size() + static_cast<std::size_t>(got) > max_table_bytes
                                      ? what + " is larger than 64 MiB"
                                      : std::string();
        if (!fault.empty()) {
            ::close(fd);
            table_fault(path, 0, fault);
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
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
        out.push_back(trimmed(std::string_view(line).substr(from, comma - from)));
        if (comma == std::string::npos) return out;
        from = comma + 1;
    }
}

std::string quoted_field(std::string_view field) {
    constexpr std::size_t shown = 40;
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "'";
    for (const char c : field.substr(0, shown)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f && c != '\\') {
            out += c;
        } else {
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 15];
        }
    }
    return out + (field.size() > shown ? "...'" : "'");
}

bool finite_number(const std::string& field, double& value) {
    const char* end = field.data() + field.size();
    const auto r = std::from_chars(field.data(), end, value);
    return r.ec == std::errc() && r.ptr == end && std::isfinite(value);
}

}  // namespace sim
