/*
 * Speaks to a server over one blocking loopback TCP connection and looks at the server's own
 * socket, which lives in the same process, through /proc/self/fd. Received bytes go from fill()
 * into buffer_, where take() and take_line() cut off exact pieces that read_reply() assembles into
 * a reply. Bytes beyond that reply stay in buffer_ and begin the next one, so the order of reads
 * on a connection matters. The helpers that wait for the server poll the kernel's view of its
 * socket and need nothing from the server itself.
 */
#include "raw_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "ascii.hpp"

namespace qm::test {

const std::string* HttpReply::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return &v;
  }
  return nullptr;
}

void allow_rebinding_after_close(int socket) {
  int on = 1;
  ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

int server_end_of(const RawClient& client) {
  sockaddr_in client_address{};
  socklen_t length = sizeof client_address;
  if (::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&client_address), &length) != 0)
    return -1;
  // Walks the open descriptors of the process and asks each for its peer. Those that are not
  // connected sockets, such as plain files or the directory being listed, fail getpeername() and
  // are passed over.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t peer_length = sizeof peer;
    if (fd == client.fd() ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0 ||
        peer_length != sizeof peer || peer.sin_family != AF_INET)
      continue;
    // Both addresses are in network byte order, so they compare without conversion.
    if (peer.sin_port == client_address.sin_port &&
        peer.sin_addr.s_addr == client_address.sin_addr.s_addr)
      return fd;
  }
  return -1;
}

std::optional<std::size_t> unread_by_server(const RawClient& client) {
  const int server_end = server_end_of(client);
  int unread = 0;
  if (server_end < 0 || ::ioctl(server_end, FIONREAD, &unread) != 0) return std::nullopt;
  return static_cast<std::size_t>(unread);
}

namespace {

// Polls `done` until it holds or `limit` has passed; gives its last answer.
template <typename Condition>
bool poll_until(Condition done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The condition is tested before the clock, so even a limit of zero tests it once.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

bool wait_until_read_by_server(const RawClient& client, std::chrono::milliseconds limit) {
  // An empty optional does not equal 0, so a connection without a server end waits out the limit
  // and gives false rather than counting as read.
  return poll_until([&] { return unread_by_server(client) == 0u; }, limit);
}

namespace {

std::string fd_link(int fd) {
  // With an error code, a closed descriptor gives an empty string instead of an exception. That
  // differs from the link kept in socket_, so wait_until_closed() sees the close.
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string();
}

}  // namespace

ServerEnd::ServerEnd(const RawClient& client) : fd_(server_end_of(client)) {
  if (fd_ >= 0) socket_ = fd_link(fd_);
}

// A descriptor number may be taken again at once, by another socket or file.
bool ServerEnd::wait_until_closed(std::chrono::milliseconds limit) const {
  return fd_ >= 0 && poll_until([&] { return fd_link(fd_) != socket_; }, limit);
}

bool shrink_buffers_towards(const RawClient& client) {
  // Linux doubles the size it is given to allow for its own bookkeeping, so 32768 asks for 65536.
  // A size set by hand also stops the kernel from growing that buffer by itself.
  constexpr int kSmallBuffer = 32768;
  const int server_end = server_end_of(client);
  if (server_end < 0) return false;
  ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &kSmallBuffer, sizeof kSmallBuffer);
  ::setsockopt(server_end, SOL_SOCKET, SO_SNDBUF, &kSmallBuffer, sizeof kSmallBuffer);
  return true;
}

RawClient::RawClient(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  timeval timeout{10, 0};  // no test waits forever on a reply
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  // Comes before connect(), which is where the kernel picks the local port.
  allow_rebinding_after_close(fd_);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("connect failed");
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

void RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // May accept only part of the bytes, hence the loop. Without MSG_NOSIGNAL, sending to a
    // connection the server has closed would raise SIGPIPE and end the whole test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void RawClient::shutdown_send() {
  ::shutdown(fd_, SHUT_WR);
}

bool RawClient::fill() {
  char chunk[65536];
  ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  // This is how a blocking recv() reports that SO_RCVTIMEO ran out.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) throw ReadTimedOut();
  // Kept in a member because the failing recv() uses up the socket's pending error:
  // reset_by_server() would find nothing if it asked the socket afterwards.
  if (n < 0 && (errno == ECONNRESET || errno == EPIPE)) reset_ = true;
  if (n <= 0) return false;
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::string RawClient::take(std::size_t n) {
  while (buffer_.size() < n) {
    if (!fill()) throw std::runtime_error("connection closed inside a reply");
  }
  std::string out = buffer_.substr(0, n);
  buffer_.erase(0, n);
  return out;
}

std::string RawClient::take_line() {
  std::size_t end;
  while ((end = buffer_.find("\r\n")) == std::string::npos) {
    if (!fill()) throw std::runtime_error("connection closed inside a line");
  }
  // The 2 covers the CRLF: for "a\r\n" the search gives 1 and three bytes are taken. They are
  // already in buffer_, so this take() does not read.
  return take(end + 2);
}

HttpReply RawClient::read_reply(bool head_request) {
  HttpReply reply;
  std::string line = take_line();
  reply.raw += line;
  reply.status_line = line.substr(0, line.size() - 2);
  // In "HTTP/1.1 200 OK" the code stands at offsets 9 to 11, so 12 characters are needed. A
  // shorter line leaves the status at 0.
  if (reply.status_line.size() >= 12) reply.status = std::stoi(reply.status_line.substr(9, 3));
  for (;;) {
    line = take_line();
    reply.raw += line;
    if (line == "\r\n") break;
    auto colon = line.find(':');
    if (colon == std::string::npos) throw std::runtime_error("bad header line: " + line);
    // The value lies between the colon and the CRLF. "Age: 5\r\n" has 8 characters with the colon
    // at 3, so 8 - 3 - 3 = 2 characters, " 5", go to trim().
    reply.headers.emplace_back(
        line.substr(0, colon),
        std::string(trim(std::string_view(line).substr(colon + 1, line.size() - colon - 3))));
  }
  // These replies end at the blank line even when they carry a Content-Length. Waiting for a body
  // would block until the time-out or swallow the next reply.
  bool no_body =
      head_request || reply.status == 304 || reply.status == 204 || reply.status / 100 == 1;
  if (no_body) return reply;
  if (const std::string* length = reply.header("Content-Length")) {
    reply.body = take(std::stoul(*length));
    reply.raw += reply.body;
  } else if (const std::string* te = reply.header("Transfer-Encoding");
             te && iequals(*te, "chunked")) {
    for (;;) {
      std::string size_line = take_line();
      reply.raw += size_line;
      // Chunk sizes are hexadecimal, so "1f" means 31. Parsing stops at the first other character,
      // which leaves out the CRLF and any chunk extension.
      std::size_t size = std::stoul(size_line, nullptr, 16);
      if (size == 0) {
        reply.raw += take_line();  // no trailers are sent
        break;
      }
      // The CRLF after the chunk's data is taken along: raw keeps it, body does not.
      std::string data = take(size + 2);
      reply.raw += data;
      reply.body += data.substr(0, size);
    }
  } else {
    // With neither framing header, the end of the connection is what ends the body.
    reply.body = read_to_end();
    reply.raw += reply.body;
  }
  return reply;
}

std::string RawClient::read_to_end() {
  while (fill()) {
  }
  std::string out;
  // Leaves buffer_ empty, so the same bytes are not handed out twice.
  out.swap(buffer_);
  return out;
}

bool RawClient::closed_by_server() {
  // Bytes already buffered mean there is more to read. Otherwise this blocks until something
  // happens: a byte that arrives stays in buffer_, and an idle open connection ends in
  // ReadTimedOut.
  return buffer_.empty() && !fill();
}

void RawClient::read_slowly(std::size_t bytes, std::size_t piece, std::chrono::milliseconds pause) {
  std::string chunk(piece, '\0');
  for (std::size_t got = 0; got < bytes;) {
    // Bypasses fill(), which would take up to 65536 bytes at once. The smaller of the two sizes
    // keeps the last read from going past `bytes`.
    ssize_t n = ::recv(fd_, chunk.data(), std::min(piece, bytes - got), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) throw ReadTimedOut();
    if (n <= 0) throw std::runtime_error("connection closed while reading slowly");
    buffer_.append(chunk, 0, static_cast<std::size_t>(n));
    got += static_cast<std::size_t>(n);
    std::this_thread::sleep_for(pause);
  }
}

bool RawClient::reset_by_server() {
  int error = 0;
  socklen_t size = sizeof error;
  ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size);
  // Asking for SO_ERROR also clears it, so the answer is stored for later calls.
  if (error == ECONNRESET || error == EPIPE) reset_ = true;
  return reset_;
}

HttpReply fetch(std::uint16_t port, std::string_view request_bytes, bool head_request) {
  RawClient client(port);
  client.send(request_bytes);
  return client.read_reply(head_request);
}

std::string request(std::string_view method, std::string_view target, std::string_view extra) {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n" +
         std::string(extra) + "\r\n";
}

std::string header_or_none(const HttpReply& reply, std::string_view name) {
  const std::string* value = reply.header(name);
  return value ? *value : "(none)";
}

std::vector<std::pair<std::string, std::string>> headers_but(const HttpReply& reply,
                                                             std::vector<std::string> left_out) {
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& field : reply.headers) {
    // Names are compared exactly, case included, unlike in HttpReply::header().
    if (std::find(left_out.begin(), left_out.end(), field.first) == left_out.end())
      headers.push_back(field);
  }
  std::sort(headers.begin(), headers.end());
  return headers;
}

bool still_usable(RawClient& client) {
  try {
    // Goes over the same connection on purpose: surplus bytes of the previous reply would be
    // parsed as the start of this one, giving an exception or a wrong body.
    client.send(request("GET", kProbeTarget));
    return client.read_reply().body == kProbeBody;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace qm::test
