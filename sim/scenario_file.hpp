// A scenario file read once and parsed once: the scenario and a study's
// [dispersion] table both come from one of these.  Part of the `scenario`
// library target (toml++).
#pragma once

#include <string>
#include <string_view>
#include <toml++/toml.h>

#include "sim/scenario.hpp"

namespace sim {

struct scenario_file {
    std::string name;  // the path as given, for messages
    toml::table root;
};

// Reads the whole file in one pass (pipes and process substitutions too) up
// to a size no scenario comes near, refuses nesting deeper than a scenario
// needs, and parses it.  Throws scenario_error.
scenario_file read_scenario_file(const std::string& path);
scenario_file parse_scenario_file(std::string_view text, const std::string& name);

// The scenario the file describes, validated; throws scenario_error.
scenario scenario_of(const scenario_file& file);

// What the file leaves out and its model allows one value of, set so by
// scenario_of: "# Implied by run.model = \"spherical\": run.precision =
// \"double\", ...\n", or "" when nothing was.
std::string implied_values_text(const scenario_file& file, const scenario& s);

// The one format of a fault in a file: "NAME:LINE:COL: what" at a node that
// has a position, "NAME: what" otherwise.
std::string located(const std::string& name, const toml::node* at, std::string_view what);

}  // namespace sim
