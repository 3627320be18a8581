// Content sniffing: the media type of a file whose name says none, from its first bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace qm {

// The most bytes of a file that sniffing looks at.
inline constexpr std::size_t kSniffLength = 512;

// The media type chosen from up to the first kSniffLength bytes of a file (fewer for a shorter
// file, none for an empty one); bytes past kSniffLength are not looked at.
std::string_view sniff_media_type(std::string_view first_bytes);

// The media type of the open file `fd` from up to its first kSniffLength bytes, read at its start
// with one pread: the file's own position never moves, and every copy from it names its offset.
// nullopt when the file cannot be read at an offset (it cannot seek).
std::optional<std::string_view> sniff_file(int fd);

}  // namespace qm
