// A byte range of a file, and the Content-Range value that names it: a single-range reply
// carries it as a header, each part of a multipart one in its part header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/container/small_vector.hpp>

#include "ascii.hpp"

namespace qm {

// `length` bytes starting at `first`; always within the file.
struct ByteRange {
  std::int64_t first = 0;
  std::int64_t length = 0;
};

// Ranges in the order they are sent: the one range of a whole or partial file is kept in place.
using ByteRanges = boost::container::small_vector<ByteRange, 1>;

inline constexpr std::string_view kRangeUnit = "bytes ";

// Appends the Content-Range value of `range` in a file of `size` bytes: "bytes a-b/S", with b
// the range's last byte.
inline void append_content_range(std::string& out, const ByteRange& range, std::int64_t size) {
  out.append(kRangeUnit);
  append_decimal(out, range.first);
  out.push_back('-');
  append_decimal(out, range.first + range.length - 1);
  out.push_back('/');
  append_decimal(out, size);
}

// The size of what append_content_range writes, without writing it.
constexpr std::size_t content_range_size(const ByteRange& range, std::int64_t size) {
  return kRangeUnit.size() + decimal_digits(range.first) + 1 +
         decimal_digits(range.first + range.length - 1) + 1 + decimal_digits(size);
}

}  // namespace qm
