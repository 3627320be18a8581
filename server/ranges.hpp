// Byte-range requests: reading a Range header, and turning a file reply into the full,
// single-range (206), multipart (206) or unsatisfiable (416) reply.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "reply.hpp"
#include "unique_fd.hpp"

namespace qm {

// `length` bytes starting at `first`; always within the file.
struct ByteRange {
  std::int64_t first = 0;
  std::int64_t length = 0;
};

enum class RangeParse { none, ranges, syntax_error, no_overlap };

struct RangeSet {
  RangeParse kind = RangeParse::none;
  std::vector<ByteRange> ranges;  // in the order requested; only for `ranges`
};

// Reads a Range header for a file of `size` bytes. "" gives `none`.
RangeSet parse_byte_ranges(std::string_view header, std::int64_t size);

// The body of a multipart/byteranges reply: one segment per range with its part headers as
// the prefix, the closing delimiter as the suffix, and the exact length of it all.
struct MultipartLayout {
  std::vector<FileSegment> segments;
  std::string suffix;
  std::int64_t content_length = 0;
  bool length_fits = true;  // false when the exact length exceeds a signed 64-bit integer
};

MultipartLayout layout_multipart(std::span<const ByteRange> ranges, std::int64_t size,
                                 std::string_view media_type, std::string_view boundary);

// Sets status, Content-Type (`media_type`, or multipart/byteranges), Content-Range,
// content_length and the file body plan for a file of `size` bytes, or turns the reply
// into the 416 text reply. The full reply of an empty file has no segments. Never reads
// the file and leaves Accept-Ranges to the caller.
void apply_ranges(Reply& reply, const RangeSet& ranges, std::int64_t size,
                  std::string_view media_type, UniqueFd file);

// 60 lower-case hex digits from 30 bytes of the system's cryptographic random source.
std::string random_boundary();

}  // namespace qm
