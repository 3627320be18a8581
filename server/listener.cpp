/*
 * Turns a host name and port into a listening TCP socket, then accepts and tunes the connections
 * arriving on it. resolve_listen_address picks the address that open_listener binds;
 * accept_connection takes connections from that listener, and configure_accepted sets options on
 * them. Failures to resolve, open or accept come back in the result, as text or an errno, and
 * nothing is remembered between calls.
 */
#include "listener.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <system_error>
#include <vector>

namespace qm {

namespace {

constexpr int kDefaultBacklog = 128;
constexpr int kKeepAliveSeconds = 15;

// Linux silently cuts a larger backlog down to somaxconn, so asking for that value gets the most
// it grants. An unreadable file or a value below 1 gives 128.
int listen_backlog() {
  std::ifstream file("/proc/sys/net/core/somaxconn");
  long value = 0;
  if (file >> value && value > 0) return static_cast<int>(std::min<long>(value, INT_MAX));
  return kDefaultBacklog;
}

// Copies the address out of the resolver's list, so it stays valid after freeaddrinfo.
SocketAddress address_of(const addrinfo& found) {
  SocketAddress address;
  std::memcpy(&address.storage, found.ai_addr, found.ai_addrlen);
  address.length = found.ai_addrlen;
  return address;
}

// Ports are stored in network byte order: 8080 (0x1F90) becomes the bytes 1F 90. Anything but
// AF_INET is written as IPv6, so the family must be one of the two.
void set_port(SocketAddress& address, std::uint16_t port) {
  if (address.family() == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&address.storage)->sin_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in6*>(&address.storage)->sin6_port = htons(port);
  }
}

std::uint16_t port_of(const SocketAddress& address) {
  if (address.family() == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6*>(&address.storage)->sin6_port);
}

std::string errno_text(int error) {
  return std::system_category().message(error);
}

}  // namespace

std::string SocketAddress::text() const {
  char host[INET6_ADDRSTRLEN] = "";
  const std::string port = std::to_string(port_of(*this));
  if (family() == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, host,
                sizeof host);
    return std::string(host) + ":" + port;
  }
  ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, host,
              sizeof host);
  // The brackets keep the port's colon apart from those inside the IPv6 address.
  return "[" + std::string(host) + "]:" + port;
}

std::optional<SocketAddress> choose_listen_address(std::span<const SocketAddress> resolved) {
  for (const auto& address : resolved) {
    if (address.family() == AF_INET) return address;
  }
  if (resolved.empty()) return std::nullopt;
  return resolved.front();
}

ResolvedAddress resolve_listen_address(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) return {{}, "lookup " + host + ": " + ::gai_strerror(rc)};
  std::vector<SocketAddress> addresses;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family == AF_INET || a->ai_family == AF_INET6) addresses.push_back(address_of(*a));
  }
  ::freeaddrinfo(found);
  std::optional<SocketAddress> chosen = choose_listen_address(addresses);
  if (!chosen) return {{}, "lookup " + host + ": no address"};
  set_port(*chosen, port);
  return {*chosen, {}};
}

// Close-on-exec from the start: the web engine's helper processes, started from this process,
// would otherwise inherit the listener, and no fork in another thread can catch it before the
// flag is set.
OpenedListener open_listener(const SocketAddress& address) {
  // Takes the errno as an argument, so it is read before building the message can change it.
  auto failed = [&](int error) {
    return OpenedListener{UniqueFd(), "listen tcp " + address.text() + ": " + errno_text(error)};
  };
  UniqueFd socket(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!socket) return failed(errno);
  const int on = 1;
  // Address reuse must be set before bind to have effect; it lets a restarted server bind while
  // old connections linger in TIME_WAIT. The chain stops at the first failure, so errno belongs to
  // that call.
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) !=
          0 ||
      ::listen(socket.get(), listen_backlog()) != 0)
    return failed(errno);
  return {std::move(socket), {}};
}

std::uint16_t local_port(int socket) {
  SocketAddress address;
  // Going in, the length is the room available; getsockname replaces it with the size used.
  address.length = sizeof address.storage;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address.storage), &address.length) != 0)
    return 0;
  if (address.family() != AF_INET && address.family() != AF_INET6) return 0;
  return port_of(address);
}

// Non-blocking from the start: the event loops only ever try the socket.
AcceptedConnection accept_connection(int listener) {
  // Both flags apply to the new socket only; the listener's own mode decides whether this call
  // waits.
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return {UniqueFd(), errno};
  return {UniqueFd(fd), 0};
}

bool is_transient_accept_error(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Results are ignored, since a connection still works without these options. The probe count stays
// the system's: with Linux's default of 9, a silent dead peer is dropped after about 15 + 9 × 15 =
// 150 s.
void configure_accepted(int socket) {
  const int on = 1;
  const int seconds = kKeepAliveSeconds;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

std::optional<std::string> peer_address_text(int socket) {
  SocketAddress peer;
  peer.length = sizeof peer.storage;
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer.storage), &peer.length) != 0)
    return std::nullopt;
  return peer.text();
}

}  // namespace qm
