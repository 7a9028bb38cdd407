// Reports for any language: JSON whose keys carry their units, with the
// program's version and the scenario as resolved.  NaN (a figure that does
// not exist) is null.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "sim/engine.hpp"
#include "sim/scenario.hpp"

namespace io {

// The project's version, as CMake's project(VERSION) gives it.
std::string_view program_version() noexcept;

// The scenario's keys and values as to_toml writes them, tables as objects.
nlohmann::ordered_json scenario_json(const sim::scenario& s);

// What every report starts with: program, version, source, resolved scenario.
nlohmann::ordered_json report_header(std::string_view program, const std::string& source, const sim::scenario& s);

// Indented text, a newline at the end; bytes that are not UTF-8 replaced.
std::string dump(const nlohmann::ordered_json& j);

// `reentry-sim run --report json`: the run's figures and the integrator's work.
std::string run_report_json(const sim::scenario& s, const std::string& source, const sim::flight_figures& f);

}  // namespace io
