#include "study/scenario_study.hpp"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cerrno>
#include <cstring>

#include "io/escape.hpp"
#include "io/file_set.hpp"
#include "io/output_dir.hpp"
#include "sim/engine.hpp"
#include "sim/flight.hpp"
#include "sim/scenario_file.hpp"
#include "io/json_report.hpp"
#include "study/study.hpp"
#include "study/count_options.hpp"

namespace study {

namespace {

run_status status_of(sim::outcome end) {
    switch (end) {
        case sim::outcome::landed: return run_status::landed;
        // The study's vocabulary has no words of their own for these: the
        // passes ran out, or the integrator made no progress.
        case sim::outcome::record_limit:
        case sim::outcome::evaluation_limit: return run_status::record_limit;
        case sim::outcome::integrator_stopped:
        case sim::outcome::time_stalled: return run_status::integrator_stopped;
        case sim::outcome::non_finite_state: return run_status::non_finite_state;
        default: return run_status::failed;
    }
}

study::run_result without_figures(run_status status) {
    study::run_result r;
    r.status = status;
    r.figures.fill(std::numeric_limits<double>::quiet_NaN());
    return r;
}

}  // namespace

sim::scenario drawn_scenario(const sim::scenario& base, std::span<const variable> vars,
                             std::span<const double> values) {
    sim::scenario sc = base;
    for (std::size_t v = 0; v < vars.size(); ++v) sim::set_numeric(sc, vars[v].key, values[v]);
    return sc;
}

run_result fly_drawn(const sim::scenario& base, std::span<const variable> vars, std::span<const double> values) {
    const sim::scenario sc = drawn_scenario(base, vars, values);
    try {
        sim::validate(sc);
    } catch (const sim::scenario_error&) {
        return without_figures(run_status::invalid_input);  // e.g. a drawn mass that is not positive
    }
    try {
        return result_of(sim::fly(sc));
    } catch (const std::exception&) {
        return without_figures(run_status::failed);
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
        std::fprintf(stderr, "reentry-sim dispersion: --scenario-of must be %s\n",
                     runs_of_study(static_cast<std::uint64_t>(o.runs)).c_str());
        return dispersion_bad_input;
    }
    const std::string text = "# Run " + std::to_string(*o.scenario_of) + " of the study of " + o.scenario_path +
                             ", seed " + std::to_string(o.seed) + "\n" +
                             sim::to_toml(scenario_of_run(base, vars, o.seed,
                                                          static_cast<std::uint64_t>(*o.scenario_of)));
    if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0)
        return dispersion_ok;
    std::fprintf(stderr, "reentry-sim dispersion: cannot write to standard output: %s\n", std::strerror(errno));
    return dispersion_file_failure;
}

// The scenario and its [dispersion] table, checked; the fault in one line,
// or "".  Every rank checks the input (each may read its own copy of the file).
std::string read_input(const dispersion_options& o, sim::scenario& base, std::vector<study::variable>& vars) {
    if (o.runs < 1) return "--runs must be at least 1";
    if (o.threads < 0) return "--threads must be at least 1";
    bool file_gives_drag_coefficient = false;
    try {
        // Read and parsed once: a pipe has no second reading.
        const sim::scenario_file file = sim::read_scenario_file(o.scenario_path);
        file_gives_drag_coefficient = file.root.at_path("vehicle.drag_coefficient").node() != nullptr;
        base = sim::scenario_of(file);
        vars = study::parse_dispersion(file, sim::numeric_keys());
        // A stage's key names a stage by its index: one the scenario has.
        for (const study::variable& v : vars) {
            sim::scenario probe = base;
            if (!sim::set_numeric(probe, v.key, 0))
                return o.scenario_path + ": [dispersion]: \"" + v.key + "\" names a stage the scenario does not have (" +
                       std::to_string(base.parachutes.size) + " [[parachute]] stages, from parachute[0])";
        }
    } catch (const std::exception& e) {  // scenario_error, study_error: one line each
        return e.what();
    }
    // A drawn key that another replaces would leave every run as it is.
    for (const study::variable& v : vars)
        if (const auto replaced = sim::key_replaced(base, v.key))
            return o.scenario_path + ": [dispersion] draws " + v.key + ", which has no effect here: it " + *replaced +
                   " (draw that instead)";
    // A drawn ballistic coefficient would set the file's own drag coefficient
    // aside without a word, where the file alone may not give both.
    for (const study::variable& v : vars)
        if (v.key == "vehicle.ballistic_coefficient_kg_m2" && file_gives_drag_coefficient)
            return o.scenario_path + ": [dispersion] draws " + v.key + ", which would replace the file's "
                   "vehicle.drag_coefficient: leave that key out, or draw it instead";
    return {};
}

// Runs the study on this rank; the exit status.  A study stopped by a
// signal keeps its rows for --resume and ends as the signal would.
int run_on_rank(const dispersion_options& o, const study::settings& s, const std::vector<study::variable>& vars,
                const sim::scenario& base, study::cluster& procs, const io::interrupt_guard& interrupt) {
    const auto runner = [&](std::uint64_t, std::span<const double> values) { return fly_drawn(base, vars, values); };
    const bool root = procs.rank() == 0;
    try {
        const std::optional<study_summary> summary = study::run_study(s, vars, runner, procs);
        const std::string text =
            !summary ? "" : o.json ? study_report_json(base, o.scenario_path, s.seed, vars, *summary) : summary->text;
        if (summary && (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)) {
            std::fprintf(stderr, "reentry-sim dispersion: cannot write the summary to standard output: %s "
                                 "(the study's files are written)\n", std::strerror(errno));
            return dispersion_file_failure;
        }
    } catch (const study::cancelled& c) {
        if (root)
            std::fprintf(stderr,
                         "reentry-sim dispersion: interrupted (%s): %llu of %llu runs kept in %s; continue with "
                         "--resume\n",
                         strsignal(interrupt.signal()), static_cast<unsigned long long>(c.rows_kept),
                         static_cast<unsigned long long>(s.runs), io::escaped(s.dir, true).c_str());
        procs.flush();
        interrupt.die();
    } catch (const std::exception& e) {
        // When this study's rows stay for a resume, the message says so
        // (study::rows_kept); otherwise it says what is there.
        const std::string why = e.what();
        std::fprintf(stderr, "reentry-sim dispersion: %s%s\n",
                     root ? "" : ("rank " + std::to_string(procs.rank()) + ": ").c_str(),
                     io::escaped(why, true).c_str());
        // Other ranks may be waiting to send rows that will never be taken.
        if (procs.size() > 1) procs.abort(dispersion_file_failure);
        return dispersion_file_failure;
    }
    return dispersion_ok;
}

}  // namespace

void describe_base(settings& s, const sim::scenario& base) {
    s.angle_axis.nominal = sim::get_numeric(base, s.angle_axis.key).value_or(0);
    s.speed_axis.nominal = sim::get_numeric(base, s.speed_axis.key).value_or(0);
    s.globe = base.run.model == sim::flight_model::spherical;
    s.planet = {base.planet.radius_km, base.planet.flattening};
    s.stages = base.parachutes.size;
}

run_result result_of(const sim::flight_figures& f) {
    run_result r;
    r.status = status_of(f.end);
    for (const io::flight_figure& x : io::flight_figure_table)
        if (x.study_column >= 0) r.figures[static_cast<std::size_t>(x.study_column)] = x.of(f);
    std::size_t at = n_flight_figures;
    for (const sim::stage_figures& g : f.stages)
        for (const io::stage_figure& x : io::stage_figure_table)
            if ((x.outputs & io::in_study) != 0) r.figures[at++] = x.of(g);
    return r;
}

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
    if (fault.empty() && o.scenario_of) return root ? print_scenario_of(o, base, vars) : dispersion_ok;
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
    describe_base(s, base);

    s.resumable = true;
    s.resume = o.resume;
    s.identity = "program = reentry-sim " REENTRY_VERSION "\n" + sim::to_toml(base);
    // The printed scenario names a table file, not what it holds.
    if (base.atmosphere_file.table)
        s.identity += "# atmosphere table digest = " + base.atmosphere_file.table->digest() + "\n";
    s.rank_timeout = std::chrono::milliseconds(static_cast<long long>(o.rank_timeout_s * 1000));
    s.note = [](const std::string& m) {
        std::fprintf(stderr, "reentry-sim dispersion: %s\n", io::escaped(m, true).c_str());
    };
    const io::interrupt_guard interrupt;
    s.cancel = &interrupt.flag();
    return run_on_rank(o, s, vars, base, *procs, interrupt);
}

}  // namespace study
