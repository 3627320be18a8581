// A raw-socket client that sends exact bytes and reads replies byte for byte.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::test {

// A read that waited the client's 10 s time-out without a byte: the server neither answered nor
// closed.
struct ReadTimedOut : std::runtime_error {
  ReadTimedOut() : std::runtime_error("timed out waiting for the server") {}
};

struct HttpReply {
  std::string status_line;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string raw;  // the reply exactly as received

  // The first value of a header (case-insensitive name), or nullptr.
  const std::string* header(std::string_view name) const;
  bool has_header(std::string_view name) const { return header(name) != nullptr; }
};

// Sets SO_REUSEADDR on a client socket. A client that closes first leaves its local port
// in TIME_WAIT for a minute; if the kernel gave it port 52064, the window tests could not
// bind that port afterwards, unless the socket allowed it.
void allow_rebinding_after_close(int socket);

class RawClient {
 public:
  explicit RawClient(std::uint16_t port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void send(std::string_view bytes);
  // Reads one reply, framed as the headers say. `head_request` means no body follows.
  HttpReply read_reply(bool head_request = false);
  // Everything until the server closes the connection.
  std::string read_to_end();
  // True when the server has closed the connection (EOF with nothing more to read).
  bool closed_by_server();
  // Takes `bytes` more of what the server sends, `piece` bytes a read with `pause` after each,
  // and keeps them for the reads that follow: a client that reads slower than the server writes.
  void read_slowly(std::size_t bytes, std::size_t piece, std::chrono::milliseconds pause);
  // True when the server has reset the connection: a read failed with the reset, or the
  // socket holds it (a reset after the end of the stream shows only there).
  bool reset_by_server();
  // Half-closes the sending side.
  void shutdown_send();
  int fd() const { return fd_; }

 private:
  bool fill();  // reads more into buffer_; false on EOF
  std::string take(std::size_t n);
  std::string take_line();  // up to and including CRLF

  int fd_ = -1;
  std::string buffer_;
  bool reset_ = false;
};

// The server's end of `client`'s connection: the server runs in this process, so its socket
// is the one here whose peer is the client's own address. -1 when there is none.
int server_end_of(const RawClient& client);

// The bytes that have arrived at the server's end of `client`'s connection and wait there
// unread; nullopt when the server has no end of it open.
std::optional<std::size_t> unread_by_server(const RawClient& client);
// Waits up to `limit` until the server has read everything `client` sent; false if it has not.
bool wait_until_read_by_server(const RawClient& client, std::chrono::milliseconds limit);

// The server's end of a client's connection, named while the connection is open: once both
// ends are closed its socket has no peer left to be found by, though it may still be open.
class ServerEnd {
 public:
  explicit ServerEnd(const RawClient& client);
  int fd() const { return fd_; }  // -1 when the server had no end open
  // Waits up to `limit` until the server has closed it; false if it is still open.
  bool wait_until_closed(std::chrono::milliseconds limit) const;

 private:
  int fd_ = -1;
  std::string socket_;  // the link of /proc/self/fd/FD: "socket:[INODE]"
};

// Shrinks the client's receive buffer and the send buffer of the server's end of an accepted
// connection, so that a long reply fills them and waits for the client to read on; false when
// the server has no end of it yet.
bool shrink_buffers_towards(const RawClient& client);

// Sends one request on a new connection and reads the reply.
HttpReply fetch(std::uint16_t port, std::string_view request_bytes, bool head_request = false);

// A request with a Host field and `extra` header lines (each ended by CRLF).
std::string request(std::string_view method, std::string_view target, std::string_view extra = "");

// The value of a reply's header, or "(none)".
std::string header_or_none(const HttpReply& reply, std::string_view name);
// The header fields of a reply without those named in `left_out`, sorted.
std::vector<std::pair<std::string, std::string>> headers_but(const HttpReply& reply,
                                                             std::vector<std::string> left_out);

// True when the connection still answers a request for kProbeTarget with kProbeBody after
// the reply just read: that reply carried exactly the bytes its headers announced, and the
// server kept the connection. The fixture tree must serve the probe file.
inline constexpr std::string_view kProbeTarget = "/ten.txt";
inline constexpr std::string_view kProbeBody = "0123456789";
bool still_usable(RawClient& client);

}  // namespace qm::test
