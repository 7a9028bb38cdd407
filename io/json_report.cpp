#include "io/json_report.hpp"

#include <toml++/toml.h>

#include "io/figure_table.hpp"
#include "io/run_output.hpp"

namespace io {

namespace {

nlohmann::ordered_json to_json(const toml::node& node) {
    if (const auto* t = node.as_table()) {
        nlohmann::ordered_json j = nlohmann::ordered_json::object();
        for (auto&& [key, value] : *t) j[std::string(key.str())] = to_json(value);
        return j;
    }
    if (const auto* a = node.as_array()) {
        nlohmann::ordered_json j = nlohmann::ordered_json::array();
        for (const toml::node& value : *a) j.push_back(to_json(value));
        return j;
    }
    if (const auto* f = node.as_floating_point()) return f->get();
    if (const auto* i = node.as_integer()) return i->get();
    if (const auto* b = node.as_boolean()) return b->get();
    if (const auto* w = node.as_string()) return w->get();
    return nullptr;  // dates and times: no scenario key has one
}

}  // namespace

std::string dump(const nlohmann::ordered_json& j) {
    // A file name from the command line need not be UTF-8.
    return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string_view program_version() noexcept { return REENTRY_VERSION; }

nlohmann::ordered_json scenario_json(const sim::scenario& s) {
    // to_toml is the one list of keys with their types; read it back rather
    // than name them again here.
    return to_json(toml::parse(sim::to_toml(s)));
}

nlohmann::ordered_json report_header(std::string_view program, const std::string& source, const sim::scenario& s) {
    nlohmann::ordered_json j;
    j["program"] = program;
    j["version"] = program_version();
    j["source"] = source;
    j["scenario"] = scenario_json(s);
    return j;
}

std::string run_report_json(const sim::scenario& s, const std::string& source, const sim::flight_figures& f) {
    nlohmann::ordered_json j = report_header("reentry-sim run", source, s);
    j["outcome"] = sim::outcome_name(f.end);
    nlohmann::ordered_json& figures = j["figures"] = nlohmann::ordered_json::object();
    for (const flight_figure& x : flight_figure_table)
        if ((x.outputs & in_json) != 0) figures[std::string(x.name)] = x.of(f);
    // [[parachute]] stages, in order: where each opened and its opening load.
    if (!s.parachutes.empty()) {
        nlohmann::ordered_json stages = nlohmann::ordered_json::array();
        for (std::size_t i = 0; i < s.parachutes.size && i < f.stages.size(); ++i) {
            nlohmann::ordered_json stage = {{"name", std::string(s.parachutes.stage[i].name_view())}};
            for (const stage_figure& x : stage_figure_table)
                if ((x.outputs & in_json) != 0) stage[std::string(x.name)] = x.of(f.stages[i]);
            stages.push_back(std::move(stage));
        }
        figures["parachute_stages"] = stages;
    }
    j["integrator"] = {
        {"derivative_evaluations", f.evaluations}, {"steps", f.steps}, {"rejected_steps", f.rejected_steps}};
    // As the text says it: the legacy stepping's return codes (the evaluation
    // limit is code 4 among them), or free stepping's evaluation-limit returns.
    if (s.run.stepping == sim::stepping_mode::free) {
        j["integrator"]["evaluation_limit_returns"] = f.work_limit_returns;
    } else {
        nlohmann::ordered_json returns = nlohmann::ordered_json::object();
        for (int code = -2; code <= 8; ++code)
            if (f.returns_of(code) != 0) returns[std::to_string(code)] = f.returns_of(code);
        j["integrator"]["returns"] = returns;
    }
    j["records"] = f.records;
    return dump(j);
}

}  // namespace io
