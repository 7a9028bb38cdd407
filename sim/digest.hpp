// A 64-bit digest of bytes (FNV-1a): to tell a text changed since it was
// read or written, not to resist someone forging one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sim {

inline constexpr std::uint64_t digest_start = 0xcbf29ce484222325u;

// The digest of `text` after the bytes that gave `h`: digest(b, digest(a))
// is the digest of a followed by b.
inline std::uint64_t digest(std::string_view text, std::uint64_t h = digest_start) {
    for (const char c : text) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
    return h;
}

// Sixteen lowercase hexadecimal digits.
inline std::string digest_hex(std::uint64_t h) {
    char buf[16];
    for (int i = 15; i >= 0; --i, h >>= 4) buf[i] = "0123456789abcdef"[h & 0xf];
    return std::string(buf, 16);
}

}  // namespace sim
