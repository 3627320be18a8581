#include "content_server.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "connection.hpp"
#include "content_directory.hpp"
#include "cpu_count.hpp"
#include "event_loop.hpp"
#include "listener.hpp"
#include "log.hpp"
#include "media_types.hpp"
#include "router.hpp"
#include "work_pool.hpp"

namespace qm {

namespace {

constexpr auto kFirstAcceptRetry = std::chrono::milliseconds(5);
constexpr auto kLastAcceptRetry = std::chrono::milliseconds(1000);

// Each connection holds a descriptor: allow as many as the hard limit does. The limit is
// the process's, so this also covers the window's side of the program.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::string duration_text(std::chrono::milliseconds wait) {
  if (wait.count() % 1000 == 0) return std::to_string(wait.count() / 1000) + "s";
  return std::to_string(wait.count()) + "ms";
}

// sendfile(2) has no MSG_NOSIGNAL: a client that leaves during a file copy would raise
// SIGPIPE and end the process. Blocked in the threads that write to sockets, the signal
// stays pending there and the write fails with EPIPE instead; the process-wide
// disposition is left alone.
void block_broken_pipe_signal() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

// The event loops connections are served on, and what they share: the handler and the pool
// for work that may take long; and each loop's context for its connections. Lives until the
// process ends, so that connections outlive a failed accept loop.
struct EventLoops {
  std::unique_ptr<Router> router;
  RequestHandler handler;
  std::unique_ptr<WorkPool> own_work_pool;
  std::vector<std::unique_ptr<ConnectionContext>> contexts;
  std::vector<std::unique_ptr<EventLoop>> loops;
};

// Throws std::system_error when a loop cannot be made.
EventLoops* start_event_loops(const ServeOptions& options, unsigned count) {
  auto state = std::make_unique<EventLoops>();
  state->handler = options.handler;
  if (!state->handler) {
    const MediaTypeTable& media_types =
        options.media_types ? *options.media_types : system_media_types();
    state->router = std::make_unique<Router>(options.content_directory, media_types);
    state->handler = [router = state->router.get()](const Request& request) {
      return router->handle(request);
    };
  }
  WorkPool* work_pool = options.work_pool;
  if (!work_pool) {
    state->own_work_pool = std::make_unique<WorkPool>(count);
    work_pool = state->own_work_pool.get();
  }
  for (unsigned i = 0; i < count; ++i) {
    ConnectionContext& context =
        *state->contexts.emplace_back(std::make_unique<ConnectionContext>(state->handler));
    state->loops.push_back(std::make_unique<EventLoop>(
        *work_pool, [&context](UniqueFd socket, EventLoop& loop) -> std::unique_ptr<LoopClient> {
          return std::make_unique<Connection>(std::move(socket), loop, context);
        }));
  }
  // From the first thread on, the loops are never destroyed.
  EventLoops* started = state.release();
  for (auto& loop : started->loops) {
    std::thread([loop = loop.get()] {
      block_broken_pipe_signal();
      loop->run();
    }).detach();
  }
  return started;
}

}  // namespace

std::string serve(const ServeOptions& options) {
  raise_descriptor_limit();
  ResolvedAddress resolved = resolve_listen_address(options.host, options.port);
  if (!resolved.error.empty()) return resolved.error;
  OpenedListener listener = open_listener(resolved.address);
  if (!listener.error.empty()) return listener.error;

  const unsigned count = options.event_loops ? options.event_loops : usable_cpu_count();
  EventLoops* loops = nullptr;
  try {
    loops = start_event_loops(options, count);
  } catch (const std::system_error& failure) {
    return std::string("event loop: ") + failure.what();
  }

  if (options.on_listening) options.on_listening(local_port(listener.socket.get()));

  auto retry_wait = std::chrono::milliseconds(0);
  for (std::size_t next = 0;; next = (next + 1) % loops->loops.size()) {
    AcceptedConnection accepted = accept_connection(listener.socket.get());
    if (accepted.error == EINTR || accepted.error == ECONNABORTED) continue;
    if (accepted.error != 0 && is_transient_accept_error(accepted.error)) {
      retry_wait =
          retry_wait.count() == 0 ? kFirstAcceptRetry : std::min(retry_wait * 2, kLastAcceptRetry);
      log_line("http: Accept error: " + std::system_category().message(accepted.error) +
               "; retrying in " + duration_text(retry_wait));
      std::this_thread::sleep_for(retry_wait);
      continue;
    }
    if (accepted.error != 0) return "accept: " + std::system_category().message(accepted.error);
    retry_wait = std::chrono::milliseconds(0);
    configure_accepted(accepted.socket.get());
    loops->loops[next]->adopt(std::move(accepted.socket));
  }
}

std::string run_content_server() {
  ServeOptions options;
  options.content_directory = content_directory_of_running_executable();
  return serve(options);
}

}  // namespace qm
