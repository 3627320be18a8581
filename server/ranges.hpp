// Byte-range requests: reading a Range header, and turning a file reply into the full,
// single-range (206), multipart (206) or unsatisfiable (416) reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "content_range.hpp"
#include "reply.hpp"
#include "unique_fd.hpp"

namespace qm {

enum class RangeParse { none, ranges, syntax_error, no_overlap };

struct RangeSet {
  RangeParse kind = RangeParse::none;
  ByteRanges ranges;  // in the order requested; only for `ranges`
};

// Reads a Range header for a file of `size` bytes. "" gives `none`.
RangeSet parse_byte_ranges(std::string_view header, std::int64_t size);

// Sets status, Content-Type (`media_type`, or multipart/byteranges), Content-Range,
// content_length and the body of `file`, of `size` bytes: the whole file, one range of it, or a
// multipart body; or turns the reply into the 416 text reply. Never reads the file and leaves
// Accept-Ranges to the caller.
void apply_ranges(Reply& reply, RangeSet ranges, std::int64_t size, std::string_view media_type,
                  UniqueFd file);

}  // namespace qm
