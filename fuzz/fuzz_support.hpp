// What the fuzz targets share: property checks that stop the run with a clear message, and a
// reader that takes pieces from the front of a fuzz input.
#pragma once

#include <concepts>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace qm::fuzz {

// `text` with every byte outside printable ASCII (and the backslash) written as \xNN, so that a
// message shows the exact bytes.
inline std::string printable(std::string_view text) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

// Stops the run: libFuzzer saves the input that got here as a crash artifact.
[[noreturn]] inline void fail(std::string_view property, std::string_view detail) {
  std::fprintf(stderr, "\n==== property violated: %.*s\n==== %.*s\n\n",
               static_cast<int>(property.size()), property.data(), static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

inline void check(bool holds, std::string_view property, std::string_view detail = {}) {
  if (!holds) fail(property, detail);
}

// The same with a detail that is made only when the property does not hold.
template <std::invocable MakeDetail>
void check(bool holds, std::string_view property, MakeDetail&& make_detail) {
  if (!holds) fail(property, std::string(make_detail()));
}

// Takes pieces from the front of the input; past its end every piece is empty or zero.
class InputReader {
 public:
  InputReader(const std::uint8_t* data, std::size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}

  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    auto value = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return value;
  }

  // Eight bytes, little-endian.
  std::uint64_t u64() {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= std::uint64_t{byte()} << (8 * i);
    return value;
  }

  // Everything up to the next `separator` (which is dropped), or the rest.
  std::string_view until(char separator) {
    std::size_t end = rest_.find(separator);
    std::string_view piece = rest_.substr(0, end);
    rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
    return piece;
  }

  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

}  // namespace qm::fuzz
