// Reading a scenario from TOML (toml++).  Kept apart from the rest of the
// scenario so that the simulation library itself needs nothing beyond the
// standard library.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <variant>
#include <vector>

#include "sim/overloaded.hpp"
#include "sim/scenario_file.hpp"
#include "sim/scenario_keys.hpp"

namespace sim {
namespace {

std::string located_at(const std::string& name, const toml::source_position& at, std::string_view what) {
    std::string text = name;
    if (at) text += ":" + std::to_string(at.line) + ":" + std::to_string(at.column);
    return text + ": " + std::string(what);
}

// ---- nesting depth --------------------------------------------------------------

// The parser builds the tables of a dotted key or header by recursion, and
// frees them so too: a header of tens of thousands of names overflows the
// stack.  So the depth of every key is counted before parsing: the names of
// the header above it, of the dotted keys on the way and the inline tables
// and arrays around it.
constexpr std::size_t max_nesting = 64;

// Counts nesting in one forward pass over the raw text, without parsing it. It tracks comments,
// quoted strings, headers, brackets and the dots of keys, so that an input the parser would
// recurse too deeply on is refused first. The cursor i_ is never reset, so too_deep is meant to be
// called once per object.
class depth_scan {
public:
    // Only a view is kept: the text must outlive the scan.
    explicit depth_scan(std::string_view text) : text_(text) {}

    // The offset at which the nesting first exceeds the limit.
    std::optional<std::size_t> too_deep() {
        // i_ is a member so that header() and skip_string() advance the same cursor; the loop's
        // ++i_ then steps past the character they stopped on.
        for (; i_ < text_.size(); ++i_) {
            const char c = text_[i_];
            // A newline ends a statement only outside brackets: an array or inline table spread
            // over lines keeps its depth.
            if (c == '\n') {
                if (open_.empty()) start_statement();
            } else if (c == '#') {
                while (i_ + 1 < text_.size() && text_[i_ + 1] != '\n') ++i_;
            } else if (c == '"' || c == '\'') {
                // A quoted name or value is skipped whole, so dots and brackets inside it count
                // for nothing; started_ keeps a later '[' from being taken as a header.
                skip_string(c);
                started_ = true;
            } else if (c == ' ' || c == '\t' || c == '\r') {
            } else if (in_key_ && open_.empty() && !started_ && c == '[') {
                // A '[' is a header only as the first thing of a top-level statement. header()
                // returns false with i_ on the dot that went past the limit, which is the offset
                // reported.
                if (!header()) return i_;
            } else if (in_key_ && c == '.') {
                // names_.back() records how many tables this level's current key added, so that a
                // comma or closing bracket can take them away again. Example: under [a.b] (depth
                // 2), the key x.y.z reaches depth 4 at its second dot, and the check adds 1 for z.
                ++names_.back();
                if (++depth_ + 1 > max_nesting) return i_;  // + 1: the name after the dot
            } else if (in_key_ && c == '=') {
                // After '=' the value begins, so the dot in 1.5 or in a date is not counted as a
                // table.
                in_key_ = false;
            } else if (!in_key_ && (c == '{' || c == '[')) {
                // A bracket in a value opens a level, which is counted itself. Keys follow a '{'
                // and values follow a '['.
                open_.push_back(c);
                names_.push_back(0);
                in_key_ = c == '{';
                if (++depth_ > max_nesting) return i_;
            } else if ((c == '}' || c == ']') && !open_.empty()) {
                // Closing a level removes the level and the dots its last key added. A stray
                // closer at the top level falls through to the last branch.
                depth_ -= names_.back() + 1;
                open_.pop_back();
                names_.pop_back();
            } else if (c == ',' && !open_.empty() && open_.back() == '{') {
                // A comma in an inline table keeps the level but drops the previous key's dotted
                // names. A comma in an array falls through to the last branch.
                depth_ -= names_.back();  // the next key of this inline table
                names_.back() = 0;
                in_key_ = true;
            } else {
                // Any other character, such as a bare key's letter or a digit, marks the statement
                // as started, so a later '[' on it is not a header.
                started_ = true;
            }
        }
        return std::nullopt;
    }

private:
    // Runs at each top-level newline: a new key begins, and its depth starts at the current
    // header's names.
    void start_statement() {
        in_key_ = true;
        started_ = false;
        depth_ = header_names_;
        names_.assign(1, 0);
    }

    // [a.b.c] or [[a.b]]: its names, to the closing bracket.
    bool header() {
        // The first name counts 1 and each unquoted dot adds one. For [[a.b]] the second '[' is
        // scanned over, and the second ']' is left to the main loop, which only marks the
        // statement started.
        header_names_ = 1;
        for (++i_; i_ < text_.size() && text_[i_] != ']' && text_[i_] != '\n'; ++i_) {
            if (text_[i_] == '"' || text_[i_] == '\'') skip_string(text_[i_]);
            else if (text_[i_] == '.' && ++header_names_ > max_nesting) return false;
        }
        // Until the next newline the rest of the header line is read as a value, not a key.
        depth_ = header_names_;
        in_key_ = false;
        started_ = true;
        return true;
    }

    // From the opening quote to the closing one, escapes and triple quotes included.
    void skip_string(char quote) {
        // Three quotes at the cursor open a multi-line string. "" followed by any other character
        // is an empty single-line string.
        const bool triple = text_.substr(i_, 3) == std::string(3, quote);
        i_ += triple ? 3 : 1;
        for (; i_ < text_.size(); ++i_) {
            // Only basic (double-quoted) strings have escapes: the backslash skips the next
            // character, so \" does not close the string.
            if (quote == '"' && text_[i_] == '\\') {
                ++i_;
            } else if (!triple && (text_[i_] == quote || text_[i_] == '\n')) {
                // A single-line string cut short by a newline stops before it, so the main loop
                // still sees the newline and ends the statement.
                if (text_[i_] == '\n') --i_;  // the newline ends the statement
                return;
            } else if (triple && text_.substr(i_, 3) == std::string(3, quote)) {
                // Leaves i_ on the last quote of the closing run. Quotes beyond the three are
                // content that ends the string and are consumed with it.
                i_ += 2;
                while (i_ + 1 < text_.size() && text_[i_ + 1] == quote) ++i_;  // """a"""" ends in a quote
                return;
            }
        }
    }

    std::string_view text_;
    std::size_t i_ = 0;
    // A stack of the open brackets: the last one tells whether a comma separates keys or values.
    std::vector<char> open_;  // '[' an array, '{' an inline table
    // Per level (the statement, then each of open_): the dots of its current key.
    std::vector<std::size_t> names_ = std::vector<std::size_t>(1, 0);
    // in_key_: dots and '=' belong to a key. started_: the statement has begun, so '[' is no
    // header.
    bool in_key_ = true, started_ = false;
    // The tables above the current key: the header's names, the dots of the
    // keys on the way and the levels opened.
    std::size_t header_names_ = 0, depth_ = 0;
};

// Turns a byte offset into a 1-based line and column by walking the text; each byte is a column,
// so a multi-byte UTF-8 character counts as several. The offset must not exceed text.size().
toml::source_position position_of(std::string_view text, std::size_t offset) {
    toml::source_position at{1, 1};
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++at.line;
            at.column = 1;
        } else {
            ++at.column;
        }
    }
    return at;
}

// ---- the scenario -----------------------------------------------------------------

std::string type_name(const toml::node& v) {
    // The default branch covers dates, times and date-times, the remaining TOML node types.
    switch (v.type()) {
        case toml::node_type::string: return "a string";
        case toml::node_type::boolean: return "a boolean";
        case toml::node_type::table: return "a table";
        case toml::node_type::array: return "an array";
        case toml::node_type::integer: return "an integer";
        case toml::node_type::floating_point: return "a floating-point number";
        default: return "a date or time";
    }
}

// Example: {"single", "double", "triple"} gives "single", "double" or "triple", each in quotes.
// One word gives just that word quoted; an empty span gives "".
std::string alternatives(std::span<const std::string_view> words) {
    std::string text;
    for (std::size_t i = 0; i < words.size(); ++i)
        text += (i == 0 ? "" : i + 1 == words.size() ? " or " : ", ") + ("\"" + std::string(words[i]) + "\"");
    return text;
}

// Keys a model leaves one value for: a file that leaves them out gets it.
struct implied_value {
    std::string_view key, word;
};
// Each word must be one of its key's word choices, since read() sets the key by that word's index.
constexpr implied_value spherical_implies[] = {{"run.precision", "double"}, {"run.stepping", "free"}};

// Only the spherical model implies values; every other model gets an empty span.
std::span<const implied_value> implied_by(const scenario& s) {
    if (s.run.model == flight_model::spherical) return spherical_implies;
    return {};
}

// at_path reads the dotted string as a path, so "run.precision" is the key precision inside the
// table run.
bool given(const toml::table& root, std::string_view dotted) { return bool(root.at_path(dotted)); }

// Turns a parsed file into a scenario. It holds references to the file's root and name, so the
// scenario_file must outlive it.
class reader {
public:
    explicit reader(const scenario_file& file) : root_(file.root), name_(file.name) {}

    scenario read() {
        // Starting from the built-in scenario means every key the file leaves out keeps its
        // built-in value.
        scenario s = builtin_scenario();
        apply_preset(s);  // first: the keys beside it override it
        for (auto&& [key, node] : root_) {
            const std::string_view k = key.str();
            // Skipped here, yet still listed among the valid tables in suggestions.
            if (k == "dispersion") continue;  // the study's own table
            const auto tables = scenario_tables();
            if (std::find(tables.begin(), tables.end(), k) == tables.end())
                fail(key.source().begin, unknown_key(k) + top_level_suggestion(k));
            // An array of tables goes to the stages; a plain [parachute] table falls through and
            // is read as ordinary keys.
            if (k == parachute_stages_table && node.is_array()) {
                read_stages(s, *node.as_array());
                continue;
            }
            if (!node.is_table()) fail(node.source().begin, std::string(k) + " must be a table");
            for (auto&& [sub, value] : *node.as_table()) {
                const std::string dotted = std::string(k) + "." + std::string(sub.str());
                const scenario_key* known = find_scenario_key(dotted);
                if (known == nullptr)
                    fail(sub.source().begin, unknown_key(dotted) + key_suggestion(dotted, k));
                assign(s, *known, value);
            }
        }
        // Runs after all keys are read, so it uses the model the file chose, and a value the file
        // gives itself is kept.
        for (const implied_value& v : implied_by(s)) {
            if (given(root_, v.key)) continue;
            const auto& w = std::get<key_access::word>(find_scenario_key(v.key)->value);
            // The word's index among the key's choices, as the word row's setter takes it.
            w.set(s, static_cast<std::size_t>(std::find(w.choices.begin(), w.choices.end(), v.word) - w.choices.begin()));
        }
        // These checks run after every key, since each one judges a combination of keys.
        check_entry_form(s);
        // The derived value is computed only when the file does not give it, and after the preset
        // and the keys, so it uses their values.
        if (find_node("atmosphere.scale_height_gravity_mm_s2") == nullptr)
            s.atmosphere.scale_height_gravity_mm_s2 = derived_scale_height_gravity_mm_s2(s);
        // The aero file's tables are read after the keys, so they replace the vehicle's Mach rows;
        // the drag check then sees the final state.
        read_air_table(s);
        read_aero_file(s);
        check_drag_alternatives(s);
        // find_fault yields the key and its fault; located_fault points at the key or at the
        // preset that set it.
        if (const auto fault = find_fault(s)) throw scenario_error(located_fault(fault->first, fault->second));
        return s;
    }

private:
    // A fault at its key in the file; at the preset when the preset gave the
    // key its value, so that the message names what the file says.
    std::string located_fault(const std::string& key, const std::string& fault) const {
        // Null when the file does not give the key.
        const toml::node* at = find_node(key);
        const toml::node* preset = find_node("planet.preset");
        // The preset is blamed only when the file leaves the key out, the preset is a string, and
        // the key belongs to the planet or atmosphere table.
        const bool from_preset = at == nullptr && preset != nullptr && preset->is_string() &&
                                 (key.starts_with("planet.") || key.starts_with("atmosphere."));
        // A null node gives a message with the file name and no position.
        if (!from_preset) return located(name_, at, key + " " + fault);
        return located(name_, preset, "planet.preset = \"" + preset->as_string()->get() + "\" sets " + key + ", which " +
                                          fault);
    }

    // Never returns: every check that calls it stops reading at the first fault.
    [[noreturn]] void fail(const toml::source_position& where, const std::string& what) const {
        throw scenario_error(located_at(name_, where, what));
    }

    // Every key's dotted name in table order, the candidates for a near match.
    static std::vector<std::string_view> all_dotted() {
        std::vector<std::string_view> all;
        for (const scenario_key& k : scenario_keys()) all.push_back(k.dotted);
        return all;
    }

    // The unknown name is compared with every dotted key as well as the table names, while the
    // list shown names only the tables, dispersion included.
    static std::string top_level_suggestion(std::string_view unknown) {
        std::vector<std::string_view> valid(scenario_tables().begin(), scenario_tables().end());
        valid.emplace_back("dispersion");
        std::vector<std::string_view> candidates = all_dotted();
        candidates.insert(candidates.end(), valid.begin(), valid.end());
        return suggestion(unknown, candidates, "valid tables", valid);
    }

    // All dotted keys are candidates, so a key put in the wrong table can be matched; the list
    // shows only this table's names.
    static std::string key_suggestion(std::string_view dotted, std::string_view table) {
        std::vector<std::string_view> valid;
        for (const scenario_key& k : scenario_keys())
            if (k.table() == table) valid.push_back(k.name());
        return suggestion(dotted, all_dotted(), "valid keys of [" + std::string(table) + "]", valid);
    }

    // "parachute[i].key" gives that key's node in the stage, or the stage itself when the key is
    // absent. Any other name is table.key with an index suffix cut off, so "entry.position_km[1]"
    // gives the array. The result is null when the table or key is absent or the table is no
    // table.
    const toml::node* find_node(std::string_view dotted) const {
        const std::size_t dot = dotted.find('.');
        if (const toml::node* stage = stage_node(dotted.substr(0, dot))) {
            if (dot == std::string_view::npos || !stage->is_table()) return stage;
            const toml::node* key = stage->as_table()->get(dotted.substr(dot + 1));
            return key != nullptr ? key : stage;
        }
        const toml::node* table = root_.get(dotted.substr(0, dot));
        if (table == nullptr || !table->is_table()) return nullptr;
        std::string_view name = dotted.substr(dot + 1);
        name = name.substr(0, name.find('['));
        return table->as_table()->get(name);
    }

    // Integers are accepted and converted, so 1 and 1.0 give the same value; any other type fails
    // at the value.
    double number(std::string_view dotted, const toml::node& v) const {
        if (const auto* f = v.as_floating_point()) return f->get();
        if (const auto* i = v.as_integer()) return static_cast<double>(i->get());
        fail(v.source().begin, std::string(dotted) + " must be a number, not " + type_name(v));
    }

    // One lambda per kind of key_value. Each one checks the node's type and fails at the value's
    // position when it does not fit.
    void assign(scenario& s, const scenario_key& key, const toml::node& v) const {
        const std::string dotted(key.dotted);
        const auto& at = v.source().begin;
        std::visit(
            overloaded{
                [&](key_access::number f) { f(s) = number(dotted, v); },
                [&](key_access::optional_number f) { f(s) = number(dotted, v); },
                [&](key_access::integer f) {
                    const auto* i = v.as_integer();
                    if (i == nullptr) fail(at, dotted + " must be an integer, not " + type_name(v));
                    f(s) = static_cast<long>(i->get());
                },
                [&](key_access::flag f) {
                    const auto* b = v.as_boolean();
                    if (b == nullptr) fail(at, dotted + " must be true or false, not " + type_name(v));
                    f(s) = b->get();
                },
                [&](const key_access::word& w) {
                    const auto* text = v.as_string();
                    // A value that is not a string counts as no match, so the message lists the
                    // choices rather than the type.
                    const auto chosen = text == nullptr ? w.choices.end()
                                                        : std::find(w.choices.begin(), w.choices.end(), text->get());
                    if (chosen == w.choices.end()) fail(at, dotted + " must be " + alternatives(w.choices));
                    w.set(s, static_cast<std::size_t>(chosen - w.choices.begin()));
                },
                [&](key_access::text f) {
                    const auto* text = v.as_string();
                    if (text == nullptr) fail(at, dotted + " must be a string, not " + type_name(v));
                    f(s) = text->get();
                },
                [&](key_access::pair f) {
                    const auto* a = v.as_array();
                    // Exactly two elements, and each must be a number.
                    if (a == nullptr || a->size() != 2) fail(at, dotted + " must be an array of two numbers [x, y]");
                    f(s) = std::array<double, 2>{number(dotted, *a->get(0)), number(dotted, *a->get(1))};
                },
                [&](key_access::rows r) { assign_rows(s.vehicle.bank_schedule, static_cast<bank_variable>(r.against), dotted, v); },
                [&](const key_access::mach_rows& m) { assign_mach_rows(m.get(s), m.value, dotted, v); },
            },
            key.value);
    }

    // ---- [[parachute]] stages ----
    // "parachute[2]": that stage's table in the file; "parachute": the array.
    const toml::node* stage_node(std::string_view name) const {
        // Example: "parachute[2]" takes the digits "2" and gives stage 2. "parachute[]",
        // "parachute[x]" and "parachute[2a]" give null, as does a file with no [[parachute]]
        // array; an index past the end gives toml++'s null.
        const std::string_view open = "parachute[";
        const toml::node* all = root_.get(parachute_stages_table);
        if (all == nullptr || !all->is_array()) return nullptr;
        if (name == parachute_stages_table) return all;
        if (!name.starts_with(open) || !name.ends_with("]")) return nullptr;
        std::size_t index = 0;
        const std::string_view digits = name.substr(open.size(), name.size() - open.size() - 1);
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
        if (error != std::errc{} || end != digits.data() + digits.size()) return nullptr;
        return all->as_array()->get(index);
    }

    void read_stages(scenario& s, const toml::array& stages) const {
        const std::string table(parachute_stages_table);
        // At least one stage is needed, and a count over capacity fails at the first extra stage.
        if (stages.empty()) fail(stages.source().begin, table + " is an empty array: give at least one stage");
        if (stages.size() > parachute_stages::capacity)
            fail(stages.get(parachute_stages::capacity)->source().begin,
                 table + " has more than " + std::to_string(parachute_stages::capacity) + " stages");
        s.parachutes.size = stages.size();
        for (std::size_t i = 0; i < stages.size(); ++i) {
            const std::string at = table + "[" + std::to_string(i) + "]";
            const toml::table* t = stages.get(i)->as_table();
            if (t == nullptr) fail(stages.get(i)->source().begin, at + " must be a table");
            parachute_stage& stage = s.parachutes.stage[i];
            // Each stage is reset to its defaults, so nothing of the built-in scenario's stage
            // carries over into a stage the file gives.
            stage = parachute_stage{};
            for (auto&& [key, value] : *t) {
                const stage_key* known = find_stage_key(key.str());
                if (known == nullptr)
                    fail(key.source().begin,
                         unknown_key(at + "." + std::string(key.str())) + stage_key_suggestion(at, key.str()));
                assign_stage(stage, *known, at + "." + std::string(key.str()), value);
            }
            // Required keys are checked after the stage's own keys are read; the fault points at
            // the stage's table.
            for (const stage_key& k : parachute_stage_keys())
                if (k.required && !t->contains(k.name))
                    fail(t->source().begin, at + "." + std::string(k.name) + " is missing (every stage needs " +
                                                required_stage_keys() + ")");
        }
    }

    // The required stage names, comma-separated in table order, for the missing-key message.
    static std::string required_stage_keys() {
        std::string text;
        for (const stage_key& k : parachute_stage_keys())
            if (k.required) text += (text.empty() ? "" : ", ") + std::string(k.name);
        return text;
    }

    // `at`: the stage, "parachute[1]"; the suggestion names the key with it.
    // The nearness is judged on the names alone, as within a table.
    static std::string stage_key_suggestion(const std::string& at, std::string_view unknown) {
        std::vector<std::string_view> valid;
        for (const stage_key& k : parachute_stage_keys()) valid.push_back(k.name);
        std::string text = suggestion(unknown, valid, "valid keys of [[parachute]]", valid);
        const std::string_view slip = " (did you mean '";
        // Only a suggestion that begins with the slip text gets the stage inserted after it: "
        // (did you mean 'area_m2'" becomes " (did you mean 'parachute[1].area_m2'".
        if (text.starts_with(slip)) text.insert(slip.size(), at + ".");
        return text;
    }

    void assign_stage(parachute_stage& stage, const stage_key& key, const std::string& dotted,
                      const toml::node& v) const {
        const auto& at = v.source().begin;
        std::visit(overloaded{
                       [&](stage_access::number f) { f(stage) = number(dotted, v); },
                       [&](stage_access::optional_number f) { f(stage) = number(dotted, v); },
                       [&](stage_access::flag f) {
                           const auto* b = v.as_boolean();
                           if (b == nullptr) fail(at, dotted + " must be true or false, not " + type_name(v));
                           f(stage) = b->get();
                       },
                       [&](stage_access::name) {
                           const auto* text = v.as_string();
                           if (text == nullptr) fail(at, dotted + " must be a string, not " + type_name(v));
                           if (const std::string fault = stage_name_fault(text->get()); !fault.empty())
                               fail(at, dotted + " " + fault);
                           (void)stage.set_name(text->get());
                       },
                   },
                   key.value);
    }

    // ---- The spherical model's preset and bank schedule ----
    // The preset before every other key (a bad name is reported by assign).
    void apply_preset(scenario& s) const {
        // Only a string preset is applied here. A preset that is no string or names no known
        // preset is left for assign to report when the planet table is read, and
        // apply_planet_preset's result is ignored.
        const toml::node* planet = root_.get("planet");
        const toml::node* preset = planet != nullptr && planet->is_table() ? planet->as_table()->get("preset") : nullptr;
        if (const auto* w = preset != nullptr ? preset->as_string() : nullptr) (void)apply_planet_preset(s, w->get());
    }

    void assign_rows(bank_schedule& b, bank_variable against, const std::string& dotted, const toml::node& v) const {
        const auto& at = v.source().begin;
        // The schedule stays none until the first rows key is read, so a second rows key in the
        // file fails here.
        if (b.against != bank_variable::none) fail(at, dotted + " cannot be given with another bank schedule: choose one");
        const auto* rows = v.as_array();
        // The message names the first column after the variable the rows are against.
        const std::string shape = dotted + " must be an array of rows [" +
                                  (against == bank_variable::time ? "time_s" : "speed_km_s") + ", bank_deg]";
        if (rows == nullptr || rows->empty()) fail(at, shape);
        if (rows->size() > bank_schedule::capacity)
            fail(at, dotted + " has more than " + std::to_string(bank_schedule::capacity) + " rows");
        // The bounds are checked before size is set, so size never exceeds capacity; each row must
        // be exactly two numbers.
        b.against = against;
        b.size = rows->size();
        for (std::size_t i = 0; i < b.size; ++i) {
            const auto* row = rows->get(i)->as_array();
            if (row == nullptr || row->size() != 2) fail(rows->get(i)->source().begin, shape);
            b.rows[i] = {number(dotted, *row->get(0)), number(dotted, *row->get(1))};
        }
    }

    // ---- Aerodynamic tables ----
    // Rows [mach, value]; their rules are checked with the scenario (find_fault).
    void assign_mach_rows(mach_table& t, std::string_view value, const std::string& dotted, const toml::node& v) const {
        // The same shape and capacity checks as the bank rows, without the rule of a single
        // schedule.
        const auto* rows = v.as_array();
        const std::string shape = dotted + " must be an array of rows [mach, " + std::string(value) + "]";
        if (rows == nullptr || rows->empty()) fail(v.source().begin, shape);
        if (rows->size() > mach_table::capacity)
            fail(v.source().begin, dotted + " has more than " + std::to_string(mach_table::capacity) + " rows");
        t.size = rows->size();
        for (std::size_t i = 0; i < t.size; ++i) {
            const auto* row = rows->get(i)->as_array();
            if (row == nullptr || row->size() != 2) fail(rows->get(i)->source().begin, shape);
            t.rows[i] = {number(dotted, *row->get(0)), number(dotted, *row->get(1))};
        }
    }

    // A path as the scenario gives it: relative to the scenario file's directory.
    std::string beside_scenario(const std::string& given) const {
        // Example: name "runs/a.toml" and "air.csv" give "runs/air.csv". An absolute path, or a
        // file name with no slash, is returned unchanged. given must not be empty, because front()
        // is read.
        const std::size_t slash = name_.rfind('/');
        if (given.front() == '/' || slash == std::string::npos) return given;
        return name_.substr(0, slash + 1) + given;
    }

    // The Mach tables of vehicle.aero_file, read here once: a study's runs share them.
    void read_aero_file(scenario& s) const {
        // Only when the file gives the key. An empty name fails, and giving inline Mach rows as
        // well fails at the aero_file key.
        const toml::node* at = find_node("vehicle.aero_file");
        if (at == nullptr) return;
        if (s.aero_file.name.empty()) fail(at->source().begin, "vehicle.aero_file must name a CSV file");
        for (const char* inline_key : {"vehicle.drag_coefficient_mach", "vehicle.lift_to_drag_mach"})
            if (find_node(inline_key) != nullptr)
                throw scenario_error(located(name_, at, std::string("vehicle.aero_file cannot be given with ") +
                                                            inline_key + ": choose the file or the inline rows"));
        aero_tables t;
        try {
            t = load_aero_tables(beside_scenario(s.aero_file.name));
        } catch (const std::runtime_error& e) {
            throw scenario_error(located(name_, at, std::string("vehicle.aero_file: ") + e.what()));
        }
        // The file's tables replace whatever Mach rows the scenario held.
        s.vehicle.drag_coefficient_mach = t.drag_coefficient;
        s.vehicle.lift_to_drag_mach = t.lift_to_drag;
    }

    // The constant drag coefficient given beside one of its replacements.
    void check_drag_alternatives(const scenario& s) const {
        // Only a constant drag coefficient the file gives itself is checked. The text after " by"
        // in key_replaced's result, which begins with a space, names the key that replaces it.
        const toml::node* cd = find_node("vehicle.drag_coefficient");
        if (cd == nullptr) return;
        if (const auto replaced = key_replaced(s, "vehicle.drag_coefficient"))
            fail(cd->source().begin, "vehicle.drag_coefficient cannot be given with" +
                                         replaced->substr(replaced->find(" by") + 3) + ": choose one");
    }

    // The profile of model "table", read here once: a study's runs share it.
    // A relative name is taken from the scenario file's directory.
    void read_air_table(scenario& s) const {
        auto& air = s.atmosphere;
        auto& file = s.atmosphere_file;
        // Done for every model, before the early return; a file profile is loaded only for the
        // table model with a name given.
        attach_air_profile(s);  // a reference atmosphere's, compiled in
        if (air.model != air_model_kind::table || file.name.empty()) return;
        const std::string path = beside_scenario(file.name);
        // The specific gas constant is the universal one divided by the molar mass.
        const air_table::gas gas{air.heat_capacity_ratio, air.gas_constant_j_kmol_k / air.molar_mass_kg_kmol};
        try {
            file.table = air_table::load(path, gas);
        } catch (const std::runtime_error& e) {
            throw scenario_error(located(name_, find_node("atmosphere.table_file"),
                                         std::string("atmosphere.table_file: ") + e.what()));
        }
    }

    void check_entry_form(const scenario& s) const {
        const toml::node* entry = root_.get("entry");
        // Only when the entry table is given and the vector form is in use.
        if (entry == nullptr || !s.entry.uses_vectors()) return;
        // The scalar form's keys cannot be mixed with the vectors, and the velocity must come with
        // the position.
        for (std::string_view k : {"altitude_km", "speed_km_s", "flight_path_angle_deg"})
            if (const toml::node* n = entry->as_table()->get(k))
                fail(n->source().begin, "entry." + std::string(k) +
                                            " cannot be given with entry.position_km: choose altitude, speed and "
                                            "angle, or the two vectors");
        if (!s.entry.velocity_km_s)
            fail(entry->as_table()->get("position_km")->source().begin,
                 "entry.velocity_km_s is missing: the vector form needs both position_km and velocity_km_s");
    }

    const toml::table& root_;
    const std::string& name_;
};

// A scenario is a page of text; anything far larger (a device, a wrong file)
// is refused before it fills the memory.
constexpr std::size_t max_scenario_bytes = 1 << 20;

// Reads the file through POSIX calls in 64 KiB chunks and retries a read interrupted by a signal.
// errno is saved before close, which may change it, and the descriptor is closed on every path
// out.
std::string read_text(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw scenario_error(path + ": cannot open: " + std::strerror(errno));
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int error = errno;
            ::close(fd);
            throw scenario_error(path + ": cannot read: " + std::strerror(error));
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
        // Checked after each chunk, so a file of exactly 1 MiB is accepted and anything larger is
        // refused.
        if (text.size() > max_scenario_bytes) {
            ::close(fd);
            throw scenario_error(path + ": not a scenario file: larger than 1 MiB");
        }
    }
    ::close(fd);
    return text;
}

}  // namespace

// A null node gives a default position, so the message carries the name alone.
std::string located(const std::string& name, const toml::node* at, std::string_view what) {
    return located_at(name, at != nullptr ? at->source().begin : toml::source_position{}, what);
}

scenario_file parse_scenario_file(std::string_view text, const std::string& name) {
    // Done before parsing, so that an input nested too deeply is refused before the parser's
    // recursion can overflow the stack.
    if (const auto offset = depth_scan(text).too_deep())
        throw scenario_error(located_at(name, position_of(text, *offset),
                                        "nested deeper than " + std::to_string(max_nesting) + " levels"));
    try {
        return {name, toml::parse(text, name)};
    } catch (const toml::parse_error& e) {
        // The parser's own words for a table given both ways name the
        // grammar, not the choice the user has to make.
        const std::string_view what = e.description();
        // Recognised by the parser's description, which mentions redefining and quotes the
        // parachute table's name.
        if (what.find("redefine existing") != std::string_view::npos &&
            what.find("'" + std::string(parachute_stages_table) + "'") != std::string_view::npos)
            throw scenario_error(located_at(name, e.source().begin,
                                            "[parachute] and [[parachute]] cannot both be given: choose one "
                                            "parachute that opens at once, or stages"));
        throw scenario_error(located_at(name, e.source().begin, what));
    }
}

scenario_file read_scenario_file(const std::string& path) { return parse_scenario_file(read_text(path), path); }

scenario scenario_of(const scenario_file& file) { return reader(file).read(); }

// Example: with the spherical model and neither key given, the line lists run.precision =
// "double", run.stepping = "free" after the model. A key the file gives is left out, and with
// nothing left the result is "".
std::string implied_values_text(const scenario_file& file, const scenario& s) {
    std::string values;
    for (const implied_value& v : implied_by(s))
        if (!given(file.root, v.key))
            values += (values.empty() ? "" : ", ") + std::string(v.key) + " = \"" + std::string(v.word) + "\"";
    if (values.empty()) return values;
    return "# Implied by run.model = \"" + std::string(model_name(s.run.model)) + "\": " + values + "\n";
}

// Parses the text and reads the scenario from it, so depth and parse faults come before key
// faults.
scenario parse_scenario(std::string_view text, const std::string& name) {
    return scenario_of(parse_scenario_file(text, name));
}

// Reads the file, then parses it and reads the scenario; a relative data file is taken from the
// directory of this path.
scenario load_scenario(const std::string& path) { return scenario_of(read_scenario_file(path)); }

}  // namespace sim
