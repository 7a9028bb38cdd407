// The processes of a study: one, or the ranks of an MPI job.  Everything MPI
// lives behind this interface, so a build without MPI has the same study.
#pragma once

#include <cstddef>
#include <vector>

namespace study {

class cluster {
public:
    // Joins the MPI job when the program was started by an MPI launcher and
    // the build has MPI; otherwise a cluster of one process.  Row transfers
    // happen on one thread at a time, from any thread.
    cluster(int* argc, char*** argv);
    ~cluster();
    cluster(const cluster&) = delete;
    cluster& operator=(const cluster&) = delete;

    int rank() const noexcept { return rank_; }
    int size() const noexcept { return size_; }

    // Rows from a worker rank to rank 0, in order: each rank's messages arrive
    // in the order they were sent.  A send copies the rows and returns; at
    // most `send_window` sends are in flight, so a rank may run that far
    // ahead of rank 0's writing and no further (memory stays bounded on both
    // sides).  flush() waits for all of them.
    void send_to_root(const double* data, std::size_t count);
    void flush();
    static constexpr std::size_t send_window = 64;
    void receive_from(int source, double* data, std::size_t count);

    // Every rank learns rank 0's `flag` (a collective).
    bool root_flag(bool flag);

    // Every rank learns whether all succeeded (a collective; false on any
    // failing rank).
    bool all_ok(bool ok);

    // Ends every process of the job now, e.g. after rank 0 failed to write
    // while others may wait to send.
    [[noreturn]] void abort(int status);

private:
    int rank_ = 0, size_ = 1;
    bool mpi_ = false;
    struct pending;
    std::vector<pending> in_flight_;  // a ring of send_window slots
    std::size_t next_slot_ = 0;
};

}  // namespace study
