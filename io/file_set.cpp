#include "io/file_set.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace io {

namespace {

// The temporaries a second signal removes.  A signal handler may only read
// plain memory and call unlink, so each is a fixed buffer with a flag.
struct temporary_slot {
    std::atomic<bool> used{false};
    char path[4096]{};
};
std::array<temporary_slot, 16> temporaries;

int remember_temporary(const std::string& path) {
    if (path.size() >= sizeof temporaries[0].path) return -1;
    for (std::size_t i = 0; i < temporaries.size(); ++i) {
        temporary_slot& t = temporaries[i];
        if (t.used.load()) continue;
        std::memcpy(t.path, path.c_str(), path.size() + 1);
        t.used.store(true);
        return static_cast<int>(i);
    }
    return -1;  // more than the table holds: still removed, just not on a signal
}

void forget_temporary(int slot) {
    if (slot >= 0) temporaries[static_cast<std::size_t>(slot)].used.store(false);
}

void remove_temporaries_now() {
    for (temporary_slot& t : temporaries)
        if (t.used.load()) ::unlink(t.path);
}

mode_t creation_mode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

std::string errno_text() { return std::strerror(errno); }

}  // namespace

// ---- output_file ----------------------------------------------------------------

bool output_file::fail(const std::string& what) {
    if (error_.empty()) error_ = final_ + ": " + what + ": " + errno_text();
    return false;
}

// A second descriptor of the same open file keeps its lock (a lock belongs
// to the open file) after complete() closed the first, until the file is
// renamed or removed.
bool output_file::take(int fd, const std::string& dir, const std::string& name, const std::string& temp) {
    lasting_ = false;
    final_ = dir + "/" + name;
    temp_ = dir + "/" + temp;
    fd_ = fd;
    lock_fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    completed_ = false;
    buffer_.resize(buffer_size);
    used_ = 0;
    return lock_fd_ >= 0 || fail("cannot hold the lock of " + temp_);
}

// Created and locked under the directory's lock, as remove_stale_temporaries
// looks under it: a temporary is never found unlocked while its writer lives.
bool output_file::open(const std::string& dir, const std::string& name) {
    final_ = dir + "/" + name;
    const directory_lock lock(dir);
    if (!lock.locked()) {
        error_ = lock.error();
        return false;
    }
    std::string temp = dir + "/." + name + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // O_CREAT | O_EXCL: never an existing file or link
    if (fd < 0) return fail("cannot create a temporary file in " + dir);
    const bool held = take(fd, dir, name, temp.substr(dir.size() + 1));
    slot_ = remember_temporary(temp_);
    if (!held) return false;
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) return fail("cannot lock " + temp_);
    // mkostemp makes the file private; give it the mode of a new file.
    if (::fchmod(fd_, creation_mode()) != 0) return fail("cannot set the mode");
    return true;
}

// A named temporary is created and locked, or found and locked, under the
// directory's lock: so nobody finds it between its creation and its lock.
bool output_file::open_named(const std::string& dir, const std::string& name, const std::string& temp) {
    const std::string path = dir + "/" + temp;
    final_ = dir + "/" + name;
    const directory_lock lock(dir);
    if (!lock.locked()) {
        error_ = lock.error();
        return false;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, creation_mode());
    if (fd < 0) return fail("cannot create " + path);
    const bool held = take(fd, dir, name, temp);
    lasting_ = true;
    if (!held) return false;
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) return fail("cannot lock " + path);
    return true;
}

bool output_file::adopt(const std::string& dir, const std::string& name, const std::string& temp) {
    const std::string path = dir + "/" + temp;
    final_ = dir + "/" + name;
    busy_ = false;
    const directory_lock lock(dir);
    if (!lock.locked()) {
        error_ = lock.error();
        return false;
    }
    // Without blocking: a FIFO at the name would wait for a reader (it fails
    // with ENXIO instead); a regular file ignores the flag.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail("cannot reopen " + path);
    const bool held = take(fd, dir, name, temp);
    lasting_ = true;
    if (!held) {
        keep();
        return false;
    }
    // Locked before it is looked at: a writer that removed it meanwhile (it
    // holds the lock until then) leaves it here without a link.
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        busy_ = errno == EWOULDBLOCK;
        fail(busy_ ? path + " is in use by another program" : "cannot lock " + path);
        keep();  // another program's file: never ours to remove
        return false;
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
        errno = EPERM;
        fail(path + " is not a file of this user");
        keep();
        return false;
    }
    return true;
}

bool output_file::cut(std::size_t length) {
    if (fd_ < 0) return false;
    if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return fail("cannot cut back");
    if (::lseek(fd_, 0, SEEK_END) < 0) return fail("cannot seek");
    return true;
}

bool output_file::flush() {
    std::size_t done = 0;
    while (done < used_) {
        const ssize_t n = ::write(fd_, buffer_.data() + done, used_ - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail("write failed");
        done += static_cast<std::size_t>(n);
    }
    used_ = 0;
    return true;
}

bool output_file::write(const char* data, std::size_t size) {
    if (fd_ < 0) return false;
    if (used_ + size > buffer_.size()) {
        if (!flush()) return false;
        if (size > buffer_.size()) buffer_.resize(size);
    }
    std::memcpy(buffer_.data() + used_, data, size);
    used_ += size;
    return true;
}

bool output_file::complete() {
    if (completed_) return true;
    if (fd_ < 0) return false;
    if (!flush()) return false;
    if (::fsync(fd_) != 0) return fail("cannot store");
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return fail("cannot close");
    completed_ = true;
    return true;
}

bool output_file::commit() {
    if (!complete()) return false;
    std::string error;
    const std::string dir = final_.substr(0, final_.rfind('/'));
    if (commit_set(dir, {this}, error)) return true;
    if (error_.empty()) error_ = error;
    return false;
}

void output_file::forget_temp() noexcept {
    forget_temporary(slot_);
    slot_ = -1;
    temp_.clear();
    if (lock_fd_ >= 0) ::close(lock_fd_);
    lock_fd_ = -1;
}

void output_file::discard() noexcept {
    // The name goes while the file is still locked: a file on its way out is
    // never found unlocked.
    if (!temp_.empty()) ::unlink(temp_.c_str());
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    forget_temp();
    completed_ = false;
}

void output_file::keep() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    forget_temp();
}

// ---- the set ----------------------------------------------------------------------

directory_lock::directory_lock(const std::string& dir) {
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) {
        error_ = dir + ": cannot open the directory to lock it: " + errno_text();
        return;
    }
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        error_ = dir + ": cannot lock the directory: " + errno_text();
        ::close(fd_);
        fd_ = -1;
        return;
    }
}

directory_lock::~directory_lock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

namespace {

struct placement {
    output_file* file;
    std::string aside;  // where the old file waits; empty if there was none
    bool placed = false;
};

// Moves an existing `path` to a fresh name of ours beside it.  The name is
// made with mkstemp, so it is nobody else's file; the rename then replaces
// that empty placeholder.
bool set_aside(const std::string& path, std::string& aside, std::string& error) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return true;
        error = path + ": cannot look at the old file: " + errno_text();
        return false;
    }
    const std::size_t slash = path.rfind('/');
    std::string name = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".old.XXXXXX";
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        error = path + ": cannot make room to set the old file aside: " + errno_text();
        return false;
    }
    ::close(fd);
    if (::rename(path.c_str(), name.c_str()) != 0) {
        error = path + ": cannot set the old file aside: " + errno_text();
        ::unlink(name.c_str());
        return false;
    }
    aside = name;
    return true;
}

// Puts every new file back under its temporary name and every old file back
// under its name, newest first.  Returns what could not be undone.
std::string undo(std::vector<placement>& steps) {
    std::string left;
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
        const std::string& path = it->file->path();
        if (it->placed && ::rename(path.c_str(), it->file->temp_path().c_str()) != 0)
            left += "; the new " + path + " could not be taken back";
        if (!it->aside.empty() && ::rename(it->aside.c_str(), path.c_str()) != 0)
            left += "; the old " + path + " is kept as " + it->aside;
    }
    return left;
}

}  // namespace

bool commit_set(const std::string& dir, std::span<output_file* const> files, std::string& error) {
    for (output_file* f : files) {
        if (!f->complete()) {
            error = f->error().empty() ? f->path() + ": not written" : f->error();
            error += "; no file was replaced";
            return false;
        }
    }
    const directory_lock lock(dir);
    if (!lock.locked()) {
        error = lock.error() + "; no file was replaced";
        return false;
    }
    std::vector<placement> steps;
    for (output_file* f : files) {
        placement& p = steps.emplace_back(placement{f, {}});
        bool ok = set_aside(f->path(), p.aside, error);
        if (ok && ::rename(f->temp_path().c_str(), f->path().c_str()) != 0) {
            error = f->path() + ": cannot rename the new file into place: " + errno_text();
            ok = false;
        }
        if (!ok) {
            const std::string left = undo(steps);
            error += left.empty() ? "; the old files are unchanged" : left;
            return false;
        }
        p.placed = true;
    }
    // The renames are stored before the old files go.
    ::fsync(lock.descriptor());
    for (const placement& p : steps) {
        p.file->forget_temp();
        if (!p.aside.empty()) ::unlink(p.aside.c_str());
    }
    return true;
}

// ---- what a killed program left -------------------------------------------------------

namespace {

// mkstemp's six characters.
bool random_suffix(std::string_view s) {
    return s.size() == 6 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
           });
}

enum class leftover { none, temporary, aside };

// What `entry` is to the files `names`: a temporary `.NAME.XXXXXX`, an old
// file set aside `.NAME.old.XXXXXX` (then `name` is NAME), or neither.
leftover leftover_of(std::string_view entry, std::initializer_list<std::string_view> names, std::string& name) {
    for (const std::string_view n : names) {
        if (entry.size() < n.size() + 2 || entry[0] != '.' || entry.substr(1, n.size()) != n ||
            entry[n.size() + 1] != '.')
            continue;
        const std::string_view rest = entry.substr(n.size() + 2);
        name = n;
        if (random_suffix(rest)) return leftover::temporary;
        if (rest.starts_with("old.") && random_suffix(rest.substr(4))) return leftover::aside;
    }
    return leftover::none;
}

// Deals with one leftover `entry` of `dir`; whether it was removed.  Only a
// regular file of this user with one link, the very file looked at; a
// temporary only when nobody holds its lock, an aside always (the caller
// holds the directory's lock, under which a commit sets files aside and
// clears them away).
bool clear_leftover(const std::string& dir, const std::string& entry, leftover kind, const std::string& name) {
    const std::string path = dir + "/" + entry;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {}, again {};
    bool stale = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1 &&
                 (kind == leftover::aside || ::flock(fd, LOCK_EX | LOCK_NB) == 0) &&
                 ::lstat(path.c_str(), &again) == 0 && again.st_ino == st.st_ino && again.st_dev == st.st_dev;
    bool removed = false;
    if (stale) {
        // An old file whose new one never took its name goes back there.
        const std::string final_path = dir + "/" + name;
        struct stat current {};
        if (kind == leftover::aside && ::lstat(final_path.c_str(), &current) != 0 && errno == ENOENT)
            ::rename(path.c_str(), final_path.c_str());
        else removed = ::unlink(path.c_str()) == 0;
    }
    ::close(fd);
    return removed;
}

}  // namespace

std::vector<std::string> remove_stale_temporaries(const std::string& dir,
                                                  std::initializer_list<std::string_view> names) {
    std::vector<std::string> removed;
    const directory_lock lock(dir);
    if (!lock.locked()) return removed;
    std::vector<std::pair<std::string, std::pair<leftover, std::string>>> found;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            std::string name;
            const leftover kind = leftover_of(e->d_name, names, name);
            if (kind != leftover::none) found.push_back({e->d_name, {kind, name}});
        }
        ::closedir(d);
    }
    for (const auto& [entry, what] : found)
        if (clear_leftover(dir, entry, what.first, what.second)) removed.push_back(entry);
    std::sort(removed.begin(), removed.end());
    return removed;
}

std::string stale_temporaries_note(const std::string& dir, const std::vector<std::string>& removed) {
    if (removed.empty()) return {};
    constexpr std::size_t named = 4;
    std::string t = "removed " + std::to_string(removed.size()) +
                    (removed.size() == 1 ? " temporary file" : " temporary files") +
                    " that a killed program left in " + dir + ": ";
    for (std::size_t i = 0; i < removed.size() && i < named; ++i) t += (i > 0 ? ", " : "") + removed[i];
    if (removed.size() > named) t += " and " + std::to_string(removed.size() - named) + " more";
    return t;
}

// ---- signals ------------------------------------------------------------------------

namespace {

std::atomic<bool> interrupted{false};
std::atomic<int> first_signal{0};
constexpr std::array<int, 3> handled = {SIGINT, SIGTERM, SIGHUP};
std::array<struct sigaction, handled.size()> previous{};

extern "C" void on_interrupt(int sig) {
    if (interrupted.exchange(true)) {
        remove_temporaries_now();
        ::signal(sig, SIG_DFL);
        ::raise(sig);
        return;
    }
    first_signal.store(sig);
}

}  // namespace

interrupt_guard::interrupt_guard() {
    interrupted = false;
    first_signal = 0;
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    for (std::size_t i = 0; i < handled.size(); ++i) {
        ::sigaction(handled[i], &sa, &previous[i]);
        // A signal ignored at the start stays ignored (nohup, a background job).
        if (previous[i].sa_handler == SIG_IGN) ::sigaction(handled[i], &previous[i], nullptr);
    }
}

interrupt_guard::~interrupt_guard() {
    for (std::size_t i = 0; i < handled.size(); ++i) ::sigaction(handled[i], &previous[i], nullptr);
}

const std::atomic<bool>& interrupt_guard::flag() const noexcept { return interrupted; }
int interrupt_guard::signal() const noexcept { return first_signal.load(); }

void interrupt_guard::die() const {
    const int sig = first_signal.load();
    for (std::size_t i = 0; i < handled.size(); ++i) ::sigaction(handled[i], &previous[i], nullptr);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    std::_Exit(128 + sig);
}

}  // namespace io
