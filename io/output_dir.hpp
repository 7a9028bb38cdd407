// The directory a program writes its files into.
#pragma once

#include <string>

namespace io {

// Creates `dir` and its missing parents.  Returns an empty string when `dir`
// is a directory afterwards, else the reason in one line, naming `dir`.
std::string make_output_dir(const std::string& dir);

}  // namespace io
