#include "file_copy.hpp"

#include <fcntl.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

#include "page_cache.hpp"

namespace qm {

namespace {

// How many bytes the pool reads into the page cache at a time.
constexpr std::size_t kReadInPiece = 256 * 1024;

}  // namespace

ReadBytes read_at(int file, char* buffer, std::size_t size, std::int64_t offset,
                  std::int64_t file_size, DiskWait wait) {
  int flags = 0;
  if (wait == DiskWait::no) {
    const bool file_goes_on = offset + static_cast<std::int64_t>(size) < file_size;
    if (file_goes_on && !is_cached(file, offset, static_cast<std::int64_t>(size)))
      return {ReadBytes::Outcome::would_wait, 0, 0};
    flags = RWF_NOWAIT;
  } else {
    ::posix_fadvise(file, 0, 0, POSIX_FADV_RANDOM);
  }
  iovec into{buffer, size};
  for (;;) {
    const ssize_t got = ::preadv2(file, &into, 1, static_cast<off_t>(offset), flags);
    if (got >= 0) {
      // Without waiting, a read stops short where the page cache does, not only at the file's
      // end: only a read that takes it all is known to be whole.
      if (flags != 0 && static_cast<std::size_t>(got) < size) break;
      return {ReadBytes::Outcome::read, static_cast<std::size_t>(got), 0};
    }
    if (errno == EINTR) continue;
    if (flags != 0 && errno == EOPNOTSUPP) {
      flags = 0;
      continue;
    }
    if (flags != 0 && errno == EAGAIN) break;
    return {ReadBytes::Outcome::failed, 0, errno};
  }
  return {ReadBytes::Outcome::would_wait, 0, 0};
}

void read_into_cache(int file, std::int64_t offset, std::int64_t length, std::int64_t ahead) {
  // Marked random by read_at: the kernel's readahead would go on past the stretch from the loop's
  // own sendfile, where it reads synchronously what it can (a hole's pages are zeroed in place).
  static thread_local char piece[kReadInPiece];
  while (length > 0) {
    const auto size = static_cast<std::size_t>(std::min<std::int64_t>(length, sizeof piece));
    const ReadBytes got = read_at(file, piece, size, offset, offset + length, DiskWait::yes);
    if (got.outcome != ReadBytes::Outcome::read || got.bytes == 0) return;
    offset += static_cast<std::int64_t>(got.bytes);
    length -= static_cast<std::int64_t>(got.bytes);
  }
  if (ahead > 0) ::posix_fadvise(file, offset, ahead, POSIX_FADV_WILLNEED);
}

Copied copy_range(int file, const ByteRange& range, std::int64_t file_size, std::string& out,
                  DiskWait wait) {
  const std::size_t start = out.size();
  const auto wanted = static_cast<std::size_t>(range.length);
  out.resize(start + wanted);
  const ReadBytes got = read_at(file, out.data() + start, wanted, range.first, file_size, wait);
  if (got.outcome == ReadBytes::Outcome::would_wait) {
    out.resize(start);
    return Copied::would_wait;
  }
  out.resize(start + got.bytes);
  return got.bytes == wanted ? Copied::whole : Copied::ended_early;
}

Copied FileWindow::append(std::string& out, const ByteRange& range, DiskWait wait) {
  if (range.first < start_ || range.first + range.length > start_ + length_) {
    const auto size = static_cast<std::size_t>(
        std::max(range.length, std::min<std::int64_t>(sizeof bytes_, file_size_ - range.first)));
    const ReadBytes got = read_at(file_, bytes_, size, range.first, file_size_, wait);
    if (got.outcome == ReadBytes::Outcome::would_wait) return Copied::would_wait;
    if (static_cast<std::int64_t>(got.bytes) < range.length) return Copied::ended_early;
    start_ = range.first;
    length_ = static_cast<std::int64_t>(got.bytes);
  }
  out.append(bytes_ + (range.first - start_), static_cast<std::size_t>(range.length));
  return Copied::whole;
}

}  // namespace qm
