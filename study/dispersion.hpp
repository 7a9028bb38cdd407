// The [dispersion] table of a scenario file: which numeric scenario keys a
// study draws, and from which distribution.
#pragma once

#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sim/scenario_file.hpp"
#include "study/random.hpp"

namespace study {

// A fault in the study's input; what() is one line.
class study_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct distribution {
    enum class kind { normal, uniform };
    kind type = kind::normal;
    double mean = 0, sd = 0;  // normal
    // uniform: the range; normal: optional truncation, by redrawing.
    double min = -std::numeric_limits<double>::infinity();
    double max = std::numeric_limits<double>::infinity();

    double draw(run_stream& stream) const noexcept;
    std::string describe() const;  // e.g. "normal mean 0.47 sd 0.02 min 0.3"
};

struct variable {
    std::string key;  // dotted scenario key, e.g. "vehicle.mass_kg"
    distribution dist;
};

// The smallest probability a truncated normal may keep.  Below it redrawing
// would take too long, and the bounds say more than the distribution.
inline constexpr double min_truncated_mass = 1e-4;

// Reads the [dispersion] table of a scenario file already read and parsed;
// every key must be one of `numeric_keys`.  Variables come in the file's
// order.  Throws study_error ("FILE:LINE:COL: ..." where a position exists).
std::vector<variable> parse_dispersion(const sim::scenario_file& file,
                                       std::span<const std::string_view> numeric_keys);

// The same, reading the file `path` (a study that also needs the scenario
// reads the file once, with sim::read_scenario_file, and takes both from it).
std::vector<variable> parse_dispersion(const std::string& path,
                                       std::span<const std::string_view> numeric_keys);

// The same for text already in memory (`name` labels the messages).
std::vector<variable> parse_dispersion_text(std::string_view text, const std::string& name,
                                            std::span<const std::string_view> numeric_keys);

}  // namespace study
