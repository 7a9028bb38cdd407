// The program takes no arguments and reads no input; it writes fall.dat and
// fall_lv.dat in the working directory.  --help (or -h) and --version answer
// and write no file; any other argument is ignored.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "io/legacy_run.hpp"

namespace {

constexpr const char* usage =
    "usage: reentry\n"
    "Simulates the built-in descent from orbit and writes its trajectory to fall.dat and\n"
    "fall_lv.dat in the current directory (replacing them); other arguments are ignored.\n"
    "Exit status: 0 done, 2 a trajectory file could not be written.\n";

int print(const char* text) {
    errno = 0;
    if (std::fputs(text, stdout) >= 0 && std::fflush(stdout) == 0) return 0;
    std::fprintf(stderr, "reentry: cannot write to standard output: %s\n", std::strerror(errno != 0 ? errno : EIO));
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") return print(usage);
        if (arg == "--version") return print("reentry " REENTRY_VERSION "\n");
    }
    return io::run_descent();
}
