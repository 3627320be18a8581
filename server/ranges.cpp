#include "ranges.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <system_error>

namespace qm {

namespace {

constexpr std::string_view kRangeUnitPrefix = "bytes=";
constexpr std::string_view kRangeSpace = " \t\r\n";
constexpr std::string_view kMultipartType = "multipart/byteranges; boundary=";
constexpr std::size_t kBoundaryBytes = 30;

std::string_view trim(std::string_view text) {
  std::size_t start = text.find_first_not_of(kRangeSpace);
  if (start == std::string_view::npos) return {};
  std::size_t end = text.find_last_not_of(kRangeSpace);
  return text.substr(start, end - start + 1);
}

// A decimal position: an optional "+", then digits only, within a signed 64-bit integer.
std::optional<std::int64_t> parse_position(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "bytes a-b/S" with b the last byte, inclusive.
std::string content_range(const ByteRange& range, std::int64_t size) {
  return "bytes " + std::to_string(range.first) + "-" +
         std::to_string(range.first + range.length - 1) + "/" + std::to_string(size);
}

// Whether the ranges together ask for more bytes than the file has.
bool ranges_exceed_size(std::span<const ByteRange> ranges, std::int64_t size) {
  std::int64_t total = 0;
  for (const auto& range : ranges) {
    if (range.length > size - total) return true;
    total += range.length;
  }
  return false;
}

// Adds `more` to `total`; false (and `total` unchanged) when the sum would overflow.
bool add_length(std::int64_t& total, std::int64_t more) {
  std::int64_t sum;
  if (__builtin_add_overflow(total, more, &sum)) return false;
  total = sum;
  return true;
}

void make_full_reply(Reply& reply, std::int64_t size, std::string_view media_type, UniqueFd file) {
  reply.status = 200;
  reply.set_header("Content-Type", media_type);
  reply.content_length = size;
  FileBody body{std::move(file), {}, {}};
  if (size > 0) body.segments.push_back({{}, 0, size});
  reply.file = std::move(body);
}

void make_single_range_reply(Reply& reply, const ByteRange& range, std::int64_t size,
                             std::string_view media_type, UniqueFd file) {
  reply.status = 206;
  reply.set_header("Content-Type", media_type);
  reply.set_header("Content-Range", content_range(range, size));
  reply.content_length = range.length;
  reply.file = FileBody{std::move(file), {{{}, range.first, range.length}}, {}};
}

void make_multipart_reply(Reply& reply, std::span<const ByteRange> ranges, std::int64_t size,
                          std::string_view media_type, UniqueFd file) {
  std::string boundary = random_boundary();
  MultipartLayout layout = layout_multipart(ranges, size, media_type, boundary);
  // Only a file of nearly 2^63 bytes gets here: its parts cannot be announced, so it is
  // sent whole, as for ranges that add up to more than the file.
  if (!layout.length_fits) return make_full_reply(reply, size, media_type, std::move(file));
  reply.status = 206;
  reply.set_header("Content-Type", std::string(kMultipartType) + boundary);
  reply.content_length = layout.content_length;
  reply.file = FileBody{std::move(file), std::move(layout.segments), std::move(layout.suffix)};
}

}  // namespace

RangeSet parse_byte_ranges(std::string_view header, std::int64_t size) {
  RangeSet result;
  if (header.empty()) return result;
  if (!header.starts_with(kRangeUnitPrefix)) return {RangeParse::syntax_error, {}};
  std::string_view rest = header.substr(kRangeUnitPrefix.size());

  bool dropped = false;
  while (true) {
    std::size_t comma = rest.find(',');
    std::string_view item = trim(rest.substr(0, comma));
    if (!item.empty()) {
      std::size_t dash = item.find('-');
      if (dash == std::string_view::npos) return {RangeParse::syntax_error, {}};
      std::string_view start = trim(item.substr(0, dash));
      std::string_view end = trim(item.substr(dash + 1));
      if (start.empty()) {
        // "-N": the last N bytes.
        auto count = parse_position(end);
        if (!count) return {RangeParse::syntax_error, {}};
        std::int64_t length = std::min(*count, size);
        if (length == 0) {
          dropped = true;
        } else {
          result.ranges.push_back({size - length, length});
        }
      } else {
        auto first = parse_position(start);
        if (!first) return {RangeParse::syntax_error, {}};
        if (*first >= size) {
          dropped = true;  // the end is not looked at
        } else if (end.empty()) {
          result.ranges.push_back({*first, size - *first});
        } else {
          auto last = parse_position(end);
          if (!last || *last < *first) return {RangeParse::syntax_error, {}};
          std::int64_t inclusive_end = std::min(*last, size - 1);
          result.ranges.push_back({*first, inclusive_end - *first + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }

  if (!result.ranges.empty()) {
    result.kind = RangeParse::ranges;
  } else if (dropped) {
    result.kind = RangeParse::no_overlap;
  }
  return result;
}

MultipartLayout layout_multipart(std::span<const ByteRange> ranges, std::int64_t size,
                                 std::string_view media_type, std::string_view boundary) {
  MultipartLayout layout;
  layout.segments.reserve(ranges.size());
  bool first_part = true;
  for (const auto& range : ranges) {
    std::string prefix;
    if (!first_part) prefix += "\r\n";
    first_part = false;
    prefix += "--";
    prefix += boundary;
    prefix += "\r\nContent-Range: ";
    prefix += content_range(range, size);
    prefix += "\r\nContent-Type: ";
    prefix += media_type;
    prefix += "\r\n\r\n";
    layout.length_fits &=
        add_length(layout.content_length, static_cast<std::int64_t>(prefix.size()));
    layout.length_fits &= add_length(layout.content_length, range.length);
    layout.segments.push_back({std::move(prefix), range.first, range.length});
  }
  layout.suffix = "\r\n--" + std::string(boundary) + "--\r\n";
  layout.length_fits &=
      add_length(layout.content_length, static_cast<std::int64_t>(layout.suffix.size()));
  return layout;
}

void apply_ranges(Reply& reply, const RangeSet& ranges, std::int64_t size,
                  std::string_view media_type, UniqueFd file) {
  switch (ranges.kind) {
    case RangeParse::none:
      break;
    case RangeParse::syntax_error:
      make_text_reply(reply, 416, "invalid range");
      return;
    case RangeParse::no_overlap:
      if (size == 0) break;  // an empty file is sent whole
      reply.set_header("Content-Range", "bytes */" + std::to_string(size));
      make_text_reply(reply, 416, "invalid range: failed to overlap");
      return;
    case RangeParse::ranges:
      if (ranges_exceed_size(ranges.ranges, size)) break;
      if (ranges.ranges.size() == 1) {
        make_single_range_reply(reply, ranges.ranges.front(), size, media_type, std::move(file));
      } else {
        make_multipart_reply(reply, ranges.ranges, size, media_type, std::move(file));
      }
      return;
  }
  make_full_reply(reply, size, media_type, std::move(file));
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
  constexpr std::string_view kHexDigits = "0123456789abcdef";
  std::string boundary;
  boundary.reserve(2 * kBoundaryBytes);
  for (unsigned char byte : bytes) {
    boundary.push_back(kHexDigits[byte >> 4]);
    boundary.push_back(kHexDigits[byte & 0x0f]);
  }
  return boundary;
}

}  // namespace qm
