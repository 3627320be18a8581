// The listening socket: the address it takes among those its host resolves to, opening it,
// accepting connections and setting them up, and the text of an address for the log.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "unique_fd.hpp"

namespace qm {

// An IPv4 or IPv6 socket address.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int family() const { return storage.ss_family; }
  // "127.0.0.1:52064" or "[::1]:52064".
  std::string text() const;
};

// The address the listener takes among those its host resolved to, in the resolver's order:
// the first IPv4 address, else the first address; nullopt for none.
std::optional<SocketAddress> choose_listen_address(std::span<const SocketAddress> resolved);

// The chosen address of `host` (through the system's resolver) with `port`, or why there is
// none: "lookup HOST: REASON".
struct ResolvedAddress {
  SocketAddress address;
  std::string error;  // empty when `address` holds it
};
ResolvedAddress resolve_listen_address(const std::string& host, std::uint16_t port);

// A socket listening on `address` with address reuse and the system's largest backlog, or
// why there is none: "listen tcp ADDRESS: REASON".
struct OpenedListener {
  UniqueFd socket;
  std::string error;  // empty when `socket` holds it
};
OpenedListener open_listener(const SocketAddress& address);

// The port a socket is bound to; 0 when the system does not say, or it is no Internet socket.
std::uint16_t local_port(int socket);

// The next connection on `listener`, non-blocking and close-on-exec, or the errno of the
// failed accept.
struct AcceptedConnection {
  UniqueFd socket;
  int error = 0;
};
AcceptedConnection accept_connection(int listener);

// Accept errors that say the process or the system is short of something for now.
bool is_transient_accept_error(int error);

// No-delay, and keep-alive probes after 15 s of silence, every 15 s.
void configure_accepted(int socket);

// The text of the peer's address; nullopt when the peer has gone.
std::optional<std::string> peer_address_text(int socket);

}  // namespace qm
