// Who runs which chunk of a study.  Rank 0 hands chunks out in run order, to
// its own threads and to each other rank as it asks, so a faster machine (or
// core) simply takes more of them; rows come back to rank 0 and are written
// in run order.  The bytes therefore depend on nothing but the study.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "study/cluster.hpp"

namespace study {

// A grant that says there are no chunks left.
inline constexpr std::uint64_t no_more_chunks = std::numeric_limits<std::uint64_t>::max();

// Runs per unit of work, of transfer between ranks and of the reorder buffer.
inline constexpr std::uint64_t chunk_runs = 16;

// One chunk of work, carried with its runs.
struct chunk {
    std::uint64_t index = 0, first_run = 0, runs = 0;
};

// The runs [first, end) cut into chunks of chunk_runs (the last may be
// shorter): the only place that turns chunk numbers into run numbers.
class chunk_plan {
public:
    chunk_plan(std::uint64_t first, std::uint64_t end) : first_(first), end_(end) {}
    std::uint64_t count() const noexcept { return (end_ - first_ + chunk_runs - 1) / chunk_runs; }
    chunk at(std::uint64_t index) const noexcept {
        const std::uint64_t start = first_ + index * chunk_runs;
        return {index, start, std::min(chunk_runs, end_ - start)};
    }

private:
    std::uint64_t first_, end_;
};

// Where rank 0 puts the rows, in run order.
class row_sink {
public:
    // `count` rows from run `first` on; calls come in run order.
    virtual void add(std::uint64_t first, const double* rows, std::uint64_t count) = 0;

protected:
    ~row_sink() = default;
};

// Why a study stops handing out chunks: a fault on this rank, or the
// caller's cancellation.
struct halt_flags {
    const std::atomic<bool>& failed;
    const std::atomic<bool>* cancel = nullptr;
    bool cancelled() const noexcept { return cancel != nullptr && cancel->load(); }
    bool operator()() const noexcept { return failed.load() || cancelled(); }
};

// Rank 0's side.  Every call takes the dispatcher's lock, so any thread may
// call; while a thread is inside, it also answers the other ranks.
class chunk_dispatcher {
public:
    // `own_window`: chunks rank 0's own threads may hold at once.  Another
    // rank that holds chunks and sends nothing for `timeout` ends the study.
    chunk_dispatcher(root_channel& procs, row_sink& writer, const chunk_plan& plan, std::size_t width,
                     std::uint64_t own_window, std::chrono::milliseconds timeout);

    // The next chunk for rank 0's own threads, or nothing when every chunk is
    // handed out or `halt` says stop.  Waits while the reorder buffer is full
    // and its oldest gap is another rank's chunk.
    std::optional<std::uint64_t> next_own(const halt_flags& halt);

    // The rows of a chunk rank 0 ran itself.
    void finished(std::uint64_t chunk, std::vector<double> rows);

    // Rank 0's threads are done: answers the other ranks until every row is
    // written and every rank has said it is done.  After a cancellation it
    // grants nothing more and waits for the ranks only; the rows written are
    // then those before the first missing chunk.
    void drain(const halt_flags& halt);
    // Every row written.
    bool complete() const noexcept;

private:
    struct peer {
        std::uint64_t owed = 0;                // chunks it asked for and has not been granted
        std::deque<std::uint64_t> granted;     // granted, rows not yet back (oldest first)
        bool asked = false, told_no_more = false, done = false;
        std::chrono::steady_clock::time_point heard;  // its last message
    };
    bool serve();  // takes what arrived, grants, writes; true if anything happened
    bool full() const;
    void write_ready();
    void check_silence() const;

    root_channel& procs_;
    row_sink& writer_;
    const chunk_plan& plan_;
    std::uint64_t n_chunks_;  // the chunks to hand out: all of the plan's, or fewer after a cancellation
    std::size_t width_;
    std::chrono::milliseconds timeout_;
    std::uint64_t capacity_;  // chunks held by all ranks at once, as far as known
    std::mutex mutex_;
    std::uint64_t next_grant_ = 0, next_written_ = 0;
    std::vector<peer> peers_;                            // by rank; peers_[0] unused
    std::deque<std::uint64_t> own_;                      // rank 0's chunks in flight (ascending)
    std::map<std::uint64_t, std::vector<double>> ready_;  // the reorder buffer
};

// Another rank's side: asks rank 0 for chunks, keeping `window` grants in
// hand so its threads never wait for rank 0.
class chunk_feed {
public:
    // Rank 0 silent for `timeout` while this rank waits for a grant ends
    // the study on this rank.
    chunk_feed(cluster& procs, std::uint64_t window, std::chrono::milliseconds timeout);

    // The next granted chunk, or nothing when rank 0 has no more or `halt`
    // says stop.  Chunks come in the order the rows must go back.
    std::optional<std::uint64_t> next(const halt_flags& halt);
    void finished(const std::vector<double>& rows) { procs_.send_rows(rows.data(), rows.size()); }
    // Says this rank is done and waits for its sends.
    void close();

private:
    cluster& procs_;
    std::chrono::milliseconds timeout_;
    bool ended_ = false;
};

}  // namespace study
