// One trajectory file: the opening rules, the truncation at the first record,
// buffered writes, and the failure that ends the run with status 2.
#pragma once

#include <fcntl.h>

#include <cstddef>
#include <string>

#include "sim/record_format.hpp"

namespace sim {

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
    [[nodiscard]] bool open(int dir_fd = AT_FDCWD);

    // Appends one record of formatted fields (see format_fields).  The first record goes out at once, from the first
    // byte, and cuts off whatever the file held beyond it; later records are
    // buffered.
    [[nodiscard]] bool write_record(const char (&fields)[fields_text_length]);

    // Stores what is buffered and closes the file; safe to call twice.  A
    // failure to store leaves only whole records in the file.
    [[nodiscard]] bool close();

    const file_failure& failure() const noexcept { return failure_; }

private:
    enum class access { read_write, read_only, write_only };

    bool flush(source_position where);
    bool fail(std::string cause, bool on_write, source_position where);

    static constexpr std::size_t buffer_size = 16384;

    const char* name_;
    int unit_;
    record_layout layout_;
    int fd_ = -1;
    access access_ = access::read_write;
    bool first_written_ = false;
    std::size_t used_ = 0;    // bytes waiting in the buffer
    std::size_t stored_ = 0;  // bytes stored in the file from its first byte
    file_failure failure_;
    char buffer_[buffer_size];
};

}  // namespace sim
