#include "io/output_dir.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "io/escape.hpp"

namespace io {

std::string make_output_dir(const std::string& dir) {
    const std::string name = escaped(dir, true);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    struct stat st {};
    if (!ec && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    // A symbolic link to nothing: creating fails with "File exists", which
    // is true of the link and says nothing of the missing directory.
    struct stat link {};
    if (::lstat(dir.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && ::stat(dir.c_str(), &st) != 0) {
        const int why = errno;
        std::error_code read_ec;
        const std::string target = std::filesystem::read_symlink(dir, read_ec).string();
        return name + ": a symbolic link to " + (read_ec ? std::string("a file") : escaped(target, true)) +
               (why == ENOENT ? std::string(", which does not exist") : ", which cannot be reached: " +
                                                                             std::string(std::strerror(why)));
    }
    if (ec) return name + ": cannot create the directory: " + ec.message();
    return name + ": not a directory";
}

}  // namespace io
