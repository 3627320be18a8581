// Multipart/byteranges bodies: the part delimiters, the exact length of the body, the boundary,
// and the body source that writes the delimiters with the file's bytes between them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "body_source.hpp"
#include "reply.hpp"

namespace qm {

// The bytes written before range `index` of `body`, or after its last range when `index` is
// the number of ranges: a part's delimiter and headers, or the close delimiter. Nothing for a
// body without parts.
void append_delimiter(std::string& out, const FileBody& body, std::size_t index);
// The size of what append_delimiter writes, without writing it.
std::size_t delimiter_size(const FileBody& body, std::size_t index);

// The exact length of everything `body` writes; nullopt when it exceeds a signed 64-bit integer.
std::optional<std::int64_t> file_body_length(const FileBody& body);

// 60 lower-case hex digits from 30 bytes of the system's cryptographic random source.
std::string random_boundary();

// Writes a multipart body as the socket drains. Each refill renders the next delimiter, and
// after it each short part with its own delimiter, copied from the file, up to a batch: a body
// of many small parts goes out in a few sends instead of two calls a part. A long part is named
// as the stretch to send from the file.
class MultipartSource {
 public:
  explicit MultipartSource(FileBody body) : body_(std::move(body)) {}

  Refill refill(std::string& out);

 private:
  FileBody body_;
  std::size_t next_ = 0;  // the part whose delimiter or bytes come next; after the last, the close
  bool delimiter_written_ = false;  // that part's delimiter is written, its bytes are not
};

}  // namespace qm
