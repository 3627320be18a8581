// A connected, non-blocking stream socket and what is known of its readiness.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "progress.hpp"
#include "unique_fd.hpp"

namespace qm {

// How a call on the socket went: it moved bytes (`done`), the socket has nothing or no room
// now (`wait`), or the stream is over (`close`: the peer has gone, the socket failed, or a file
// ran out).
struct IoResult {
  Progress status = Progress::done;
  std::size_t bytes = 0;  // moved, when `done`
};

// The socket sits in an edge-triggered epoll set: an event says only that something changed,
// so the socket remembers what the last event and the last call said. It may hold bytes to
// read / it has room to write: each is set by an event and cleared by the call that finds
// otherwise. So a keep-alive request costs one recv and its reply's own calls, and no call to
// find the socket empty.
class StreamSocket {
 public:
  explicit StreamSocket(UniqueFd fd) : fd_(std::move(fd)) {}

  int fd() const { return fd_.get(); }
  bool readable() const { return readable_; }
  bool writable() const { return writable_; }

  // Takes in what the epoll set reported.
  void note_events(std::uint32_t events);

  // One recv of up to `capacity` bytes.
  IoResult receive(char* buffer, std::size_t capacity);
  // One send; `more_follows` holds the bytes back (MSG_MORE) to leave with what comes next.
  IoResult send(std::string_view bytes, bool more_follows);
  // One sendfile of up to `count` bytes of `file` from `offset`. `close` when the file has no
  // byte at `offset` any more (it shrank).
  IoResult send_file(int file, std::int64_t offset, std::size_t count);
  // Sends the end of the stream; false when the socket has already failed.
  bool shut_down_sending();

 private:
  IoResult written(long result);

  UniqueFd fd_;
  bool readable_ = false;
  bool writable_ = true;
  // The peer has half-closed, sent urgent data, or the socket failed: a read can stop short
  // at either, so a short read no longer means the socket is empty.
  bool read_to_exhaustion_ = false;
};

}  // namespace qm
