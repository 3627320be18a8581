#include "connection.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/stacktrace.hpp>

#include "http_date.hpp"
#include "log.hpp"

namespace qm {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t kReadChunk = 16384;
// Room for a reply's status line and headers, so that they are written without regrowing.
constexpr std::size_t kReplyHeadReserve = 512;
// After the last reply, what the client still sends is read for this long (or this
// much) before closing, so that the close does not reset the connection and destroy
// the reply before the client has read it.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::size_t kLingerBytes = 1 << 20;

std::string endpoint_text(const tcp::endpoint& endpoint) {
  std::ostringstream text;
  text << endpoint;  // "127.0.0.1:5000", "[::1]:5000"
  return text.str();
}

enum class ReadResult { got_bytes, would_block, closed };

// Appends what the socket holds now, up to kReadChunk bytes. The bytes pass through a
// buffer on the thread's stack: nothing is zero-filled, and no chunk stays allocated.
ReadResult read_available(tcp::socket& socket, std::string& input) {
  char chunk[kReadChunk];
  error_code ec;
  std::size_t n = socket.read_some(asio::buffer(chunk), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again)
    return ReadResult::would_block;
  if (ec || n == 0) return ReadResult::closed;
  input.append(chunk, n);
  return ReadResult::got_bytes;
}

// Waits until the socket is readable and appends what arrived. False when the peer
// closed the connection or it broke.
awaitable<bool> read_more(tcp::socket& socket, std::string& input) {
  for (;;) {
    error_code ec;
    co_await socket.async_wait(tcp::socket::wait_read,
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    ReadResult result = read_available(socket, input);
    if (result != ReadResult::would_block) co_return result == ReadResult::got_bytes;
  }
}

// Sends all of `data`; `more` tells the kernel that further bytes follow at once.
awaitable<bool> send_all(tcp::socket& socket, std::string_view data, bool more) {
  const int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
  while (!data.empty()) {
    ssize_t n = ::send(socket.native_handle(), data.data(), data.size(), flags);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      error_code ec;
      co_await socket.async_wait(tcp::socket::wait_write,
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
    } else {
      co_return false;
    }
  }
  co_return true;
}

// Copies `length` bytes of `file` from `offset` to the socket. False when the peer is
// gone or the file ended early (it shrank): the connection must close either way.
awaitable<bool> send_file_range(tcp::socket& socket, int file, std::int64_t offset,
                                std::int64_t length) {
  off_t position = static_cast<off_t>(offset);
  while (length > 0) {
    std::size_t count = static_cast<std::size_t>(std::min<std::int64_t>(length, 1 << 30));
    ssize_t n = ::sendfile(socket.native_handle(), file, &position, count);
    if (n > 0) {
      length -= n;
    } else if (n == 0) {
      co_return false;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      error_code ec;
      co_await socket.async_wait(tcp::socket::wait_write,
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
    } else {
      co_return false;
    }
  }
  co_return true;
}

awaitable<bool> send_file_body(tcp::socket& socket, std::string& head, const FileBody& body) {
  bool more = !body.segments.empty() || !body.suffix.empty();
  if (!co_await send_all(socket, head, more)) co_return false;
  for (std::size_t i = 0; i < body.segments.size(); ++i) {
    const FileSegment& segment = body.segments[i];
    if (!segment.prefix.empty() && !co_await send_all(socket, segment.prefix, true))
      co_return false;
    if (!co_await send_file_range(socket, body.file.get(), segment.offset, segment.length))
      co_return false;
  }
  if (!body.suffix.empty() && !co_await send_all(socket, body.suffix, false)) co_return false;
  co_return true;
}

// Ends the connection from this side: no more bytes are sent, and what the client
// still sends is drained for a moment before the socket closes.
awaitable<void> close_gracefully(tcp::socket& socket) {
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
    asio::steady_timer timer(co_await asio::this_coro::executor, kLingerTime);
    auto waiting = std::make_shared<bool>(true);
    timer.async_wait([waiting, &socket](error_code timer_ec) {
      error_code ignored;
      if (!timer_ec && *waiting) socket.cancel(ignored);
    });
    char scratch[4096];
    std::size_t drained = 0;
    while (drained < kLingerBytes) {
      std::size_t n = co_await socket.async_read_some(
          asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      drained += n;
    }
    *waiting = false;
    timer.cancel();
  }
  socket.close(ec);
}

void log_panic(std::string_view peer, std::string_view failure) {
  std::string message = "http: panic serving ";
  message += peer;
  message += ": ";
  message += failure;
  message += '\n';
  message += boost::stacktrace::to_string(boost::stacktrace::stacktrace());
  log_line(message);
}

// What a connection keeps between requests, while no task serves it.
struct Connection {
  tcp::socket socket;
  tcp::endpoint peer;  // for the failure log line
  std::string input;   // bytes read but not yet parsed
};
using ConnectionPtr = std::unique_ptr<Connection>;

awaitable<void> serve_connection_requests(ConnectionPtr connection, const RequestHandler& handler);

// An idle connection holds no task and no buffer, only its socket, until the client sends
// again; then a new task serves what arrived. (A suspended task would keep its whole frame,
// over a kilobyte, for every idle connection.)
void serve_when_readable(ConnectionPtr connection, const RequestHandler& handler) {
  tcp::socket& socket = connection->socket;
  socket.async_wait(tcp::socket::wait_read, [connection = std::move(connection),
                                             &handler](error_code ec) mutable {
    if (ec) return;
    auto executor = connection->socket.get_executor();
    asio::co_spawn(executor, serve_connection_requests(std::move(connection), handler),
                   asio::detached);
  });
}

// Serves the requests on a connection that has become readable, one after another, until
// it is idle again or closed.
awaitable<void> serve_connection_requests(ConnectionPtr connection, const RequestHandler& handler) {
  tcp::socket& socket = connection->socket;
  std::string& input = connection->input;
  switch (read_available(socket, input)) {
    case ReadResult::closed:
      co_return;
    case ReadResult::would_block:
      serve_when_readable(std::move(connection), handler);
      co_return;
    case ReadResult::got_bytes:
      break;
  }

  std::string out;
  for (;;) {
    RequestReader reader;
    RequestReader::HeaderStep step;
    while ((step = reader.read_header(input)) == RequestReader::HeaderStep::need_more) {
      if (!co_await read_more(socket, input)) co_return;
    }
    if (step == RequestReader::HeaderStep::refused) {
      if (co_await send_all(socket, refusal_reply(reader.refusal()), false))
        co_await close_gracefully(socket);
      co_return;
    }

    RequestHead& head = reader.head();
    Reply reply;
    if (head.has_expect && !head.expects_continue) {
      reply.status = 417;
      reply.close_connection = true;
    } else {
      try {
        reply = handler(head.request);
      } catch (const std::exception& failure) {
        log_panic(endpoint_text(connection->peer), failure.what());
        co_return;
      } catch (...) {
        log_panic(endpoint_text(connection->peer), "unknown failure");
        co_return;
      }
    }

    // The handlers never read the body. Drop it to keep the connection, unless the
    // client waits for a 100 Continue that is never sent, or the body is too long.
    if (head.body != BodyFraming::none && head.expects_continue) reply.close_connection = true;
    while (!reply.close_connection) {
      auto body_step = reader.discard_body(input);
      if (body_step == RequestReader::BodyStep::done) break;
      if (body_step == RequestReader::BodyStep::need_more) {
        if (!co_await read_more(socket, input)) co_return;
        continue;
      }
      reply.close_connection = true;
    }

    out.clear();
    out.reserve(kReplyHeadReserve);
    ReplyPlan plan = render_reply(head.request, head.keep_alive, reply, current_http_date(), out);
    bool written = (reply.file && plan.send_body)
                       ? co_await send_file_body(socket, out, *reply.file)
                       : co_await send_all(socket, out, false);
    if (!written) co_return;
    if (plan.close_after) {
      co_await close_gracefully(socket);
      co_return;
    }
    if (input.empty()) {
      // Between requests an idle connection holds no buffers.
      std::string().swap(input);
      serve_when_readable(std::move(connection), handler);
      co_return;
    }
  }
}

}  // namespace

awaitable<void> serve_connection(tcp::socket socket, const RequestHandler& handler) {
  error_code ec;
  // Non-blocking for the socket object's own reads too (native_non_blocking alone would
  // leave read_some waiting in poll): a wake-up with nothing to read must not stall the
  // event loop and every other connection on it.
  socket.non_blocking(true, ec);
  if (ec) co_return;
  tcp::endpoint peer = socket.remote_endpoint(ec);
  serve_when_readable(std::make_unique<Connection>(Connection{std::move(socket), peer, {}}),
                      handler);
  co_return;
}

}  // namespace qm
