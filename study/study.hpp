// A dispersion study: N descents whose inputs are drawn per run, spread over
// threads (oneTBB) and processes (MPI), with rows written in run order.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <tbb/global_control.h>
#include <tbb/parallel_pipeline.h>

#include "io/figure_table.hpp"
#include "study/cluster.hpp"
#include "study/dispatch.hpp"
#include "study/dispersion.hpp"
#include "study/ellipse.hpp"

namespace study {

// How a run ended: the one vocabulary of the rows, the summary and the
// runner.  A run that fails is a row with its status, never an aborted study.
enum class run_status : std::uint8_t {
    landed,
    record_limit,
    integrator_stopped,
    non_finite_state,
    invalid_input,  // the drawn values make an invalid scenario
    failed          // the simulation threw
};
inline constexpr std::array<std::string_view, 6> status_names = {
    "landed", "record_limit", "integrator_stopped", "non_finite_state", "invalid_input", "failed"};
constexpr std::string_view status_name(run_status s) { return status_names[static_cast<std::size_t>(s)]; }
std::optional<run_status> status_named(std::string_view name);

// A run's figures as a study keeps them: the table's study figures by their
// column, then each stage slot's (io/figure_table.hpp).
inline constexpr std::size_t n_flight_figures = io::study_flight_figures;
inline constexpr std::size_t n_stage_figures = io::study_stage_figures;
inline constexpr std::size_t n_figures = n_flight_figures + sim::parachute_stages::capacity * n_stage_figures;
// The place of a flight figure among them.
constexpr std::size_t figure_index(std::string_view name) {
    for (const io::flight_figure& f : io::flight_figure_table)
        if (f.name == name && f.study_column >= 0) return static_cast<std::size_t>(f.study_column);
    throw std::logic_error("no study figure of that name");
}
// The figures that exist only over a globe, one block: a study of a planar
// model leaves them out of its files, which keep their bytes.
inline constexpr std::size_t latitude_figure = figure_index("touchdown_latitude_deg"),
                             longitude_figure = figure_index("touchdown_longitude_deg"),
                             geodesic_downrange_figure = figure_index("touchdown_geodesic_downrange_km"),
                             crossrange_figure = figure_index("touchdown_crossrange_km");
inline constexpr std::size_t n_globe_figures = 4;
static_assert([] {
    for (const io::flight_figure& f : io::flight_figure_table)
        if (f.study_column >= 0 && f.globe_only != (static_cast<std::size_t>(f.study_column) >= latitude_figure &&
                                                    static_cast<std::size_t>(f.study_column) < latitude_figure + n_globe_figures))
            return false;
    return true;
}());

struct run_result {
    run_status status = run_status::landed;
    std::array<double, n_figures> figures;  // NaN where a figure does not exist
};

// The columns of a study: runs.csv holds the run, the drawn values, the
// status and the figures; a row in memory the same without the run.  The
// writer, the reader of the statistics and the plot all count from here.
// A study over a globe has every flight figure, a planar one those not of
// the globe; then each of the scenario's `stages` [[parachute]] stages' own.
// New figures come after the old, so that old columns keep their places.
class study_columns {
public:
    explicit study_columns(std::size_t n_drawn, bool globe = false, std::size_t stages = 0)
        : n_drawn_(n_drawn),
          n_flight_(globe ? n_flight_figures : n_flight_figures - n_globe_figures),
          globe_(globe),
          stages_(std::min(stages, sim::parachute_stages::capacity)) {}

    std::size_t figures() const noexcept { return n_flight_ + stages_ * n_stage_figures; }
    // In memory.
    std::size_t row_width() const noexcept { return n_drawn_ + 1 + figures(); }
    // In runs.csv, from 0.
    std::size_t count() const noexcept { return row_width() + 1; }
    static constexpr std::size_t run = 0;
    std::size_t drawn(std::size_t v) const noexcept { return 1 + v; }
    std::size_t status() const noexcept { return 1 + n_drawn_; }
    std::size_t figure(std::size_t f) const noexcept { return 2 + n_drawn_ + f; }
    std::size_t figure(std::string_view name) const;  // throws std::logic_error for an unknown name
    // The name of figure f, and its place in run_result::figures.
    std::string figure_name(std::size_t f) const;
    std::size_t result_index(std::size_t f) const noexcept;
    // Copies a run's figures in this layout's order to `out`.
    void put_figures(const run_result& r, double* out) const noexcept {
        for (std::size_t f = 0; f < figures(); ++f) out[f] = r.figures[result_index(f)];
    }
    // The file column of a row's value, and the statistic (drawn values,
    // then figures) of a file column, none for the run and the status.
    std::size_t of_row_value(std::size_t i) const noexcept { return i + 1; }
    std::optional<std::size_t> statistic(std::size_t column) const noexcept;

private:
    std::size_t n_drawn_, n_flight_;
    bool globe_;
    std::size_t stages_;
};

// A scatter plot's abscissa: a drawn key, or its fixed value when not drawn.
struct plot_axis {
    std::string key, label;
    double nominal;
};

struct settings {
    std::string scenario_name;  // as shown in the summary
    std::uint64_t runs = 0;
    std::uint64_t seed = 1;
    unsigned threads = 0;  // 0: the hardware count
    std::string dir = ".";
    bool progress = false;  // a progress bar on standard error (rank 0)
    plot_axis angle_axis{"entry.flight_path_angle_deg", "entry flight-path angle (deg)", 0};
    plot_axis speed_axis{"entry.speed_km_s", "entry speed (km/s)", 0};
    // A study over a globe: landing points, the footprint's ellipses and map
    // files, on the planet's ellipsoid.
    bool globe = false;
    ellipsoid planet;
    std::size_t stages = 0;  // the scenario's [[parachute]] stages, each with its figures

    // When it becomes true the study stops within about a second (between
    // chunks): run_study throws `cancelled`, leaving nothing behind, or,
    // with `resumable`, exactly what `resume` needs.
    const std::atomic<bool>* cancel = nullptr;
    // An unfinished study (cancelled, failed, killed) keeps its rows and what
    // identifies it in DIR, so that `resume` can continue it.
    bool resumable = false;
    // Continue the unfinished study in DIR from its last whole row.  Its
    // seed and `identity` must match; the final files are the same bytes as
    // an uninterrupted study's.
    bool resume = false;
    // What else must match for a resume (say, the program's version and the
    // resolved scenario); stored with a resumable study.
    std::string identity;
    // Another rank silent for longer while it holds chunks ends the study
    // (study_error naming it).
    std::chrono::milliseconds rank_timeout{std::chrono::minutes(10)};
    // Told what the study did on the way that its user should know (the
    // temporary files a killed study left, removed; the rows of a resume that
    // failed their check); nothing is said when empty.
    std::function<void(const std::string&)> note;
};

// One column's statistics, as summary.txt shows them, in full precision.
struct column_statistics {
    std::string name;
    std::uint64_t n = 0;  // runs with a finite value
    double mean, sd, min, p1, p50, p99, max;  // NaN where n is too small
};

// What a finished study reports: summary.txt's text and its numbers.
struct study_summary {
    std::string text;
    std::array<std::uint64_t, status_names.size()> outcomes{};  // runs per status, in status_names' order
    std::vector<column_statistics> columns;                      // the drawn values, then the figures
};

// run_study's way of saying it stopped on settings::cancel.  `rows_kept`:
// the rows a resume starts after (0 unless resumable).
class cancelled : public std::runtime_error {
public:
    cancelled(std::uint64_t rows, bool kept)
        : std::runtime_error(kept ? "study cancelled; its rows are kept for a resume" : "study cancelled"),
          rows_kept(rows),
          resumable(kept) {}
    std::uint64_t rows_kept;
    bool resumable;
};

// What a resumable study keeps in its directory until it ends: its rows so
// far, what must match for a resume, and a checksum of each row (over its
// bytes and that identity), line for line.
inline constexpr const char* unfinished_rows_file = ".runs.csv.partial";
inline constexpr const char* unfinished_identity_file = ".study.resume";
inline constexpr const char* unfinished_checksums_file = ".runs.csv.sums";

// A resumable study that failed after its rows were in DIR: they stay there,
// and the message says so.
class rows_kept : public study_error {
public:
    rows_kept(const std::string& why, const std::string& dir)
        : study_error(why + "; the runs so far are kept in " + dir + ": continue with --resume") {}
};

// A study refused because another one is writing its rows to the same DIR
// now; nothing in DIR was changed.
class directory_busy : public study_error {
public:
    explicit directory_busy(const std::string& dir)
        : study_error("another study is writing to " + dir + " now; no file was replaced") {}
};

// The file side of a study on rank 0: runs.csv streamed in run order,
// accumulators, then summary.txt and footprint.gp.  The three files appear
// under their names only when all are complete, as one set.  A resumable
// study writes its rows to DIR/.runs.csv.partial and what identifies it to
// DIR/.study.resume; a resume reads both back.
class study_writer final : public row_sink {
public:
    study_writer(const settings& s, std::vector<variable> vars);
    // Removes the temporary files of an unfinished study, or keeps what a
    // resume needs when the study is resumable.
    ~study_writer();
    study_writer(const study_writer&) = delete;
    study_writer& operator=(const study_writer&) = delete;

    // Rows written so far (on a resume, those found in DIR).
    std::uint64_t rows_written() const noexcept;

    // `count` rows from run `first` on, in study_columns' layout; calls must
    // come in run order.
    void add(std::uint64_t first, const double* rows, std::uint64_t count) override;

    // Closes runs.csv, computes the statistics (exact percentiles by
    // re-reading runs.csv), writes the other files; returns the summary.
    study_summary finish();

    // Stops before the end: keeps the rows for a resume (resumable) or
    // removes everything; returns the rows kept.
    std::uint64_t suspend();

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

// Draws the values of run `run`, in the order of `vars`, from its own stream.
inline void draw_values(std::span<const variable> vars, std::uint64_t seed, std::uint64_t run, double* out) {
    run_stream stream(seed, run);
    for (std::size_t v = 0; v < vars.size(); ++v) out[v] = vars[v].dist.draw(stream);
}

namespace detail {

// The rows of one chunk: the drawn values, the status and the figures of each run.
template <class Runner>
std::vector<double> rows_of(const chunk& c, const std::vector<variable>& vars, const settings& s, Runner& runner) {
    const study_columns layout(vars.size(), s.globe, s.stages);
    const std::size_t width = layout.row_width();
    std::vector<double> rows(c.runs * width);
    for (std::uint64_t j = 0; j < c.runs; ++j) {
        double* row = rows.data() + j * width;
        const std::uint64_t run = c.first_run + j;
        draw_values(vars, s.seed, run, row);
        const run_result r = runner(run, std::span<const double>(row, vars.size()));
        row[vars.size()] = static_cast<double>(r.status);
        layout.put_figures(r, row + vars.size() + 1);
    }
    return rows;
}

// Chunks from `next()` (nothing: the end) computed by `compute` on the
// threads, `tokens` at a time, and handed to `done` in their order.  A fault
// stops the pipeline through its own stages (an exception thrown across them
// would drop the chunks in flight without destroying them) and is returned.
template <class Next, class Compute, class Done>
std::exception_ptr run_pipeline(std::uint64_t tokens, std::atomic<bool>& failed, Next&& next, Compute&& compute,
                                Done&& done) {
    std::exception_ptr fault;
    std::mutex fault_mutex;
    const auto fail = [&] {
        const std::lock_guard<std::mutex> lock(fault_mutex);
        if (!fault) fault = std::current_exception();
        failed = true;
    };
    struct computed {
        chunk where;
        std::vector<double> rows;
    };
    const auto source = [&](tbb::flow_control& fc) -> chunk {
        std::optional<chunk> c;
        try {
            c = next();
        } catch (...) {
            fail();
        }
        if (!c) fc.stop();
        return c.value_or(chunk{});
    };
    const auto work = [&](chunk c) {
        computed out{c, {}};
        if (failed) return out;
        try {
            out.rows = compute(c);
        } catch (...) {
            fail();
        }
        return out;
    };
    const auto sink = [&](computed c) {
        if (failed) return;
        try {
            done(c.where, std::move(c.rows));
        } catch (...) {
            fail();
        }
    };
    tbb::parallel_pipeline(tokens, tbb::make_filter<void, chunk>(tbb::filter_mode::serial_in_order, source) &
                                       tbb::make_filter<chunk, computed>(tbb::filter_mode::parallel, work) &
                                       tbb::make_filter<computed, void>(tbb::filter_mode::serial_in_order, sink));
    return fault;
}

}  // namespace detail

// Runs the study.  `runner(run, values)` returns the run_result of one
// descent with the drawn `values` (a std::span<const double> in the order of
// `vars`); it is called from several threads at once.  Returns the summary on
// rank 0 and nothing elsewhere.  Throws `cancelled` when settings::cancel
// stopped it, otherwise what the writer or runner throws.
template <class Runner>
std::optional<study_summary> run_study(const settings& s, const std::vector<variable>& vars, Runner&& runner,
                                       cluster& procs) {
    const std::size_t width = study_columns(vars.size(), s.globe, s.stages).row_width();
    const bool root = procs.rank() == 0;

    std::optional<tbb::global_control> limit;
    if (s.threads > 0) limit.emplace(tbb::global_control::max_allowed_parallelism, s.threads);
    // Tokens in flight scale with the threads, but a wild --threads must not
    // make the reorder buffer large.
    const std::uint64_t threads = std::min<std::uint64_t>(
        256, tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism));
    const std::uint64_t tokens = 4 * threads;

    // Rank 0 hands out the chunks and writes the rows; another rank keeps a
    // grant in hand for each thread and two more, so it never idles waiting
    // for rank 0, and holds little when the chunks run out.  A resume starts
    // after the rows rank 0 found.
    std::optional<study_writer> writer;
    if (root) writer.emplace(s, vars);
    const chunk_plan plan(procs.root_value(root ? writer->rows_written() : 0), s.runs);
    std::optional<chunk_dispatcher> dispatcher;
    std::optional<chunk_feed> feed;
    if (root) dispatcher.emplace(procs, *writer, plan, width, tokens, s.rank_timeout);
    else feed.emplace(procs, threads + 2, s.rank_timeout);

    try {
        std::atomic<bool> failed{false};
        const halt_flags halt{failed, s.cancel};
        const std::exception_ptr fault = detail::run_pipeline(
            tokens, failed,
            [&]() -> std::optional<chunk> {
                const std::optional<std::uint64_t> c = root ? dispatcher->next_own(halt) : feed->next(halt);
                return c ? std::optional<chunk>(plan.at(*c)) : std::nullopt;
            },
            [&](const chunk& c) { return detail::rows_of(c, vars, s, runner); },
            [&](const chunk& c, std::vector<double> rows) {
                if (root) dispatcher->finished(c.index, std::move(rows));
                else feed->finished(rows);
            });
        if (fault) std::rethrow_exception(fault);
        if (!root) {
            feed->close();
            if (halt.cancelled()) throw cancelled(0, s.resumable);
            return std::nullopt;
        }
        dispatcher->drain(halt);
        if (!dispatcher->complete()) {
            const std::uint64_t kept = writer->suspend();
            throw cancelled(kept, s.resumable);
        }
        return writer->finish();
    } catch (const cancelled&) {
        throw;
    } catch (const std::exception& e) {
        // The writer, on its way out, keeps the rows it has for a resume.
        if (root && s.resumable) throw rows_kept(e.what(), s.dir);
        throw;
    }
}

}  // namespace study
