// How a reply goes on the wire: its framing and whether the connection stays, the status line and
// header section, a body held in memory, chunk framing, and the fixed replies to refused
// requests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "reply.hpp"
#include "request.hpp"

namespace qm {

enum class Refusal;

std::string_view reason_phrase(int status);

// A body whose length the handler does not set is sent with Content-Length when it is held in
// memory and at most this long; otherwise its length is open: it is sent chunked to HTTP/1.1
// clients and delimited by closing the connection to HTTP/1.0 ones.
inline constexpr std::size_t kMaxLengthFramedBody = 2048;

// How a reply's body is delimited on the wire.
enum class Framing { no_body, content_length, chunked, until_close };

struct ReplyPlan {
  Framing framing = Framing::no_body;
  bool send_body = false;    // false for HEAD and for statuses without a body
  bool close_after = false;  // the connection closes once the reply is written
};

// Decides the framing and persistence of `reply` to `request` and appends the status line and
// the header section to `out`; then, for a body held in memory, the framed body. `keep_alive` is
// what the request asked for. After the reply's own fields come the framing fields,
// Cache-Control: no-cache and Date.
ReplyPlan render_reply(const Request& request, bool keep_alive, const Reply& reply,
                       std::string_view date, std::string& out);

// Turns the bytes of `out` from `data_start` on into one chunk of a chunked body.
void frame_as_chunk(std::string& out, std::size_t data_start);
// The last chunk and the empty trailer section that end a chunked body.
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

// The exact bytes written for a refused request (no Date, no Content-Length, and the
// connection closes after them).
std::string refusal_reply(Refusal refusal);

}  // namespace qm
