// Accepted connections and the event loops that serve them: read a request, check it,
// hand it to the handler, write the reply, and keep going while the connection persists.
#pragma once

#include <functional>
#include <memory>

#include "reply.hpp"
#include "request.hpp"
#include "unique_fd.hpp"

namespace qm {

// What the server does with a request that passed its own checks. May throw: the
// failure is logged and that connection closed without a reply.
using RequestHandler = std::function<Reply(const Request&)>;

struct EventLoopState;

// One event loop, run by one thread: it waits for the connections handed to it to become
// readable or writable (an edge-triggered epoll set), and serves each as far as it can
// go without waiting.
class EventLoop {
 public:
  // `handler` must outlive the loop. Throws std::system_error when the system gives no
  // epoll set or event descriptor.
  explicit EventLoop(const RequestHandler& handler);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Serves the connections handed to the loop; returns only when waiting for readiness
  // fails, which a valid epoll set does not. Run by one thread.
  void run();

  // Hands an accepted, non-blocking socket to the loop, which serves it from then on.
  // Returns at once. May be called from any thread.
  void serve_connection(UniqueFd socket);

 private:
  std::unique_ptr<EventLoopState> state_;
};

}  // namespace qm
