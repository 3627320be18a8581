#include "connection.hpp"

#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>

#include <boost/asio/steady_timer.hpp>
#include <boost/stacktrace.hpp>

#include "http_date.hpp"
#include "listing.hpp"
#include "log.hpp"
#include "ranges.hpp"

// A connection is served by plain completion handlers, not by a task per connection:
// a request that has arrived whole is read, answered and written in one go, and state is
// kept on the connection only where it has to wait for the client (a request still
// arriving, a reply the socket has no room for). An idle connection holds its socket
// and nothing else.

namespace qm {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t kReadChunk = 16384;
// An input buffer at least this large gives its pages back when it is dropped.
constexpr std::size_t kReleasedBuffer = 131072;
// Room for a reply's status line and headers, so that they are written without regrowing.
constexpr std::size_t kReplyHeadReserve = 512;
// The most each event loop keeps of the buffer replies are rendered into.
constexpr std::size_t kKeptRenderBuffer = 65536;
// After the last reply, what the client still sends is read for this long (or this
// much) before closing, so that the close does not reset the connection and destroy
// the reply before the client has read it.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::size_t kLingerBytes = 1 << 20;
constexpr std::size_t kLingerChunk = 4096;
// A file stretch shorter than this goes out in one packet with the header before it
// (measured on loopback: shorter bodies gain from it, 64 KiB ones lose).
constexpr std::int64_t kShortFileStretch = 32768;
// How much of a listing page is rendered at a time: well within kKeptRenderBuffer.
constexpr std::size_t kListingStretch = 32768;

using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>,
                                         asio::io_context::executor_type>;

// ---- writing ------------------------------------------------------------------------

// A rendered reply and how much of it the socket has taken. It is written piece by
// piece: `head` (status line, header section and any in-memory body), then, for a file
// body, each range's delimiter and its stretch of the file, then the close delimiter. The
// delimiters, and a listing's page a stretch at a time, are rendered into `head` once the
// socket has taken what it held, so that a reply waiting for a slow client holds one buffer.
struct OutgoingReply {
  std::string head;
  std::optional<FileBody> file;
  std::optional<ListingBody> listing;
  bool listing_chunked = false;  // the listing's stretches go as chunks
  bool close_after = false;
  std::size_t piece = 0;        // the piece being written
  std::int64_t piece_sent = 0;  // bytes of it already written

  // The head, then a delimiter before each range and one after the last.
  std::size_t piece_count() const { return file ? 2 * file->ranges.size() + 2 : 1; }

  // Empties it for the next reply. `head` keeps its memory unless a long reply made it
  // large.
  void clear() {
    if (head.capacity() > kKeptRenderBuffer) std::string().swap(head);
    head.clear();
    file.reset();
    listing.reset();
    listing_chunked = false;
    close_after = false;
    piece = 0;
    piece_sent = 0;
  }
};

// One piece of an outgoing reply: bytes in `head`, or `length` bytes of the file at
// `offset`.
struct Piece {
  bool from_file = false;
  std::int64_t offset = 0;
  std::int64_t length = 0;
};

// Pieces 1, 3, 5, ... are the delimiters and 2, 4, ... the ranges of the file body.
Piece piece_at(const OutgoingReply& reply, std::size_t index) {
  if (index == 0) return {false, 0, static_cast<std::int64_t>(reply.head.size())};
  const FileBody& body = *reply.file;
  if (index % 2 == 1) return {false, 0, static_cast<std::int64_t>(delimiter_size(body, index / 2))};
  const ByteRange& range = body.ranges[index / 2 - 1];
  return {true, range.first, range.length};
}

// True when the kernel should hold back the bytes of piece `index` (MSG_MORE) to send
// them with the next piece that has bytes: in one packet with the bytes or the short
// file stretch that follows. Before a long stretch, holding the header back costs the
// kernel more than the packet it saves.
bool hold_back_for_next(const OutgoingReply& reply, std::size_t index) {
  for (std::size_t i = index + 1; i < reply.piece_count(); ++i) {
    Piece next = piece_at(reply, i);
    if (next.length > 0) return !next.from_file || next.length < kShortFileStretch;
  }
  return reply.listing && !reply.listing->complete;
}

enum class Progress { done, would_block, failed };

// Writes the pieces of `reply` as far as the non-blocking socket takes them now.
Progress write_pieces(int socket, OutgoingReply& reply) {
  for (; reply.piece < reply.piece_count(); ++reply.piece, reply.piece_sent = 0) {
    Piece piece = piece_at(reply, reply.piece);
    if (reply.piece > 0 && !piece.from_file && piece.length > 0 && reply.piece_sent == 0) {
      reply.head.clear();
      append_delimiter(reply.head, *reply.file, reply.piece / 2);
    }
    while (reply.piece_sent < piece.length) {
      std::int64_t left = piece.length - reply.piece_sent;
      ssize_t n;
      if (!piece.from_file) {
        int flags = MSG_NOSIGNAL | (hold_back_for_next(reply, reply.piece) ? MSG_MORE : 0);
        n = ::send(socket, reply.head.data() + reply.piece_sent, static_cast<std::size_t>(left),
                   flags);
      } else {
        off_t position = static_cast<off_t>(piece.offset + reply.piece_sent);
        std::size_t count = static_cast<std::size_t>(std::min<std::int64_t>(left, 1 << 30));
        n = ::sendfile(socket, reply.file->file.get(), &position, count);
        if (n == 0) return Progress::failed;
      }
      if (n > 0) {
        reply.piece_sent += n;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return Progress::would_block;
      } else if (errno != EINTR) {
        return Progress::failed;
      }
    }
  }
  return Progress::done;
}

// Renders the listing's next stretch into `head`, to be written as piece 0 again.
void render_listing_stretch(OutgoingReply& reply) {
  reply.head.clear();
  render_listing(*reply.listing, reply.head, kListingStretch);
  if (reply.listing_chunked) {
    frame_as_chunk(reply.head, 0);
    if (reply.listing->complete) reply.head.append(kLastChunk);
  }
  reply.piece = 0;
  reply.piece_sent = 0;
}

// Writes as much of `reply` as the non-blocking socket takes now. `failed` when the peer
// is gone or the file ended early (it shrank): the connection must close either way.
Progress write_now(int socket, OutgoingReply& reply) {
  for (;;) {
    Progress progress = write_pieces(socket, reply);
    if (progress != Progress::done || !reply.listing || reply.listing->complete) return progress;
    render_listing_stretch(reply);
  }
}

// ---- the connection -----------------------------------------------------------------

struct Connection {
  ConnectionSocket socket;
  tcp::endpoint peer;  // for the failure log line
  const RequestHandler* handler;
  std::string input;                        // bytes read but not yet used
  std::unique_ptr<RequestReader> reader;    // a request still arriving
  std::unique_ptr<OutgoingReply> outgoing;  // a reply waiting for room in the socket
};
using ConnectionPtr = std::unique_ptr<Connection>;

void serve_connection_requests(ConnectionPtr connection);
void continue_writing(ConnectionPtr connection);

// Returns the whole pages of a large buffer that is about to be freed to the system.
// malloc keeps freed memory resident, so a request that grew its buffer by doubling to
// a MiB would leave each smaller copy behind, and an unfinished header section would hold
// far more than its bytes. Its contents are not read again.
void release_pages(std::string& doomed) {
  if (doomed.capacity() < kReleasedBuffer) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(doomed.data());
  const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
  const std::uintptr_t last = (begin + doomed.capacity()) & ~(page - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

enum class ReadResult { got_bytes, would_block, closed };

// Appends what the socket holds now, up to kReadChunk bytes. The bytes pass through a
// buffer on the thread's stack: nothing is zero-filled, and no chunk stays allocated.
ReadResult read_available(ConnectionSocket& socket, std::string& input) {
  char chunk[kReadChunk];
  error_code ec;
  std::size_t n = socket.read_some(asio::buffer(chunk), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again)
    return ReadResult::would_block;
  if (ec || n == 0) return ReadResult::closed;
  if (input.capacity() < input.size() + n) {
    std::string grown;
    grown.reserve(std::max(2 * input.capacity(), input.size() + n));
    grown.append(input);
    input.swap(grown);
    release_pages(grown);
  }
  input.append(chunk, n);
  return ReadResult::got_bytes;
}

void read_when_readable(ConnectionPtr connection) {
  ConnectionSocket& socket = connection->socket;
  socket.async_wait(tcp::socket::wait_read,
                    [connection = std::move(connection)](error_code ec) mutable {
                      if (ec) return;
                      switch (read_available(connection->socket, connection->input)) {
                        case ReadResult::closed:
                          return;
                        case ReadResult::would_block:
                          return read_when_readable(std::move(connection));
                        case ReadResult::got_bytes:
                          return serve_connection_requests(std::move(connection));
                      }
                    });
}

void write_when_writable(ConnectionPtr connection) {
  ConnectionSocket& socket = connection->socket;
  socket.async_wait(tcp::socket::wait_write,
                    [connection = std::move(connection)](error_code ec) mutable {
                      if (!ec) continue_writing(std::move(connection));
                    });
}

// Ends the connection from this side: no more bytes are sent, and what the client
// still sends is drained for a moment before the socket closes (when this goes).
struct Lingering {
  ConnectionPtr connection;
  Timer timer;
  std::size_t drained = 0;
  char scratch[kLingerChunk];
};

void drain(std::shared_ptr<Lingering> lingering) {
  Lingering& l = *lingering;
  l.connection->socket.async_read_some(
      asio::buffer(l.scratch), [lingering = std::move(lingering)](error_code ec, std::size_t n) {
        lingering->drained += n;
        if (ec || lingering->drained >= kLingerBytes) {
          lingering->timer.cancel();
          return;
        }
        drain(lingering);
      });
}

void close_gracefully(ConnectionPtr connection) {
  error_code ec;
  connection->socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return;
  auto executor = connection->socket.get_executor();
  auto lingering = std::make_shared<Lingering>(
      Lingering{std::move(connection), Timer(executor, kLingerTime), 0, {}});
  lingering->timer.async_wait([lingering](error_code timer_ec) {
    error_code ignored;
    if (!timer_ec) lingering->connection->socket.cancel(ignored);
  });
  drain(std::move(lingering));
}

enum class Written { all, waiting, ended };

// Writes `reply` as far as the socket takes it. After `all` the connection goes on to
// its next request; after `waiting` it waits for room (holding the rest of the reply)
// and after `ended` it is closing or gone.
Written write_reply(ConnectionPtr& connection, OutgoingReply& reply) {
  switch (write_now(connection->socket.native_handle(), reply)) {
    case Progress::failed:
      return Written::ended;
    case Progress::would_block:
      // A reply waiting for a slow client keeps no read buffer beside it.
      if (connection->input.empty()) std::string().swap(connection->input);
      if (connection->outgoing.get() != &reply)
        connection->outgoing = std::make_unique<OutgoingReply>(std::move(reply));
      write_when_writable(std::move(connection));
      return Written::waiting;
    case Progress::done:
      break;
  }
  if (reply.close_after) {
    close_gracefully(std::move(connection));
    return Written::ended;
  }
  return Written::all;
}

void continue_writing(ConnectionPtr connection) {
  if (write_reply(connection, *connection->outgoing) != Written::all) return;
  connection->outgoing.reset();
  serve_connection_requests(std::move(connection));
}

// ---- requests -----------------------------------------------------------------------

void log_panic(std::string_view peer, std::string_view failure) {
  std::string message = "http: panic serving ";
  message += peer;
  message += ": ";
  message += failure;
  message += '\n';
  message += boost::stacktrace::to_string(boost::stacktrace::stacktrace());
  log_line(message);
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
  std::ostringstream text;
  text << endpoint;  // "127.0.0.1:5000", "[::1]:5000"
  return text.str();
}

enum class Taken { reply, need_input, dropped };

// Takes the next request from the connection's input: reads its header section, drops
// its body, and renders its reply into `out`. `need_input` when the request has not
// arrived whole (it is kept on the connection); `dropped` when the handler failed and
// the connection closes without a reply.
Taken take_request(Connection& connection, OutgoingReply& out) {
  std::optional<RequestReader> fresh;
  RequestReader* reader = connection.reader.get();
  if (!reader) reader = &fresh.emplace();
  auto wait_for_rest = [&] {
    if (!connection.reader) connection.reader = std::make_unique<RequestReader>(std::move(*fresh));
    return Taken::need_input;
  };

  if (!reader->has_header()) {
    switch (reader->read_header(connection.input)) {
      case RequestReader::HeaderStep::need_more:
        return wait_for_rest();
      case RequestReader::HeaderStep::refused:
        out.head = refusal_reply(reader->refusal());
        out.close_after = true;
        connection.reader.reset();
        return Taken::reply;
      case RequestReader::HeaderStep::done:
        break;
    }
  }

  RequestHead& head = reader->head();
  const bool expectation_failed = head.has_expect && !head.expects_continue;
  // The handlers never read the body. Drop it to keep the connection, unless the
  // client waits for a 100 Continue that is never sent, or the body is too long.
  bool close = expectation_failed || (head.body != BodyFraming::none && head.expects_continue);
  if (!close) {
    switch (reader->discard_body(connection.input)) {
      case RequestReader::BodyStep::need_more:
        return wait_for_rest();
      case RequestReader::BodyStep::done:
        break;
      case RequestReader::BodyStep::too_large:
      case RequestReader::BodyStep::broken:
        close = true;
        break;
    }
  }

  Reply reply;
  if (expectation_failed) {
    reply.status = 417;
  } else {
    try {
      reply = (*connection.handler)(head.request);
    } catch (const std::exception& failure) {
      log_panic(endpoint_text(connection.peer), failure.what());
      return Taken::dropped;
    } catch (...) {
      log_panic(endpoint_text(connection.peer), "unknown failure");
      return Taken::dropped;
    }
  }
  if (close) reply.close_connection = true;

  out.head.reserve(kReplyHeadReserve);
  ReplyPlan plan =
      render_reply(head.request, head.keep_alive, reply, current_http_date(), out.head);
  if (plan.send_body && reply.file) out.file = std::move(reply.file);
  if (plan.send_body && reply.listing) {
    out.listing = std::move(reply.listing);
    out.listing_chunked = plan.framing == Framing::chunked;
  }
  out.close_after = plan.close_after;
  connection.reader.reset();
  return Taken::reply;
}

// Serves the requests the connection's input holds, one after another, until it has to
// wait for the client or for room to write, or it ends.
void serve_connection_requests(ConnectionPtr connection) {
  // Replies are rendered here; only one the socket cannot take at once is moved onto
  // its connection. Everything below runs to completion on this thread.
  thread_local OutgoingReply scratch;
  for (;;) {
    if (connection->input.empty() && !connection->reader) {
      // Between requests an idle connection holds no buffers.
      std::string idle;
      idle.swap(connection->input);
      release_pages(idle);
      return read_when_readable(std::move(connection));
    }
    Taken taken = take_request(*connection, scratch);
    if (taken == Taken::dropped) {
      scratch.clear();
      return;
    }
    if (taken == Taken::need_input) return read_when_readable(std::move(connection));
    Written written = write_reply(connection, scratch);
    scratch.clear();
    if (written != Written::all) return;
  }
}

}  // namespace

void serve_connection(ConnectionSocket socket, const RequestHandler& handler) {
  error_code ec;
  // Non-blocking for the socket object's own reads too (native_non_blocking alone would
  // leave read_some waiting in poll): a wake-up with nothing to read must not stall the
  // event loop and every other connection on it.
  socket.non_blocking(true, ec);
  if (ec) return;
  tcp::endpoint peer = socket.remote_endpoint(ec);
  read_when_readable(std::make_unique<Connection>(
      Connection{std::move(socket), peer, &handler, {}, nullptr, nullptr}));
}

}  // namespace qm
