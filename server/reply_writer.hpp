// Writing a reply to its socket in bounded slices: the status line and header section, then the
// body as its source gives it (bytes in the writer's buffer, stretches of an open file), framed as
// chunks when its length is open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "body_source.hpp"
#include "progress.hpp"
#include "reply.hpp"
#include "request_reader.hpp"
#include "stream_socket.hpp"
#include "turn_budget.hpp"

namespace qm {

// A reply on its way to the socket: the bytes in `buffer_` from `sent_` on, then `stretch_` of
// a file, then, while `pull_due_`, what the body's source gives next. The pages of `stretch_` up
// to `cached_until_` are known to be in the page cache.
class ReplyWriter {
 public:
  // Renders the handler's `reply` to the request of `head` (a completed reply: see
  // Reply::completion). Its body is pulled as it is written.
  void start(const RequestHead& head, Reply&& reply, std::string_view date);
  // Renders the refusal of a request that is not read further.
  void start_refusal(Refusal refusal);

  // Writes as much as the socket takes now, within `budget`, which it lowers by what it writes
  // and by the pull it makes. `done` once the whole reply is written; `wait` when the socket has
  // no room, or when the writer awaits work off the loop; `yield` when the budget is spent while
  // the socket may take more; `close` when the connection must end (the peer has gone, or the
  // file ended before the reply did). It never waits for the disk: a file stretch whose pages
  // are not in the page cache, and a pull of bytes that are not there, are left to work().
  Progress write(StreamSocket& socket, TurnBudget& budget);

  // The writer has stopped at a read that would wait for the disk: work() is to run on the work
  // pool before the next write.
  bool awaits_work() const { return awaited_ != Awaited::nothing; }
  // Does that read, waiting for the disk: the next pull of the body, or reading the stretch to
  // be sent into the page cache. Touches nothing but the writer and its file.
  void work();

  // The connection closes once the reply is written.
  bool close_after() const { return close_after_; }

  // Empties it for the next reply. The buffer keeps its memory unless a long reply made it
  // large.
  void clear();

 private:
  // What work() is to do.
  enum class Awaited { nothing, pull, read_in };

  void pull(DiskWait wait);

  std::string buffer_;
  std::size_t sent_ = 0;
  FileStretch stretch_;
  std::int64_t cached_until_ = 0;
  Awaited awaited_ = Awaited::nothing;
  std::int64_t read_in_length_ = 0;  // for Awaited::read_in: from `stretch_`'s offset
  std::unique_ptr<BodySource> source_;
  bool pulled_ = false;    // the source has been pulled once: `buffer_` no longer holds the head
  bool pull_due_ = false;  // the source gives more after `stretch_`
  bool pull_from_disk_ = false;  // that pull reads from the disk: it is made off the loop
  bool chunked_ = false;         // each pull's bytes are framed as a chunk
  bool ending_early_ = false;    // the file ended early: what the buffer holds is the last
  bool close_after_ = false;
};

}  // namespace qm
