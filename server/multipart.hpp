// Multipart/byteranges replies: the part delimiters, the exact length of the body, the random
// boundary, the 206 reply of several ranges, and the body source that writes the delimiters with
// the file's bytes between them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "body_source.hpp"
#include "content_range.hpp"
#include "reply.hpp"
#include "unique_fd.hpp"

namespace qm {

// What a multipart body is made of: the file's ranges in the order they are sent, and what the
// delimiters name. The delimiters are rendered as the body is written, so that a reply of many
// parts holds two numbers for each.
struct MultipartBody {
  ByteRanges ranges;
  std::string boundary;
  std::string media_type;
  std::int64_t file_size = 0;
};

// The bytes written before range `index` of `body`, or after its last range when `index` is
// the number of ranges: a part's delimiter and headers, or the close delimiter.
void append_delimiter(std::string& out, const MultipartBody& body, std::size_t index);
// The size of what append_delimiter writes, without writing it.
std::size_t delimiter_size(const MultipartBody& body, std::size_t index);

// The exact length of the whole body; nullopt when it exceeds a signed 64-bit integer.
std::optional<std::int64_t> multipart_length(const MultipartBody& body);

// 60 lower-case hex digits from 30 bytes of the system's cryptographic random source.
std::string random_boundary();

// Makes `reply` the 206 reply of these ranges of `file` (of `size` bytes and `media_type`), with
// a new boundary, and takes the file. False, leaving both alone, when the body's length cannot be
// announced (only for a file of nearly 2^63 bytes).
bool make_multipart_reply(Reply& reply, ByteRanges ranges, std::int64_t size,
                          std::string_view media_type, UniqueFd& file);

// Writes a multipart body as the socket drains. Each pull renders the next delimiter, and after
// it each short part with its own delimiter, copied from the file, up to a batch (file_copy.hpp):
// a body of many small parts goes out in a few sends instead of two calls a part. A long part is
// named as the stretch to send from the file.
class MultipartSource final : public BodySource {
 public:
  MultipartSource(UniqueFd file, MultipartBody body)
      : file_(std::move(file)), body_(std::move(body)) {}

  Pull pull(std::string& out, DiskWait wait) override;

  // What it sends, for checks of the plan.
  int file() const { return file_.get(); }
  const MultipartBody& body() const { return body_; }

 private:
  UniqueFd file_;
  MultipartBody body_;
  std::size_t next_ = 0;  // the part whose delimiter or bytes come next; after the last, the close
  bool delimiter_written_ = false;  // that part's delimiter is written, its bytes are not
};

}  // namespace qm
