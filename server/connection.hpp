// Accepted connections and the event loops that serve them: read a request, check it,
// hand it to the handler, write the reply, and keep going while the connection persists.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "reply.hpp"
#include "request.hpp"

namespace qm {

// What the server does with a request that passed its own checks. May throw: the
// failure is logged and that connection closed without a reply.
using RequestHandler = std::function<Reply(const Request&)>;

// A connection's socket, bound to the event loop that serves it.
using ConnectionSocket =
    boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

struct OutgoingReply;

// One event loop, run by one thread, and what the connections it serves share: the
// handler, and the buffer each reply is rendered into before it is written.
class EventLoop {
 public:
  // `handler` must outlive the loop.
  explicit EventLoop(const RequestHandler& handler);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  boost::asio::io_context& context() { return context_; }
  const RequestHandler& handler() const { return handler_; }

  // Starts serving an accepted connection whose socket is bound to context(), and
  // returns at once. May be called from any thread.
  void serve_connection(ConnectionSocket socket);

  // The reply being rendered and written on this loop's thread. A reply that has to
  // wait for room in its socket is moved off it onto its connection.
  OutgoingReply& scratch_reply() { return *scratch_reply_; }

 private:
  boost::asio::io_context context_;
  const RequestHandler& handler_;
  std::unique_ptr<OutgoingReply> scratch_reply_;
};

}  // namespace qm
