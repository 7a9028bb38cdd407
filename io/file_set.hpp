// Output files that appear only whole, and only as a set.
//
// Each file is written under a temporary name in its directory, created
// exclusively (never through a planted symlink), then completed: flushed,
// synced and closed.  Only when every file of the set is complete does
// commit_set() rename them over their real names, under a lock on the
// directory, with the old files kept aside until all new ones are in place
// and put back on any failure.  So a reader, a crash, a full disk or a
// concurrent run sees either the whole old set or the whole new one.
//
// Every temporary is locked by its program until it is renamed or removed,
// so a later program can tell a temporary left by one that was killed
// (SIGKILL, SIGQUIT, a crash) from one still being written, and remove it.
#pragma once

#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace io {

class output_file {
public:
    output_file() = default;
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;
    // Removes a temporary from open(); closes and keeps one from
    // open_named() or adopt(), which a later run means to find.
    ~output_file() {
        if (lasting_) keep();
        else discard();
    }

    // A new temporary file `dir/.name.XXXXXX` for `dir/name`, created and
    // locked under the directory's lock (see remove_stale_temporaries).
    [[nodiscard]] bool open(const std::string& dir, const std::string& name);
    // A temporary under a fixed name (`temp` in `dir`), created exclusively
    // and locked while open: one a later run must find again.  Created and
    // locked under the directory's lock, which adopt() takes too, so that no
    // one finds it unlocked.
    [[nodiscard]] bool open_named(const std::string& dir, const std::string& name, const std::string& temp);
    // Takes over an existing regular file `dir/temp` of this user and locks
    // it, before anything reads or changes it; fails, leaving it untouched,
    // when another program holds it (then busy() says so).
    [[nodiscard]] bool adopt(const std::string& dir, const std::string& name, const std::string& temp);
    // Cuts an adopted file to `length` bytes, to append to.
    [[nodiscard]] bool cut(std::size_t length);
    // The last adopt() found the file locked by another program.
    bool busy() const noexcept { return busy_; }

    [[nodiscard]] bool write(const char* data, std::size_t size);
    [[nodiscard]] bool write(const std::string& text) { return write(text.data(), text.size()); }
    // Writes out what is buffered; the file stays open.
    [[nodiscard]] bool flush();
    // Bytes written but not yet handed to the system.
    std::size_t buffered() const noexcept { return used_; }
    // Flushes, syncs and closes; the file keeps its temporary name.
    [[nodiscard]] bool complete();
    // complete(), then renames it alone over its name.
    [[nodiscard]] bool commit();
    // Closes and removes the temporary file.
    void discard() noexcept;
    // Closes the file and leaves it under its temporary name.
    void keep() noexcept;

    int descriptor() const noexcept { return fd_; }
    const std::string& error() const noexcept { return error_; }
    const std::string& path() const noexcept { return final_; }
    const std::string& temp_path() const noexcept { return temp_; }
    bool completed() const noexcept { return completed_; }

private:
    friend bool commit_set(const std::string&, std::span<output_file* const>, std::string&);
    bool fail(const std::string& what);
    bool take(int fd, const std::string& dir, const std::string& name, const std::string& temp);
    void forget_temp() noexcept;

    static constexpr std::size_t buffer_size = 65536;
    int fd_ = -1;
    int lock_fd_ = -1;  // holds the temporary's lock after complete() closed fd_
    int slot_ = -1;  // in the list of temporaries a signal removes
    bool completed_ = false;
    bool lasting_ = false;  // from open_named() or adopt()
    bool busy_ = false;
    std::string temp_, final_, error_;
    std::vector<char> buffer_;
    std::size_t used_ = 0;
};

// Renames every completed file of `files` (all in one directory `dir`) over
// its name as one set.  On failure nothing is renamed in the end: the old
// files are back under their names, the new ones under their temporary
// names (for the caller to discard or keep), and `error` says what failed
// and what holds.
[[nodiscard]] bool commit_set(const std::string& dir, std::span<output_file* const> files, std::string& error);
[[nodiscard]] inline bool commit_set(const std::string& dir, std::initializer_list<output_file*> files,
                                     std::string& error) {
    return commit_set(dir, std::span<output_file* const>(files.begin(), files.size()), error);
}

// Removes from `dir` what a program killed while writing files of `names`
// left behind: temporaries (`.NAME.XXXXXX`) of this user that nobody holds
// locked, and old files set aside by a commit it did not finish (put back
// when the new one never took their name).  Returns the names removed.
std::vector<std::string> remove_stale_temporaries(const std::string& dir,
                                                  std::initializer_list<std::string_view> names);
// One line saying what remove_stale_temporaries() removed ("" for nothing).
std::string stale_temporaries_note(const std::string& dir, const std::vector<std::string>& removed);

// An exclusive lock on a directory for as long as it lives: two programs
// that write a set into one directory take turns.
class directory_lock {
public:
    explicit directory_lock(const std::string& dir);
    ~directory_lock();
    directory_lock(const directory_lock&) = delete;
    directory_lock& operator=(const directory_lock&) = delete;
    bool locked() const noexcept { return fd_ >= 0; }
    int descriptor() const noexcept { return fd_; }
    const std::string& error() const noexcept { return error_; }

private:
    int fd_ = -1;
    std::string error_;
};

// SIGINT, SIGTERM and SIGHUP while a guard lives: the first sets the flag
// (the program stops at its next chance, cleans up and says so); a second
// removes every temporary file still open and ends the program at once.
class interrupt_guard {
public:
    interrupt_guard();
    ~interrupt_guard();
    interrupt_guard(const interrupt_guard&) = delete;
    interrupt_guard& operator=(const interrupt_guard&) = delete;

    const std::atomic<bool>& flag() const noexcept;
    int signal() const noexcept;  // the first signal received, 0 if none
    // Ends the program as the signal would have (after the cleanup).
    [[noreturn]] void die() const;
};

}  // namespace io
