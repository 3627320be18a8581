#include "file_copy.hpp"

namespace qm {

bool copy_range(int file, const ByteRange& range, std::string& out) {
  const std::size_t start = out.size();
  const auto wanted = static_cast<std::size_t>(range.length);
  out.resize(start + wanted);
  const ssize_t got = read_at(file, out.data() + start, wanted, range.first);
  const std::size_t copied = got > 0 ? static_cast<std::size_t>(got) : 0;
  out.resize(start + copied);
  return copied == wanted;
}

bool FileWindow::append(std::string& out, const ByteRange& range) {
  if (range.first < start_ || range.first + range.length > start_ + length_) {
    const ssize_t n = read_at(file_, bytes_, sizeof bytes_, range.first);
    if (n < range.length) return false;
    start_ = range.first;
    length_ = n;
  }
  out.append(bytes_ + (range.first - start_), static_cast<std::size_t>(range.length));
  return true;
}

}  // namespace qm
