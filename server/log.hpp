// The server's log: time-stamped lines on standard error.
#pragma once

#include <string_view>

namespace qm {

// Writes "YYYY/MM/DD HH:MM:SS " (local time), `message` and a line feed with one
// write(2), so that lines from different connections never interleave.
void log_line(std::string_view message);

}  // namespace qm
