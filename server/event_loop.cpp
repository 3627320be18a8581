#include "event_loop.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "log.hpp"

namespace qm {

namespace {

using steady_clock = std::chrono::steady_clock;

// Readiness events taken from the epoll set at a time.
constexpr int kEventsPerWait = 256;
// Each socket joins the set once, for reading and writing alike, edge-triggered: its client
// remembers what the last event said. The set reports at once a socket that already holds
// bytes.
constexpr std::uint32_t kClientEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLPRI | EPOLLET;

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

EventLoop::EventLoop(WorkPool& work_pool, MakeClient make_client)
    : work_pool_(work_pool),
      make_client_(std::move(make_client)),
      epoll_(checked(::epoll_create1(EPOLL_CLOEXEC), "epoll_create1")),
      wake_(checked(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), "eventfd")) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = nullptr;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &event) != 0)
    throw_system_error("epoll_ctl");
}

EventLoop::~EventLoop() {
  owned_.clear_and_dispose([](LoopClient* client) { delete client; });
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

void EventLoop::run_off_loop(LoopClient& client, std::function<void()> work) {
  work_pool_.submit([this, &client, work = std::move(work)] {
    work();
    wake([this, &client] { work_done_.push_back(&client); });
  });
}

void EventLoop::end_at(LoopClient& client, steady_clock::time_point deadline) {
  client.deadline_ = deadline;
  deadlines_.push_back(client);
}

// Takes the sockets handed over into the epoll set, and resumes the clients whose work is done.
void EventLoop::take_woken() {
  std::uint64_t signals;
  [[maybe_unused]] ssize_t ignored = ::read(wake_.get(), &signals, sizeof signals);
  std::vector<int> sockets;
  std::vector<LoopClient*> resumed;
  {
    std::lock_guard lock(woken_mutex_);
    sockets.swap(handed_over_);
    resumed.swap(work_done_);
    wake_pending_ = false;
  }
  for (int fd : sockets) {
    std::unique_ptr<LoopClient> client = make_client_(UniqueFd(fd), *this);
    epoll_event event{};
    event.events = kClientEvents;
    event.data.ptr = client.get();
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) continue;
    owned_.push_back(*client.release());  // destroyed by finish(), which unlinks it
  }
  for (LoopClient* client : resumed) schedule(*client, client->resume_after_work());
}

void EventLoop::schedule(LoopClient& client, Progress end) {
  switch (end) {
    case Progress::close:
      return finish(client);
    case Progress::yield:
      if (!client.LoopLink<TurnTag>::is_linked()) next_turn_.push_back(client);
      return;
    case Progress::done:
    case Progress::wait:
      return;
  }
}

// Removes an ended client's socket from the epoll set and destroys the client, which closes the
// socket. The removal is explicit: a child process forked meanwhile may hold a copy of the
// descriptor until it execs, and the set would keep reporting a socket that is still open
// somewhere.
void EventLoop::finish(LoopClient& client) {
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, client.socket(), nullptr);
  delete &client;
}

// Ends the clients whose deadline has come.
void EventLoop::end_due() {
  const auto now = steady_clock::now();
  while (!deadlines_.empty() && deadlines_.front().deadline_ <= now) finish(deadlines_.front());
}

void EventLoop::run() {
  epoll_event events[kEventsPerWait];
  for (;;) {
    int timeout = -1;
    if (!next_turn_.empty()) {
      timeout = 0;
    } else if (!deadlines_.empty()) {
      timeout = milliseconds_until(deadlines_.front().deadline_);
    }
    const int count = ::epoll_wait(epoll_.get(), events, kEventsPerWait, timeout);
    if (count < 0) {
      if (errno == EINTR) continue;
      log_line("http: event loop stopped: epoll_wait: " + std::system_category().message(errno));
      return;
    }
    // The clients that yielded before this wait go on after its events, each once, in the
    // order they yielded; those that yield now wait for the next round.
    ClientList<TurnTag> turn;
    turn.swap(next_turn_);
    // The wake is taken after the sockets' events: a client it resumes may end, and its
    // socket's event may be among these.
    bool woken = false;
    for (int i = 0; i < count; ++i) {
      auto* client = static_cast<LoopClient*>(events[i].data.ptr);
      if (client == nullptr) {
        woken = true;
      } else {
        schedule(*client, client->advance(events[i].events));
      }
    }
    if (woken) take_woken();
    while (!turn.empty()) {
      LoopClient& client = turn.front();
      turn.pop_front();
      schedule(client, client.advance(0));
    }
    if (!deadlines_.empty()) end_due();
  }
}

}  // namespace qm
