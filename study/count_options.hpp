// The study's count and index options (--runs, --seed, --threads,
// --scenario-of): their ranges, their one reading and their one message,
// for the command and the Python module alike.
#pragma once

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "study/scenario_study.hpp"

namespace study {

struct count_range {
    std::uint64_t lo, hi;
};

inline constexpr std::uint64_t max_runs = std::numeric_limits<long long>::max();
inline constexpr count_range runs_range{1, max_runs};
inline constexpr count_range seed_range{0, std::numeric_limits<std::uint64_t>::max()};
inline constexpr count_range threads_range{1, static_cast<std::uint64_t>(max_threads)};
inline constexpr count_range run_index_range{0, max_runs - 1};  // --scenario-of

// Decimal digits and nothing else (no sign, blank, "0x" or exponent: "-0"
// and " 3" are typing slips, not numbers), within `r`.
inline std::optional<std::uint64_t> count_of(std::string_view text, count_range r) {
    std::uint64_t v = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, v);
    if (text.empty() || ec != std::errc{} || ptr != end || v < r.lo || v > r.hi) return std::nullopt;
    return v;
}

// "must be an integer from 1 to 4096 (got 0)"
inline std::string count_fault(count_range r, std::string_view got) {
    return "must be an integer from " + std::to_string(r.lo) + " to " + std::to_string(r.hi) + " (got " +
           std::string(got) + ")";
}

// "a run of the study, 0 to 202": what --scenario-of must name.
inline std::string runs_of_study(std::uint64_t runs) {
    return "a run of the study, 0 to " + std::to_string(runs - 1);
}

}  // namespace study
