// Writing a rendered reply to its socket in bounded slices: the status line and headers, then
// the body as its source gives it (bytes in the writer's buffer, stretches of an open file).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "body_source.hpp"
#include "listing.hpp"
#include "multipart.hpp"
#include "reply.hpp"
#include "request.hpp"
#include "stream_socket.hpp"

namespace qm {

// A file body without parts: its one range (none for an empty file). A short range is copied
// into the writer's buffer, to leave with the header in one send; a longer one is sent straight
// from the file.
class FileRangeSource {
 public:
  explicit FileRangeSource(FileBody body) : body_(std::move(body)) {}

  Refill refill(std::string& out);

 private:
  FileBody body_;
};

// How far a write went: the whole reply is written; the socket has no room for more now; the
// turn's share is spent (its budget, or the one stretch of the body made in it) while the socket
// may take more; or the connection must close (the peer has gone, or the file ended early).
enum class WriteResult { done, blocked, yielded, failed };

// A reply on its way to the socket: the bytes in `buffer_` from `sent_` on, then `stretch_`
// of the file, then, while `more_`, what the body's source gives next.
class OutgoingReply {
 public:
  // Renders the handler's `reply` to the request of `head`, and the first of its body.
  void start(const RequestHead& head, Reply&& reply, std::string_view date);
  // Renders the refusal of a request that is not read further.
  void start_refusal(Refusal refusal);

  // Writes as much as the socket takes now, and at most `budget` bytes, which it lowers by
  // what it writes. Makes at most one more stretch of the body on the way.
  WriteResult write(StreamSocket& socket, std::size_t& budget);

  // The connection closes once the reply is written.
  bool close_after() const { return close_after_; }

  // Empties it for the next reply. The buffer keeps its memory unless a long reply made it
  // large.
  void clear();

 private:
  using BodySource = std::variant<std::monostate, FileRangeSource, MultipartSource, ListingSource>;

  void take_body(Reply&& reply, Framing framing);
  void refill();

  std::string buffer_;
  std::size_t sent_ = 0;
  FileStretch stretch_;
  BodySource source_;
  bool more_ = false;          // the source gives more after `stretch_`
  bool ending_early_ = false;  // the file ended early: what the buffer holds is the last
  bool close_after_ = false;
};

}  // namespace qm
