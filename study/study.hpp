// A dispersion study: N descents whose inputs are drawn per run, spread over
// threads (oneTBB) and processes (MPI), with rows written in run order.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tbb/global_control.h>
#include <tbb/parallel_pipeline.h>

#include "study/cluster.hpp"
#include "study/dispatch.hpp"
#include "study/dispersion.hpp"

namespace study {

// How a run ended.  A run that fails is a row with its status, never an
// aborted study.
inline constexpr std::array<std::string_view, 6> status_names = {
    "landed", "record_limit", "integrator_stopped", "non_finite_state",
    "invalid_input",  // the drawn values make an invalid scenario
    "failed"};        // the simulation threw

inline constexpr std::array<std::string_view, 9> figure_names = {
    "touchdown_time_s",     "touchdown_downrange_km",   "parachute_time_s",     "parachute_altitude_km",
    "parachute_opening_g",  "peak_deceleration_g",      "peak_dynamic_pressure_pa", "peak_heat_flux_w_cm2",
    "heat_load_j_cm2"};
inline constexpr std::size_t n_figures = figure_names.size();

struct run_result {
    std::size_t status = 0;                 // index into status_names
    std::array<double, n_figures> figures;  // NaN where a figure does not exist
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
    // Set from elsewhere (a signal, an interpreter): the study stops within a
    // chunk per thread, throws study_cancelled and leaves no file behind.
    const std::atomic<bool>* cancel = nullptr;
};

class study_cancelled : public study_error {
public:
    study_cancelled() : study_error("the study was cancelled") {}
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

// Runs per unit of work, of transfer between ranks and of the reorder buffer.
inline constexpr std::uint64_t chunk_runs = 16;

inline std::uint64_t chunk_count(std::uint64_t runs) { return (runs + chunk_runs - 1) / chunk_runs; }
// The runs of chunk `chunk`: chunk_runs, or fewer in the last.
inline std::uint64_t runs_in_chunk(std::uint64_t runs, std::uint64_t chunk) {
    return std::min(chunk_runs, runs - chunk * chunk_runs);
}

// One row as it travels: the drawn values, the status, the figures.
inline std::size_t row_width(std::size_t n_variables) { return n_variables + 1 + n_figures; }

// The file side of a study on rank 0: runs.csv streamed in run order,
// accumulators, then summary.txt and footprint.gp.  Files appear under their
// names only when complete (written to a temporary name, then renamed).
class study_writer {
public:
    study_writer(const settings& s, std::vector<variable> vars);
    ~study_writer();  // removes the temporary files of an unfinished study
    study_writer(const study_writer&) = delete;
    study_writer& operator=(const study_writer&) = delete;

    // `count` rows from run `first` on, in row_width layout; calls must come
    // in run order.
    void add(std::uint64_t first, const double* rows, std::uint64_t count);

    // Closes runs.csv, computes the statistics (exact percentiles by
    // re-reading runs.csv), writes the other files; returns the summary.
    study_summary finish();

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

// Draws the values of run `run`, in the order of `vars`, from its own stream.
inline void draw_values(std::span<const variable> vars, std::uint64_t seed, std::uint64_t run, double* out) {
    run_stream stream(seed, run);
    for (std::size_t v = 0; v < vars.size(); ++v) out[v] = vars[v].dist.draw(stream);
}

// Runs the study.  `runner(run, values)` returns the run_result of one
// descent with the drawn `values` (a std::span<const double> in the order of
// `vars`); it is called from several threads at once.  Returns the summary on
// rank 0 and nothing elsewhere.  Throws what the writer or runner throws.
template <class Runner>
std::optional<study_summary> run_study(const settings& s, const std::vector<variable>& vars, Runner&& runner,
                                     cluster& procs) {
    const std::size_t width = row_width(vars.size());
    const bool root = procs.rank() == 0;
    const auto runs_in = [&](std::uint64_t c) { return runs_in_chunk(s.runs, c); };

    std::optional<tbb::global_control> limit;
    if (s.threads > 0) limit.emplace(tbb::global_control::max_allowed_parallelism, s.threads);
    // Tokens in flight scale with the threads, but a wild --threads must not
    // make the reorder buffer large.
    const std::uint64_t threads = std::min<std::uint64_t>(
        256, tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism));
    const std::uint64_t tokens = 4 * threads;

    // Rank 0 hands out the chunks and writes the rows; another rank keeps a
    // grant in hand for each thread and two more, so it never idles waiting
    // for rank 0, and holds little when the chunks run out.
    std::optional<study_writer> writer;
    std::optional<chunk_dispatcher> dispatcher;
    std::optional<chunk_feed> feed;
    if (root) {
        writer.emplace(s, vars);
        dispatcher.emplace(procs, *writer, s.runs, width, tokens);
    } else {
        feed.emplace(procs, threads + 2);
    }

    struct chunk {
        std::uint64_t index = 0;
        std::vector<double> rows;
    };
    // A fault stops the pipeline through its own stages: an exception thrown
    // across them would drop the chunks in flight without destroying them.
    std::atomic<bool> failed{false};
    std::exception_ptr fault;
    std::mutex fault_mutex;
    const auto fail = [&] {
        const std::lock_guard<std::mutex> lock(fault_mutex);
        if (!fault) fault = std::current_exception();
        failed = true;
    };
    tbb::parallel_pipeline(
        tokens,
        tbb::make_filter<void, std::uint64_t>(tbb::filter_mode::serial_in_order,
                                              [&](tbb::flow_control& fc) -> std::uint64_t {
                                                  std::optional<std::uint64_t> c;
                                                  try {
                                                      if (s.cancel != nullptr && s.cancel->load())
                                                          throw study_cancelled();
                                                      c = root ? dispatcher->next_own(failed) : feed->next(failed);
                                                  } catch (...) {
                                                      fail();
                                                  }
                                                  if (!c) fc.stop();
                                                  return c.value_or(0);
                                              }) &
            tbb::make_filter<std::uint64_t, chunk>(
                tbb::filter_mode::parallel,
                [&](std::uint64_t c) {
                    chunk out{c, {}};
                    if (failed) return out;
                    try {
                        out.rows.resize(runs_in(c) * width);
                        for (std::uint64_t j = 0; j < runs_in(c) && !failed; ++j) {
                            if (s.cancel != nullptr && s.cancel->load()) throw study_cancelled();
                            double* row = out.rows.data() + j * width;
                            const std::uint64_t run = c * chunk_runs + j;
                            draw_values(vars, s.seed, run, row);
                            const run_result r = runner(run, std::span<const double>(row, vars.size()));
                            row[vars.size()] = static_cast<double>(r.status);
                            for (std::size_t f = 0; f < n_figures; ++f) row[vars.size() + 1 + f] = r.figures[f];
                        }
                    } catch (...) {
                        fail();
                    }
                    return out;
                }) &
            tbb::make_filter<chunk, void>(tbb::filter_mode::serial_in_order, [&](chunk ch) {
                if (failed) return;
                try {
                    if (root)
                        dispatcher->finished(ch.index, std::move(ch.rows));
                    else
                        feed->finished(ch.rows);
                } catch (...) {
                    fail();
                }
            }));
    if (fault) std::rethrow_exception(fault);
    if (!root) {
        feed->close();
        return std::nullopt;
    }
    dispatcher->drain();
    return writer->finish();
}

}  // namespace study
