#include "connection.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include <boost/stacktrace.hpp>

#include "expect.hpp"
#include "http_date.hpp"
#include "listener.hpp"
#include "log.hpp"
#include "turn_budget.hpp"

namespace qm {

using steady_clock = std::chrono::steady_clock;

namespace {

// An input buffer at least this large gives its pages back when it is dropped.
constexpr std::size_t kReleasedBuffer = 131072;
// After the last reply, what the client still sends is read for this long (or this
// much) before closing, so that the close does not reset the connection and destroy
// the reply before the client has read it.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::size_t kLingerBytes = 1 << 20;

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
// the context's input buffer, which the turn reads into. What is left of that buffer at the end
// of the turn is held on the connection: a request that arrives whole in one read costs no
// allocation of its own.
class Connection::TurnInput {
 public:
  explicit TurnInput(Connection& connection)
      : connection_(connection),
        bytes_(connection.held_input_.empty() ? connection.context_.scratch_input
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

// A reply handed to the loop's work pool to be completed, with the request it answers.
struct Connection::HandedOff {
  RequestHead head;
  Reply reply;
  bool failed = false;  // completing it threw: the failure is logged, the connection closes
};

Connection::Connection(UniqueFd socket, EventLoop& loop, ConnectionContext& context)
    : socket_(std::move(socket)), loop_(loop), context_(context) {}

Connection::~Connection() = default;

Progress Connection::advance(std::uint32_t events) {
  socket_.note_events(events);
  switch (phase_) {
    case Phase::serving:
      return serve_turn();
    case Phase::awaiting_work:
      return Progress::wait;
    case Phase::lingering:
      return drain_before_close();
  }
  return Progress::close;
}

Progress Connection::resume_after_work() {
  phase_ = Phase::serving;
  if (std::unique_ptr<HandedOff> done = std::move(handed_off_)) {
    if (done->failed) return Progress::close;
    context_.scratch_writer.start(done->head, std::move(done->reply), current_http_date());
    writing_ = true;
  }
  return serve_turn();
}

// Writes the reply under way, then answers the requests already read, each rendered into the
// context's scratch writer and written at once, and reads more, until the connection has to
// wait or the turn's budget is spent.
Progress Connection::serve_turn() {
  TurnBudget budget;
  TurnInput turn_input(*this);
  std::string& input = turn_input.bytes();
  for (;;) {
    if (writing_) {
      const Progress wrote = writer().write(socket_, budget);
      if (wrote == Progress::close) {
        end_reply();
        return Progress::close;
      }
      if (wrote != Progress::done) {
        park_reply();
        if (parked_->awaits_work()) hand_off_writing();
        return wrote;
      }
      const bool close_after = writer().close_after();
      end_reply();
      if (close_after) {
        input.clear();
        return close_gracefully();
      }
      budget.finish_reply();
    }
    if (budget.spent())
      return input.empty() && !socket_.readable() ? wait_to_read(input) : Progress::yield;
    switch (take_request(input)) {
      case Taken::reply:
        writing_ = true;
        continue;
      case Taken::handed_off:
        return Progress::wait;
      case Taken::failed:
        return Progress::close;
      case Taken::need_more:
        break;
    }
    if (!socket_.readable()) return wait_to_read(input);
    if (budget.read) return Progress::yield;
    budget.read = true;
    const Progress read = read_available(input);
    if (read == Progress::close) return Progress::close;
    if (read == Progress::wait) return wait_to_read(input);
  }
}

// Takes the next request from the input: reads its header section, drops its body, answers it
// and renders the reply into the context's scratch writer, or hands the reply off the loop
// when completing it may take long.
Connection::Taken Connection::take_request(std::string& input) {
  if (is_idle(input)) return Taken::need_more;
  // A request that arrives whole is read by the context's reader; only one still arriving
  // moves onto the connection.
  RequestReader& reader = reader_ ? *reader_ : context_.scratch_reader;
  if (!reader_) reader.start();
  auto wait_for_rest = [&] {
    if (!reader_) {
      reader_ = std::make_unique<RequestReader>(std::move(context_.scratch_reader));
      context_.scratch_reader = RequestReader();
    }
    return Taken::need_more;
  };

  if (!reader.has_header()) {
    switch (reader.read_header(input)) {
      case RequestReader::HeaderStep::need_more:
        return wait_for_rest();
      case RequestReader::HeaderStep::refused:
        context_.scratch_writer.start_refusal(reader.refusal());
        reader_.reset();
        return Taken::reply;
      case RequestReader::HeaderStep::done:
        break;
    }
  }
  RequestHead& head = reader.head();
  // The handlers never read a body: it is dropped to keep the connection, unless it is too
  // long or malformed, or stays unread.
  bool closes = body_stays_unread(head.expect, head.body != BodyFraming::none);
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
    Reply reply = expectation_unmet(head.expect) ? expectation_failed_reply()
                                                 : context_.handler(head.request);
    if (closes) reply.close_connection = true;
    if (reply.completion) {
      hand_off(std::move(head), std::move(reply));
      taken = Taken::handed_off;
    } else {
      context_.scratch_writer.start(head, std::move(reply), current_http_date());
    }
  });
  reader_.reset();
  if (!failed) return taken;
  context_.scratch_writer.clear();
  return Taken::failed;
}

// Completing the reply may take long (a listing's directory is read and sorted, a file's first
// bytes are read from the disk to sniff its type): it is done on the loop's work pool, and the
// connection goes on once it is done. Meanwhile it reads nothing more, so the requests behind this
// one are answered after it.
void Connection::hand_off(RequestHead&& head, Reply&& reply) {
  handed_off_ = std::make_unique<HandedOff>(HandedOff{std::move(head), std::move(reply)});
  phase_ = Phase::awaiting_work;
  loop_.run_off_loop(*this, [this, work = handed_off_.get()] {
    work->failed = failed_with_log(socket(), [work] {
      const std::unique_ptr<ReplyCompletion> completion = std::move(work->reply.completion);
      completion->complete(work->reply);
    });
  });
}

// The reply under way has met a read that would wait for the disk: it is done on the work pool,
// and the reply goes on once it is done. Meanwhile the connection reads nothing more, and the
// loop serves the others.
void Connection::hand_off_writing() {
  phase_ = Phase::awaiting_work;
  loop_.run_off_loop(*this, [writer = parked_.get()] { writer->work(); });
}

// Appends what the socket holds now, up to a turn's read. The bytes pass through a buffer on
// the thread's stack: nothing is zero-filled, and no chunk stays allocated.
Progress Connection::read_available(std::string& input) {
  char chunk[TurnBudget::kReadBytes];
  const IoResult read = socket_.receive(chunk, sizeof chunk);
  if (read.status != Progress::done) return read.status;
  if (input.capacity() < input.size() + read.bytes) {
    std::string grown;
    grown.reserve(std::max(2 * input.capacity(), input.size() + read.bytes));
    grown.append(input);
    input.swap(grown);
    release_pages(grown);
  }
  input.append(chunk, read.bytes);
  return Progress::done;
}

Progress Connection::wait_to_read(const std::string& input) {
  // Between requests an idle connection holds no buffers.
  if (is_idle(input)) drop_input();
  return Progress::wait;
}

void Connection::drop_input() {
  std::string idle;
  idle.swap(held_input_);
  release_pages(idle);
}

ReplyWriter& Connection::writer() {
  return parked_ ? *parked_ : context_.scratch_writer;
}

// Moves a reply that takes more than this turn onto the connection, out of the scratch writer.
void Connection::park_reply() {
  if (parked_) return;
  // A reply waiting for a slow client keeps no read buffer beside it.
  if (held_input_.empty()) std::string().swap(held_input_);
  ReplyWriter& scratch = context_.scratch_writer;
  parked_ = std::make_unique<ReplyWriter>(std::move(scratch));
  scratch.clear();
}

void Connection::end_reply() {
  writing_ = false;
  if (parked_) {
    parked_.reset();
  } else {
    context_.scratch_writer.clear();
  }
}

// Ends the connection from this side: no more bytes are sent, and what the client still
// sends is read and dropped until its end of the stream, kLingerBytes, or kLingerTime.
Progress Connection::close_gracefully() {
  if (!socket_.shut_down_sending()) return Progress::close;
  reader_.reset();
  drop_input();
  phase_ = Phase::lingering;
  loop_.end_at(*this, steady_clock::now() + kLingerTime);
  return drain_before_close();
}

// One read a turn, as for requests.
Progress Connection::drain_before_close() {
  if (!socket_.readable()) return Progress::wait;
  char chunk[TurnBudget::kReadBytes];
  const IoResult read = socket_.receive(chunk, sizeof chunk);
  if (read.status != Progress::done) return read.status;
  drained_ += read.bytes;
  if (drained_ >= kLingerBytes) return Progress::close;
  return socket_.readable() ? Progress::yield : Progress::wait;
}

}  // namespace qm
