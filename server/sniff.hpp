// Content sniffing: the media type of a file whose name says none, from its first bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "file_copy.hpp"

namespace qm {

// The most bytes of a file that sniffing looks at.
inline constexpr std::size_t kSniffLength = 512;

// The media type chosen from up to the first kSniffLength bytes of a file (fewer for a shorter
// file, none for an empty one); bytes past kSniffLength are not looked at.
std::string_view sniff_media_type(std::string_view first_bytes);

// What sniffing a file gave: its media type; or that the file cannot be read at an offset (it
// cannot seek); or, without waiting for the disk, that its first bytes are not in the page cache.
struct SniffedFile {
  enum class Outcome { typed, cannot_seek, would_wait };
  Outcome outcome = Outcome::typed;
  std::string_view media_type;  // when `typed`
};

// The media type of the open file `fd`, of `size` bytes, from up to its first kSniffLength
// bytes, read at its start with one pread: the file's own position never moves, and every copy
// from it names its offset.
SniffedFile sniff_file(int fd, std::int64_t size, DiskWait wait);

}  // namespace qm
