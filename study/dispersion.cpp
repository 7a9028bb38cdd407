#include "study/dispersion.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <toml++/toml.h>

#include "sim/scenario.hpp"

namespace study {

double distribution::draw(run_stream& stream) const noexcept {
    if (type == kind::uniform) {
        // Rounding may land a hair beyond max; the range is a promise.
        return std::min(min + (max - min) * stream.uniform01(), max);
    }
    if (sd == 0) return mean;
    for (;;) {
        const double x = mean + sd * stream.standard_normal();
        if (x >= min && x <= max) return x;
    }
}

namespace {

std::string number(double x) {
    char buf[32];
    const auto end = std::to_chars(buf, buf + sizeof buf, x).ptr;
    return std::string(buf, end);
}

}  // namespace

std::string distribution::describe() const {
    if (type == kind::uniform) return "uniform min " + number(min) + " max " + number(max);
    std::string text = "normal mean " + number(mean) + " sd " + number(sd);
    if (std::isfinite(min)) text += " min " + number(min);
    if (std::isfinite(max)) text += " max " + number(max);
    return text;
}

namespace {

class parser {
public:
    parser(const std::string& name, std::span<const std::string_view> keys) : name_(name), keys_(keys) {}

    [[noreturn]] void fail(const toml::node* at, const std::string& what) const {
        std::string where = name_;
        if (at != nullptr && at->source().begin) {
            where += ":" + std::to_string(at->source().begin.line) + ":" +
                     std::to_string(at->source().begin.column);
        }
        throw study_error(where + ": " + what);
    }

    std::vector<variable> read(const toml::table& root) const {
        const toml::node* node = root.get("dispersion");
        if (node == nullptr) fail(nullptr, "no [dispersion] table: a study needs distributions to draw from");
        const toml::table* table = node->as_table();
        if (table == nullptr) fail(node, "[dispersion] must be a table");
        // The table iterates in key order; a study draws in the file's order.
        std::vector<std::pair<const toml::key*, const toml::node*>> entries;
        for (const auto& [key, value] : *table) entries.emplace_back(&key, &value);
        std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
            const auto &pa = a.first->source().begin, &pb = b.first->source().begin;
            return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
        });
        std::vector<variable> out;
        for (const auto& [key, value] : entries) {
            const std::string name(key->str());
            check_key(name, value);
            out.push_back({name, read_distribution(name, *value)});
        }
        return out;
    }

private:
    void check_key(const std::string& key, const toml::node* at) const {
        if (std::find(keys_.begin(), keys_.end(), key) != keys_.end()) return;
        std::string message = "[dispersion]: \"" + key + "\" is not a numeric scenario key";
        const auto nearest = std::min_element(keys_.begin(), keys_.end(), [&](auto a, auto b) {
            return sim::edit_distance(key, a) < sim::edit_distance(key, b);
        });
        if (nearest != keys_.end() && sim::edit_distance(key, *nearest) <= std::max<std::size_t>(3, key.size() / 3))
            message += " (did you mean \"" + std::string(*nearest) + "\"?)";
        fail(at, message);
    }

    double number_field(const std::string& key, const toml::table& t, const char* field, bool required,
                        double fallback) const {
        const toml::node* node = t.get(field);
        if (node == nullptr) {
            if (required) fail(&t, "[dispersion] \"" + key + "\": missing \"" + field + "\"");
            return fallback;
        }
        const std::optional<double> v = node->is_number() ? node->value<double>() : std::nullopt;
        if (!v) fail(node, "[dispersion] \"" + key + "\": \"" + field + "\" must be a number");
        if (!std::isfinite(*v)) fail(node, "[dispersion] \"" + key + "\": \"" + field + "\" must be finite");
        return *v;
    }

    void only_fields(const std::string& key, const toml::table& t, std::initializer_list<std::string_view> allowed,
                     const char* kind) const {
        for (const auto& [field, value] : t) {
            if (std::find(allowed.begin(), allowed.end(), field.str()) == allowed.end())
                fail(&value, "[dispersion] \"" + key + "\": unknown field \"" + std::string(field.str()) +
                                 "\" of a " + kind + " distribution");
        }
    }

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
            d.min = number_field(key, *t, "min", false, d.min);
            d.max = number_field(key, *t, "max", false, d.max);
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
        if (d.min > d.max) fail(t, "[dispersion] \"" + key + "\": min is greater than max");
        if (d.type == distribution::kind::normal) check_truncation(key, d, *t);
        return d;
    }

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

toml::table parse_or_fail(std::string_view text, const std::string& name) {
    try {
        return toml::parse(text, name);
    } catch (const toml::parse_error& e) {
        const auto& at = e.source().begin;
        throw study_error(name + ":" + std::to_string(at.line) + ":" + std::to_string(at.column) + ": " +
                          std::string(e.description()));
    }
}

}  // namespace

std::vector<variable> parse_dispersion_text(std::string_view text, const std::string& name,
                                            std::span<const std::string_view> numeric_keys) {
    const toml::table root = parse_or_fail(text, name);
    return parser(name, numeric_keys).read(root);
}

std::vector<variable> parse_dispersion(const std::string& path, std::span<const std::string_view> numeric_keys) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) throw study_error(path + ": cannot open: " + std::strerror(errno));
    std::string text;
    char buf[65536];
    std::size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, got);
    const bool bad = std::ferror(f) != 0;
    std::fclose(f);
    if (bad) throw study_error(path + ": cannot read");
    return parse_dispersion_text(text, path, numeric_keys);
}

}  // namespace study
