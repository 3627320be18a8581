// Short stretches of a file copied into the reply writer's buffer rather than sent with
// sendfile: below a few KiB, a pread and one send for the head and the bytes together cost less
// than a send and a sendfile. Both file bodies do it: a short single range (file_body), and the
// short parts of a multipart body, batched (multipart). The sizes are measured on loopback.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

#include "content_range.hpp"

namespace qm {

// A range at most this long is read into the buffer after the header and sent with it in one
// call: pread and one send cost less than a send and a sendfile up to about 6 KiB (a fifth less
// at 1 KiB), and more from 8 KiB on.
inline constexpr std::int64_t kCopiedRange = 4096;

// Parts of a multipart body at most this long are copied between their delimiters, until a batch
// holds kPartBatch bytes; the file is read kPartWindow bytes at a time, so that parts close
// together take one read. A longer part is sent from the file.
inline constexpr std::int64_t kCopiedPart = 1024;
inline constexpr std::size_t kPartBatch = 32768;
inline constexpr std::size_t kPartWindow = 4096;

// One pread of up to `size` bytes from `offset`, again when a signal interrupts it. Its result:
// the bytes read (fewer only at the file's end), or -1 with errno set. The file's own position
// never moves.
inline ssize_t read_at(int file, char* buffer, std::size_t size, std::int64_t offset) {
  ssize_t got;
  do {
    got = ::pread(file, buffer, size, static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR);
  return got;
}

// Appends `range` of `file` to `out`. False when the file ended before the range did (it
// shrank): `out` then holds only the bytes that were there.
bool copy_range(int file, const ByteRange& range, std::string& out);

// The file bytes last read, kPartWindow of them: parts that lie close together (or are the
// same) are copied from it without another read.
class FileWindow {
 public:
  explicit FileWindow(int file) : file_(file) {}

  // Appends `range` (at most kPartWindow bytes) of the file to `out`; false when the file ends
  // before the range does.
  bool append(std::string& out, const ByteRange& range);

 private:
  int file_;
  char bytes_[kPartWindow];
  std::int64_t start_ = 0;
  std::int64_t length_ = 0;
};

}  // namespace qm
