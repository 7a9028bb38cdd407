#include "io/trajectory_file.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace io {
namespace {

const char* base_name(const char* path) noexcept {
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// Writes [data, data + size); returns how many bytes were stored, all of
// them unless errno says why not.
std::size_t write_all(int fd, const char* data, std::size_t size) noexcept {
    std::size_t stored = 0;
    while (stored < size) {
        const ssize_t n = ::write(fd, data + stored, size - stored);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (n == 0) {
            errno = EIO;
            break;
        }
        stored += static_cast<std::size_t>(n);
    }
    return stored;
}

// The call stack of the caller, one numbered frame a line, names demangled.
void print_backtrace() {
    void* frames[64];
    const int depth = ::backtrace(frames, 64);
    char** symbols = ::backtrace_symbols(frames, depth);
    if (symbols == nullptr) {
        ::backtrace_symbols_fd(frames + 1, depth - 1, STDERR_FILENO);
        return;
    }
    for (int i = 1; i < depth; ++i) {  // frame 0 is this function
        std::string line = symbols[i];  // "module(mangled+offset) [address]"
        const std::size_t open = line.find('('), plus = line.find('+', open);
        if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
            int status = 0;
            char* name = abi::__cxa_demangle(line.substr(open + 1, plus - open - 1).c_str(), nullptr, nullptr,
                                             &status);
            if (status == 0 && name != nullptr) line.replace(open + 1, plus - open - 1, name);
            std::free(name);
        }
        std::fprintf(stderr, "#%d  %s\n", i - 1, line.c_str());
    }
    std::free(symbols);
}

}  // namespace

void print_failure(const file_failure& failure) {
    std::fflush(stderr);
    if (failure.on_write)
        std::fprintf(stderr, "At line %u of file %s (unit = %d, file = '%s')\n",
                     failure.where.line, base_name(failure.where.file),
                     failure.unit, failure.name);
    else
        std::fprintf(stderr, "At line %u of file %s (unit = %d)\n",
                     failure.where.line, base_name(failure.where.file),
                     failure.unit);
    std::fprintf(stderr, "Runtime error: %s\n\nError termination. Backtrace:\n", failure.cause.c_str());
    print_backtrace();
}

bool prepare_process() noexcept {
    bool ok = true;
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // open() takes the lowest free descriptor, which is this one, unless
        // another thread has just filled it.
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened == fd) continue;
        if (opened >= 0) ::close(opened);
        if (::fcntl(fd, F_GETFD) == -1) ok = false;
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (::sigaction(SIGXFSZ, &ignore, nullptr) != 0) ok = false;
    return ok;
}

trajectory_file::~trajectory_file() { (void)close(); }

bool trajectory_file::fail(std::string cause, bool on_write, source_position where) {
    failure_ = file_failure{unit_, name_, on_write, std::move(cause), where};
    return false;
}

bool trajectory_file::open(int dir_fd) {
    constexpr mode_t mode = 0666;  // narrowed by the umask
    // O_NONBLOCK: a FIFO without a peer must not hang the run; it is refused below.
    constexpr int flags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    access_ = access::read_write;
    fd_ = ::openat(dir_fd, name_, O_RDWR | O_CREAT | flags, mode);
    if (fd_ < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
        access_ = access::read_only;
        fd_ = ::openat(dir_fd, name_, O_RDONLY | flags);
        if (fd_ < 0 && (errno == EACCES || errno == EPERM || errno == ENOENT)) {
            access_ = access::write_only;
            fd_ = ::openat(dir_fd, name_, O_WRONLY | O_CREAT | flags, mode);
        }
    }
    const auto open_failure = [this](const char* reason, source_position where) {
        return fail("Cannot open file '" + std::string(name_) + "': " + reason, false, where);
    };
    constexpr const char* not_storable = "Not a file records can be stored in (a FIFO or socket)";
    struct stat st {};
    if (fd_ < 0) {
        const int error = errno;
        // A FIFO without a reader refuses a write-only open; say what it is.
        const bool fifo = error == ENXIO && ::fstatat(dir_fd, name_, &st, 0) == 0 &&
                          (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
        return open_failure(fifo ? not_storable : std::strerror(error), source_position::current());
    }

    const char* refusal = nullptr;
    if (::fstat(fd_, &st) != 0) refusal = std::strerror(errno);
    else if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) refusal = not_storable;
    if (refusal != nullptr) {
        ::close(fd_);
        fd_ = -1;
        return open_failure(refusal, source_position::current());
    }
    // Writes block again where the device wants them to (a terminal, say).
    const int status_flags = ::fcntl(fd_, F_GETFL);
    if (status_flags != -1) (void)::fcntl(fd_, F_SETFL, status_flags & ~O_NONBLOCK);
    regular_ = S_ISREG(st.st_mode);
    device_ = st.st_dev;
    inode_ = st.st_ino;
    old_size_ = regular_ ? st.st_size : 0;
    return true;
}

bool trajectory_file::distinct_from(const trajectory_file& other) {
    if (fd_ < 0 || other.fd_ < 0 || !regular_ || !other.regular_) return true;
    if (device_ != other.device_ || inode_ != other.inode_) return true;
    return fail("Cannot open file '" + std::string(name_) + "': It is the same file as '" +
                    std::string(other.name_) + "'",
                false, source_position::current());
}

bool trajectory_file::write_first_or_flush(const char (&fields)[fields_text_length]) {
    if (access_ == access::read_only)
        return fail("Cannot write to file opened for READ", true, source_position::current());
    if (buffer_size - used_ < max_record_length && !flush(source_position::current()))
        return false;
    used_ += lay_out_record(fields, layout_, buffer_ + used_);
    if (first_written_) return true;

    // The first record replaces the old content: keep the bytes it
    // overwrites, store it, then cut a regular file after it.
    first_written_ = true;
    const std::size_t length = used_;
    if (access_ == access::read_write && regular_ && old_size_ > 0) {
        const ssize_t n = ::pread(fd_, saved_bytes_, length, 0);
        saved_ = n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    if (!flush(source_position::current())) return false;
    if (regular_ && ::ftruncate(fd_, static_cast<off_t>(length)) != 0)
        return fail(std::strerror(errno), true, source_position::current());
    return true;
}

void trajectory_file::restore_first_bytes(std::size_t stored) noexcept {
    const int error = errno;
    const std::size_t back = stored < saved_ ? stored : saved_;
    const bool restored = ::pwrite(fd_, saved_bytes_, back, 0) == static_cast<ssize_t>(back);
    // Bytes stored beyond the old end had nothing under them.
    if (restored && static_cast<off_t>(stored) > old_size_) (void)::ftruncate(fd_, old_size_);
    errno = error;
}

bool trajectory_file::flush(source_position where) {
    const std::size_t size = used_;
    used_ = 0;
    if (size == 0) return true;
    const std::size_t stored = write_all(fd_, buffer_, size);
    stored_ += stored;
    if (stored == size) return true;
    const int error = errno;
    if (stored_ == stored && stored > 0 && saved_ > 0) {
        // The first record, partly stored over old content: put the old bytes back.
        restore_first_bytes(stored);
        stored_ = 0;
        return fail(std::strerror(error), true, where);
    }
    // Leave whole records only: cut off a partly stored one where the file allows.
    const std::size_t whole = stored_ - stored_ % record_length(layout_);
    if (whole != stored_ && ::ftruncate(fd_, static_cast<off_t>(whole)) == 0) stored_ = whole;
    return fail(std::strerror(error), true, where);
}

bool trajectory_file::close() {
    if (fd_ < 0) return true;
    bool ok = flush(source_position::current());
    if (::close(fd_) != 0 && ok) ok = fail(std::strerror(errno), true, source_position::current());
    fd_ = -1;
    return ok;
}

}  // namespace io
