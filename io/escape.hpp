// Text from outside (file names, keys, file contents) made safe for a message
// on a terminal.
#pragma once

#include <string>
#include <string_view>

namespace io {

// `text` with control bytes (and, unless `keep_high`, bytes outside ASCII)
// written as \xHH, so that input cannot drive the terminal a message goes to.
std::string escaped(std::string_view text, bool keep_high = false);

}  // namespace io
