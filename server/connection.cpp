#include "connection.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include <boost/stacktrace.hpp>

#include "event_loop.hpp"
#include "http_date.hpp"
#include "listener.hpp"
#include "listing.hpp"
#include "log.hpp"

namespace qm {

using steady_clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kReadChunk = 16384;
// An input buffer at least this large gives its pages back when it is dropped.
constexpr std::size_t kReleasedBuffer = 131072;
// After the last reply, what the client still sends is read for this long (or this
// much) before closing, so that the close does not reset the connection and destroy
// the reply before the client has read it.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::size_t kLingerBytes = 1 << 20;
// What one turn may do before the other connections of the loop get theirs: a slice of
// writing (about a tenth of a millisecond of sendfile on loopback), and a few replies.
constexpr std::size_t kWriteSlicePerTurn = 256 * 1024;
constexpr unsigned kRepliesPerTurn = 16;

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

// "http: panic serving PEER: FAILURE", then the stack trace where the failure was caught.
void log_failure(int socket, std::string_view failure) {
  std::string message = "http: panic serving ";
  message.append(peer_address_text(socket).value_or("a client that has gone"));
  message.append(": ").append(failure).push_back('\n');
  message.append(boost::stacktrace::to_string(boost::stacktrace::stacktrace()));
  log_line(message);
}

// Runs `step`; logs what it throws and says whether it failed.
template <typename Step>
bool failed_with_log(int socket, Step&& step) {
  try {
    step();
    return false;
  } catch (const std::exception& failure) {
    log_failure(socket, failure.what());
  } catch (...) {
    log_failure(socket, "unknown failure");
  }
  return true;
}

}  // namespace

// The bytes a turn takes requests from: those held from earlier turns, or, when none are held,
// the loop's input buffer, which the turn reads into. What is left of the loop's buffer at the
// end of the turn is held on the connection: a request that arrives whole in one read costs no
// allocation of its own.
class Connection::TurnInput {
 public:
  explicit TurnInput(Connection& connection)
      : connection_(connection),
        bytes_(connection.held_input_.empty() ? connection.loop_.scratch_input()
                                              : connection.held_input_) {}
  ~TurnInput() {
    if (&bytes_ == &connection_.held_input_ || bytes_.empty()) return;
    connection_.held_input_.assign(bytes_);
    bytes_.clear();
  }
  TurnInput(const TurnInput&) = delete;
  TurnInput& operator=(const TurnInput&) = delete;

  std::string& bytes() { return bytes_; }

 private:
  Connection& connection_;
  std::string& bytes_;
};

// What one turn may still do.
struct Connection::TurnBudget {
  std::size_t bytes = kWriteSlicePerTurn;
  unsigned replies = kRepliesPerTurn;
  bool read = false;  // the turn has read once
};

// A reply handed to the loop's work pool, with the request it answers.
struct Connection::HandedOff {
  RequestHead head;
  Reply reply;
  bool failed = false;  // making it threw: the failure is logged, the connection closes
};

Connection::Connection(UniqueFd socket, EventLoop& loop)
    : socket_(std::move(socket)), loop_(loop) {}

Connection::~Connection() = default;

TurnEnd Connection::advance(std::uint32_t events) {
  socket_.note_events(events);
  switch (phase_) {
    case Phase::serving:
      return serve_turn();
    case Phase::awaiting_work:
      return TurnEnd::wait;
    case Phase::lingering:
      return drain_before_close();
  }
  return TurnEnd::finished;
}

TurnEnd Connection::resume_after_work() {
  std::unique_ptr<HandedOff> done = std::move(handed_off_);
  phase_ = Phase::serving;
  if (done->failed) return TurnEnd::finished;
  loop_.scratch_reply().start(done->head, std::move(done->reply), current_http_date());
  writing_ = true;
  return serve_turn();
}

// Writes the reply under way, then answers the requests already read, each rendered into the
// loop's scratch writer and written at once, and reads more, until the connection has to wait
// or the turn's budget is spent.
TurnEnd Connection::serve_turn() {
  TurnBudget budget;
  TurnInput turn_input(*this);
  std::string& input = turn_input.bytes();
  for (;;) {
    if (writing_) {
      switch (outgoing().write(socket_, budget.bytes)) {
        case WriteResult::failed:
          end_reply();
          return TurnEnd::finished;
        case WriteResult::blocked:
          park_reply();
          return TurnEnd::wait;
        case WriteResult::yielded:
          park_reply();
          return TurnEnd::yield;
        case WriteResult::done:
          break;
      }
      const bool close_after = outgoing().close_after();
      end_reply();
      if (close_after) {
        input.clear();
        return close_gracefully();
      }
      --budget.replies;
    }
    if (budget.replies == 0 || budget.bytes == 0)
      return input.empty() && !socket_.readable() ? wait_to_read(input) : TurnEnd::yield;
    switch (take_request(input)) {
      case Taken::reply:
        writing_ = true;
        continue;
      case Taken::handed_off:
        return TurnEnd::wait;
      case Taken::failed:
        return TurnEnd::finished;
      case Taken::need_more:
        break;
    }
    if (!socket_.readable()) return wait_to_read(input);
    if (budget.read) return TurnEnd::yield;
    budget.read = true;
    switch (read_available(input)) {
      case IoStatus::end:
        return TurnEnd::finished;
      case IoStatus::wait:
        return wait_to_read(input);
      case IoStatus::done:
        break;
    }
  }
}

// Takes the next request from the input: reads its header section, drops its body, runs the
// handler and renders the reply into the loop's scratch writer, or hands the reply off the
// loop when making it may take long. `need_more` when the request has not arrived whole (its
// reader is kept on the connection); `failed` when the handler failed and the connection closes
// without a reply.
Connection::Taken Connection::take_request(std::string& input) {
  if (is_idle(input)) return Taken::need_more;
  // A request that has arrived whole is read on the stack; only one still arriving moves
  // onto the connection.
  std::optional<RequestReader> fresh;
  RequestReader& reader = reader_ ? *reader_ : fresh.emplace();
  auto wait_for_rest = [&] {
    if (!reader_) reader_ = std::make_unique<RequestReader>(std::move(*fresh));
    return Taken::need_more;
  };

  if (!reader.has_header()) {
    switch (reader.read_header(input)) {
      case RequestReader::HeaderStep::need_more:
        return wait_for_rest();
      case RequestReader::HeaderStep::refused:
        loop_.scratch_reply().start_refusal(reader.refusal());
        reader_.reset();
        return Taken::reply;
      case RequestReader::HeaderStep::done:
        break;
    }
  }
  // The handlers never read a body: it is dropped to keep the connection, unless it is too
  // long or malformed, or stays unread.
  bool closes = body_stays_unread(reader.head());
  if (!closes) {
    switch (reader.discard_body(input)) {
      case RequestReader::BodyStep::need_more:
        return wait_for_rest();
      case RequestReader::BodyStep::done:
        break;
      case RequestReader::BodyStep::too_large:
      case RequestReader::BodyStep::broken:
        closes = true;
        break;
    }
  }

  // The reply is made where it stays: in the scratch writer, or handed off. A failure on the
  // way (the handler's, or memory running out) closes only this connection; the scratch writer
  // is left empty for the next.
  Taken taken = Taken::reply;
  const bool failed = failed_with_log(socket(), [&] {
    Reply reply = run_handler(reader.head());
    if (closes) reply.close_connection = true;
    if (awaits_listing(reply)) {
      hand_off(std::move(reader.head()), std::move(reply));
      taken = Taken::handed_off;
    } else {
      loop_.scratch_reply().start(reader.head(), std::move(reply), current_http_date());
    }
  });
  reader_.reset();
  if (!failed) return taken;
  loop_.scratch_reply().clear();
  return Taken::failed;
}

// The handler's reply, or the server's own when the request's expectation failed.
Reply Connection::run_handler(const RequestHead& head) {
  if (expectation_failed(head)) return expectation_failed_reply();
  return loop_.handler()(head.request);
}

// Reading a directory for its listing may take long: it is done on the loop's work pool, and
// the connection goes on once it is done. Meanwhile it reads nothing more, so the requests
// behind this one are answered after it.
void Connection::hand_off(RequestHead&& head, Reply&& reply) {
  handed_off_ = std::make_unique<HandedOff>(HandedOff{std::move(head), std::move(reply)});
  phase_ = Phase::awaiting_work;
  loop_.run_off_loop(*this, [this, work = handed_off_.get()] {
    work->failed = failed_with_log(socket(), [work] { read_listing(work->reply); });
  });
}

// Appends what the socket holds now, up to kReadChunk bytes. The bytes pass through a
// buffer on the thread's stack: nothing is zero-filled, and no chunk stays allocated.
IoStatus Connection::read_available(std::string& input) {
  char chunk[kReadChunk];
  const IoResult read = socket_.receive(chunk, sizeof chunk);
  if (read.status != IoStatus::done) return read.status;
  if (input.capacity() < input.size() + read.bytes) {
    std::string grown;
    grown.reserve(std::max(2 * input.capacity(), input.size() + read.bytes));
    grown.append(input);
    input.swap(grown);
    release_pages(grown);
  }
  input.append(chunk, read.bytes);
  return IoStatus::done;
}

TurnEnd Connection::wait_to_read(const std::string& input) {
  // Between requests an idle connection holds no buffers.
  if (is_idle(input)) drop_input();
  return TurnEnd::wait;
}

void Connection::drop_input() {
  std::string idle;
  idle.swap(held_input_);
  release_pages(idle);
}

OutgoingReply& Connection::outgoing() {
  return parked_ ? *parked_ : loop_.scratch_reply();
}

// Moves a reply that takes more than this turn onto the connection, out of the loop's scratch
// writer.
void Connection::park_reply() {
  if (parked_) return;
  // A reply waiting for a slow client keeps no read buffer beside it.
  if (held_input_.empty()) std::string().swap(held_input_);
  OutgoingReply& scratch = loop_.scratch_reply();
  parked_ = std::make_unique<OutgoingReply>(std::move(scratch));
  scratch.clear();
}

void Connection::end_reply() {
  writing_ = false;
  if (parked_) {
    parked_.reset();
  } else {
    loop_.scratch_reply().clear();
  }
}

// Ends the connection from this side: no more bytes are sent, and what the client still
// sends is read and dropped until its end of the stream, kLingerBytes, or kLingerTime.
TurnEnd Connection::close_gracefully() {
  if (!socket_.shut_down_sending()) return TurnEnd::finished;
  reader_.reset();
  drop_input();
  phase_ = Phase::lingering;
  linger_deadline_ = steady_clock::now() + kLingerTime;
  loop_.start_lingering(*this);
  return drain_before_close();
}

// One read a turn, as for requests.
TurnEnd Connection::drain_before_close() {
  if (!socket_.readable()) return TurnEnd::wait;
  char chunk[kReadChunk];
  const IoResult read = socket_.receive(chunk, sizeof chunk);
  if (read.status == IoStatus::end) return TurnEnd::finished;
  if (read.status == IoStatus::wait) return TurnEnd::wait;
  drained_ += read.bytes;
  if (drained_ >= kLingerBytes) return TurnEnd::finished;
  return socket_.readable() ? TurnEnd::yield : TurnEnd::wait;
}

}  // namespace qm
