// Reading a scenario from TOML (toml++).  Kept apart from the rest of the
// scenario so that the simulation library itself needs nothing beyond the
// standard library.
#include <fcntl.h>
#include <unistd.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "sim/scenario.hpp"

namespace sim {
namespace {

constexpr std::string_view tables[] = {"planet", "atmosphere", "vehicle", "parachute", "entry", "run"};
constexpr std::string_view vector_keys[] = {"entry.position_km", "entry.velocity_km_s"};
// The spherical model's keys that are not numbers.
constexpr std::string_view spherical_words[] = {"run.model", "entry.frame", "planet.preset",
                                                "vehicle.bank_schedule_time_s",
                                                "vehicle.bank_schedule_relative_speed_km_s"};

// Every key a file may hold, dotted: the numeric keys without the vector
// components, the vectors themselves, and the two that are not numbers.
std::vector<std::string> known_keys() {
    std::vector<std::string> known;
    for (std::string_view k : numeric_keys())
        if (k.find('[') == std::string_view::npos) known.emplace_back(k);
    for (std::string_view k : vector_keys) known.emplace_back(k);
    known.emplace_back("parachute.enabled");
    known.emplace_back("run.precision");
    known.emplace_back("run.stepping");
    for (std::string_view k : spherical_words) known.emplace_back(k);
    return known;
}

std::string nearest(std::string_view unknown, const std::vector<std::string>& candidates) {
    std::string best;
    std::size_t best_distance = 0;
    for (const std::string& c : candidates) {
        const std::size_t d = edit_distance(unknown, c);
        if (best.empty() || d < best_distance) {
            best = c;
            best_distance = d;
        }
    }
    return best;
}

class reader {
public:
    reader(const toml::table& root, const std::string& name) : root_(root), name_(name) {}

    scenario read() {
        scenario s = builtin_scenario();
        apply_preset(s);  // first: the keys beside it override it
        std::vector<std::string> all = known_keys();
        for (std::string_view t : tables) all.emplace_back(t);
        for (auto&& [key, node] : root_) {
            const std::string_view k = key.str();
            if (k == "dispersion") continue;  // the study's own table
            if (std::find(std::begin(tables), std::end(tables), k) == std::end(tables))
                fail(key.source(), "unknown key '" + std::string(k) + "' (did you mean '" + nearest(k, all) + "'?)");
            if (!node.is_table()) fail(node.source(), std::string(k) + " must be a table");
            for (auto&& [sub, value] : *node.as_table()) {
                const std::string dotted = std::string(k) + "." + std::string(sub.str());
                if (std::find(all.begin(), all.end(), dotted) == all.end())
                    fail(sub.source(), "unknown key '" + dotted + "' (did you mean '" + nearest(dotted, all) + "'?)");
                assign(s, dotted, value);
            }
        }
        check_entry_form(s);
        if (const auto fault = find_fault(s)) {
            const toml::node* at = find_node(fault->first);
            const std::string text = fault->first + " " + fault->second;
            if (at != nullptr) fail(at->source(), text);
            throw scenario_error(name_ + ": " + text);
        }
        return s;
    }

private:
    [[noreturn]] void fail(const toml::source_region& where, const std::string& what) const {
        throw scenario_error(name_ + ":" + std::to_string(where.begin.line) + ":" +
                             std::to_string(where.begin.column) + ": " + what);
    }

    const toml::node* find_node(std::string_view dotted) const {
        const std::size_t dot = dotted.find('.');
        const toml::node* table = root_.get(dotted.substr(0, dot));
        if (table == nullptr || !table->is_table()) return nullptr;
        std::string_view name = dotted.substr(dot + 1);
        name = name.substr(0, name.find('['));
        return table->as_table()->get(name);
    }

    double number(const std::string& dotted, const toml::node& v) const {
        if (const auto* f = v.as_floating_point()) return f->get();
        if (const auto* i = v.as_integer()) return static_cast<double>(i->get());
        fail(v.source(), dotted + " must be a number, not " + type_name(v));
    }

    static std::string type_name(const toml::node& v) {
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

    void assign(scenario& s, const std::string& dotted, const toml::node& v) {
        if (dotted == "parachute.enabled") {
            const auto* b = v.as_boolean();
            if (b == nullptr) fail(v.source(), dotted + " must be true or false, not " + type_name(v));
            s.parachute.enabled = b->get();
        } else if (dotted == "run.precision") {
            const auto* w = v.as_string();
            if (w == nullptr || (w->get() != "single" && w->get() != "double"))
                fail(v.source(), dotted + " must be \"single\" or \"double\"");
            s.run.prec = w->get() == "double" ? precision::double_ : precision::single_;
        } else if (dotted == "run.stepping") {
            const auto* w = v.as_string();
            if (w == nullptr || (w->get() != "legacy" && w->get() != "free"))
                fail(v.source(), dotted + " must be \"legacy\" or \"free\"");
            s.run.stepping = w->get() == "free" ? stepping_mode::free : stepping_mode::legacy;
        } else if (dotted == "run.max_records") {
            const auto* i = v.as_integer();
            if (i == nullptr) fail(v.source(), dotted + " must be an integer, not " + type_name(v));
            const std::int64_t n = i->get();
            s.run.max_records = n < 0 ? -1 : n > 1000000000 ? 1000000000 : static_cast<long>(n);
        } else if (dotted == "entry.position_km" || dotted == "entry.velocity_km_s") {
            const auto* a = v.as_array();
            if (a == nullptr || a->size() != 2)
                fail(v.source(), dotted + " must be an array of two numbers [x, y]");
            const std::array<double, 2> xy{number(dotted, *a->get(0)), number(dotted, *a->get(1))};
            (dotted == "entry.position_km" ? s.entry.position_km : s.entry.velocity_km_s) = xy;
        } else if (dotted == "run.model" || dotted == "entry.frame" || dotted == "planet.preset" ||
                   dotted.starts_with("vehicle.bank_schedule")) {
            assign_spherical(s, dotted, v);
        } else if (dotted == "planet.gravitational_parameter_km3_s2") {
            s.planet.gravitational_parameter_km3_s2 = number(dotted, v);
        } else {
            (void)set_numeric(s, dotted, number(dotted, v));
        }
    }

    // ---- The spherical model's words and tables ----
    void apply_preset(scenario& s) const {
        const toml::node* planet = root_.get("planet");
        const toml::node* preset = planet != nullptr && planet->is_table() ? planet->as_table()->get("preset") : nullptr;
        if (preset == nullptr) return;
        const auto* w = preset->as_string();
        if (w == nullptr || !apply_planet_preset(s, w->get())) fail(preset->source(), "planet.preset must be \"earth\"");
    }

    void assign_spherical(scenario& s, const std::string& dotted, const toml::node& v) const {
        const auto* w = v.as_string();
        if (dotted == "planet.preset") return;  // applied first
        if (dotted == "run.model") {
            if (w == nullptr || (w->get() != "planar" && w->get() != "spherical"))
                fail(v.source(), dotted + " must be \"planar\" or \"spherical\"");
            s.run.model = w->get() == "spherical" ? flight_model::spherical : flight_model::planar;
        } else if (dotted == "entry.frame") {
            if (w == nullptr || (w->get() != "rotating" && w->get() != "inertial"))
                fail(v.source(), dotted + " must be \"rotating\" or \"inertial\"");
            s.entry.frame = w->get() == "inertial" ? entry_frame::inertial : entry_frame::rotating;
        } else {
            bank_schedule& b = s.vehicle.bank_schedule;
            if (b.against != bank_variable::none)
                fail(v.source(), dotted + " cannot be given with another bank schedule: choose one");
            const auto* rows = v.as_array();
            const std::string shape = dotted + " must be an array of rows [" +
                                      (dotted.ends_with("time_s") ? "time_s" : "speed_km_s") + ", bank_deg]";
            if (rows == nullptr || rows->empty()) fail(v.source(), shape);
            if (rows->size() > bank_schedule::capacity)
                fail(v.source(), dotted + " has more than " + std::to_string(bank_schedule::capacity) + " rows");
            b.against = dotted.ends_with("time_s") ? bank_variable::time : bank_variable::relative_speed;
            b.size = rows->size();
            for (std::size_t i = 0; i < b.size; ++i) {
                const auto* row = rows->get(i)->as_array();
                if (row == nullptr || row->size() != 2) fail(rows->get(i)->source(), shape);
                b.rows[i] = {number(dotted, *row->get(0)), number(dotted, *row->get(1))};
            }
        }
    }

    void check_entry_form(const scenario& s) const {
        const toml::node* entry = root_.get("entry");
        if (entry == nullptr || !s.entry.uses_vectors()) return;
        for (std::string_view k : {"altitude_km", "speed_km_s", "flight_path_angle_deg"})
            if (const toml::node* n = entry->as_table()->get(k))
                fail(n->source(), "entry." + std::string(k) +
                                      " cannot be given with entry.position_km: choose altitude, speed and "
                                      "angle, or the two vectors");
        if (!s.entry.velocity_km_s)
            fail(entry->as_table()->get("position_km")->source(),
                 "entry.velocity_km_s is missing: the vector form needs both position_km and velocity_km_s");
    }

    const toml::table& root_;
    const std::string& name_;
};

}  // namespace

scenario parse_scenario(std::string_view text, const std::string& name) {
    toml::table root;
    try {
        root = toml::parse(text, name);
    } catch (const toml::parse_error& e) {
        const auto& where = e.source().begin;
        throw scenario_error(name + ":" + std::to_string(where.line) + ":" + std::to_string(where.column) + ": " +
                             std::string(e.description()));
    }
    return reader(root, name).read();
}

// A scenario is a page of text; anything far larger (a device, a wrong file)
// is refused before it fills the memory.
constexpr std::size_t max_scenario_bytes = 1 << 20;

scenario load_scenario(const std::string& path) {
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
        if (text.size() > max_scenario_bytes) {
            ::close(fd);
            throw scenario_error(path + ": not a scenario file: larger than 1 MiB");
        }
    }
    ::close(fd);
    return parse_scenario(text, path);
}

}  // namespace sim
