// What a reply body gives the reply writer each time the writer has sent all it had: bytes
// appended to the writer's buffer, then a stretch of an open file to send after them. The
// writer's buffer holds the reply's head at the first refill and is empty at every other.
#pragma once

#include <cstdint>

namespace qm {

// `length` bytes of the open file `file` from `offset`; none when `length` is 0.
struct FileStretch {
  int file = -1;
  std::int64_t offset = 0;
  std::int64_t length = 0;
};

struct Refill {
  FileStretch stretch;  // sent after the bytes appended
  bool more = false;    // another refill follows that stretch
  bool failed = false;  // the file ended early (it shrank): what was appended is still right
};

}  // namespace qm
