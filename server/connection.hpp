// One accepted connection and its steps: read, take the request, answer it, write the reply,
// then the next request, or linger and close.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "event_loop.hpp"
#include "reply_writer.hpp"
#include "request_handler.hpp"
#include "request_reader.hpp"
#include "stream_socket.hpp"
#include "unique_fd.hpp"

namespace qm {

// What the connections of one event loop share, used by one turn at a time.
struct ConnectionContext {
  explicit ConnectionContext(const RequestHandler& request_handler) : handler(request_handler) {}

  const RequestHandler& handler;
  // The writer replies are rendered into and written from while they go out in one go.
  ReplyWriter scratch_writer;
  // The buffer a turn reads into when its connection holds no bytes of its own; empty between
  // turns.
  std::string scratch_input;
  // The reader of a request that arrives whole within a turn.
  RequestReader scratch_reader;
};

// A connection is served a turn at a time from readiness events, not by a task of its own: a
// request that has arrived whole is read, answered and written in one go, and state is kept
// on the connection only where it has to wait (a request still arriving, a reply the socket
// has no room for, a reply being completed or its file read off the loop). An idle connection holds
// its socket and nothing else. A turn does a bounded amount of work (turn_budget.hpp), so that one
// busy client cannot hold up the others of its loop.
class Connection final : public LoopClient {
 public:
  Connection(UniqueFd socket, EventLoop& loop, ConnectionContext& context);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int socket() const override { return socket_.fd(); }
  Progress advance(std::uint32_t events) override;
  Progress resume_after_work() override;

 private:
  enum class Phase {
    serving,        // reading requests and writing replies
    awaiting_work,  // for a reply being completed, or its file being read, off the loop
    lingering,      // for the client's end of the stream after the last reply
  };
  // What taking the next request gave: a reply in the writer, too few bytes for a request yet,
  // a reply handed off the loop to be completed, or a failure that closes the connection.
  enum class Taken { reply, need_more, handed_off, failed };
  struct HandedOff;
  class TurnInput;

  Progress serve_turn();
  Taken take_request(std::string& input);
  void hand_off(RequestHead&& head, Reply&& reply);
  void hand_off_writing();
  Progress read_available(std::string& input);
  Progress wait_to_read(const std::string& input);
  Progress close_gracefully();
  Progress drain_before_close();

  // The reply being written: parked on the connection, or in the context's scratch writer
  // while it is written in one go.
  ReplyWriter& writer();
  void park_reply();
  void end_reply();

  // Nothing read and no request begun.
  bool is_idle(const std::string& input) const { return input.empty() && !reader_; }
  void drop_input();

  StreamSocket socket_;
  EventLoop& loop_;
  ConnectionContext& context_;
  Phase phase_ = Phase::serving;
  bool writing_ = false;    // a reply is under way
  std::string held_input_;  // bytes read but not yet used, held from one turn to the next
  std::unique_ptr<RequestReader> reader_;  // a request still arriving
  std::unique_ptr<ReplyWriter> parked_;    // a reply written over more than one turn
  std::unique_ptr<HandedOff> handed_off_;  // a reply being completed off the loop
  std::size_t drained_ = 0;                // bytes read and dropped while lingering
};

}  // namespace qm
