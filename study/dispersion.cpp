/*
 * Reads a scenario file's [dispersion] table into variables, each a numeric scenario key paired
 * with a normal or uniform distribution, and draws values from those distributions. The anonymous
 * parser holds the file's name and the allowed keys. read walks the table's entries in source
 * order, check_key rejects unknown keys, and read_distribution checks fields, bounds and, for a
 * truncated normal, how much probability the bounds keep. Each fault is thrown as study_error
 * located at the offending node, and the two entry points that parse text turn sim::scenario_error
 * into study_error, so callers catch one type.
 */
#include "study/dispersion.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "sim/scenario_file.hpp"
#include "study/text.hpp"

namespace study {

// A uniform draw scales u from stream.uniform01() into the range: with min 2, max 4 and u 0.25 it
// gives 2.5. A normal draw is redrawn until it falls within min and max.
double distribution::draw(run_stream& stream) const noexcept {
    if (type == kind::uniform) {
        // Rounding may land a hair beyond max; the range is a promise.
        return std::min(min + (max - min) * stream.uniform01(), max);
    }
    // check_truncation rejects sd 0 with the mean outside min and max, so the returned mean keeps
    // the bounds; no stream value is consumed.
    if (sd == 0) return mean;
    // The parser requires at least min_truncated_mass of the distribution to lie within the
    // bounds, so the loop ends after 1 / mass tries on average, at most about 10000.
    for (;;) {
        const double x = mean + sd * stream.standard_normal();
        if (x >= min && x <= max) return x;
    }
}

// Infinite bounds, the defaults for an untruncated normal, are left out; a uniform always shows
// both ends.
std::string distribution::describe() const {
    if (type == kind::uniform) return "uniform min " + shortest(min) + " max " + shortest(max);
    std::string text = "normal mean " + shortest(mean) + " sd " + shortest(sd);
    if (std::isfinite(min)) text += " min " + shortest(min);
    if (std::isfinite(max)) text += " max " + shortest(max);
    return text;
}

namespace {

// name_ is a reference and keys_ a view, so a parser must not outlive the caller's name string or
// key array; parse_dispersion uses it within a single expression.
class parser {
public:
    parser(const std::string& name, std::span<const std::string_view> keys) : name_(name), keys_(keys) {}

    // fail never returns, which lets callers use a node right after a failing check, as read does
    // after the null test.
    [[noreturn]] void fail(const toml::node* at, const std::string& what) const {
        throw study_error(sim::located(name_, at, what));
    }

    std::vector<variable> read(const toml::table& root) const {
        const toml::node* node = root.get("dispersion");
        if (node == nullptr) fail(nullptr, "no [dispersion] table: a study needs distributions to draw from");
        const toml::table* table = node->as_table();
        if (table == nullptr) fail(node, "[dispersion] must be a table");
        // The table iterates in key order; a study draws in the file's order.
        std::vector<std::pair<const toml::key*, const toml::node*>> entries;
        // Pointers into the table stay valid because the table is not modified while they are in
        // use.
        for (const auto& [key, value] : *table) entries.emplace_back(&key, &value);
        // Orders by the key's source line, then column. stable_sort keeps the table's own order
        // for keys that share a position.
        std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
            const auto &pa = a.first->source().begin, &pb = b.first->source().begin;
            return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
        });
        std::vector<variable> out;
        for (const auto& [key, value] : entries) {
            const std::string name(key->str());
            // Each key is checked before its distribution is read, so an unknown key is reported
            // ahead of any fault in its body.
            check_key(name, value);
            out.push_back({name, read_distribution(name, *value)});
        }
        return out;
    }

private:
    // For "vehicle.mas", table is "vehicle" and candidates are the keys starting "vehicle.". A key
    // with no dot, or a table no allowed key starts with, falls back to every key, and the message
    // then says "numeric keys".
    void check_key(const std::string& key, const toml::node* at) const {
        if (std::find(keys_.begin(), keys_.end(), key) != keys_.end()) return;
        // Where no key is near, the numeric keys of the table named, or all of them.
        const std::string table = key.substr(0, key.find('.'));
        std::vector<std::string_view> valid;
        for (std::string_view k : keys_)
            if (k.starts_with(table + ".")) valid.push_back(k);
        const bool known_table = !valid.empty() && key.find('.') != std::string::npos;
        if (!known_table) valid.assign(keys_.begin(), keys_.end());
        fail(at, "[dispersion]: \"" + key + "\" is not a numeric scenario key" +
                     sim::suggestion(key, keys_, known_table ? "numeric keys of [" + table + "]" : "numeric keys",
                                     valid, '"'));
    }

    // Absent fields return fallback only when not required. Integers and floats are both accepted,
    // and inf or nan floats are rejected, so every stored bound and parameter is finite or one of
    // the default infinities.
    double number_field(const std::string& key, const toml::table& t, const char* field, bool required,
                        double fallback) const {
        const toml::node* node = t.get(field);
        if (node == nullptr) {
            if (required) fail(&t, "[dispersion] \"" + key + "\": missing \"" + field + "\"");
            return fallback;
        }
        // An integer beyond 2^53 is still a number: the nearest double.
        std::optional<double> v;
        if (const auto* i = node->as_integer()) v = static_cast<double>(i->get());
        if (const auto* f = node->as_floating_point()) v = f->get();
        if (!v) fail(node, "[dispersion] \"" + key + "\": \"" + field + "\" must be a number");
        if (!std::isfinite(*v)) fail(node, "[dispersion] \"" + key + "\": \"" + field + "\" must be finite");
        return *v;
    }

    // Runs before any number is read, so a misspelt field such as "sdd" is reported as unknown
    // rather than as a missing "sd".
    void only_fields(const std::string& key, const toml::table& t, std::initializer_list<std::string_view> allowed,
                     const char* kind) const {
        for (const auto& [field, value] : t) {
            if (std::find(allowed.begin(), allowed.end(), field.str()) == allowed.end())
                fail(&value, "[dispersion] \"" + key + "\": unknown field \"" + std::string(field.str()) +
                                 "\" of a " + kind + " distribution");
        }
    }

    // Expects an inline table with exactly one entry whose key names the kind and whose value is a
    // table, e.g. { normal = { mean = 0.47, sd = 0.02, min = 0.3 } }.
    distribution read_distribution(const std::string& key, const toml::node& node) const {
        const toml::table* outer = node.as_table();
        if (outer == nullptr || outer->size() != 1)
            fail(&node, "[dispersion] \"" + key +
                            "\": expected one distribution, { normal = { mean, sd [, min, max] } } or "
                            "{ uniform = { min, max } }");
        const auto first = outer->cbegin();
        const toml::key& kind_name = first->first;
        const toml::node& body = first->second;
        const toml::table* t = body.as_table();
        distribution d;
        if (kind_name == "normal" && t != nullptr) {
            only_fields(key, *t, {"mean", "sd", "min", "max"}, "normal");
            d.type = distribution::kind::normal;
            d.mean = number_field(key, *t, "mean", true, 0);
            d.sd = number_field(key, *t, "sd", true, 0);
            // The fallback is the default infinity, so an unbounded side stays infinite and
            // describe omits it.
            d.min = number_field(key, *t, "min", false, d.min);
            d.max = number_field(key, *t, "max", false, d.max);
            // sd 0 is allowed: the variable then always takes the mean.
            if (d.sd < 0) fail(t->get("sd"), "[dispersion] \"" + key + "\": sd must not be negative");
        } else if (kind_name == "uniform" && t != nullptr) {
            only_fields(key, *t, {"min", "max"}, "uniform");
            d.type = distribution::kind::uniform;
            d.min = number_field(key, *t, "min", true, 0);
            d.max = number_field(key, *t, "max", true, 0);
        } else {
            fail(&body, "[dispersion] \"" + key + "\": unknown distribution \"" + std::string(kind_name.str()) +
                            "\" (normal or uniform, each a table)");
        }
        // t is non-null here because every other branch has failed. min equal to max passes this
        // check: a uniform then always gives min, and a normal with sd above 0 keeps no mass and
        // is rejected below.
        if (d.min > d.max) fail(t, "[dispersion] \"" + key + "\": min is greater than max");
        if (d.type == distribution::kind::normal) check_truncation(key, d, *t);
        return d;
    }

    // The kept mass is Phi((max - mean) / sd) - Phi((min - mean) / sd). With mean 0, sd 1 and min
    // 3 it is about 0.00135, which is accepted; with min 4 it is about 3.2e-5, below 1e-4, which
    // is rejected. Infinite bounds give erfc of infinity, so the mass is exactly 1.
    void check_truncation(const std::string& key, const distribution& d, const toml::table& t) const {
        if (d.sd == 0) {
            if (d.mean < d.min || d.mean > d.max)
                fail(&t, "[dispersion] \"" + key + "\": with sd = 0 the mean must lie within min and max");
            return;
        }
        // The mass kept only decides whether the table is accepted, so the C
        // library's erfc is good enough here; draws never use it.
        const auto cdf = [&](double x) { return 0.5 * std::erfc(-(x - d.mean) / (d.sd * std::sqrt(2.0))); };
        if (cdf(d.max) - cdf(d.min) < min_truncated_mass)
            fail(&t, "[dispersion] \"" + key + "\": min and max keep almost none of the normal distribution");
    }

    const std::string& name_;
    std::span<const std::string_view> keys_;
};

}  // namespace

std::vector<variable> parse_dispersion(const sim::scenario_file& file,
                                       std::span<const std::string_view> numeric_keys) {
    return parser(file.name, numeric_keys).read(file.root);
}

// Errors from reading the text become study_error with the same message; a study_error thrown by
// the parser passes through unchanged.
std::vector<variable> parse_dispersion_text(std::string_view text, const std::string& name,
                                            std::span<const std::string_view> numeric_keys) {
    try {
        return parse_dispersion(sim::parse_scenario_file(text, name), numeric_keys);
    } catch (const sim::scenario_error& e) {
        throw study_error(e.what());
    }
}

// Same conversion as for text, for a file read from path.
std::vector<variable> parse_dispersion(const std::string& path, std::span<const std::string_view> numeric_keys) {
    try {
        return parse_dispersion(sim::read_scenario_file(path), numeric_keys);
    } catch (const sim::scenario_error& e) {
        throw study_error(e.what());
    }
}

}  // namespace study
