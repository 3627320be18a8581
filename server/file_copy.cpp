#include "file_copy.hpp"

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

namespace qm {

ReadBytes read_at(int file, char* buffer, std::size_t size, std::int64_t offset, DiskWait wait) {
  iovec into{buffer, size};
  int flags = wait == DiskWait::no ? RWF_NOWAIT : 0;
  for (;;) {
    const ssize_t got = ::preadv2(file, &into, 1, static_cast<off_t>(offset), flags);
    if (got >= 0) {
      // Without waiting, a read stops short where the page cache does, not only at the file's
      // end: only a read that takes it all is known to be whole.
      if (flags != 0 && static_cast<std::size_t>(got) < size) break;
      return {ReadBytes::Status::read, static_cast<std::size_t>(got)};
    }
    if (errno == EINTR) continue;
    if (flags != 0 && errno == EOPNOTSUPP) {
      flags = 0;
      continue;
    }
    if (flags != 0 && errno == EAGAIN) break;
    return {ReadBytes::Status::failed, 0, errno};
  }
  return {ReadBytes::Status::would_wait};
}

Copied copy_range(int file, const ByteRange& range, std::string& out, DiskWait wait) {
  const std::size_t start = out.size();
  const auto wanted = static_cast<std::size_t>(range.length);
  out.resize(start + wanted);
  const ReadBytes got = read_at(file, out.data() + start, wanted, range.first, wait);
  if (got.status == ReadBytes::Status::would_wait) {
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
    const ReadBytes got = read_at(file_, bytes_, size, range.first, wait);
    if (got.status == ReadBytes::Status::would_wait) return Copied::would_wait;
    if (static_cast<std::int64_t>(got.bytes) < range.length) return Copied::ended_early;
    start_ = range.first;
    length_ = static_cast<std::int64_t>(got.bytes);
  }
  out.append(bytes_ + (range.first - start_), static_cast<std::size_t>(range.length));
  return Copied::whole;
}

}  // namespace qm
