/*
 * Opens a trajectory file, falling back from read-write to read-only to write-only, then takes
 * records through a fixed buffer and stores them with a write loop that retries interrupted calls.
 * The first record is stored at once and the file is cut to its length, so old content beyond it
 * goes; later records wait in the buffer until it is nearly full or the file closes. `used_`
 * counts buffered bytes and `stored_` counts bytes stored from the file's start; a failed store
 * trims the file back to whole records. Each failure is kept with its source position, and
 * `print_failure` turns it into a diagnostic with a demangled backtrace.
 */
#include "sim/trajectory_file.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim {
namespace {

// Takes the text after the last slash, or the whole path if there is none: "sim/a.cpp" gives
// "a.cpp".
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
            // An interrupted write is retried; any other error stops the loop and leaves the
            // write's errno for the caller.
            if (errno == EINTR) continue;
            break;
        }
        if (n == 0) {
            // A write that stores nothing would loop forever, so it is treated as an I/O error and
            // gives the caller a cause.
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
        // Only a non-empty name between '(' and '+' is demangled; "m(+0x10)" stays as it is.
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
    // Flushes first so that output already buffered on standard error comes before the diagnostic.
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

// The result is dropped here; any failure is still held in `failure_`.
trajectory_file::~trajectory_file() { (void)close(); }

bool trajectory_file::fail(std::string cause, bool on_write, source_position where) {
    failure_ = file_failure{unit_, name_, on_write, std::move(cause), where};
    return false;
}

bool trajectory_file::open(int dir_fd) {
    constexpr mode_t mode = 0666;  // narrowed by the umask
    access_ = access::read_write;
    // O_CREAT without O_TRUNC keeps an existing file's content until the first record cuts it.
    fd_ = ::openat(dir_fd, name_, O_RDWR | O_CREAT | O_CLOEXEC, mode);
    if (fd_ < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
        access_ = access::read_only;
        fd_ = ::openat(dir_fd, name_, O_RDONLY | O_CLOEXEC);
        if (fd_ < 0 && (errno == EACCES || errno == EPERM || errno == ENOENT)) {
            access_ = access::write_only;
            fd_ = ::openat(dir_fd, name_, O_WRONLY | O_CREAT | O_CLOEXEC, mode);
        }
    }
    if (fd_ < 0) {
        const std::string reason = std::strerror(errno);
        return fail("Cannot open file '" + std::string(name_) + "': " + reason, false,
                    source_position::current());
    }
    return true;
}

bool trajectory_file::write_record(const char (&fields)[fields_text_length]) {
    if (access_ == access::read_only)
        return fail("Cannot write to file opened for READ", true, source_position::current());
    // Flushes when less than one longest record fits, so the layout below cannot run past the
    // buffer.
    if (buffer_size - used_ < max_record_length && !flush(source_position::current()))
        return false;
    used_ += lay_out_record(fields, layout_, buffer_ + used_);
    if (first_written_) return true;

    // The first record replaces the old content: store it, then cut the file.
    first_written_ = true;
    // Taken before the flush, which resets `used_` to zero; with nothing buffered before, this is
    // the first record's length.
    const std::size_t length = used_;
    if (!flush(source_position::current())) return false;
    if (::ftruncate(fd_, static_cast<off_t>(length)) != 0)
        return fail(std::strerror(errno), true, source_position::current());
    return true;
}

bool trajectory_file::flush(source_position where) {
    const std::size_t size = used_;
    // Resetting first means that after a failed store the buffered bytes are dropped and only the
    // failure remains.
    used_ = 0;
    if (size == 0) return true;
    const std::size_t stored = write_all(fd_, buffer_, size);
    stored_ += stored;
    if (stored == size) return true;
    // Saved because the ftruncate below may change errno.
    const int error = errno;
    // Leave whole records only: cut off a partly stored one where the file allows.
    const std::size_t whole = stored_ - stored_ % record_length(layout_);
    if (whole != stored_ && ::ftruncate(fd_, static_cast<off_t>(whole)) == 0) stored_ = whole;
    return fail(std::strerror(error), true, where);
}

bool trajectory_file::close() {
    if (fd_ < 0) return true;
    bool ok = flush(source_position::current());
    // A close error is recorded only when the flush succeeded, so the first failure is the one
    // kept.
    if (::close(fd_) != 0 && ok) ok = fail(std::strerror(errno), true, source_position::current());
    fd_ = -1;
    return ok;
}

}  // namespace sim
