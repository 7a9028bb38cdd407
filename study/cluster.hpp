// The processes of a study: one, or the ranks of an MPI job.  Everything MPI
// lives behind this interface, so a build without MPI has the same study.
// Calls may come from any thread; they take turns on an internal lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace study {

// The other ranks as rank 0 sees them: what the handing out of chunks needs.
// A cluster in a study; tests stand in for it.
class root_channel {
public:
    // Messages from the other ranks.  Each rank's arrive in the order it sent
    // them.
    enum class kind { ask, rows, done };
    struct message {
        int source = 0;
        kind what = kind::ask;
        std::uint64_t chunks = 0;  // ask: how many more chunks it wants
        std::vector<double> rows;  // rows: the rows of its oldest chunk not yet returned
    };

    virtual int size() const = 0;
    // The next message from any rank, if one has arrived.
    virtual bool receive(message& m) = 0;
    // Sends `rank` a chunk to run; the grant copies what it sends.
    virtual void grant(int rank, std::uint64_t chunk) = 0;
    // Waits until every send of this process has completed.
    virtual void flush() = 0;

protected:
    ~root_channel() = default;
};

class cluster final : public root_channel {
public:
    // Joins the MPI job when the program was started by an MPI launcher and
    // the build has MPI; otherwise a cluster of one process.
    cluster(int* argc, char*** argv);
    ~cluster();
    cluster(const cluster&) = delete;
    cluster& operator=(const cluster&) = delete;

    int rank() const noexcept { return rank_; }
    int size() const override { return size_; }

    // Another rank to rank 0.  Every send copies what it sends and returns.
    void ask(std::uint64_t chunks);
    void send_rows(const double* data, std::size_t count);
    void send_done();
    // The next chunk rank 0 granted, if one has arrived.
    bool take_grant(std::uint64_t& chunk);

    // Rank 0.
    bool receive(message& m) override;
    void grant(int rank, std::uint64_t chunk) override;

    void flush() override;

    // Every rank learns rank 0's `flag` or `value` (a collective).
    bool root_flag(bool flag);
    std::uint64_t root_value(std::uint64_t value);

    // Every rank learns whether all succeeded (a collective; false on any
    // failing rank).
    bool all_ok(bool ok);

    // Ends every process of the job now, e.g. after rank 0 failed to write
    // while others may wait for it.
    [[noreturn]] void abort(int status);

private:
    struct pending;
    void reap_sends();  // forgets the completed sends; waits while too many are in flight
    int rank_ = 0, size_ = 1;
    [[maybe_unused]] bool mpi_ = false;  // a cluster of one (built without MPI) never reads it
    std::mutex mutex_;  // MPI is initialised for one calling thread at a time
    std::deque<pending> in_flight_;
};

}  // namespace study
