#include "study/cluster.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#ifdef REENTRY_HAVE_MPI
#include <mpi.h>
#endif

namespace study {

#ifdef REENTRY_HAVE_MPI
struct cluster::pending {
    std::vector<double> rows;
    MPI_Request request = MPI_REQUEST_NULL;
};
#else
struct cluster::pending {};
#endif

namespace {

// Set by the launchers of OpenMPI and of other MPI implementations.  A
// program started by hand does not initialise MPI at all: a singleton start
// is slow and may fail in a container.
bool started_by_mpi_launcher() {
    for (const char* name : {"OMPI_COMM_WORLD_SIZE", "PMIX_RANK", "PMI_SIZE", "PMI_RANK"})
        if (std::getenv(name) != nullptr) return true;
    return false;
}

}  // namespace

#ifdef REENTRY_HAVE_MPI

cluster::cluster(int* argc, char*** argv) {
    if (!started_by_mpi_launcher()) return;
    int provided = 0;
    MPI_Init_thread(argc, argv, MPI_THREAD_SERIALIZED, &provided);
    mpi_ = true;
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

namespace {
int as_count(std::size_t count) {
    if (count > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw std::length_error("message too long for MPI");
    return static_cast<int>(count);
}
}  // namespace

void cluster::send_to_root(const double* data, std::size_t count) {
    if (in_flight_.empty()) in_flight_.resize(send_window);
    pending& slot = in_flight_[next_slot_];
    next_slot_ = (next_slot_ + 1) % send_window;
    MPI_Wait(&slot.request, MPI_STATUS_IGNORE);  // the oldest send, if the window is full
    slot.rows.assign(data, data + count);
    MPI_Isend(slot.rows.data(), as_count(count), MPI_DOUBLE, 0, 0, MPI_COMM_WORLD, &slot.request);
}

void cluster::flush() {
    for (pending& slot : in_flight_) MPI_Wait(&slot.request, MPI_STATUS_IGNORE);
}

void cluster::receive_from(int source, double* data, std::size_t count) {
    MPI_Recv(data, as_count(count), MPI_DOUBLE, source, 0, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
}

bool cluster::all_ok(bool ok) {
    if (!mpi_) return ok;
    int mine = ok ? 1 : 0, all = 0;
    MPI_Allreduce(&mine, &all, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
    return all == 1;
}

bool cluster::root_flag(bool flag) {
    if (!mpi_) return flag;
    int value = flag ? 1 : 0;
    MPI_Bcast(&value, 1, MPI_INT, 0, MPI_COMM_WORLD);
    return value == 1;
}

void cluster::abort(int status) {
    if (mpi_) MPI_Abort(MPI_COMM_WORLD, status);
    std::exit(status);
}

#else

cluster::cluster(int*, char***) {
    if (started_by_mpi_launcher())
        std::fputs("warning: built without MPI: every process runs the whole study\n", stderr);
}
cluster::~cluster() = default;
void cluster::flush() {}
void cluster::send_to_root(const double*, std::size_t) { throw std::logic_error("no MPI in this build"); }
void cluster::receive_from(int, double*, std::size_t) { throw std::logic_error("no MPI in this build"); }
bool cluster::all_ok(bool ok) { return ok; }
bool cluster::root_flag(bool flag) { return flag; }
void cluster::abort(int status) { std::exit(status); }

#endif

}  // namespace study
