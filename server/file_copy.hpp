// Reading a file's bytes into memory, and short stretches of a file copied into the reply
// writer's buffer rather than sent with sendfile: below a few KiB, a pread and one send for the
// head and the bytes together cost less than a send and a sendfile. Both file bodies do it: a
// short single range (file_body), and the short parts of a multipart body, batched (multipart).
// The sizes are measured on loopback.
//
// On an event loop a read must not wait for the disk: it takes only what the page cache holds
// (DiskWait::no), and what is not there is read on the work pool (DiskWait::yes).
#pragma once

#include <sys/types.h>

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

// Whether a read may wait for the disk: not on an event loop, where it reads only what the page
// cache holds; on the work pool, where it may.
enum class DiskWait { no, yes };

// What a read gave.
struct ReadBytes {
  enum class Outcome { read, would_wait, failed };
  Outcome outcome = Outcome::read;
  std::size_t bytes = 0;  // when `read`: fewer than asked only at the file's end
  int error = 0;          // when `failed`
};

// One read of up to `size` bytes from `offset` of a file of `file_size` bytes (what it held when
// its reply was planned), again when a signal interrupts it; the file's own position never moves.
//
// With DiskWait::no, `would_wait` when not all of the bytes asked for are in the page cache. A
// read that misses the page cache starts the kernel's readahead there and then, and its pages
// would later be read wherever the file is read next, perhaps on the loop (a hole's pages are
// zeroed in place): so when the file goes on past the read, the page cache is asked first. A
// file system that cannot say what its page cache holds (a memory file system, such as tmpfs) is
// read as it is: it has no disk to wait for.
//
// With DiskWait::yes (off the loop) the descriptor is marked random first, so that the kernel
// reads what is asked and nothing ahead of it.
ReadBytes read_at(int file, char* buffer, std::size_t size, std::int64_t offset,
                  std::int64_t file_size, DiskWait wait);

// Reads `length` bytes of `file` from `offset`, or up to its end, and drops them: afterwards
// their pages are in the page cache. Then has the kernel start reading the `ahead` bytes after
// them, without waiting, so that the disk reads on while they are sent. The descriptor reads
// ahead no more on its own from then on. May wait for the disk: for the work pool.
void read_into_cache(int file, std::int64_t offset, std::int64_t length, std::int64_t ahead);

// How a copy into the buffer went.
enum class Copied { whole, ended_early, would_wait };

// Appends `range` of `file` (of `file_size` bytes) to `out`. `ended_early` when the file ended
// before the range did (it shrank): `out` then holds only the bytes that were there.
// `would_wait` (with DiskWait::no): the bytes are not all in the page cache, and `out` is as it
// was.
Copied copy_range(int file, const ByteRange& range, std::int64_t file_size, std::string& out,
                  DiskWait wait);

// The file bytes last read, kPartWindow of them: parts that lie close together (or are the
// same) are copied from it without another read.
class FileWindow {
 public:
  // `file_size`: what the file held when its reply was planned; a window never reaches past it.
  FileWindow(int file, std::int64_t file_size) : file_(file), file_size_(file_size) {}

  // Appends `range` (at most kPartWindow bytes) of the file to `out`, as copy_range does.
  Copied append(std::string& out, const ByteRange& range, DiskWait wait);

 private:
  int file_;
  std::int64_t file_size_;
  char bytes_[kPartWindow];
  std::int64_t start_ = 0;
  std::int64_t length_ = 0;
};

}  // namespace qm
