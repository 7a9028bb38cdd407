/*
 * Wraps MPI messaging between the study's ranks, or stands in for one process when built without
 * MPI. Other ranks send asks, rows and a done message to rank 0 with nonblocking sends. Rank 0
 * probes for them and answers with grants. Each send's buffer lives in a pending record in the
 * in_flight_ deque until reap_sends or flush sees its request complete, so the data outlives the
 * call that queued it. Every call holds the mutex, because MPI is initialised for one calling
 * thread at a time, and the destructor flushes before MPI_Finalize.
 */
#include "study/cluster.hpp"

#include "study/launcher.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#ifdef REENTRY_HAVE_MPI
#include <mpi.h>
#endif

namespace study {

#ifdef REENTRY_HAVE_MPI
// A nonblocking send reads from these fields until its request completes. Appending to a deque
// leaves earlier elements in place, so buffers already handed to MPI stay valid.
struct cluster::pending {
    std::vector<double> rows;  // what a send of rows carries
    std::uint64_t value = 0;   // what an ask or a grant carries
    MPI_Request request = MPI_REQUEST_NULL;
};
#else
// Without MPI no send is ever queued, so a record needs no fields.
struct cluster::pending {};
#endif

#ifdef REENTRY_HAVE_MPI

namespace {

enum tag : int { tag_ask = 1, tag_rows, tag_done, tag_grant };

// Sends in flight per process before the next one waits for the oldest:
// memory stays bounded even when the receiver falls behind.
constexpr std::size_t max_in_flight = 64;

// MPI counts are int. A count above its maximum, e.g. 3,000,000,000 doubles, throws instead of
// wrapping to a wrong length.
int as_count(std::size_t count) {
    if (count > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw std::length_error("message too long for MPI");
    return static_cast<int>(count);
}

}  // namespace

cluster::cluster(int* argc, char*** argv) {
    // Not under a launcher, the cluster stays rank 0 of size 1 with mpi_ false, so the destructor
    // neither flushes nor finalizes.
    if (!started_by_mpi_launcher()) return;
    int provided = 0;
    MPI_Init_thread(argc, argv, MPI_THREAD_SERIALIZED, &provided);
    mpi_ = true;
    // Serialized access is enough because the mutex orders every call. A constructor that throws
    // never runs its destructor, so MPI is finalized here.
    if (provided < MPI_THREAD_SERIALIZED) {
        MPI_Finalize();
        throw std::runtime_error("the MPI library cannot be called from more than one thread");
    }
    MPI_Comm_rank(MPI_COMM_WORLD, &rank_);
    MPI_Comm_size(MPI_COMM_WORLD, &size_);
}

cluster::~cluster() {
    if (!mpi_) return;
    flush();
    MPI_Finalize();
}

void cluster::reap_sends() {
    while (!in_flight_.empty()) {
        int complete = 0;
        // Only at 64 sends in flight does it block on the oldest. It then keeps popping while
        // later ones test complete, and below 64 it stops at the first incomplete one.
        if (in_flight_.size() >= max_in_flight) {
            MPI_Wait(&in_flight_.front().request, MPI_STATUS_IGNORE);
        } else {
            MPI_Test(&in_flight_.front().request, &complete, MPI_STATUS_IGNORE);
            if (complete == 0) return;
        }
        in_flight_.pop_front();
    }
}

void cluster::ask(std::uint64_t chunks) {
    const std::lock_guard<std::mutex> lock(mutex_);
    reap_sends();
    // The record is placed before MPI_Isend, so the address MPI gets is the record's final one.
    pending& p = in_flight_.emplace_back();
    p.value = chunks;
    MPI_Isend(&p.value, 1, MPI_UINT64_T, 0, tag_ask, MPI_COMM_WORLD, &p.request);
}

void cluster::send_rows(const double* data, std::size_t count) {
    const std::lock_guard<std::mutex> lock(mutex_);
    reap_sends();
    pending& p = in_flight_.emplace_back();
    p.rows.assign(data, data + count);
    MPI_Isend(p.rows.data(), as_count(count), MPI_DOUBLE, 0, tag_rows, MPI_COMM_WORLD, &p.request);
}

void cluster::send_done() {
    const std::lock_guard<std::mutex> lock(mutex_);
    reap_sends();
    pending& p = in_flight_.emplace_back();
    // A zero-length message carries nothing but its tag.
    MPI_Isend(nullptr, 0, MPI_BYTE, 0, tag_done, MPI_COMM_WORLD, &p.request);
}

bool cluster::take_grant(std::uint64_t& chunk) {
    const std::lock_guard<std::mutex> lock(mutex_);
    reap_sends();
    int arrived = 0;
    // Probes only rank 0's grant tag, so other messages stay queued, and it returns at once when
    // none has arrived.
    MPI_Iprobe(0, tag_grant, MPI_COMM_WORLD, &arrived, MPI_STATUS_IGNORE);
    if (arrived == 0) return false;
    MPI_Recv(&chunk, 1, MPI_UINT64_T, 0, tag_grant, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    return true;
}

bool cluster::receive(message& m) {
    const std::lock_guard<std::mutex> lock(mutex_);
    reap_sends();
    // A job of one rank has no one to hear from.
    if (size_ == 1) return false;
    int arrived = 0;
    MPI_Status st;
    // Any tag: a rank's messages are then taken in the order it sent them.
    MPI_Iprobe(MPI_ANY_SOURCE, MPI_ANY_TAG, MPI_COMM_WORLD, &arrived, &st);
    if (arrived == 0) return false;
    m.source = st.MPI_SOURCE;
    m.rows.clear();
    switch (st.MPI_TAG) {
        case tag_ask:
            m.what = kind::ask;
            MPI_Recv(&m.chunks, 1, MPI_UINT64_T, st.MPI_SOURCE, tag_ask, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
            return true;
        case tag_rows: {
            m.what = kind::rows;
            int count = 0;
            // The probe's status gives the element count, so the vector is sized exactly before
            // the receive fills it.
            MPI_Get_count(&st, MPI_DOUBLE, &count);
            m.rows.resize(static_cast<std::size_t>(count));
            MPI_Recv(m.rows.data(), count, MPI_DOUBLE, st.MPI_SOURCE, tag_rows, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
            return true;
        }
        case tag_done:
            m.what = kind::done;
            MPI_Recv(nullptr, 0, MPI_BYTE, st.MPI_SOURCE, tag_done, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
            return true;
        default:
            throw std::logic_error("a message with an unknown tag");
    }
}

void cluster::grant(int rank, std::uint64_t chunk) {
    const std::lock_guard<std::mutex> lock(mutex_);
    reap_sends();
    pending& p = in_flight_.emplace_back();
    p.value = chunk;
    MPI_Isend(&p.value, 1, MPI_UINT64_T, rank, tag_grant, MPI_COMM_WORLD, &p.request);
}

void cluster::flush() {
    const std::lock_guard<std::mutex> lock(mutex_);
    // The destructor relies on this to keep buffers alive until MPI has finished with them.
    for (pending& p : in_flight_) MPI_Wait(&p.request, MPI_STATUS_IGNORE);
    in_flight_.clear();
}

bool cluster::all_ok(bool ok) {
    if (!mpi_) return ok;
    const std::lock_guard<std::mutex> lock(mutex_);
    int mine = ok ? 1 : 0, all = 0;
    // MIN over 0 and 1: ranks reporting 1, 1 and 0 give 0, so every rank returns false.
    MPI_Allreduce(&mine, &all, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
    return all == 1;
}

bool cluster::root_flag(bool flag) {
    if (!mpi_) return flag;
    const std::lock_guard<std::mutex> lock(mutex_);
    int value = flag ? 1 : 0;
    // The other ranks' own arguments are overwritten by rank 0's.
    MPI_Bcast(&value, 1, MPI_INT, 0, MPI_COMM_WORLD);
    return value == 1;
}

std::uint64_t cluster::root_value(std::uint64_t value) {
    if (!mpi_) return value;
    const std::lock_guard<std::mutex> lock(mutex_);
    MPI_Bcast(&value, 1, MPI_UINT64_T, 0, MPI_COMM_WORLD);
    return value;
}

void cluster::abort(int status) {
    if (mpi_) MPI_Abort(MPI_COMM_WORLD, status);
    // Also ends the process when there is no MPI, keeping the noreturn promise.
    std::exit(status);
}

#else

// Here receive finds nothing and the calls meant for other ranks throw, since a cluster of one is
// only ever rank 0.
cluster::cluster(int*, char***) {
    if (started_by_mpi_launcher())
        std::fputs("warning: built without MPI: every process runs the whole study\n", stderr);
}
cluster::~cluster() = default;
void cluster::reap_sends() {}
void cluster::flush() {}
void cluster::ask(std::uint64_t) { throw std::logic_error("no MPI in this build"); }
void cluster::send_rows(const double*, std::size_t) { throw std::logic_error("no MPI in this build"); }
void cluster::send_done() { throw std::logic_error("no MPI in this build"); }
bool cluster::take_grant(std::uint64_t&) { throw std::logic_error("no MPI in this build"); }
bool cluster::receive(message&) { return false; }
void cluster::grant(int, std::uint64_t) { throw std::logic_error("no MPI in this build"); }
bool cluster::all_ok(bool ok) { return ok; }
bool cluster::root_flag(bool flag) { return flag; }
std::uint64_t cluster::root_value(std::uint64_t value) { return value; }
void cluster::abort(int status) { std::exit(status); }

#endif

}  // namespace study
