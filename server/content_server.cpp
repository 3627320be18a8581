#include "content_server.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <fstream>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "content_directory.hpp"
#include "cpu_count.hpp"
#include "log.hpp"
#include "media_types.hpp"
#include "reply.hpp"
#include "router.hpp"

namespace qm {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr int kDefaultBacklog = 128;
constexpr auto kFirstAcceptRetry = std::chrono::milliseconds(5);
constexpr auto kLastAcceptRetry = std::chrono::milliseconds(1000);
constexpr int kKeepAliveSeconds = 15;

int listen_backlog() {
  std::ifstream file("/proc/sys/net/core/somaxconn");
  long value = 0;
  if (file >> value && value > 0) return static_cast<int>(std::min<long>(value, INT_MAX));
  return kDefaultBacklog;
}

asio::ip::address address_of(const addrinfo& found) {
  if (found.ai_family == AF_INET) {
    auto* v4 = reinterpret_cast<const sockaddr_in*>(found.ai_addr);
    return asio::ip::address_v4(ntohl(v4->sin_addr.s_addr));
  }
  auto* v6 = reinterpret_cast<const sockaddr_in6*>(found.ai_addr);
  asio::ip::address_v6::bytes_type bytes;
  std::copy(std::begin(v6->sin6_addr.s6_addr), std::end(v6->sin6_addr.s6_addr), bytes.begin());
  return asio::ip::address_v6(bytes, v6->sin6_scope_id);
}

// The endpoint to listen on, or why there is none.
struct ListenEndpoint {
  tcp::endpoint endpoint;
  std::string error;  // empty when `endpoint` holds the address
};

// The address chosen among those the system's resolver gives for `host`.
ListenEndpoint resolve_listen_address(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) return {{}, std::string("lookup ") + host + ": " + ::gai_strerror(rc)};
  std::vector<asio::ip::address> addresses;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family == AF_INET || a->ai_family == AF_INET6) addresses.push_back(address_of(*a));
  }
  ::freeaddrinfo(found);
  std::optional<asio::ip::address> chosen = choose_listen_address(addresses);
  if (!chosen) return {{}, "lookup " + host + ": no address"};
  return {tcp::endpoint(*chosen, port), {}};
}

void configure_accepted(int socket) {
  const int on = 1;
  const int seconds = kKeepAliveSeconds;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

// Without close-on-exec (Asio's own sockets have none), the web engine's helper
// processes, started from this process, would inherit the listener and every connection
// open then (and keep them open after the server closes them). The listener and the
// accepted sockets are made with the flag, so no fork in another thread can catch one
// before it is set.
boost::system::error_code open_listener(tcp::acceptor& acceptor, const tcp& protocol) {
  boost::system::error_code ec;
  int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return {errno, boost::system::system_category()};
  acceptor.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return ec;
}

// The accepted socket is non-blocking from the start: the event loops only ever try it.
boost::system::error_code accept_connection(tcp::acceptor& acceptor, UniqueFd& socket) {
  int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return {errno, boost::system::system_category()};
  socket.reset(fd);
  return {};
}

// Accept errors that say the process or the system is short of something for now.
bool is_transient_accept_error(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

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

// The event loops connections are served on, and what they share. Lives until the
// process ends, so that connections outlive a failed accept loop.
struct EventLoops {
  std::unique_ptr<Router> router;
  RequestHandler handler;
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
  for (unsigned i = 0; i < count; ++i)
    state->loops.push_back(std::make_unique<EventLoop>(state->handler));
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

std::optional<asio::ip::address> choose_listen_address(
    std::span<const asio::ip::address> resolved) {
  for (const auto& address : resolved) {
    if (address.is_v4()) return address;
  }
  if (resolved.empty()) return std::nullopt;
  return resolved.front();
}

std::string serve(const ServeOptions& options) {
  raise_descriptor_limit();
  ListenEndpoint listen = resolve_listen_address(options.host, options.port);
  if (!listen.error.empty()) return listen.error;
  const tcp::endpoint& endpoint = listen.endpoint;

  asio::io_context accept_context(1);
  tcp::acceptor acceptor(accept_context);
  boost::system::error_code ec = open_listener(acceptor, endpoint.protocol());
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(listen_backlog(), ec);
  if (ec)
    return "listen tcp " + endpoint.address().to_string() + ":" + std::to_string(endpoint.port()) +
           ": " + ec.message();

  unsigned workers = options.workers ? options.workers : usable_cpu_count();
  EventLoops* loops = nullptr;
  try {
    loops = start_event_loops(options, workers);
  } catch (const std::system_error& failure) {
    return std::string("event loop: ") + failure.what();
  }

  if (options.on_listening) options.on_listening(acceptor.local_endpoint(ec).port());

  auto retry_wait = std::chrono::milliseconds(0);
  for (std::size_t next = 0;; next = (next + 1) % loops->loops.size()) {
    UniqueFd socket;
    ec = accept_connection(acceptor, socket);
    if (ec == asio::error::interrupted || ec == asio::error::connection_aborted) continue;
    if (ec && is_transient_accept_error(ec)) {
      retry_wait =
          retry_wait.count() == 0 ? kFirstAcceptRetry : std::min(retry_wait * 2, kLastAcceptRetry);
      log_line("http: Accept error: " + ec.message() + "; retrying in " +
               duration_text(retry_wait));
      std::this_thread::sleep_for(retry_wait);
      continue;
    }
    if (ec) {
      acceptor.close(ec);
      return "accept: " + ec.message();
    }
    retry_wait = std::chrono::milliseconds(0);
    configure_accepted(socket.get());
    loops->loops[next]->serve_connection(std::move(socket));
  }
}

std::string run_content_server() {
  ServeOptions options;
  options.content_directory = content_directory_of_running_executable();
  return serve(options);
}

}  // namespace qm
