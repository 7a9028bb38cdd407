#include "study/scenario_study.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "sim/engine.hpp"
#include "sim/scenario.hpp"
#include "io/json_report.hpp"
#include "study/study.hpp"

namespace study {

namespace {

study::run_result without_figures(std::size_t status) {
    study::run_result r;
    r.status = status;
    r.figures.fill(std::numeric_limits<double>::quiet_NaN());
    return r;
}

}  // namespace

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

sim::scenario drawn_scenario(const sim::scenario& base, std::span<const variable> vars,
                             std::span<const double> values) {
    sim::scenario sc = base;
    for (std::size_t v = 0; v < vars.size(); ++v) sim::set_numeric(sc, vars[v].key, values[v]);
    return sc;
}

study::run_result fly_drawn(const sim::scenario& base, std::span<const variable> vars,
                            std::span<const double> values) {
    const sim::scenario sc = drawn_scenario(base, vars, values);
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
}

sim::scenario scenario_of_run(const sim::scenario& base, std::span<const variable> vars, std::uint64_t seed,
                              std::uint64_t run) {
    std::vector<double> values(vars.size());
    draw_values(vars, seed, run, values.data());
    return drawn_scenario(base, vars, values);
}

namespace {

// The summary for any language: the study's numbers with the scenario as
// resolved and the seed; NaN is null.
std::string study_report_json(const sim::scenario& base, const std::string& source, std::uint64_t seed,
                              const std::vector<variable>& vars, const study_summary& summary) {
    nlohmann::ordered_json j = io::report_header("reentry-sim dispersion", source, base);
    j["seed"] = seed;
    std::uint64_t runs = 0;
    for (std::size_t i = 0; i < status_names.size(); ++i) {
        j["outcomes"][std::string(status_names[i])] = summary.outcomes[i];
        runs += summary.outcomes[i];
    }
    j["runs"] = runs;
    for (const variable& v : vars) j["dispersion"][v.key] = v.dist.describe();
    for (const column_statistics& c : summary.columns)
        j["statistics"][c.name] = {{"n", c.n},   {"mean", c.mean}, {"sd", c.sd},   {"min", c.min},
                                   {"p1", c.p1}, {"p50", c.p50},   {"p99", c.p99}, {"max", c.max}};
    return io::dump(j);
}

// --scenario-of: the run's scenario as TOML on standard output.
int print_scenario_of(const dispersion_options& o, const sim::scenario& base, const std::vector<variable>& vars) {
    if (*o.scenario_of < 0 || *o.scenario_of >= o.runs) {
        std::fprintf(stderr, "reentry-sim dispersion: --scenario-of must be a run of the study, 0 to %lld\n",
                     o.runs - 1);
        return dispersion_bad_input;
    }
    const std::string text = "# Run " + std::to_string(*o.scenario_of) + " of the study of " + o.scenario_path +
                             ", seed " + std::to_string(o.seed) + "\n" +
                             sim::to_toml(scenario_of_run(base, vars, o.seed,
                                                          static_cast<std::uint64_t>(*o.scenario_of)));
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 ? dispersion_ok : dispersion_file_failure;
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
    // Every rank checks the input (each may read its own copy of the file).
    std::string fault;
    sim::scenario base;
    std::vector<study::variable> vars;
    if (o.runs < 1) {
        fault = "--runs must be at least 1";
    } else if (o.threads < 0) {
        fault = "--threads must be at least 1";
    } else {
        try {
            base = sim::load_scenario(o.scenario_path);
            sim::validate(base);
            vars = study::parse_dispersion(o.scenario_path, sim::numeric_keys());
        } catch (const std::exception& e) {  // scenario_error, study_error: one line each
            fault = e.what();
        }
    }
    int status = fault.empty() ? dispersion_ok : dispersion_bad_input;
    if (fault.empty() && o.scenario_of) return root ? print_scenario_of(o, base, vars) : dispersion_ok;
    if (root && fault.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(o.dir, ec);
        if (ec) {
            fault = o.dir + ": cannot create the directory: " + ec.message();
            status = dispersion_file_failure;
        }
    }
    // Rank 0 speaks for all; another rank only when it alone found a fault
    // (say, a file missing on its machine).  Then every rank stops alike.
    const bool root_ok = procs->root_flag(fault.empty());
    if (!fault.empty() && (root || root_ok)) {
        std::fprintf(stderr, "reentry-sim dispersion: %s%s\n",
                     root ? "" : ("rank " + std::to_string(procs->rank()) + ": ").c_str(), fault.c_str());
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

    const auto runner = [&](std::uint64_t, std::span<const double> values) { return fly_drawn(base, vars, values); };

    try {
        const std::optional<study_summary> summary = study::run_study(s, vars, runner, *procs);
        if (summary) {
            const std::string text =
                o.json ? study_report_json(base, o.scenario_path, s.seed, vars, *summary) : summary->text;
            std::fwrite(text.data(), 1, text.size(), stdout);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "reentry-sim dispersion: %s\n", e.what());
        // Other ranks may be waiting to send rows that will never be taken.
        if (procs->size() > 1) procs->abort(dispersion_file_failure);
        return dispersion_file_failure;
    }
    return dispersion_ok;
}

}  // namespace study
