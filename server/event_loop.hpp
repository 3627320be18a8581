// An event loop, run by one thread: an edge-triggered epoll set of the connections handed to
// it, each served a turn at a time, so that every connection gets its turn.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <boost/intrusive/list.hpp>

#include "connection.hpp"
#include "reply_writer.hpp"
#include "unique_fd.hpp"
#include "work_pool.hpp"

namespace qm {

class EventLoop {
 public:
  // `handler` and `work_pool` must outlive the loop. Throws std::system_error when the system
  // gives no epoll set or event descriptor.
  EventLoop(const RequestHandler& handler, WorkPool& work_pool);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Serves the connections handed to the loop; returns only when waiting for readiness
  // fails, which a valid epoll set does not. Run by one thread.
  void run();

  // Hands an accepted, non-blocking socket to the loop, which serves it from then on.
  // Returns at once. May be called from any thread.
  void adopt(UniqueFd socket);

  // For the loop's connections:
  const RequestHandler& handler() const { return handler_; }
  // The writer replies are rendered into and written from while they go out in one go.
  OutgoingReply& scratch_reply() { return scratch_reply_; }
  // The buffer a turn reads into when its connection holds no bytes of its own; empty between
  // turns.
  std::string& scratch_input() { return scratch_input_; }
  // Closes `connection` at its linger deadline unless it finishes before.
  void start_lingering(Connection& connection);
  // Runs `work` on the work pool; then resumes `connection` on this loop.
  void run_off_loop(Connection& connection, std::function<void()> work);

 private:
  template <typename Tag>
  using ConnectionList =
      boost::intrusive::list<Connection, boost::intrusive::base_hook<ConnectionLink<Tag>>,
                             boost::intrusive::constant_time_size<false>>;

  template <typename Add>
  void wake(Add add);
  void take_woken();
  void schedule(Connection& connection, TurnEnd end);
  void finish(Connection& connection);
  void end_lingering();

  const RequestHandler& handler_;
  WorkPool& work_pool_;
  UniqueFd epoll_;
  UniqueFd wake_;  // an eventfd: sockets handed over, work done
  OutgoingReply scratch_reply_;
  std::string scratch_input_;
  ConnectionList<OpenTag> open_;
  ConnectionList<TurnTag> next_turn_;  // their turn comes again after the current events
  ConnectionList<LingerTag> lingering_;

  std::mutex woken_mutex_;  // guards the three below
  std::vector<int> handed_over_;
  std::vector<Connection*> work_done_;
  bool wake_pending_ = false;
};

}  // namespace qm
