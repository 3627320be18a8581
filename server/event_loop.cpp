#include "event_loop.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <system_error>
#include <utility>

#include "log.hpp"

namespace qm {

namespace {

using steady_clock = std::chrono::steady_clock;

// Readiness events taken from the epoll set at a time.
constexpr int kEventsPerWait = 256;
// Each socket joins the set once, for reading and writing alike, edge-triggered: the
// connection remembers what the last event said. The set reports at once a socket that
// already holds a request.
constexpr std::uint32_t kConnectionEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLPRI | EPOLLET;

[[noreturn]] void throw_system_error(const char* what) {
  throw std::system_error(errno, std::system_category(), what);
}

UniqueFd checked(int fd, const char* what) {
  if (fd < 0) throw_system_error(what);
  return UniqueFd(fd);
}

// Milliseconds until `deadline`, rounded up so that the wait does not end just before it.
int milliseconds_until(steady_clock::time_point deadline) {
  const auto left = deadline - steady_clock::now();
  if (left <= steady_clock::duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

}  // namespace

EventLoop::EventLoop(const RequestHandler& handler, WorkPool& work_pool)
    : handler_(handler),
      work_pool_(work_pool),
      epoll_(checked(::epoll_create1(EPOLL_CLOEXEC), "epoll_create1")),
      wake_(checked(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), "eventfd")) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = nullptr;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &event) != 0)
    throw_system_error("epoll_ctl");
}

EventLoop::~EventLoop() {
  open_.clear_and_dispose([](Connection* connection) { delete connection; });
  for (int fd : handed_over_) ::close(fd);
}

// Adds to what the loop takes when it wakes, and wakes it unless a wake is already pending.
template <typename Add>
void EventLoop::wake(Add add) {
  bool signal;
  {
    std::lock_guard lock(woken_mutex_);
    add();
    signal = !std::exchange(wake_pending_, true);
  }
  if (signal) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
  }
}

void EventLoop::adopt(UniqueFd socket) {
  wake([this, fd = socket.release()] { handed_over_.push_back(fd); });
}

void EventLoop::run_off_loop(Connection& connection, std::function<void()> work) {
  work_pool_.submit([this, &connection, work = std::move(work)] {
    work();
    wake([this, &connection] { work_done_.push_back(&connection); });
  });
}

void EventLoop::start_lingering(Connection& connection) {
  lingering_.push_back(connection);
}

// Takes the sockets handed over into the epoll set, and resumes the connections whose work is
// done.
void EventLoop::take_woken() {
  std::uint64_t signals;
  [[maybe_unused]] ssize_t ignored = ::read(wake_.get(), &signals, sizeof signals);
  std::vector<int> sockets;
  std::vector<Connection*> resumed;
  {
    std::lock_guard lock(woken_mutex_);
    sockets.swap(handed_over_);
    resumed.swap(work_done_);
    wake_pending_ = false;
  }
  for (int fd : sockets) {
    auto* connection = new Connection(UniqueFd(fd), *this);
    epoll_event event{};
    event.events = kConnectionEvents;
    event.data.ptr = connection;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
      delete connection;
      continue;
    }
    open_.push_back(*connection);
  }
  for (Connection* connection : resumed) schedule(*connection, connection->resume_after_work());
}

void EventLoop::schedule(Connection& connection, TurnEnd end) {
  switch (end) {
    case TurnEnd::finished:
      return finish(connection);
    case TurnEnd::yield:
      if (!connection.ConnectionLink<TurnTag>::is_linked()) next_turn_.push_back(connection);
      return;
    case TurnEnd::wait:
      return;
  }
}

// Removes a finished connection from the epoll set and closes it. The removal is explicit:
// a child process forked meanwhile may hold a copy of the descriptor until it execs, and
// the set would keep reporting a socket that is still open somewhere.
void EventLoop::finish(Connection& connection) {
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, connection.socket(), nullptr);
  delete &connection;
}

// Closes the lingering connections whose time is up.
void EventLoop::end_lingering() {
  const auto now = steady_clock::now();
  while (!lingering_.empty() && lingering_.front().linger_deadline() <= now)
    finish(lingering_.front());
}

void EventLoop::run() {
  epoll_event events[kEventsPerWait];
  for (;;) {
    int timeout = -1;
    if (!next_turn_.empty()) {
      timeout = 0;
    } else if (!lingering_.empty()) {
      timeout = milliseconds_until(lingering_.front().linger_deadline());
    }
    const int count = ::epoll_wait(epoll_.get(), events, kEventsPerWait, timeout);
    if (count < 0) {
      if (errno == EINTR) continue;
      log_line("http: event loop stopped: epoll_wait: " + std::system_category().message(errno));
      return;
    }
    // The connections that yielded before this wait go on after its events, each once, in the
    // order they yielded; those that yield now wait for the next round.
    ConnectionList<TurnTag> turn;
    turn.swap(next_turn_);
    // The wake is taken after the sockets' events: a connection it resumes may finish, and
    // its socket's event may be among these.
    bool woken = false;
    for (int i = 0; i < count; ++i) {
      auto* connection = static_cast<Connection*>(events[i].data.ptr);
      if (connection == nullptr) {
        woken = true;
      } else {
        schedule(*connection, connection->advance(events[i].events));
      }
    }
    if (woken) take_woken();
    while (!turn.empty()) {
      Connection& connection = turn.front();
      turn.pop_front();
      schedule(connection, connection.advance(0));
    }
    if (!lingering_.empty()) end_lingering();
  }
}

}  // namespace qm
