// The keys of a scenario file, one row each, in the order `defaults` prints
// them.  Everything that reads, prints, draws or suggests keys works from
// this table:
// - a new key is a new row (and its member of `scenario`);
// - a new table is rows whose dotted names start with it (a planet preset);
// - a new word key (model = "spherical") is a `word` row with its choices;
// - a new kind of value (a bank schedule, a Mach table) is a new alternative
//   of `key_value`: every std::visit over it then fails to compile until it
//   handles the new kind (reading in scenario_toml.cpp, printing in to_toml,
//   and set_numeric / get_numeric, which may simply decline it).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "sim/aero.hpp"

namespace sim {

struct scenario;

// The physical range of a number, closed unless said open at an end: a value
// outside it is refused (validate, with the range in the message) and
// `defaults` prints it.  Wide enough for any body of the solar system and
// any vehicle, narrow enough that no value stops the time of a run or
// overflows its arithmetic (a vehicle of 1e-300 kg, a J2 of 1e300).
struct key_range {
    double low = -1e300, high = 1e300;
    bool low_open = false, high_open = false;
    constexpr bool contains(double v) const noexcept {
        return (low_open ? v > low : v >= low) && (high_open ? v < high : v <= high);
    }
};

namespace key_access {
using number = double& (*)(scenario&);
using optional_number = std::optional<double>& (*)(scenario&);  // absent unless given
using integer = long& (*)(scenario&);
using flag = bool& (*)(scenario&);
// One of a fixed set of words, e.g. "single" or "double".
struct word {
    std::span<const std::string_view> choices;
    std::size_t (*get)(const scenario&);
    void (*set)(scenario&, std::size_t choice);
};
using pair = std::optional<std::array<double, 2>>& (*)(scenario&);  // [x, y]
// A table of [x, y] rows: the bank schedule against one variable.
struct rows {
    int against;  // the bank_variable the rows are against
};
using text = std::string& (*)(scenario&);  // a string, e.g. a file name
// A table of [mach, value] rows: an aerodynamic coefficient against Mach.
struct mach_rows {
    mach_table& (*get)(scenario&);
    std::string_view value;  // what the second column is, for messages: "drag_coefficient"
};
}  // namespace key_access

using key_value = std::variant<key_access::number, key_access::optional_number, key_access::integer,
                               key_access::flag, key_access::word, key_access::pair, key_access::rows,
                               key_access::text, key_access::mach_rows>;

// The keys of one [[parachute]] stage: rows of their own, since a stage
// repeats.  `defaults` prints them commented out with `example` (the
// built-in scenario has no stages); `required` ones must be given.
struct parachute_stage;
namespace stage_access {
using number = double& (*)(parachute_stage&);
using optional_number = std::optional<double>& (*)(parachute_stage&);  // absent unless given
using flag = bool& (*)(parachute_stage&);
struct name {};  // the stage's name, a string
}  // namespace stage_access

using stage_value =
    std::variant<stage_access::number, stage_access::optional_number, stage_access::flag, stage_access::name>;

struct stage_key {
    std::string_view name;     // "area_m2"
    std::string_view unit;
    std::string_view meaning;
    stage_value value;
    std::string_view example;  // as TOML writes it
    bool required;
    key_range range{};  // numbers only
};

std::span<const stage_key> parachute_stage_keys();
const stage_key* find_stage_key(std::string_view name);
// The array of tables the stages are read from.
inline constexpr std::string_view parachute_stages_table = "parachute";

struct scenario_key {
    std::string_view dotted;   // "table.name"
    std::string_view unit;     // empty: dimensionless or not a number
    std::string_view meaning;  // the comment `defaults` prints
    key_value value;
    key_range range{};  // numbers only

    constexpr std::string_view table() const noexcept { return dotted.substr(0, dotted.find('.')); }
    constexpr std::string_view name() const noexcept { return dotted.substr(dotted.find('.') + 1); }
};

// "unknown key 'vehicle.mass'": the name shown as a table's value is, cut
// short and escaped, whatever bytes and length the file gave it.
std::string unknown_key(std::string_view dotted);

// When every word of `name` ("vehicle.bank_deg": vehicle, bank, deg) is
// one of `key`'s (vehicle.bank_angle_deg), how many words `key` has beyond
// them: a key recalled by some of its words, which no small count of edits
// reaches.  Nothing when a word of `name` is not the key's.
std::optional<std::size_t> words_beyond(std::string_view key, std::string_view name);

std::span<const scenario_key> scenario_keys();
// The range of a numeric key as numeric_keys names it ("entry.position_km[1]",
// "parachute[0].area_m2"); null for another name.
const key_range* find_key_range(std::string_view dotted);
// "[0, 1e+09]", "(0, 1)": the range as messages and `defaults` show it.
std::string range_text(const key_range& r);
const scenario_key* find_scenario_key(std::string_view dotted);
// The tables in the order of their first key.
std::span<const std::string_view> scenario_tables();

}  // namespace sim
