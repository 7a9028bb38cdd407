// A full disk without mounting one: preloaded into a program, this makes its
// writes to files under $FULL_DISK_DIR fail with ENOSPC once they add up to
// $FULL_DISK_BYTES (the part of a write that still fits is written first,
// as a filling disk does).
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using write_function = ssize_t (*)(int, const void*, size_t);

std::atomic<long long> used{0};

// Whether `fd` is a file under the full disk's directory.
bool on_full_disk(int fd, const char* dir) {
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    const std::size_t length = std::strlen(dir);
    return n > static_cast<ssize_t>(length) && std::strncmp(target, dir, length) == 0 && target[length] == '/';
}

}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t size) {
    static const auto real = reinterpret_cast<write_function>(::dlsym(RTLD_NEXT, "write"));
    const char* dir = std::getenv("FULL_DISK_DIR");
    const char* bytes = std::getenv("FULL_DISK_BYTES");
    if (dir == nullptr || bytes == nullptr || !on_full_disk(fd, dir)) return real(fd, data, size);
    const long long room = std::atoll(bytes) - used.load();
    if (room <= 0) {
        errno = ENOSPC;
        return -1;
    }
    const ssize_t n = real(fd, data, std::min<size_t>(size, static_cast<size_t>(room)));
    if (n > 0) used += n;
    return n;
}
