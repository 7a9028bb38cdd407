/*
 * Gives tests a private temporary directory, whole-file helpers, parsers for trajectory records,
 * and two ways to run code in a forked child: the descent itself through io::run_descent on the
 * directory's descriptor, or a built program through execv. Both runners fork with two pipes and
 * set up descriptors, an alarm and resource limits in the child. The parent's side goes through
 * collect, which reads each pipe to end of file and then reaps the child. A scratch_dir must
 * outlive any descent run in it, since the child writes through its open descriptor.
 */
#include "test_support.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "io/legacy_run.hpp"

namespace test_support {
namespace {

constexpr uid_t nobody_uid = 65534;
constexpr gid_t nogroup_gid = 65534;

// Reads until read returns 0 at end of file or a negative value on error, then closes the
// descriptor, so each pipe end is drained exactly once.
std::string drain(int fd) {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

// The parent's side of a forked child: closes the write ends, reads both
// pipes to the end and waits for the child's status.
child_result collect(pid_t pid, const int (&err_pipe)[2], const int (&out_pipe)[2]) {
    ::close(err_pipe[1]);
    ::close(out_pipe[1]);
    child_result result;
    result.standard_output = drain(out_pipe[0]);
    result.standard_error = drain(err_pipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal, such as SIGALRM from the timeout, reports -1 here and the signal
    // number below; a normal exit leaves signal at 0.
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return result;
}

}  // namespace

scratch_dir::scratch_dir() {
    // mkdtemp replaces the six X characters in place, which is why the template is a writable
    // std::string and path_ is taken from it afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "reentry-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    ::chmod(path_.c_str(), 0777);
    // run_descent_in_child hands this descriptor to the descent, so the child's files land here
    // whatever its working directory is.
    fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("cannot open scratch directory");
}

scratch_dir::~scratch_dir() {
    ::close(fd_);
    std::error_code ignored;
    // Tests may leave the directory at 0555, so its permissions are restored before remove_all
    // deletes the entries; errors are ignored because a destructor must not throw.
    std::filesystem::permissions(path_, std::filesystem::perms::all, ignored);
    std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& content, unsigned mode) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

std::vector<std::string> lines_of(const std::string& content) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // The CR LF after each record is dropped: "a\r\nb" gives "a" and "b", a trailing CR LF adds no
    // empty line, and empty content gives no lines.
    for (std::size_t end; (end = content.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(content.substr(start, end - start));
    if (start != content.size()) lines.push_back(content.substr(start));  // unterminated tail
    return lines;
}

std::vector<double> numbers_of(const std::string& line) {
    // Fields are 15 characters wide, and a 128-character line has one more between them: 128
    // characters give starts 0, 16, …, 112 and 120 give 0, 15, …, 105, eight fields each; text
    // strtod cannot parse reads as 0.
    const std::size_t stride = line.size() == 128 ? 16 : 15;
    std::vector<double> numbers;
    for (std::size_t i = 0; i + 15 <= line.size(); i += stride)
        numbers.push_back(std::strtod(line.substr(i, 15).c_str(), nullptr));
    return numbers;
}

sim::scenario descent_settings::scenario() const {
    sim::scenario s = sim::builtin_scenario();
    const auto wide = [this](std::size_t i) { return static_cast<double>(state[i]); };  // exact
    s.entry.position_km = std::array<double, 2>{wide(0), wide(1)};
    s.entry.velocity_km_s = std::array<double, 2>{wide(2), wide(3)};
    s.run.abs_tol = static_cast<double>(abs_tol);
    return s;
}

child_result run_descent_in_child(const scratch_dir& dir, const child_options& options) {
    int err_pipe[2], out_pipe[2];
    if (::pipe(err_pipe) != 0 || ::pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(err_pipe[1], STDERR_FILENO);
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::close(err_pipe[0]);
        ::close(out_pipe[0]);
        ::alarm(options.timeout_seconds);
        // Closed after the dup2, so descriptor 2 is free when the descent starts and nothing it
        // writes there is captured.
        if (options.close_stderr) ::close(STDERR_FILENO);
        if (options.file_size_limit >= 0) {
            ::signal(SIGXFSZ, options.ignore_sigxfsz ? SIG_IGN : SIG_DFL);
            const rlimit limit{static_cast<rlim_t>(options.file_size_limit),
                               static_cast<rlim_t>(options.file_size_limit)};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(124);
        }
        if (options.unprivileged && ::geteuid() == 0) {
            // Supplementary groups and the group id change before setuid, because once the user id
            // is nobody the process may no longer change them.
            if (::setgroups(0, nullptr) != 0 || ::setgid(nogroup_gid) != 0 || ::setuid(nobody_uid) != 0)
                ::_exit(125);
        }
        const int status = io::run_descent(dir.fd(), nullptr, options.settings.scenario());
        // _exit skips stdio flushing, so anything still buffered would otherwise be lost.
        std::fflush(nullptr);
        ::_exit(status);
    }
    return collect(pid, err_pipe, out_pipe);
}

child_result run_program(const std::string& program, const std::vector<std::string>& args,
                         const program_options& options) {
    int err_pipe[2], out_pipe[2];
    if (::pipe(err_pipe) != 0 || ::pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
    // argv is built before the fork; the const_cast is needed only because execv takes char*
    // const[].
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(err_pipe[1], STDERR_FILENO);
        // With output_path set, standard output goes to that file, the pipe gets nothing and
        // standard_output comes back empty.
        if (!options.output_path.empty()) {
            const int fd = ::open(options.output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) ::_exit(126);
        } else {
            ::dup2(out_pipe[1], STDOUT_FILENO);
        }
        // Closing all four pipe ends once they are duplicated lets the parent's reads reach end of
        // file when the program exits.
        for (const int fd : {err_pipe[0], err_pipe[1], out_pipe[0], out_pipe[1]}) ::close(fd);
        if (options.close_stdout) ::close(STDOUT_FILENO);
        ::alarm(options.timeout_seconds);
        if (options.address_space_limit >= 0) {
            const rlimit limit{static_cast<rlim_t>(options.address_space_limit),
                               static_cast<rlim_t>(options.address_space_limit)};
            if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(124);
        }
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    return collect(pid, err_pipe, out_pipe);
}

}  // namespace test_support
