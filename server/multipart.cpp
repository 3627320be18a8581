/*
 * Plans a reply of several file ranges, then produces its body piece by piece.
 * make_multipart_reply fixes the ranges and boundary in a MultipartBody and announces a length
 * summed from delimiter_size; MultipartSource later renders the same body with append_delimiter.
 * The two must agree byte for byte, or the body sent differs from the announced length.
 */
#include "multipart.hpp"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

#include "ascii.hpp"
#include "file_copy.hpp"

namespace qm {

namespace {

constexpr std::size_t kBoundaryBytes = 30;
// The boundary follows unquoted, which works because it is made of hex digits only.
constexpr std::string_view kMultipartType = "multipart/byteranges; boundary=";
// A part's delimiter and headers: kPartBreak (not before the first part), kDashes, the
// boundary, kPartRange, the Content-Range value, kPartType, the media type, kPartEnd.
constexpr std::string_view kPartBreak = "\r\n";
constexpr std::string_view kDashes = "--";
constexpr std::string_view kPartRange = "\r\nContent-Range: ";
constexpr std::string_view kPartType = "\r\nContent-Type: ";
constexpr std::string_view kPartEnd = "\r\n\r\n";
// The close delimiter: kPartBreak, kDashes, the boundary, kCloseEnd.
constexpr std::string_view kCloseEnd = "--\r\n";

// `total` + `more`; nullopt when either is unknown or the sum would overflow.
std::optional<std::int64_t> add_length(std::optional<std::int64_t> total, std::int64_t more) {
  std::int64_t sum;
  // An unknown total stays unknown, so multipart_length can chain its additions and leave the
  // check to its caller.
  if (!total || __builtin_add_overflow(*total, more, &sum)) return std::nullopt;
  return sum;
}

}  // namespace

void append_delimiter(std::string& out, const MultipartBody& body, std::size_t index) {
  if (index > 0) out.append(kPartBreak);
  out.append(kDashes).append(body.boundary);
  if (index == body.ranges.size()) {
    out.append(kCloseEnd);
    return;
  }
  out.append(kPartRange);
  append_content_range(out, body.ranges[index], body.file_size);
  out.append(kPartType).append(body.media_type).append(kPartEnd);
}

// Mirrors append_delimiter term by term; a change to one needs the same change in the other.
std::size_t delimiter_size(const MultipartBody& body, std::size_t index) {
  std::size_t size = (index > 0 ? kPartBreak.size() : 0) + kDashes.size() + body.boundary.size();
  // With a 60-digit boundary, the close delimiter after a part takes 2 + 2 + 60 + 4 = 68 bytes.
  if (index == body.ranges.size()) return size + kCloseEnd.size();
  return size + kPartRange.size() + content_range_size(body.ranges[index], body.file_size) +
         kPartType.size() + body.media_type.size() + kPartEnd.size();
}

std::optional<std::int64_t> multipart_length(const MultipartBody& body) {
  std::optional<std::int64_t> total = 0;
  for (std::size_t i = 0; i < body.ranges.size(); ++i) {
    total = add_length(total, static_cast<std::int64_t>(delimiter_size(body, i)));
    total = add_length(total, body.ranges[i].length);
  }
  // Ranges of 100 and 50 bytes give 150 plus three delimiters, the last being the close.
  return add_length(total, static_cast<std::int64_t>(delimiter_size(body, body.ranges.size())));
}

std::string random_boundary() {
  unsigned char bytes[kBoundaryBytes];
  std::size_t filled = 0;
  while (filled < kBoundaryBytes) {
    // The call may deliver fewer bytes than asked, so each round requests only the rest.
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

bool make_multipart_reply(Reply& reply, ByteRanges ranges, std::int64_t size,
                          std::string_view media_type, UniqueFd& file) {
  // The reply holds the ranges while it is written: no more room than they take.
  if (ranges.capacity() - ranges.size() > ranges.size() / 4) ranges.shrink_to_fit();
  MultipartBody body{std::move(ranges), random_boundary(), std::string(media_type), size};
  const std::optional<std::int64_t> length = multipart_length(body);
  // Nothing has been moved out of file or written to reply yet, so the caller can still use both.
  if (!length) return false;
  reply.status = 206;
  reply.set_header("Content-Type", std::string(kMultipartType) + body.boundary);
  reply.content_length = *length;
  // Must come after the header is set, since moving body takes its boundary away.
  reply.source = std::make_unique<MultipartSource>(std::move(file), std::move(body));
  return true;
}

// next_ and delimiter_written_ carry the position from one pull to the next, so a pull may stop
// between a delimiter and its part.
Pull MultipartSource::pull(std::string& out, DiskWait wait) {
  const ByteRanges& ranges = body_.ranges;
  FileWindow window(file_.get(), body_.file_size);
  for (;;) {
    if (!delimiter_written_) {
      append_delimiter(out, body_, next_);
      // next_ does not move here, so another pull would append the close delimiter again.
      if (next_ == ranges.size()) return {};
      delimiter_written_ = true;
    }
    const ByteRange& part = ranges[next_];
    // A long part counts as done once its stretch is returned, so the state advances first and the
    // next pull starts with the following delimiter.
    if (part.length > kCopiedPart) {
      delimiter_written_ = false;
      ++next_;
      return {{file_.get(), part.first, part.length}, Pull::Then::more};
    }
    // The batch is full: this part's bytes begin the next one.
    if (out.size() + static_cast<std::size_t>(part.length) > kPartBatch) {
      // delimiter_written_ stays true, so the next pull goes straight to the bytes. This ends only
      // if a part of up to kCopiedPart bytes fits an empty batch.
      return {{}, Pull::Then::more};
    }
    switch (window.append(out, part, wait)) {
      case Copied::whole:
        break;
      case Copied::would_wait:
        // The position is kept, so the next pull tries this same part again without repeating its
        // delimiter.
        return {{}, Pull::Then::more_from_disk};
      case Copied::ended_early:
        return {{}, Pull::Then::ended_early};
    }
    delimiter_written_ = false;
    ++next_;
  }
}

}  // namespace qm
