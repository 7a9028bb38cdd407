// One trajectory file: the opening rules, the truncation at the first record,
// buffered writes, and the failure that ends the run with status 2.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

#include "io/record_format.hpp"

namespace io {

// A statement's place in the source, taken where a failure is detected.
struct source_position {
    const char* file;
    unsigned line;
    static constexpr source_position current(const char* file = __builtin_FILE(),
                                             unsigned line = __builtin_LINE()) noexcept {
        return {file, line};
    }
};

// Why and where a trajectory file failed; `print_failure` turns it into the
// diagnostic on standard error.
struct file_failure {
    int unit = 0;
    const char* name = "";
    bool on_write = false;  // the position line names the file for a failed write
    std::string cause;
    source_position where;
};

// Writes the diagnostic (position line, cause, backtrace) to standard error.
void print_failure(const file_failure& failure);

// Start-up guard for a process that opens trajectory files: descriptors 0-2
// are made open (on /dev/null where closed), so that no trajectory file can
// become standard error and receive a diagnostic; and SIGXFSZ is ignored for
// good, so that an exceeded file-size limit is a failed write ("File too
// large") and not a kill in the middle of a record.  Idempotent, and safe
// when runs start side by side (the disposition is never put back, which
// would let one run's end expose another run to the signal).  False when a
// closed standard descriptor could not be opened.
[[nodiscard]] bool prepare_process() noexcept;

class trajectory_file {
public:
    trajectory_file(const char* name, int unit, record_layout layout) noexcept
        : name_(name), unit_(unit), layout_(layout) {}
    trajectory_file(const trajectory_file&) = delete;
    trajectory_file& operator=(const trajectory_file&) = delete;
    ~trajectory_file();

    // Opens `name` relative to `dir_fd` (AT_FDCWD: the working directory):
    // read-write with creation, never emptying an existing file; on access
    // denied, not permitted or a read-only file system, read-only; if that is
    // denied, not permitted or the file is missing, write-only with creation.
    // Opening never blocks: a FIFO or socket is refused, as records cannot be
    // stored in one.
    [[nodiscard]] bool open(int dir_fd = AT_FDCWD);

    // Refuses `other` being the same regular file as this one (two names, or
    // links, for one file), which would interleave both layouts.  Call after
    // both are open; the failure is this file's.
    [[nodiscard]] bool distinct_from(const trajectory_file& other);

    // Appends one record of formatted fields (see format_fields).  The first
    // record goes out at once, from the first byte, and cuts off whatever a
    // regular file held beyond it; later records are buffered.  If the first
    // record cannot be stored whole, the bytes it overwrote are put back (when
    // the file could be opened for reading), so the old file stays as it was.
    [[nodiscard]] bool write_record(const char (&fields)[fields_text_length]) {
        // Every record after the first that fits in the buffer: inline.
        if (first_written_ && buffer_size - used_ >= max_record_length) {
            used_ += lay_out_record(fields, layout_, buffer_ + used_);
            return true;
        }
        return write_first_or_flush(fields);
    }

    // Stores what is buffered and closes the file; safe to call twice.  A
    // failure to store leaves only whole records in the file.
    [[nodiscard]] bool close();

    const file_failure& failure() const noexcept { return failure_; }

private:
    enum class access { read_write, read_only, write_only };

    bool write_first_or_flush(const char (&fields)[fields_text_length]);
    bool flush(source_position where);
    void restore_first_bytes(std::size_t stored) noexcept;
    bool fail(std::string cause, bool on_write, source_position where);

    static constexpr std::size_t buffer_size = 16384;

    const char* name_;
    int unit_;
    record_layout layout_;
    int fd_ = -1;
    access access_ = access::read_write;
    bool first_written_ = false;
    bool regular_ = false;         // a regular file: cut at the first record
    dev_t device_ = 0;
    ino_t inode_ = 0;
    off_t old_size_ = 0;           // the file's size when opened
    std::size_t saved_ = 0;        // bytes of old content kept in saved_bytes_
    char saved_bytes_[max_record_length];
    std::size_t used_ = 0;    // bytes waiting in the buffer
    std::size_t stored_ = 0;  // bytes stored in the file from its first byte
    file_failure failure_;
    char buffer_[buffer_size];
};

}  // namespace io
