// Text from outside (file names, keys, file contents) made safe for a message
// on a terminal.
#pragma once

#include <string>
#include <string_view>

namespace io {

// `text` with control bytes (and, unless `keep_high`, bytes outside ASCII)
// written as \xHH, so that input cannot drive the terminal a message goes to.
std::string escaped(std::string_view text, bool keep_high = false);

// `text` as a gnuplot string literal in double quotes: control bytes as
// escaped() writes them, then its own quote and backslash escaped, so that a
// name from outside (a path with a quote in it) never ends the string.
std::string gnuplot_string(std::string_view text);

}  // namespace io
