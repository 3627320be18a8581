/*
 * Turns a Range header into stretches of a file and shapes the reply around them. Parsing yields a
 * RangeSet whose ranges are already clamped to the file and hold at least one byte each, so the
 * reply code does not check bounds again. The set's kind then picks a 416, a partial reply or the
 * whole file. The whole file is also the fallback: apply_ranges breaks out of its switch to reach
 * it, and returns where another reply is complete.
 */
#include "ranges.hpp"

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>

#include "ascii.hpp"
#include "file_body.hpp"
#include "multipart.hpp"

namespace qm {

namespace {

constexpr std::string_view kRangeUnitPrefix = "bytes=";
constexpr std::string_view kRangeSpace = " \t\r\n";

// A decimal position: an optional "+", then digits only, within a signed 64-bit integer.
std::optional<std::int64_t> parse_position(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // from_chars would take a minus sign, so the first character must be a digit: otherwise
  // "bytes=--5" would ask for the last -5 bytes.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // An overflowing number and trailing characters, as in "5x", are both refused.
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
    // Comparing with what is left, instead of adding first, keeps the total from overflowing. For
    // 100 bytes, 0-59 and 40-99 ask for 60 each, and the second 60 exceeds the remaining 40.
    if (range.length > size - total) return true;
    total += range.length;
  }
  return false;
}

void make_full_reply(Reply& reply, std::int64_t size, std::string_view media_type, UniqueFd file) {
  reply.status = 200;
  reply.set_header("Content-Type", media_type);
  reply.content_length = size;
  std::optional<ByteRange> whole;
  if (size > 0) whole = ByteRange{0, size};
  reply.source = std::make_unique<FileBodySource>(std::move(file), whole, size);
}

void make_single_range_reply(Reply& reply, const ByteRange& range, std::int64_t size,
                             std::string_view media_type, UniqueFd file) {
  reply.status = 206;
  reply.set_header("Content-Type", media_type);
  reply.set_header("Content-Range", content_range(range, size));
  reply.content_length = range.length;
  reply.source = std::make_unique<FileBodySource>(std::move(file), range, size);
}

}  // namespace

// One malformed item discards the whole set, while a range that starts past the file is merely
// dropped. Of 1000 bytes, "bytes=0-99,-50,2000-" leaves {0, 100} and {950, 50}. Empty items are
// skipped, so "bytes=," ends as `none`.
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
        // Reached for "-0" and for an empty file.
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
          // The end is inclusive and may lie past the file: 990-2000 of 1000 bytes becomes 990 to
          // 999, which is 10 bytes.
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
      // make_text_reply leaves this field in place, so the 416 still tells the client the size.
      reply.set_header("Content-Range", "bytes */" + std::to_string(size));
      make_text_reply(reply, 416, "invalid range: failed to overlap");
      return;
    case RangeParse::ranges:
      if (ranges_exceed_size(ranges.ranges, size)) break;
      if (ranges.ranges.size() == 1) {
        make_single_range_reply(reply, ranges.ranges.front(), size, media_type, std::move(file));
        return;
      }
      // A body of parts that cannot be announced is sent whole, as for ranges that add up to
      // more than the file.
      if (make_multipart_reply(reply, std::move(ranges.ranges), size, media_type, file)) return;
      break;
  }
  // `file` must still be held here: the multipart call gets it without std::move and has to leave
  // it usable when it returns false.
  make_full_reply(reply, size, media_type, std::move(file));
}

}  // namespace qm
