// Content sniffing: sniff_media_type over a file's first bytes.
//
// Properties: a type always comes out, with a type name and no control byte; only the first
// kSniffLength bytes count, so cutting the input there or adding bytes after them changes nothing;
// no bytes at all are plain text.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "sniff.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qm::fuzz::check;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string_view type = qm::sniff_media_type(bytes);
  std::string what = qm::fuzz::printable(bytes.substr(0, 64)) + " -> " + std::string(type);

  std::size_t slash = type.find('/');
  check(slash != std::string_view::npos && slash > 0, "sniffing always gives a media type", what);
  for (unsigned char c : type) check(c >= 0x20 && c < 0x7F, "a sniffed type is printable", what);
  if (bytes.empty()) {
    check(type == "text/plain; charset=utf-8", "no bytes at all are plain text", what);
  }

  std::string_view looked_at = bytes.substr(0, qm::kSniffLength);
  check(qm::sniff_media_type(looked_at) == type, "bytes past the sniff length are not looked at",
        what);
  if (bytes.size() >= qm::kSniffLength) {
    std::string longer(looked_at);
    longer += std::string("\x00\x01<html>", 8);
    check(qm::sniff_media_type(longer) == type, "bytes added past the sniff length change nothing",
          what);
  }
  return 0;
}
