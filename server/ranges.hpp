// Byte-range requests: reading a Range header, and turning a file reply into the full,
// single-range (206), multipart (206) or unsatisfiable (416) reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reply.hpp"
#include "unique_fd.hpp"

namespace qm {

enum class RangeParse { none, ranges, syntax_error, no_overlap };

struct RangeSet {
  RangeParse kind = RangeParse::none;
  std::vector<ByteRange> ranges;  // in the order requested; only for `ranges`
};

// Reads a Range header for a file of `size` bytes. "" gives `none`.
RangeSet parse_byte_ranges(std::string_view header, std::int64_t size);

// The bytes written before range `index` of `body`, or after its last range when `index` is
// the number of ranges: a part's delimiter and headers, or the close delimiter. Nothing for a
// body without parts.
void append_delimiter(std::string& out, const FileBody& body, std::size_t index);
// The size of what append_delimiter writes, without writing it.
std::size_t delimiter_size(const FileBody& body, std::size_t index);

// The exact length of everything `body` writes; nullopt when it exceeds a signed 64-bit integer.
std::optional<std::int64_t> file_body_length(const FileBody& body);

// Sets status, Content-Type (`media_type`, or multipart/byteranges), Content-Range,
// content_length and the file body plan for a file of `size` bytes, or turns the reply
// into the 416 text reply. The full reply of an empty file has no segments. Never reads
// the file and leaves Accept-Ranges to the caller.
void apply_ranges(Reply& reply, RangeSet ranges, std::int64_t size, std::string_view media_type,
                  UniqueFd file);

// 60 lower-case hex digits from 30 bytes of the system's cryptographic random source.
std::string random_boundary();

}  // namespace qm
