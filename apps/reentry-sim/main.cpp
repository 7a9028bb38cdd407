// reentry-sim: one descent described by a scenario file.
//   reentry-sim run [SCENARIO.toml] [-o DIR] [--format fixed,csv,geojson,kml] [--plot] [--quiet] [--report text|json]
//   reentry-sim defaults
//   reentry-sim check SCENARIO.toml
// Exit statuses: see io/run_output.hpp (and the README).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/engine.hpp"
#include "sim/flight.hpp"
#include "sim/model.hpp"
#include "sim/plausibility.hpp"
#include "sim/scenario.hpp"
#include "sim/scenario_file.hpp"
#include "io/escape.hpp"
#include "io/json_report.hpp"
#include "io/output_dir.hpp"
#include "io/flight_map.hpp"
#include "io/run_output.hpp"
#include "io/run_plot.hpp"
#if defined(REENTRY_HAVE_STUDY) || defined(REENTRY_STUDY_PROGRAM)
#include "apps/reentry-sim/dispersion_command.hpp"
#endif
#ifdef REENTRY_STUDY_PROGRAM
#include "study/launcher.hpp"
#endif

namespace {

using namespace io;

struct run_request {
    std::string scenario_path;  // empty: built-in
    std::string dir = ".";
    std::vector<std::string> formats{"fixed"};
    bool quiet = false;
    bool plot = false;  // fall.gp beside fall.csv
    std::string report = "text";
};

int fail(int status, const std::string& message) {
    // Names and keys from the command line and the file: no byte of theirs may drive the terminal.
    std::cerr << "reentry-sim: " << io::escaped(message, true) << "\n";
    return status;
}

// Standard output closed at the start: it is then held by /dev/null, so that
// no output file takes its number, and every write to it counts as failed.
bool stdout_closed = false;

void hold_closed_stdout() {
    if (::fcntl(STDOUT_FILENO, F_GETFD) != -1) return;
    stdout_closed = true;
    const int fd = ::open("/dev/null", O_WRONLY);
    if (fd >= 0 && fd != STDOUT_FILENO) {
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }
}

// Writes `text` to standard output; the status of a failure, with its
// message, or 0.  `after` says what holds when it fails.
int print(const std::string& text, const std::string& after = "") {
    errno = 0;
    if (!stdout_closed && (std::cout << text << std::flush)) return 0;
    const std::string why = stdout_closed ? "standard output is closed" : std::strerror(errno != 0 ? errno : EIO);
    return fail(exit_file, "cannot write to standard output: " + why + after);
}

void warn(const std::vector<std::string>& messages) {
    for (const std::string& m : messages) std::cerr << "reentry-sim: warning: " << io::escaped(m, true) << "\n";
}

template <class Real>
int run_with(const sim::scenario& s, const run_request& req, const std::string& source) {
    run_outputs<Real> outputs;
    outputs.spherical = s.run.model == sim::flight_model::spherical;
    io::map_outputs maps;
    io::output_file script;  // fall.gp, with --plot
    for (const std::string& f : req.formats) {
        if (f == "fixed") outputs.fixed = true;
        else if (f == "csv") outputs.csv = true;
        else if (f == "geojson") maps.geojson = true;
        else maps.kml = true;
    }
    const interrupt_guard interrupt;
    outputs.cancel = &interrupt.flag();
    const auto discard = [&] {
        outputs.discard();
        maps.discard();
        script.discard();
    };
    // Every file is opened before the flight: a directory that takes none
    // fails before any work.
    if (!outputs.open(req.dir) || !maps.open(req.dir) || (req.plot && !script.open(req.dir, io::run_plot_name))) {
        const std::string why = !script.error().empty() ? script.error() + "; nothing written"
                                : !maps.error().empty() ? maps.error() + "; nothing written"
                                                        : outputs.error();
        discard();
        return fail(exit_file, why);
    }
    io::track_recorder<Real> track(outputs);
    const sim::flight_figures fig =
        sim::fly<Real>(s, maps.any() ? &track : static_cast<sim::record_sink<Real>*>(&outputs));
    if (interrupt.signal() != 0) {
        discard();
        fail(0, std::string("interrupted (") + strsignal(interrupt.signal()) + "): no file was replaced");
        interrupt.die();
    }
    warn(sim::flight_warnings(s, fig));
    // Every file of the run in one set: all of them new, or all old.
    std::vector<io::output_file*> set;
    outputs.add_to(set);
    maps.add_to(set);
    if (req.plot) set.push_back(&script);
    std::string why;
    if (fig.end == sim::outcome::output_failed) why = outputs.error();
    else if (maps.any() && !maps.write(io::flight_map(s, source, fig, track.track())))
        why = maps.error() + "; no file was replaced";
    else if (req.plot && !script.write(io::run_plot_script(s, source, fig)))
        why = script.error() + "; no file was replaced";
    else (void)io::commit_set(req.dir, set, why);  // on failure `why` says what holds
    if (!why.empty()) {
        discard();
        return fail(exit_file, why);
    }
    if (!req.quiet) {
        const std::string report = req.report == "json" ? run_report_json(s, source, fig) : report_text(s, source, fig);
        if (const int status = print(report, "; the run's files were written")) return status;
    }
    switch (fig.end) {
        case sim::outcome::landed: return exit_landed;
        case sim::outcome::integrator_stopped:
            return fail(exit_simulation, outputs.stop_reason + "; the records up to there were written");
        default: return fail(exit_simulation, sim::ending_text(fig));
    }
}

int run_command(const run_request& req) {
    sim::scenario s;
    try {
        s = req.scenario_path.empty() ? sim::builtin_scenario() : sim::load_scenario(req.scenario_path);
    } catch (const sim::scenario_error& e) {
        return fail(exit_usage, e.what());
    }
    for (const std::string& f : req.formats)
        if ((f == "geojson" || f == "kml") && s.run.model != sim::flight_model::spherical)
            return fail(exit_usage, "--format " + f +
                                        ": the planar model has no latitude and longitude (set [run] model = "
                                        "\"spherical\"); nothing written");
    if (!req.quiet && stdout_closed)
        return fail(exit_file, "cannot write the report: standard output is closed; nothing written");
    if (const std::string why = io::make_output_dir(req.dir); !why.empty())
        return fail(exit_file, why + "; nothing written");
    // What a run killed outright left here (the names run_outputs, map_outputs and --plot write).
    const std::string note = io::stale_temporaries_note(
        req.dir, io::remove_stale_temporaries(req.dir, {"fall.dat", "fall_lv.dat", "fall.csv", "fall.geojson",
                                                        "fall.kml", io::run_plot_name}));
    if (!note.empty()) std::cerr << "reentry-sim: " << io::escaped(note, true) << "\n";
    const std::string source = req.scenario_path.empty() ? "built-in" : req.scenario_path;
    warn(sim::scenario_warnings(s));
    return s.run.prec == sim::precision::double_ ? run_with<double>(s, req, source) : run_with<float>(s, req, source);
}

int check_command(const std::string& path) {
    try {
        const sim::scenario_file file = sim::read_scenario_file(path);
        const sim::scenario s = sim::scenario_of(file);
        warn(sim::scenario_warnings(s));
        return print("# " + path + ": valid.  Resolved values:\n" + sim::implied_values_text(file, s) +
                     sim::to_toml(s) + "\n" + sim::derived_values_text(s));
    } catch (const sim::scenario_error& e) {
        return fail(exit_usage, e.what());
    }
}

// Every option and positional that takes a value, in `app` and its
// subcommands, refuses an empty one: an unset shell variable is not "not
// given" (`run ""` would fly the built-in scenario into the current
// directory).  First of the option's checks, so that the message says so.
void refuse_empty_values(CLI::App& app) {
    const CLI::Validator not_empty(
        [](std::string& text) { return text.empty() ? std::string("must not be empty") : std::string(); }, "");
    for (CLI::Option* opt : app.get_options())
        if (opt->get_type_size_max() > 0) opt->transform(not_empty);
    for (CLI::App* sub : app.get_subcommands({})) refuse_empty_values(*sub);
}

// "reentry-sim bogus": CLI11 would answer only that a subcommand is required.
std::string unknown_command(const CLI::App& app, int argc, char** argv) {
    if (argc < 2 || argv[1][0] == '-') return {};
    std::string names;
    for (const CLI::App* sub : app.get_subcommands({})) {
        if (sub->get_name() == argv[1]) return {};
        names += (names.empty() ? "" : ", ") + sub->get_name();
    }
    return "unknown command '" + std::string(argv[1]) + "' (commands: " + names + ")";
}

#ifdef REENTRY_STUDY_PROGRAM
// A dispersion study is another program's (threads and MPI are loaded there
// only): it takes this command line whole, from the directory this program
// is in, under an MPI launcher the one built with MPI.  Returns only when
// it could not be started.
int hand_over_study(char** argv) {
    std::string program(4096, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", program.data(), program.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= program.size())
        return fail(exit_file, std::string("cannot find the study program: ") + std::strerror(errno));
    program.resize(static_cast<std::size_t>(length));
    program.erase(program.rfind('/') + 1);
#ifdef REENTRY_STUDY_MPI_PROGRAM
    program += study::started_by_mpi_launcher() ? REENTRY_STUDY_MPI_PROGRAM : REENTRY_STUDY_PROGRAM;
#else
    program += REENTRY_STUDY_PROGRAM;
#endif
    ::execv(program.c_str(), argv);
    return fail(exit_file, "cannot start the study program " + program + ": " + std::strerror(errno));
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef REENTRY_STUDY_PROGRAM
    // Before anything else: the study program holds a closed standard output itself.
    if (argc >= 2 && std::strcmp(argv[1], "dispersion") == 0) return hand_over_study(argv);
#endif
    // A file-size limit then fails the write (EFBIG), which removes the
    // partial output, instead of killing the program with it in place.
    std::signal(SIGXFSZ, SIG_IGN);
    hold_closed_stdout();
    // Named here: from argv[0] the usage would show the path it was started by.
    CLI::App app{"Simulates one descent from orbit described by a scenario file (TOML).", "reentry-sim"};
    app.set_version_flag("--version", "reentry-sim " REENTRY_VERSION);
    app.require_subcommand(1);
    app.footer(
        "Exit status: 0 landed (or printed); 1 bad command line or scenario, nothing written; 2 an output file "
        "failed, nothing left behind (or standard output failed, as said); 3 the run ended before the ground "
        "(integrator stopped, non-finite state or record limit), its records written.");

    run_request req;
    CLI::App* run = app.add_subcommand("run", "Run a scenario (the built-in one without SCENARIO) and write its trajectory");
    run->add_option("scenario", req.scenario_path, "Scenario file (TOML)");
    run->add_option("-o,--output-dir", req.dir, "Directory for the output files, created if missing (default: the current one)");
    run->add_option("--format", req.formats,
                    "Comma-separated: fixed (fall.dat and fall_lv.dat, the legacy layouts), csv (fall.csv), and for the "
                    "spherical model geojson (fall.geojson) and kml (fall.kml): the ground track on a map")
        ->delimiter(',')
        ->allow_extra_args(false)  // one value (comma-separated): a scenario after it is the scenario
        ->check(CLI::IsMember({"fixed", "csv", "geojson", "kml"}));
    run->add_flag("-q,--quiet", req.quiet, "Print no report");
    run->add_flag("--plot", req.plot,
                  "Also write fall.csv and fall.gp, a gnuplot script drawing the run (gnuplot fall.gp in DIR "
                  "writes fall.png)");
    run->add_option("--report", req.report, "The report's form: text (default) or json")
        ->check(CLI::IsMember({"text", "json"}));

    CLI::App* defaults = app.add_subcommand("defaults", "Print the built-in scenario as a commented TOML file");
    std::string check_path;
    CLI::App* check = app.add_subcommand("check", "Validate a scenario file and print its resolved values");
    check->add_option("scenario", check_path, "Scenario file (TOML)")->required();

#ifdef REENTRY_HAVE_STUDY
    int dispersion_status = 0;
    CLI::App* dispersion = add_dispersion_command(app, dispersion_status, stdout_closed);
#elif defined(REENTRY_STUDY_PROGRAM)
    app.add_subcommand("dispersion", dispersion_summary);  // handed over before parsing
#endif

    refuse_empty_values(app);
    if (const std::string unknown = unknown_command(app, argc, argv); !unknown.empty())
        return fail(exit_usage, unknown);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) {  // help or version: written here, so that a failed write is reported
            std::ostringstream text;
            app.exit(e, text, text);
            return print(text.str());
        }
        // CLI11's own wording, but escaped: the message may quote an argument.
        std::cerr << io::escaped(e.what(), true) << "\nRun with --help for more information.\n";
        return exit_usage;
    }
    if (*run) {
        if (req.plot && std::find(req.formats.begin(), req.formats.end(), "csv") == req.formats.end())
            req.formats.emplace_back("csv");  // the script draws fall.csv
        return run_command(req);
    }
    if (*defaults) return print(sim::to_toml(sim::builtin_scenario()));
    if (*check) return check_command(check_path);
#ifdef REENTRY_HAVE_STUDY
    if (*dispersion) return dispersion_status;
#endif
    return exit_usage;
}
