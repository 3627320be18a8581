// A reply description that handlers fill in and the connection writes out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "unique_fd.hpp"

namespace qm {

struct Request;

struct HeaderField {
  std::string name;
  std::string value;
};

// One stretch of a file body: `prefix` is written first, then `length` bytes of the
// file starting at `offset`.
struct FileSegment {
  std::string prefix;
  std::int64_t offset = 0;
  std::int64_t length = 0;
};

// A body copied from an open file, possibly in several stretches (multipart ranges).
struct FileBody {
  UniqueFd file;
  std::vector<FileSegment> segments;
  std::string suffix;  // written after the last segment
};

struct Reply {
  int status = 200;
  std::vector<HeaderField> headers;  // in the order they are written
  std::string body;                  // an in-memory body; unused when `file` is set
  std::optional<FileBody> file;
  // Set when the handler fixes the body length itself (file replies, some empty
  // replies); otherwise the writer frames `body` by its size.
  std::optional<std::int64_t> content_length;
  bool close_connection = false;

  // Replaces the value of a field set earlier, or adds it.
  void set_header(std::string_view name, std::string_view value);
  void remove_header(std::string_view name);
  const std::string* find_header(std::string_view name) const;
};

// Turns `reply` into the text reply: Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff" and `text` followed by a line feed. Headers set
// earlier (Last-Modified, Content-Range) stay.
void make_text_reply(Reply& reply, int status, std::string_view text);
Reply text_reply(int status, std::string_view text);

std::string_view reason_phrase(int status);

// An in-memory body up to this size is sent with Content-Length; a longer one is sent
// chunked to HTTP/1.1 clients and delimited by closing the connection to HTTP/1.0 ones.
inline constexpr std::size_t kResponseBufferSize = 2048;

// How a reply's body is delimited on the wire.
enum class Framing { no_body, content_length, chunked, until_close };

struct ReplyPlan {
  Framing framing = Framing::no_body;
  bool send_body = false;    // false for HEAD and for statuses without a body
  bool close_after = false;  // the connection closes once the reply is written
};

// Decides the framing and persistence of `reply` to `request` and appends the status
// line and the header section to `out`; then, for an in-memory body, the framed body.
// `keep_alive` is what the request asked for. Header values are written with CR and
// LF turned into spaces and surrounding white space dropped.
ReplyPlan render_reply(const Request& request, bool keep_alive, const Reply& reply,
                       std::string_view date, std::string& out);

}  // namespace qm
