// Reading an open file at an offset, whatever its own position.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace qm {

// One pread of up to `size` bytes from `offset`, again when a signal interrupts it. Its result:
// the bytes read (fewer only at the file's end), or -1 with errno set.
inline ssize_t read_at(int file, char* buffer, std::size_t size, std::int64_t offset) {
  ssize_t got;
  do {
    got = ::pread(file, buffer, size, static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR);
  return got;
}

}  // namespace qm
