#include "ranges.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <optional>

#include "ascii.hpp"
#include "multipart.hpp"

namespace qm {

namespace {

constexpr std::string_view kRangeUnitPrefix = "bytes=";
constexpr std::string_view kRangeSpace = " \t\r\n";
constexpr std::string_view kMultipartType = "multipart/byteranges; boundary=";
constexpr std::string_view kRangeUnit = "bytes ";

void append_decimal(std::string& out, std::int64_t value) {
  char digits[20];
  char* end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
  out.append(std::begin(digits), end);
}

std::size_t decimal_digits(std::int64_t value) {
  std::size_t digits = 1;
  for (; value >= 10; value /= 10) ++digits;
  return digits;
}

}  // namespace

void append_content_range(std::string& out, const ByteRange& range, std::int64_t size) {
  out.append(kRangeUnit);
  append_decimal(out, range.first);
  out.push_back('-');
  append_decimal(out, range.first + range.length - 1);
  out.push_back('/');
  append_decimal(out, size);
}

std::size_t content_range_size(const ByteRange& range, std::int64_t size) {
  return kRangeUnit.size() + decimal_digits(range.first) + 1 +
         decimal_digits(range.first + range.length - 1) + 1 + decimal_digits(size);
}

namespace {

// A decimal position: an optional "+", then digits only, within a signed 64-bit integer.
std::optional<std::int64_t> parse_position(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string content_range(const ByteRange& range, std::int64_t size) {
  std::string text;
  append_content_range(text, range, size);
  return text;
}

// Whether the ranges together ask for more bytes than the file has.
bool ranges_exceed_size(const ByteRanges& ranges, std::int64_t size) {
  std::int64_t total = 0;
  for (const auto& range : ranges) {
    if (range.length > size - total) return true;
    total += range.length;
  }
  return false;
}

void make_full_reply(Reply& reply, std::int64_t size, std::string_view media_type, UniqueFd file) {
  reply.status = 200;
  reply.set_header("Content-Type", media_type);
  reply.content_length = size;
  FileBody& body = reply.body.emplace<FileBody>(FileBody{std::move(file), {}, {}});
  if (size > 0) body.ranges.push_back({0, size});
}

void make_single_range_reply(Reply& reply, const ByteRange& range, std::int64_t size,
                             std::string_view media_type, UniqueFd file) {
  reply.status = 206;
  reply.set_header("Content-Type", media_type);
  reply.set_header("Content-Range", content_range(range, size));
  reply.content_length = range.length;
  reply.body = FileBody{std::move(file), {range}, {}};
}

void make_multipart_reply(Reply& reply, ByteRanges ranges, std::int64_t size,
                          std::string_view media_type, UniqueFd file) {
  // The reply holds the ranges while it is written: no more room than they take.
  if (ranges.capacity() - ranges.size() > ranges.size() / 4) ranges.shrink_to_fit();
  std::string boundary = random_boundary();
  std::string type = std::string(kMultipartType) + boundary;
  FileBody body{std::move(file), std::move(ranges),
                MultipartParts{std::move(boundary), std::string(media_type), size}};
  std::optional<std::int64_t> length = file_body_length(body);
  // Only a file of nearly 2^63 bytes gets here: its parts cannot be announced, so it is
  // sent whole, as for ranges that add up to more than the file.
  if (!length) return make_full_reply(reply, size, media_type, std::move(body.file));
  reply.status = 206;
  reply.set_header("Content-Type", type);
  reply.content_length = *length;
  reply.body = std::move(body);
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
    std::string_view item = trim(rest.substr(0, comma), kRangeSpace);
    if (!item.empty()) {
      std::size_t dash = item.find('-');
      if (dash == std::string_view::npos) return {RangeParse::syntax_error, {}};
      std::string_view start = trim(item.substr(0, dash), kRangeSpace);
      std::string_view end = trim(item.substr(dash + 1), kRangeSpace);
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

void apply_ranges(Reply& reply, RangeSet ranges, std::int64_t size, std::string_view media_type,
                  UniqueFd file) {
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
        make_multipart_reply(reply, std::move(ranges.ranges), size, media_type, std::move(file));
      }
      return;
  }
  make_full_reply(reply, size, media_type, std::move(file));
}

}  // namespace qm
