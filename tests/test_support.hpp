// Scratch directories, file helpers and running the descent in a child
// process (optionally as an unprivileged user, so that permission cases hold
// when the tests run as root).
#pragma once

#include <array>
#include <string>
#include <vector>

#include "io/legacy_run.hpp"
#include "sim/model.hpp"

namespace test_support {

class scratch_dir {
public:
    scratch_dir();  // world-writable, so an unprivileged child can create files
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;

    const std::string& path() const { return path_; }
    int fd() const { return fd_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
    int fd_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content, unsigned mode = 0666);
bool exists(const std::string& path);

// A trajectory file split into its lines, each without the CR LF.
std::vector<std::string> lines_of(const std::string& content);
// The eight numbers of one line of either layout.
std::vector<double> numbers_of(const std::string& line);

struct child_result {
    int exit_status;  // -1 if the child did not exit normally
    int signal = 0;   // the signal that ended it, if one did
    std::string standard_error;
    std::string standard_output;
};

// What a test may vary of the legacy program's run; the program always runs
// with the defaults.
struct descent_settings {
    std::array<float, 4> state = sim::initial_state();
    float abs_tol = 1e-8f;
    sim::scenario scenario() const;  // the built-in one with this state and tolerance
};

struct child_options {
    bool unprivileged = false;    // a root parent drops the child to nobody/nogroup
    long file_size_limit = -1;    // RLIMIT_FSIZE in bytes; -1: none
    bool ignore_sigxfsz = true;   // with a size limit: as a parent that ignores it would leave it
    bool close_stderr = false;    // start with descriptor 2 closed (nothing is captured)
    unsigned timeout_seconds = 60;  // SIGALRM ends a child that hangs
    descent_settings settings;
};

// Runs the descent in a forked child writing into `dir`.
child_result run_descent_in_child(const scratch_dir& dir, const child_options& options = {});

struct program_options {
    std::string output_path;      // standard output goes to this file instead of being captured
    bool close_stdout = false;    // start with descriptor 1 closed
    long address_space_limit = -1;  // RLIMIT_AS in bytes; -1: none
    unsigned timeout_seconds = 60;
};

// Runs a built program with `args` (argv[0] is `program`).
child_result run_program(const std::string& program, const std::vector<std::string>& args,
                         const program_options& options = {});

}  // namespace test_support
