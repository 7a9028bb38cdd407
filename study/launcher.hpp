// Whether this process was started by an MPI launcher (mpirun, mpiexec,
// srun): the variables OpenMPI's and other implementations' launchers set.
// Without them a program does not load or initialise MPI at all: a singleton
// start is slow and may fail in a container.
#pragma once

#include <cstdlib>

namespace study {

inline bool started_by_mpi_launcher() noexcept {
    for (const char* name : {"OMPI_COMM_WORLD_SIZE", "PMIX_RANK", "PMI_SIZE", "PMI_RANK"})
        if (std::getenv(name) != nullptr) return true;
    return false;
}

}  // namespace study
