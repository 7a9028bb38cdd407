// reentry-summary [--csv] [FILE]: a report of the flight in a trajectory file
// (fall.dat by default), or its records as CSV.  Never modifies its input.
// Exit status: 0 done, 1 bad input or output failure, 2 usage.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>
#include <new>
#include <string>

#include "io/flight_summary.hpp"

namespace {

constexpr const char* usage =
    "usage: reentry-summary [--csv] [FILE]\n"
    "Reports the flight recorded in a trajectory file (FILE defaults to fall.dat);\n"
    "--csv writes its records as CSV with a header row instead.\n"
    "Exit status: 0 done, 1 bad input or output failure, 2 usage error.\n";

int fail(const std::string& message) {
    std::cerr << "reentry-summary: " << message << "\n";
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    bool csv = false;
    std::string path = "fall.dat";
    int files = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--csv") == 0) {
            csv = true;
        } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::cout << usage;
            return std::cout.flush() ? 0 : fail(std::string("cannot write the output: ") + std::strerror(errno));
        } else if (argv[i][0] == '-' || ++files > 1) {
            std::cerr << usage;
            return 2;
        } else {
            path = argv[i];
        }
    }
    // Checked before any file is opened, which would otherwise take its place.
    if (::fcntl(STDOUT_FILENO, F_GETFD) == -1) return fail("cannot write the output: standard output is closed");
    try {
        io::trajectory_reader in(path);
        if (csv) io::copy_csv(in, std::cout);
        else io::print_report(std::cout, io::summarise(in));
    } catch (const io::bad_input& e) {
        return fail(e.what());
    } catch (const std::bad_alloc&) {
        return fail(io::escaped(path, true) + ": out of memory");
    } catch (const std::exception& e) {
        return fail(io::escaped(path, true) + ": " + e.what());
    }
    if (!std::cout.flush()) return fail(std::string("cannot write the output: ") + std::strerror(errno));
    return 0;
}
