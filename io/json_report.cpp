#include "io/json_report.hpp"

#include <toml++/toml.h>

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
    const bool radiative = radiative_peak(f);
    constexpr double none = sim::flight_figures::none;  // null
    j["figures"] = {
        {"touchdown_time_s", f.touchdown_time_s},
        {"touchdown_downrange_km", f.touchdown_downrange_km},
        {"touchdown_latitude_deg", f.touchdown_latitude_deg},
        {"touchdown_longitude_deg", f.touchdown_longitude_deg},
        {"touchdown_geodesic_downrange_km", f.touchdown_geodesic_downrange_km},
        {"touchdown_crossrange_km", f.touchdown_crossrange_km},
        {"parachute_time_s", f.parachute_time_s},
        {"parachute_altitude_km", f.parachute_altitude_km},
        {"parachute_speed_m_s", f.parachute_speed_m_s},
        {"parachute_mach", f.parachute_mach},
        {"parachute_dynamic_pressure_pa", f.parachute_dynamic_pressure_pa},
        {"parachute_opening_g", f.parachute_opening_g},
        {"peak_deceleration_g", f.peak_deceleration_g},
        {"peak_deceleration_time_s", f.peak_deceleration_time_s},
        {"peak_deceleration_altitude_km", f.peak_deceleration_altitude_km},
        {"peak_dynamic_pressure_pa", f.peak_dynamic_pressure_pa},
        {"peak_dynamic_pressure_time_s", f.peak_dynamic_pressure_time_s},
        {"peak_dynamic_pressure_altitude_km", f.peak_dynamic_pressure_altitude_km},
        {"peak_heat_flux_w_cm2", f.peak_heat_flux_w_cm2},
        {"peak_heat_flux_time_s", f.peak_heat_flux_time_s},
        {"peak_heat_flux_altitude_km", f.peak_heat_flux_altitude_km},
        {"peak_radiative_heat_flux_w_cm2", f.peak_radiative_heat_flux_w_cm2},
        {"peak_radiative_heat_flux_time_s", radiative ? f.peak_radiative_heat_flux_time_s : none},
        {"peak_radiative_heat_flux_altitude_km", radiative ? f.peak_radiative_heat_flux_altitude_km : none},
        {"peak_total_heat_flux_w_cm2", f.peak_total_heat_flux_w_cm2},
        {"peak_total_heat_flux_time_s", f.peak_total_heat_flux_time_s},
        {"peak_total_heat_flux_altitude_km", f.peak_total_heat_flux_altitude_km},
        {"heat_load_j_cm2", f.heat_load_j_cm2},
        {"radiative_heat_load_j_cm2", f.radiative_heat_load_j_cm2},
        {"total_heat_load_j_cm2", f.total_heat_load_j_cm2},
        {"flight_time_s", f.flight_time_s}};
    // [[parachute]] stages, in order: where each opened and its opening load.
    if (!s.parachutes.empty()) {
        nlohmann::ordered_json stages = nlohmann::ordered_json::array();
        for (std::size_t i = 0; i < s.parachutes.size && i < f.stages.size(); ++i) {
            const sim::stage_figures& g = f.stages[i];
            stages.push_back({{"name", std::string(s.parachutes.stage[i].name_view())},
                              {"time_s", g.time_s},
                              {"altitude_km", g.altitude_km},
                              {"speed_m_s", g.speed_m_s},
                              {"mach", g.mach},
                              {"dynamic_pressure_pa", g.dynamic_pressure_pa},
                              {"inflated_time_s", g.inflated_time_s},
                              {"peak_opening_load_g", g.peak_load_g},
                              {"peak_opening_load_time_s", g.peak_load_time_s},
                              {"peak_opening_load_altitude_km", g.peak_load_altitude_km}});
        }
        j["figures"]["parachute_stages"] = stages;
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
