// Who runs which chunk of a study.  Rank 0 hands chunks out in run order, to
// its own threads and to each other rank as it asks, so a faster machine (or
// core) simply takes more of them; rows come back to rank 0 and are written
// in run order.  The bytes therefore depend on nothing but the study.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "study/cluster.hpp"

namespace study {

class study_writer;

// A grant that says there are no chunks left.
inline constexpr std::uint64_t no_more_chunks = std::numeric_limits<std::uint64_t>::max();

// Rank 0's side.  Every call takes the dispatcher's lock, so any thread may
// call; while a thread is inside, it also answers the other ranks.
class chunk_dispatcher {
public:
    // `own_window`: chunks rank 0's own threads may hold at once.
    chunk_dispatcher(root_channel& procs, study_writer& writer, std::uint64_t runs, std::size_t width,
                     std::uint64_t own_window);

    // The next chunk for rank 0's own threads, or nothing when every chunk is
    // handed out or `stop` is set.  Waits while the reorder buffer is full
    // and its oldest gap is another rank's chunk.
    std::optional<std::uint64_t> next_own(const std::atomic<bool>& stop);

    // The rows of a chunk rank 0 ran itself.
    void finished(std::uint64_t chunk, std::vector<double> rows);

    // Rank 0's threads are done: answers the other ranks until every row is
    // written and every rank has said it is done.
    void drain();

private:
    struct peer {
        std::uint64_t owed = 0;                // chunks it asked for and has not been granted
        std::deque<std::uint64_t> granted;     // granted, rows not yet back (oldest first)
        bool asked = false, told_no_more = false, done = false;
    };
    bool serve();  // takes what arrived, grants, writes; true if anything happened
    bool full() const;
    void write_ready();

    root_channel& procs_;
    study_writer& writer_;
    std::uint64_t runs_, n_chunks_;
    std::size_t width_;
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
    chunk_feed(cluster& procs, std::uint64_t window);

    // The next granted chunk, or nothing when rank 0 has no more or `stop`
    // is set.  Chunks come in the order the rows must go back.
    std::optional<std::uint64_t> next(const std::atomic<bool>& stop);
    void finished(const std::vector<double>& rows) { procs_.send_rows(rows.data(), rows.size()); }
    // Says this rank is done and waits for its sends.
    void close();

private:
    cluster& procs_;
    bool ended_ = false;
};

}  // namespace study
