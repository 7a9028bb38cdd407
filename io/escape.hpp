// Text from outside (file names, keys, file contents) made safe for a message
// on a terminal.
#pragma once

#include <string>
#include <string_view>

namespace io {

// `text` with control bytes (and, unless `keep_high`, bytes outside ASCII)
// written as \xHH, so that input cannot drive the terminal a message goes to.
std::string escaped(std::string_view text, bool keep_high = false);

// `text` as a gnuplot string literal, inert: in single quotes, where gnuplot
// substitutes nothing (in double quotes it runs a `command` as a shell
// command) and only a doubled quote is special; control bytes as escaped()
// writes them, so that no line break ends the command.  Every name from
// outside that reaches a plot script goes through here.
std::string gnuplot_string(std::string_view text);

}  // namespace io
