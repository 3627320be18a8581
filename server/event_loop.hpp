// An event loop, run by one thread: an edge-triggered epoll set of the sockets handed to it, each
// served a turn at a time by the client made for it, so that every one gets its turn. The loop
// knows sockets, readiness, turns, deadlines and its wake; what a turn does is its clients'.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/intrusive/list.hpp>

#include "progress.hpp"
#include "unique_fd.hpp"
#include "work_pool.hpp"

namespace qm {

class EventLoop;

// Links of a client in its loop's lists: every client the loop owns, those whose turn comes again
// after the current events, and those that end at a deadline.
struct OwnedTag;
struct TurnTag;
struct DeadlineTag;
template <typename Tag>
using LoopLink =
    boost::intrusive::list_base_hook<boost::intrusive::tag<Tag>,
                                     boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

// What a loop serves: one socket, which joins the loop's epoll set once, and the turns taken on
// it. A turn ends with `wait` (for the socket, or for work handed off the loop), `yield` (more to
// do now, after the loop's other clients) or `close` (the loop removes the socket from its set
// and destroys the client).
class LoopClient : public LoopLink<OwnedTag>,
                   public LoopLink<TurnTag>,
                   public LoopLink<DeadlineTag> {
 public:
  virtual ~LoopClient() = default;

  virtual int socket() const = 0;
  // A turn after the epoll set reported `events` for the socket (none when the client's turn
  // came round again).
  virtual Progress advance(std::uint32_t events) = 0;
  // A turn once the work the client handed off the loop (EventLoop::run_off_loop) is done.
  virtual Progress resume_after_work() = 0;

 private:
  friend class EventLoop;
  std::chrono::steady_clock::time_point deadline_;
};

class EventLoop {
 public:
  // Makes the client that serves a socket handed to the loop.
  using MakeClient = std::function<std::unique_ptr<LoopClient>(UniqueFd socket, EventLoop& loop)>;

  // `work_pool` must outlive the loop. Throws std::system_error when the system gives no epoll
  // set or event descriptor.
  EventLoop(WorkPool& work_pool, MakeClient make_client);
  // Destroys the clients it still owns. (A running loop is never destroyed: it runs until the
  // process ends.)
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Serves the sockets handed to the loop; returns only when waiting for readiness fails,
  // which a valid epoll set does not. Run by one thread.
  void run();

  // Hands an accepted, non-blocking socket to the loop, which serves it from then on.
  // Returns at once. May be called from any thread.
  void adopt(UniqueFd socket);

  // For the loop's clients, on its thread:
  // Ends `client` at `deadline` unless it ends before. Deadlines are kept in the order they are
  // set, so each must be no earlier than the one set before it.
  void end_at(LoopClient& client, std::chrono::steady_clock::time_point deadline);
  // Runs `work` on the work pool, then gives `client` a turn on this loop (resume_after_work).
  // The client takes no turn meanwhile and must not end before.
  void run_off_loop(LoopClient& client, std::function<void()> work);

 private:
  template <typename Tag>
  using ClientList = boost::intrusive::list<LoopClient, boost::intrusive::base_hook<LoopLink<Tag>>,
                                            boost::intrusive::constant_time_size<false>>;

  template <typename Add>
  void wake(Add add);
  void take_woken();
  void schedule(LoopClient& client, Progress end);
  void finish(LoopClient& client);
  void end_due();

  WorkPool& work_pool_;
  MakeClient make_client_;
  UniqueFd epoll_;
  UniqueFd wake_;  // an eventfd: sockets handed over, work done
  // The clients it owns. The epoll set holds pointers only the kernel keeps: without this list a
  // client waiting for its socket would be reachable from nowhere in the process (and a leak
  // checker at exit reports every one).
  ClientList<OwnedTag> owned_;
  ClientList<TurnTag> next_turn_;  // their turn comes again after the current events
  ClientList<DeadlineTag> deadlines_;

  std::mutex woken_mutex_;  // guards the three below
  std::vector<int> handed_over_;
  std::vector<LoopClient*> work_done_;
  bool wake_pending_ = false;
};

}  // namespace qm
