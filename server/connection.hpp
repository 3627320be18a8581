// One accepted connection and its steps: read, take the request, run the handler, write the
// reply, then the next request, or linger and close.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/intrusive/list_hook.hpp>

#include "reply.hpp"
#include "reply_writer.hpp"
#include "request.hpp"
#include "stream_socket.hpp"
#include "unique_fd.hpp"

namespace qm {

// What the server does with a request that passed its own checks. May throw: the
// failure is logged and that connection closed without a reply.
using RequestHandler = std::function<Reply(const Request&)>;

class EventLoop;

// Links of a connection in its loop's lists: every open connection, those whose turn comes
// again after the current events, and those lingering before they close, oldest first.
struct OpenTag;
struct TurnTag;
struct LingerTag;
template <typename Tag>
using ConnectionLink =
    boost::intrusive::list_base_hook<boost::intrusive::tag<Tag>,
                                     boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

// How a turn of a connection ended.
enum class TurnEnd {
  wait,      // for its socket, or for work done off the loop
  yield,     // it has more to do now, to be done after the other connections of its loop
  finished,  // close it
};

// A connection is served a turn at a time from readiness events, not by a task of its own: a
// request that has arrived whole is read, answered and written in one go, and state is kept
// on the connection only where it has to wait (a request still arriving, a reply the socket
// has no room for, a listing being read). An idle connection holds its socket and nothing
// else. A turn does a bounded amount of work (one read, a few replies, a slice of writing), so
// that one busy client cannot hold up the others of its loop.
class Connection : public ConnectionLink<OpenTag>,
                   public ConnectionLink<TurnTag>,
                   public ConnectionLink<LingerTag> {
 public:
  Connection(UniqueFd socket, EventLoop& loop);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int socket() const { return socket_.fd(); }

  // A turn after the epoll set reported `events` for the socket (none when the connection's
  // turn came round again).
  TurnEnd advance(std::uint32_t events);

  // The work it handed off the loop is done: a turn that goes on with that reply.
  TurnEnd resume_after_work();

  // The moment lingering ends and the connection closes regardless.
  std::chrono::steady_clock::time_point linger_deadline() const { return linger_deadline_; }

 private:
  enum class Phase {
    serving,        // reading requests and writing replies
    awaiting_work,  // for a reply being made off the loop
    lingering,      // for the client's end of the stream after the last reply
  };
  enum class Taken { reply, need_more, handed_off, failed };
  struct TurnBudget;
  struct HandedOff;
  class TurnInput;

  TurnEnd serve_turn();
  Taken take_request(std::string& input);
  Reply run_handler(const RequestHead& head);
  void hand_off(RequestHead&& head, Reply&& reply);
  IoStatus read_available(std::string& input);
  TurnEnd wait_to_read(const std::string& input);
  TurnEnd close_gracefully();
  TurnEnd drain_before_close();

  // The reply being written: parked on the connection, or in the loop's scratch writer while
  // it is written in one go.
  OutgoingReply& outgoing();
  void park_reply();
  void end_reply();

  // Nothing read and no request begun.
  bool is_idle(const std::string& input) const { return input.empty() && !reader_; }
  void drop_input();

  StreamSocket socket_;
  EventLoop& loop_;
  Phase phase_ = Phase::serving;
  bool writing_ = false;    // a reply is under way
  std::string held_input_;  // bytes read but not yet used, held from one turn to the next
  std::unique_ptr<RequestReader> reader_;  // a request still arriving
  std::unique_ptr<OutgoingReply> parked_;  // a reply written over more than one turn
  std::unique_ptr<HandedOff> handed_off_;  // a reply being made off the loop
  std::chrono::steady_clock::time_point linger_deadline_;
  std::size_t drained_ = 0;  // bytes read and dropped while lingering
};

}  // namespace qm
