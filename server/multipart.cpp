#include "multipart.hpp"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

#include "ascii.hpp"
#include "ranges.hpp"
#include "read_at.hpp"

namespace qm {

namespace {

constexpr std::size_t kBoundaryBytes = 30;
// A part's delimiter and headers: kPartBreak (not before the first part), kDashes, the
// boundary, kPartRange, the Content-Range value, kPartType, the media type, kPartEnd.
constexpr std::string_view kPartBreak = "\r\n";
constexpr std::string_view kDashes = "--";
constexpr std::string_view kPartRange = "\r\nContent-Range: ";
constexpr std::string_view kPartType = "\r\nContent-Type: ";
constexpr std::string_view kPartEnd = "\r\n\r\n";
// The close delimiter: kPartBreak, kDashes, the boundary, kCloseEnd.
constexpr std::string_view kCloseEnd = "--\r\n";

// Parts at most this long are copied into the delimiters' buffer, until it holds kPartBatch
// bytes, read from the file kPartWindow bytes at a time.
constexpr std::int64_t kInlinedPart = 1024;
constexpr std::size_t kPartBatch = 32768;
constexpr std::size_t kPartWindow = 4096;

// `total` + `more`; nullopt when either is unknown or the sum would overflow.
std::optional<std::int64_t> add_length(std::optional<std::int64_t> total, std::int64_t more) {
  std::int64_t sum;
  if (!total || __builtin_add_overflow(*total, more, &sum)) return std::nullopt;
  return sum;
}

// The file bytes last read: parts that lie close together (or are the same) are copied from
// it without another read.
class FileWindow {
 public:
  explicit FileWindow(int file) : file_(file) {}

  // Appends `range` of the file to `out`; false when the file ends before it does.
  bool append(std::string& out, const ByteRange& range) {
    if (range.first < start_ || range.first + range.length > start_ + length_) {
      const ssize_t n = read_at(file_, bytes_, sizeof bytes_, range.first);
      if (n < range.length) return false;
      start_ = range.first;
      length_ = n;
    }
    out.append(bytes_ + (range.first - start_), static_cast<std::size_t>(range.length));
    return true;
  }

 private:
  int file_;
  char bytes_[kPartWindow];
  std::int64_t start_ = 0;
  std::int64_t length_ = 0;
};

}  // namespace

void append_delimiter(std::string& out, const FileBody& body, std::size_t index) {
  if (!body.parts) return;
  const MultipartParts& parts = *body.parts;
  if (index > 0) out.append(kPartBreak);
  out.append(kDashes).append(parts.boundary);
  if (index == body.ranges.size()) {
    out.append(kCloseEnd);
    return;
  }
  out.append(kPartRange);
  append_content_range(out, body.ranges[index], parts.file_size);
  out.append(kPartType).append(parts.media_type).append(kPartEnd);
}

std::size_t delimiter_size(const FileBody& body, std::size_t index) {
  if (!body.parts) return 0;
  const MultipartParts& parts = *body.parts;
  std::size_t size = (index > 0 ? kPartBreak.size() : 0) + kDashes.size() + parts.boundary.size();
  if (index == body.ranges.size()) return size + kCloseEnd.size();
  return size + kPartRange.size() + content_range_size(body.ranges[index], parts.file_size) +
         kPartType.size() + parts.media_type.size() + kPartEnd.size();
}

std::optional<std::int64_t> file_body_length(const FileBody& body) {
  std::optional<std::int64_t> total = 0;
  for (std::size_t i = 0; i < body.ranges.size(); ++i) {
    total = add_length(total, static_cast<std::int64_t>(delimiter_size(body, i)));
    total = add_length(total, body.ranges[i].length);
  }
  return add_length(total, static_cast<std::int64_t>(delimiter_size(body, body.ranges.size())));
}

std::string random_boundary() {
  unsigned char bytes[kBoundaryBytes];
  std::size_t filled = 0;
  while (filled < kBoundaryBytes) {
    ssize_t n = ::getrandom(bytes + filled, kBoundaryBytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::system_category(), "getrandom");
    }
    filled += static_cast<std::size_t>(n);
  }
  std::string boundary;
  boundary.reserve(2 * kBoundaryBytes);
  for (unsigned char byte : bytes) append_hex_byte(boundary, byte, kLowerHexDigits);
  return boundary;
}

Refill MultipartSource::refill(std::string& out) {
  const ByteRanges& ranges = body_.ranges;
  FileWindow window(body_.file.get());
  for (;;) {
    if (!delimiter_written_) {
      append_delimiter(out, body_, next_);
      if (next_ == ranges.size()) return {};
      delimiter_written_ = true;
    }
    const ByteRange& part = ranges[next_];
    if (part.length > kInlinedPart) {
      delimiter_written_ = false;
      ++next_;
      return {{body_.file.get(), part.first, part.length}, true};
    }
    // The batch is full: this part's bytes begin the next one.
    if (out.size() + static_cast<std::size_t>(part.length) > kPartBatch) return {{}, true};
    if (!window.append(out, part)) return {{}, false, true};
    delimiter_written_ = false;
    ++next_;
  }
}

}  // namespace qm
