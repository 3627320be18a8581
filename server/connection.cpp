#include "connection.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/intrusive/list.hpp>
#include <boost/stacktrace.hpp>

#include "http_date.hpp"
#include "listing.hpp"
#include "log.hpp"
#include "ranges.hpp"

// A connection is served from readiness events, not by a task per connection: a request
// that has arrived whole is read, answered and written in one go, and state is kept on
// the connection only where it has to wait for the client (a request still arriving, a
// reply the socket has no room for). An idle connection holds its socket and nothing else.
//
// Each socket joins its loop's epoll set once, edge-triggered, for reading and writing
// alike; the connection remembers what the last event and the last call said about its
// socket. So a keep-alive request costs one recv and the reply's own calls, and no call
// to re-arm the socket or to find it empty.

namespace qm {

namespace intrusive = boost::intrusive;
using steady_clock = std::chrono::steady_clock;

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
// A file stretch shorter than this goes out in one packet with the header before it
// (measured on loopback: shorter bodies gain from it, 64 KiB ranges inside a file lose).
constexpr std::int64_t kShortFileStretch = 32768;
// A file from its first byte is held back for up to this long too: measured on loopback,
// whole files of 40 to 300 KiB cost a quarter less CPU with their header in front, 512 KiB
// ones the same, and from 768 KiB on they cost more.
constexpr std::int64_t kHeldFileStart = 512 * 1024;
// Parts of a multipart body at most this long are copied into the delimiters' buffer,
// up to kPartBatch bytes at a time, read kPartWindow bytes at a time.
constexpr std::int64_t kInlinedPart = 1024;
constexpr std::size_t kPartBatch = 32768;
constexpr std::size_t kPartWindow = 4096;
// How much of a listing page is rendered at a time: well within kKeptRenderBuffer.
constexpr std::size_t kListingStretch = 32768;
// Readiness events taken from the epoll set at a time.
constexpr int kEventsPerWait = 256;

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
  // While `head` is written: the piece after those it holds (a delimiter can carry the
  // short parts after it). 1 while the head is piece 0.
  std::size_t head_end = 1;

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
    head_end = 1;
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
  const FileBody& body = *reply.file;
  if (index % 2 == 1) return {false, 0, static_cast<std::int64_t>(delimiter_size(body, index / 2))};
  const ByteRange& range = body.ranges[index / 2 - 1];
  return {true, range.first, range.length};
}

// True when the kernel should hold back the bytes of piece `index` (MSG_MORE) to send
// them with the next piece that has bytes: in one packet with the bytes or the file
// stretch that follows. Before a long stretch, holding the header back costs the kernel
// more than the packet it saves.
bool hold_back_for_next(const OutgoingReply& reply, std::size_t index) {
  for (std::size_t i = index + 1; i < reply.piece_count(); ++i) {
    Piece next = piece_at(reply, i);
    if (next.length > 0)
      return !next.from_file || next.length < kShortFileStretch ||
             (next.offset == 0 && next.length < kHeldFileStart);
  }
  return reply.listing && !reply.listing->complete;
}

// Renders into `head` the delimiter of piece `index` (odd), and after it each short
// range that follows with its own delimiter, read from the file, up to kPartBatch bytes:
// a body of many small parts goes out in a few sends instead of two calls a part. Returns
// the piece after the last one rendered, or nullopt when the file ended early (it shrank).
std::optional<std::size_t> render_part_batch(OutgoingReply& reply, std::size_t index) {
  const FileBody& body = *reply.file;
  std::string& out = reply.head;
  out.clear();
  // A body of one range has no delimiters, and its stretch goes by sendfile.
  if (!body.parts) return index + 1;
  append_delimiter(out, body, index / 2);
  // The file bytes last read: parts that lie close together (or are the same) are copied
  // from it without another read.
  char window[kPartWindow];
  std::int64_t window_start = 0;
  std::int64_t window_length = 0;
  std::size_t next = index + 1;
  for (; next + 1 < reply.piece_count(); next += 2) {
    const ByteRange& range = body.ranges[next / 2 - 1];
    if (range.length > kInlinedPart || out.size() + range.length > kPartBatch) break;
    if (range.first < window_start || range.first + range.length > window_start + window_length) {
      ssize_t n;
      do {
        n = ::pread(body.file.get(), window, sizeof window, static_cast<off_t>(range.first));
      } while (n < 0 && errno == EINTR);
      if (n < range.length) return std::nullopt;
      window_start = range.first;
      window_length = n;
    }
    out.append(window + (range.first - window_start), static_cast<std::size_t>(range.length));
    append_delimiter(out, body, next / 2);
  }
  return next;
}

// Writes the pieces of `reply` as far as the non-blocking socket takes them now.
Outcome write_pieces(int socket, OutgoingReply& reply) {
  while (reply.piece < reply.piece_count()) {
    const bool in_head = reply.piece == 0 || reply.piece % 2 == 1;
    if (in_head && reply.piece > 0 && reply.piece_sent == 0) {
      std::optional<std::size_t> after = render_part_batch(reply, reply.piece);
      if (!after) return Outcome::end;
      reply.head_end = *after;
    }
    const Piece piece = in_head ? Piece{false, 0, static_cast<std::int64_t>(reply.head.size())}
                                : piece_at(reply, reply.piece);
    while (reply.piece_sent < piece.length) {
      std::int64_t left = piece.length - reply.piece_sent;
      ssize_t n;
      if (in_head) {
        int flags = MSG_NOSIGNAL | (hold_back_for_next(reply, reply.head_end - 1) ? MSG_MORE : 0);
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
    reply.piece = in_head ? reply.head_end : reply.piece + 1;
    reply.piece_sent = 0;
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

void log_handler_failure(int socket, std::string_view failure) {
  boost::asio::ip::tcp::endpoint peer;
  socklen_t length = static_cast<socklen_t>(peer.capacity());
  std::ostringstream message;
  message << "http: panic serving ";
  if (::getpeername(socket, peer.data(), &length) == 0) {
    peer.resize(length);
    message << peer;
  } else {
    message << "a client that has gone";
  }
  message << ": " << failure << '\n'
          << boost::stacktrace::to_string(boost::stacktrace::stacktrace());
  log_line(message.str());
}

// A client that sent Expect with anything but 100-continue.
bool expectation_failed(const RequestHead& head) {
  return head.has_expect && !head.expects_continue;
}

// What a connection waits for.
enum class Waiting {
  to_read,   // the next request, or the rest of one
  to_write,  // room in the socket for the parked reply
  to_close,  // the client's end of the stream, after the last reply (lingering)
};

// Links of a connection in its loop's lists: every open connection, those whose turn
// comes again after the current events (they have more to read), and those lingering
// before they close, oldest first.
struct OpenTag;
struct TurnTag;
struct LingerTag;
template <typename Tag>
using ConnectionLink =
    intrusive::list_base_hook<intrusive::tag<Tag>, intrusive::link_mode<intrusive::auto_unlink>>;
template <typename Tag, typename Item>
using ConnectionList = intrusive::list<Item, intrusive::base_hook<ConnectionLink<Tag>>,
                                       intrusive::constant_time_size<false>>;

class Connection;

}  // namespace

// An event loop's own state: its descriptors, what its connections share (the handler,
// the buffer each reply is rendered into), and its lists of connections.
struct EventLoopState {
  EventLoopState(const RequestHandler& request_handler);

  const RequestHandler& handler;
  UniqueFd epoll;
  UniqueFd wake;  // an event descriptor in the epoll set: sockets have been handed over
  // The reply being rendered and written on this loop's thread. A reply that has to wait
  // for room in its socket is moved off it onto its connection.
  OutgoingReply scratch_reply;

  std::mutex handed_over_mutex;
  std::vector<int> handed_over;  // sockets not yet taken by the loop
  bool wake_pending = false;     // `wake` has been signalled and not yet seen

  // Every open connection: the epoll set is not the only thing that points at one.
  ConnectionList<OpenTag, Connection> open;
  ConnectionList<TurnTag, Connection> next_turn;
  ConnectionList<LingerTag, Connection> lingering;
};

namespace {

// One accepted connection, owned by its loop from the hand-over until it is finished.
class Connection : public ConnectionLink<OpenTag>,
                   public ConnectionLink<TurnTag>,
                   public ConnectionLink<LingerTag> {
 public:
  Connection(UniqueFd socket, EventLoopState& loop) : socket_(std::move(socket)), loop_(loop) {}

  int socket() const { return socket_.get(); }

  // Goes as far as the socket's readiness allows, after the epoll set reported `events`
  // (none when the connection's turn came again). `end` when the connection is finished.
  Outcome advance(std::uint32_t events);

  // It read a full chunk and stopped: the socket may hold more, to be read on its next turn
  // so that one busy client does not keep the loop from the others.
  bool wants_next_turn() const { return readable_ && waiting_ != Waiting::to_write; }

  // The moment lingering ends and the connection closes regardless.
  steady_clock::time_point linger_deadline() const { return linger_deadline_; }

 private:
  // What a read said.
  struct Received {
    Outcome outcome;  // done (bytes read), wait (nothing now), end (stream ended or failed)
    std::size_t size = 0;
  };

  void note_readiness(std::uint32_t events);
  Received receive(char* buffer, std::size_t capacity);
  Outcome read_available();
  Outcome serve_connection();
  Outcome finish_parked_reply();
  Outcome close_gracefully();
  Outcome drain_before_close();

  Outcome wait_to_read() {
    waiting_ = Waiting::to_read;
    return Outcome::wait;
  }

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

  Outcome take_request(OutgoingReply& out);
  Outcome drop_body(RequestReader& reader);
  std::optional<Reply> run_handler(const RequestHead& head);

  UniqueFd socket_;
  EventLoopState& loop_;
  Waiting waiting_ = Waiting::to_read;
  // What is known of the socket: it may hold bytes to read / it has room to write. Each
  // is set by an event and cleared by the call that finds otherwise.
  bool readable_ = false;
  bool writable_ = true;
  // The client has half-closed, sent urgent data, or the socket failed: a read can stop
  // short at either, so a short read no longer means the socket is empty.
  bool read_to_exhaustion_ = false;
  std::string input_;                      // bytes read but not yet used
  std::unique_ptr<RequestReader> reader_;  // a request still arriving
  std::unique_ptr<OutgoingReply> parked_;  // a reply waiting for room in the socket
  steady_clock::time_point linger_deadline_;
  std::size_t drained_ = 0;  // bytes read and dropped while lingering
};

Outcome Connection::advance(std::uint32_t events) {
  note_readiness(events);
  switch (waiting_) {
    case Waiting::to_read:
      if (!readable_) return Outcome::wait;
      if (Outcome read = read_available(); read != Outcome::done) return read;
      return serve_connection();
    case Waiting::to_write:
      if (!writable_) return Outcome::wait;
      return finish_parked_reply();
    case Waiting::to_close:
      return drain_before_close();
  }
  return Outcome::end;
}

void Connection::note_readiness(std::uint32_t events) {
  constexpr std::uint32_t kStreamChanged = EPOLLRDHUP | EPOLLPRI | EPOLLHUP | EPOLLERR;
  if (events & (EPOLLIN | kStreamChanged)) readable_ = true;
  if (events & kStreamChanged) read_to_exhaustion_ = true;
  if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) writable_ = true;
}

// One recv. A stream socket returns less than asked only when it holds no more for now,
// and whatever arrives after that raises a new edge: so a short read marks the socket
// empty without a second call to find it so.
Connection::Received Connection::receive(char* buffer, std::size_t capacity) {
  for (;;) {
    const ssize_t n = ::recv(socket_.get(), buffer, capacity, 0);
    if (n > 0) {
      const auto size = static_cast<std::size_t>(n);
      if (size < capacity && !read_to_exhaustion_) readable_ = false;
      return {Outcome::done, size};
    }
    if (n == 0) return {Outcome::end};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      readable_ = false;
      return {Outcome::wait};
    }
    return {Outcome::end};
  }
}

// Appends what the socket holds now, up to kReadChunk bytes. The bytes pass through a
// buffer on the thread's stack: nothing is zero-filled, and no chunk stays allocated.
// `wait` when it holds nothing, `end` when the client has closed or the socket failed.
Outcome Connection::read_available() {
  char chunk[kReadChunk];
  const Received read = receive(chunk, sizeof chunk);
  if (read.outcome != Outcome::done) return read.outcome;
  if (input_.capacity() < input_.size() + read.size) {
    std::string grown;
    grown.reserve(std::max(2 * input_.capacity(), input_.size() + read.size));
    grown.append(input_);
    input_.swap(grown);
    release_pages(grown);
  }
  input_.append(chunk, read.size);
  return Outcome::done;
}

// Answers the requests the input holds, one after another, each rendered into the
// loop's scratch reply and written at once, until the connection has to wait for the
// client or for room to write, or it ends.
Outcome Connection::serve_connection() {
  OutgoingReply& reply = loop_.scratch_reply;
  for (;;) {
    if (is_idle()) {
      drop_input();
      return wait_to_read();
    }
    switch (take_request(reply)) {
      case Outcome::end:
        return Outcome::end;
      case Outcome::wait:
        return wait_to_read();
      case Outcome::done:
        break;
    }
    const Outcome written = write_now(socket_.get(), reply);
    const bool close_after = reply.close_after;
    if (written == Outcome::wait) {
      writable_ = false;
      park(std::move(reply));
    }
    reply.clear();
    switch (written) {
      case Outcome::end:
        return Outcome::end;
      case Outcome::wait:
        waiting_ = Waiting::to_write;
        return Outcome::wait;
      case Outcome::done:
        if (close_after) return close_gracefully();
    }
  }
}

// Writes more of the parked reply now that the socket has room, and once it is written
// goes on with the requests that arrived meanwhile.
Outcome Connection::finish_parked_reply() {
  switch (write_now(socket_.get(), *parked_)) {
    case Outcome::end:
      return Outcome::end;
    case Outcome::wait:
      writable_ = false;
      return Outcome::wait;
    case Outcome::done:
      break;
  }
  const bool close_after = parked_->close_after;
  parked_.reset();
  if (close_after) return close_gracefully();
  return serve_connection();
}

// Ends the connection from this side: no more bytes are sent, and what the client still
// sends is read and dropped until its end of the stream, kLingerBytes, or kLingerTime.
Outcome Connection::close_gracefully() {
  if (::shutdown(socket_.get(), SHUT_WR) != 0) return Outcome::end;
  reader_.reset();
  drop_input();
  waiting_ = Waiting::to_close;
  linger_deadline_ = steady_clock::now() + kLingerTime;
  loop_.lingering.push_back(*this);
  return drain_before_close();
}

Outcome Connection::drain_before_close() {
  char chunk[kReadChunk];
  while (readable_) {
    const Received read = receive(chunk, sizeof chunk);
    if (read.outcome != Outcome::done) return read.outcome;
    drained_ += read.size;
    if (drained_ >= kLingerBytes) return Outcome::end;
  }
  return Outcome::wait;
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
    return loop_.handler(head.request);
  } catch (const std::exception& failure) {
    log_handler_failure(socket_.get(), failure.what());
  } catch (...) {
    log_handler_failure(socket_.get(), "unknown failure");
  }
  return std::nullopt;
}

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

// Removes a finished connection from the epoll set and closes it. The removal is explicit:
// a child process forked meanwhile may hold a copy of the descriptor until it execs, and
// the set would keep reporting a socket that is still open somewhere.
void finish(EventLoopState& loop, Connection& connection) {
  ::epoll_ctl(loop.epoll.get(), EPOLL_CTL_DEL, connection.socket(), nullptr);
  delete &connection;
}

// Lets a connection go as far as it can, then finishes it or schedules its next turn.
void advance(EventLoopState& loop, Connection& connection, std::uint32_t events) {
  if (connection.advance(events) == Outcome::end) return finish(loop, connection);
  if (connection.wants_next_turn() && !connection.ConnectionLink<TurnTag>::is_linked())
    loop.next_turn.push_back(connection);
}

// Takes the sockets handed over since the last time into the loop's epoll set.
void take_handed_over(EventLoopState& loop) {
  std::uint64_t signals;
  [[maybe_unused]] ssize_t ignored = ::read(loop.wake.get(), &signals, sizeof signals);
  std::vector<int> sockets;
  {
    std::lock_guard lock(loop.handed_over_mutex);
    sockets.swap(loop.handed_over);
    loop.wake_pending = false;
  }
  for (int fd : sockets) {
    auto* connection = new Connection(UniqueFd(fd), loop);
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLPRI | EPOLLET;
    event.data.ptr = connection;
    // The set reports at once a socket that already holds a request.
    if (::epoll_ctl(loop.epoll.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
      delete connection;
      continue;
    }
    loop.open.push_back(*connection);
  }
}

// Closes the lingering connections whose time is up.
void end_lingering(EventLoopState& loop) {
  const auto now = steady_clock::now();
  while (!loop.lingering.empty() && loop.lingering.front().linger_deadline() <= now)
    finish(loop, loop.lingering.front());
}

}  // namespace

// ---- the event loop -----------------------------------------------------------------

EventLoopState::EventLoopState(const RequestHandler& request_handler)
    : handler(request_handler),
      epoll(checked(::epoll_create1(EPOLL_CLOEXEC), "epoll_create1")),
      wake(checked(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), "eventfd")) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = nullptr;
  if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake.get(), &event) != 0)
    throw_system_error("epoll_ctl");
}

EventLoop::EventLoop(const RequestHandler& handler)
    : state_(std::make_unique<EventLoopState>(handler)) {}

EventLoop::~EventLoop() {
  EventLoopState& loop = *state_;
  loop.open.clear_and_dispose([](Connection* connection) { delete connection; });
  for (int fd : loop.handed_over) ::close(fd);
}

void EventLoop::serve_connection(UniqueFd socket) {
  EventLoopState& loop = *state_;
  bool signal;
  {
    std::lock_guard lock(loop.handed_over_mutex);
    loop.handed_over.push_back(socket.release());
    signal = !std::exchange(loop.wake_pending, true);
  }
  if (signal) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = ::write(loop.wake.get(), &one, sizeof one);
  }
}

void EventLoop::run() {
  EventLoopState& loop = *state_;
  epoll_event events[kEventsPerWait];
  for (;;) {
    int timeout = -1;
    if (!loop.next_turn.empty()) {
      timeout = 0;
    } else if (!loop.lingering.empty()) {
      timeout = milliseconds_until(loop.lingering.front().linger_deadline());
    }
    const int count = ::epoll_wait(loop.epoll.get(), events, kEventsPerWait, timeout);
    if (count < 0) {
      if (errno == EINTR) continue;
      log_line("http: event loop stopped: epoll_wait: " + std::system_category().message(errno));
      return;
    }
    for (int i = 0; i < count; ++i) {
      if (events[i].data.ptr == nullptr) {
        take_handed_over(loop);
      } else {
        advance(loop, *static_cast<Connection*>(events[i].data.ptr), events[i].events);
      }
    }
    // Connections that stopped after a full chunk go on, each once, in the order they
    // stopped; those that stop again wait for the next round.
    ConnectionList<TurnTag, Connection> turn;
    turn.swap(loop.next_turn);
    while (!turn.empty()) {
      Connection& connection = turn.front();
      turn.pop_front();
      advance(loop, connection, 0);
    }
    if (!loop.lingering.empty()) end_lingering(loop);
  }
}

}  // namespace qm
