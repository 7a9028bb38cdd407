#include "study/scenario_study.hpp"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "io/escape.hpp"
#include "io/output_dir.hpp"
#include "sim/engine.hpp"
#include "sim/scenario_file.hpp"
#include "study/study.hpp"

namespace study {

namespace {

study::run_result to_result(const sim::flight_figures& f) {
    study::run_result r;
    switch (f.end) {
        case sim::outcome::landed: r.status = 0; break;
        case sim::outcome::record_limit: r.status = 1; break;
        case sim::outcome::integrator_stopped: r.status = 2; break;
        case sim::outcome::non_finite_state: r.status = 3; break;
        default: r.status = 5; break;
    }
    r.figures = {f.touchdown_time_s,      f.touchdown_downrange_km, f.parachute_time_s,
                 f.parachute_altitude_km, f.parachute_opening_g,    f.peak_deceleration_g,
                 f.peak_dynamic_pressure_pa, f.peak_heat_flux_w_cm2, f.heat_load_j_cm2};
    return r;
}

study::run_result without_figures(std::size_t status) {
    study::run_result r;
    r.status = status;
    r.figures.fill(std::numeric_limits<double>::quiet_NaN());
    return r;
}

// The scenario and its [dispersion] table, checked; the fault in one line,
// or "".  Every rank checks the input (each may read its own copy of the file).
std::string read_input(const dispersion_options& o, sim::scenario& base, std::vector<study::variable>& vars) {
    if (o.runs < 1) return "--runs must be at least 1";
    if (o.threads < 0) return "--threads must be at least 1";
    try {
        // Read and parsed once: a pipe has no second reading.
        const sim::scenario_file file = sim::read_scenario_file(o.scenario_path);
        base = sim::scenario_of(file);
        vars = study::parse_dispersion(file, sim::numeric_keys());
    } catch (const std::exception& e) {  // scenario_error, study_error: one line each
        return e.what();
    }
    return {};
}

}  // namespace

int run_dispersion(const dispersion_options& o) {
    std::unique_ptr<study::cluster> procs;
    try {
        procs = std::make_unique<study::cluster>(nullptr, nullptr);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "reentry-sim dispersion: %s\n", e.what());
        return dispersion_file_failure;
    }
    const bool root = procs->rank() == 0;

    // Every check comes before the first file: bad input writes nothing.
    sim::scenario base;
    std::vector<study::variable> vars;
    std::string fault = read_input(o, base, vars);
    int status = fault.empty() ? dispersion_ok : dispersion_bad_input;
    if (root && fault.empty()) {
        fault = io::make_output_dir(o.dir);
        if (!fault.empty()) status = dispersion_file_failure;
    }
    // Rank 0 speaks for all; another rank only when it alone found a fault
    // (say, a file missing on its machine).  Then every rank stops alike.
    const bool root_ok = procs->root_flag(fault.empty());
    if (!fault.empty() && (root || root_ok)) {
        // Names and keys from the file: no byte of theirs may drive the terminal.
        std::fprintf(stderr, "reentry-sim dispersion: %s%s\n",
                     root ? "" : ("rank " + std::to_string(procs->rank()) + ": ").c_str(),
                     io::escaped(fault, true).c_str());
    }
    if (!procs->all_ok(fault.empty())) return status != dispersion_ok ? status : dispersion_bad_input;

    study::settings s;
    s.scenario_name = o.scenario_path;
    s.runs = static_cast<std::uint64_t>(o.runs);
    s.seed = o.seed;
    s.threads = static_cast<unsigned>(o.threads);
    s.dir = o.dir;
    s.progress = root && ::isatty(STDERR_FILENO) == 1;
    s.angle_axis.nominal = sim::get_numeric(base, s.angle_axis.key).value_or(0);
    s.speed_axis.nominal = sim::get_numeric(base, s.speed_axis.key).value_or(0);

    const auto runner = [&](std::uint64_t, std::span<const double> values) {
        sim::scenario sc = base;
        for (std::size_t v = 0; v < vars.size(); ++v) sim::set_numeric(sc, vars[v].key, values[v]);
        try {
            sim::validate(sc);
        } catch (const sim::scenario_error&) {
            return without_figures(4);  // e.g. a drawn mass that is not positive
        }
        try {
            return to_result(sim::simulate(sc));
        } catch (const std::exception&) {
            return without_figures(5);
        }
    };

    try {
        const std::optional<std::string> summary = study::run_study(s, vars, runner, *procs);
        if (summary && (std::fwrite(summary->data(), 1, summary->size(), stdout) != summary->size() ||
                        std::fflush(stdout) != 0)) {
            std::fprintf(stderr, "reentry-sim dispersion: cannot write the summary to standard output: %s "
                                 "(the study's files are written)\n", std::strerror(errno));
            return dispersion_file_failure;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "reentry-sim dispersion: %s\n", io::escaped(e.what(), true).c_str());
        // Other ranks may be waiting to send rows that will never be taken.
        if (procs->size() > 1) procs->abort(dispersion_file_failure);
        return dispersion_file_failure;
    }
    return dispersion_ok;
}

}  // namespace study
