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

}  // namespace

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

  // Renders the refusal of a request that is not read further.
  void refuse(Refusal refusal) {
    head = refusal_reply(refusal);
    close_after = true;
  }

  // Renders the handler's `reply` to the request of `request_head`.
  void render(const RequestHead& request_head, Reply&& reply) {
    head.reserve(kReplyHeadReserve);
    const Request& request = request_head.request;
    ReplyPlan plan =
        render_reply(request, request_head.keep_alive, reply, current_http_date(), head);
    if (plan.send_body && reply.file) file = std::move(reply.file);
    if (plan.send_body && reply.listing) {
      listing = std::move(reply.listing);
      listing_chunked = plan.framing == Framing::chunked;
    }
    close_after = plan.close_after;
  }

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

namespace {

// How a step over a connection ended: it did its job, it has to wait for the client
// (for bytes to read or for room to write), or the connection ends (the client is gone,
// the socket failed, or it closes without a reply).
enum class Outcome { done, wait, end };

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

// Writes the pieces of `reply` as far as the non-blocking socket takes them now.
Outcome write_pieces(int socket, OutgoingReply& reply) {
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
        if (n == 0) return Outcome::end;
      }
      if (n > 0) {
        reply.piece_sent += n;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return Outcome::wait;
      } else if (errno != EINTR) {
        return Outcome::end;
      }
    }
  }
  return Outcome::done;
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

// Writes as much of `reply` as the non-blocking socket takes now. `end` when the peer
// is gone or the file ended early (it shrank): the connection must close either way.
Outcome write_now(int socket, OutgoingReply& reply) {
  for (;;) {
    Outcome progress = write_pieces(socket, reply);
    if (progress != Outcome::done || !reply.listing || reply.listing->complete) return progress;
    render_listing_stretch(reply);
  }
}

// ---- the connection -----------------------------------------------------------------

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

void log_handler_failure(const tcp::endpoint& peer, std::string_view failure) {
  std::ostringstream message;
  message << "http: panic serving " << peer << ": " << failure << '\n'
          << boost::stacktrace::to_string(boost::stacktrace::stacktrace());
  log_line(message.str());
}

// A client that sent Expect with anything but 100-continue.
bool expectation_failed(const RequestHead& head) {
  return head.has_expect && !head.expects_continue;
}

// One accepted connection. It is owned by the step that runs now, and moved from step
// to step through the asynchronous waits: while it waits for the client, the wait owns
// it, and it goes when no step holds it.
class Connection {
 public:
  using Ptr = std::unique_ptr<Connection>;

  Connection(ConnectionSocket socket, tcp::endpoint peer, EventLoop& loop)
      : socket_(std::move(socket)), peer_(peer), loop_(loop) {}

  static void start(Ptr self) { do_read(std::move(self)); }

 private:
  // Waits until the client has sent more.
  static void do_read(Ptr self) {
    ConnectionSocket& socket = self->socket_;
    socket.async_wait(tcp::socket::wait_read, [self = std::move(self)](error_code ec) mutable {
      if (!ec) on_read(std::move(self));
    });
  }

  static void on_read(Ptr self) {
    switch (self->read_available()) {
      case Outcome::end:
        return;
      case Outcome::wait:
        return do_read(std::move(self));
      case Outcome::done:
        return serve_connection(std::move(self));
    }
  }

  // Answers the requests the input holds, one after another, each rendered into the
  // loop's scratch reply and written at once, until the connection has to wait for the
  // client or for room to write, or it ends.
  static void serve_connection(Ptr self) {
    OutgoingReply& reply = self->loop_.scratch_reply();
    for (;;) {
      if (self->is_idle()) {
        self->drop_input();
        return do_read(std::move(self));
      }
      switch (self->take_request(reply)) {
        case Outcome::end:
          return;
        case Outcome::wait:
          return do_read(std::move(self));
        case Outcome::done:
          break;
      }
      const Outcome written = write_now(self->socket_.native_handle(), reply);
      const bool close_after = reply.close_after;
      if (written == Outcome::wait) self->park(std::move(reply));
      reply.clear();
      switch (written) {
        case Outcome::end:
          return;
        case Outcome::wait:
          return do_write(std::move(self));
        case Outcome::done:
          if (close_after) return close_gracefully(std::move(self));
      }
    }
  }

  // Waits until the socket has room for more of the parked reply.
  static void do_write(Ptr self) {
    ConnectionSocket& socket = self->socket_;
    socket.async_wait(tcp::socket::wait_write, [self = std::move(self)](error_code ec) mutable {
      if (!ec) on_write(std::move(self));
    });
  }

  static void on_write(Ptr self) {
    switch (write_now(self->socket_.native_handle(), *self->parked_)) {
      case Outcome::end:
        return;
      case Outcome::wait:
        return do_write(std::move(self));
      case Outcome::done:
        break;
    }
    const bool close_after = self->parked_->close_after;
    self->parked_.reset();
    if (close_after) return close_gracefully(std::move(self));
    serve_connection(std::move(self));
  }

  static void close_gracefully(Ptr self);

  // Nothing read and no request begun.
  bool is_idle() const { return input_.empty() && !reader_; }

  // Between requests an idle connection holds no buffers.
  void drop_input() {
    std::string idle;
    idle.swap(input_);
    release_pages(idle);
  }

  // Moves a reply the socket has no room for onto the connection.
  void park(OutgoingReply&& reply) {
    // A reply waiting for a slow client keeps no read buffer beside it.
    if (input_.empty()) std::string().swap(input_);
    parked_ = std::make_unique<OutgoingReply>(std::move(reply));
  }

  Outcome read_available();
  Outcome take_request(OutgoingReply& out);
  Outcome drop_body(RequestReader& reader);
  std::optional<Reply> run_handler(const RequestHead& head);

  ConnectionSocket socket_;
  tcp::endpoint peer_;  // for the failure log line
  EventLoop& loop_;
  std::string input_;                      // bytes read but not yet used
  std::unique_ptr<RequestReader> reader_;  // a request still arriving
  std::unique_ptr<OutgoingReply> parked_;  // a reply waiting for room in the socket

  friend struct Lingering;
};

// Appends what the socket holds now, up to kReadChunk bytes. The bytes pass through a
// buffer on the thread's stack: nothing is zero-filled, and no chunk stays allocated.
// `end` when the client has closed or the socket failed.
Outcome Connection::read_available() {
  char chunk[kReadChunk];
  error_code ec;
  std::size_t n = socket_.read_some(asio::buffer(chunk), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return Outcome::wait;
  if (ec || n == 0) return Outcome::end;
  if (input_.capacity() < input_.size() + n) {
    std::string grown;
    grown.reserve(std::max(2 * input_.capacity(), input_.size() + n));
    grown.append(input_);
    input_.swap(grown);
    release_pages(grown);
  }
  input_.append(chunk, n);
  return Outcome::done;
}

// Takes the next request from the input: reads its header section, drops its body, runs
// the handler and renders the reply into `out`. `wait` when the request has not arrived
// whole (its reader is kept on the connection); `end` when the handler failed and the
// connection closes without a reply.
Outcome Connection::take_request(OutgoingReply& out) {
  // A request that has arrived whole is read on the stack; only one still arriving
  // moves onto the connection.
  std::optional<RequestReader> fresh;
  RequestReader& reader = reader_ ? *reader_ : fresh.emplace();
  auto wait_for_rest = [&] {
    if (!reader_) reader_ = std::make_unique<RequestReader>(std::move(*fresh));
    return Outcome::wait;
  };

  if (!reader.has_header()) {
    switch (reader.read_header(input_)) {
      case RequestReader::HeaderStep::need_more:
        return wait_for_rest();
      case RequestReader::HeaderStep::refused:
        out.refuse(reader.refusal());
        reader_.reset();
        return Outcome::done;
      case RequestReader::HeaderStep::done:
        break;
    }
  }
  const Outcome dropped = drop_body(reader);
  if (dropped == Outcome::wait) return wait_for_rest();

  std::optional<Reply> reply = run_handler(reader.head());
  if (!reply) return Outcome::end;
  if (dropped == Outcome::end) reply->close_connection = true;
  out.render(reader.head(), std::move(*reply));
  reader_.reset();
  return Outcome::done;
}

// The handlers never read a request's body: it is dropped to keep the connection. `end`
// when the connection cannot be kept, and closes after the reply: the client waits for a
// 100 Continue that is never sent, or the body is too long or malformed.
Outcome Connection::drop_body(RequestReader& reader) {
  const RequestHead& head = reader.head();
  if (expectation_failed(head) || (head.body != BodyFraming::none && head.expects_continue))
    return Outcome::end;
  switch (reader.discard_body(input_)) {
    case RequestReader::BodyStep::need_more:
      return Outcome::wait;
    case RequestReader::BodyStep::done:
      return Outcome::done;
    case RequestReader::BodyStep::too_large:
    case RequestReader::BodyStep::broken:
      break;
  }
  return Outcome::end;
}

// The handler's reply, or none when it failed (the failure is logged).
std::optional<Reply> Connection::run_handler(const RequestHead& head) {
  if (expectation_failed(head)) {
    Reply refused;
    refused.status = 417;
    return refused;
  }
  try {
    return loop_.handler()(head.request);
  } catch (const std::exception& failure) {
    log_handler_failure(peer_, failure.what());
  } catch (...) {
    log_handler_failure(peer_, "unknown failure");
  }
  return std::nullopt;
}

// Ends the connection from this side: no more bytes are sent, and what the client
// still sends is drained for a moment before the socket closes (when this goes).
struct Lingering {
  Connection::Ptr connection;
  Timer timer;
  std::size_t drained = 0;
  char scratch[kLingerChunk];

  static void drain(std::shared_ptr<Lingering> lingering) {
    Lingering& l = *lingering;
    l.connection->socket_.async_read_some(
        asio::buffer(l.scratch), [lingering = std::move(lingering)](error_code ec, std::size_t n) {
          lingering->drained += n;
          if (ec || lingering->drained >= kLingerBytes) {
            lingering->timer.cancel();
            return;
          }
          drain(lingering);
        });
  }
};

void Connection::close_gracefully(Ptr self) {
  error_code ec;
  self->socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return;
  auto executor = self->socket_.get_executor();
  auto lingering =
      std::make_shared<Lingering>(Lingering{std::move(self), Timer(executor, kLingerTime), 0, {}});
  lingering->timer.async_wait([lingering](error_code timer_ec) {
    error_code ignored;
    if (!timer_ec) lingering->connection->socket_.cancel(ignored);
  });
  Lingering::drain(std::move(lingering));
}

}  // namespace

// ---- the event loop -----------------------------------------------------------------

EventLoop::EventLoop(const RequestHandler& handler)
    : context_(1), handler_(handler), scratch_reply_(std::make_unique<OutgoingReply>()) {}

EventLoop::~EventLoop() = default;

void EventLoop::serve_connection(ConnectionSocket socket) {
  error_code ec;
  // Non-blocking for the socket object's own reads too (native_non_blocking alone would
  // leave read_some waiting in poll): a wake-up with nothing to read must not stall the
  // event loop and every other connection on it.
  socket.non_blocking(true, ec);
  if (ec) return;
  tcp::endpoint peer = socket.remote_endpoint(ec);
  Connection::start(std::make_unique<Connection>(std::move(socket), peer, *this));
}

}  // namespace qm
