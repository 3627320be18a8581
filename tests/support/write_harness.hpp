// The reply writer over a real socket, byte for byte: a ReplyWriter written into one end of
// a non-blocking Unix socket pair with the smallest send buffer the system allows, at budgets a
// pace chooses, while a reader in the same thread takes the other end in pieces of sizes the
// pace chooses too, and stops and starts. What arrives is compared with the reply worked out
// without the writer. Header-only, for the unit tests and the fuzz build alike.
#pragma once

#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "content_range.hpp"
#include "multipart.hpp"
#include "ranges.hpp"
#include "rendering.hpp"
#include "reply.hpp"
#include "reply_writer.hpp"
#include "request_reader.hpp"
#include "stream_socket.hpp"
#include "turn_budget.hpp"
#include "unique_fd.hpp"

namespace qm::test {

inline constexpr std::string_view kWireDate = "Thu, 01 Jan 1970 00:00:00 GMT";

// The event loop's registration: the socket joins the set once, edge-triggered.
inline constexpr std::uint32_t kWireSocketEvents =
    EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLPRI | EPOLLET;

// Bytes that depend on their position and `seed`, so that a byte taken from the wrong offset
// shows.
inline std::string patterned_bytes(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  std::uint32_t state = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < size; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    bytes[i] = static_cast<char>(state >> 24);
  }
  return bytes;
}

// An anonymous file that holds `contents`; none when the system refuses one.
inline UniqueFd file_holding(std::string_view contents) {
  UniqueFd file(::memfd_create("qm-write-harness", MFD_CLOEXEC));
  if (!file) return file;
  std::size_t written = 0;
  while (written < contents.size()) {
    const ssize_t n = ::write(file.get(), contents.data() + written, contents.size() - written);
    if (n <= 0) return UniqueFd();
    written += static_cast<std::size_t>(n);
  }
  return file;
}

// The request that a reply answers.
inline RequestHead request_head(bool head_method, bool http10, bool keep_alive) {
  RequestHead head;
  head.request.method = head_method ? "HEAD" : "GET";
  head.request.version_minor = http10 ? 0 : 1;
  head.keep_alive = keep_alive;
  return head;
}

// The reply as the reader must get it: the status line and header section as render_reply
// writes them, and the body's bytes before any transfer framing; and whether the connection
// closes after it, as render_reply planned.
struct ExpectedReply {
  std::string head;
  std::string payload;
  bool body_sent = false;
  bool close_after = false;
};

// A file body as the model sees it: the ranges of the file it sends, in order, and for a
// multipart body what its delimiters name.
struct FileBodyModel {
  MultipartBody body;
  bool multipart = false;
};

// The body of `model` made straight from `file_contents`: each range after its part's
// delimiter, then the close delimiter.
inline std::string file_payload(std::string_view file_contents, const FileBodyModel& model) {
  std::string payload;
  const ByteRanges& ranges = model.body.ranges;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (model.multipart) append_delimiter(payload, model.body, i);
    payload.append(file_contents.substr(static_cast<std::size_t>(ranges[i].first),
                                        static_cast<std::size_t>(ranges[i].length)));
  }
  if (model.multipart) append_delimiter(payload, model.body, ranges.size());
  return payload;
}

// The file body that `reply`, made by apply_ranges for `range_header` on a file of `size` bytes,
// sends, as its status and headers say: the whole file (200), the range its Content-Range names,
// or for a multipart body the ranges of the header in the order asked, under the boundary its
// Content-Type names. Nullopt for a reply without a file body (416).
inline std::optional<FileBodyModel> ranged_file_model(const Reply& reply,
                                                      std::string_view range_header,
                                                      std::int64_t size,
                                                      std::string_view media_type) {
  FileBodyModel model;
  model.body.file_size = size;
  model.body.media_type = media_type;
  if (reply.status == 200) {
    if (size > 0) model.body.ranges.push_back({0, size});
    return model;
  }
  if (reply.status != 206) return std::nullopt;
  if (const auto range = reply.find_header("Content-Range")) {
    long long first = 0, last = 0, whole = 0;
    if (std::sscanf(std::string(*range).c_str(), "bytes %lld-%lld/%lld", &first, &last, &whole) !=
        3)
      return std::nullopt;
    model.body.ranges.push_back({first, last - first + 1});
    return model;
  }
  const std::string_view type = reply.find_header("Content-Type").value_or("");
  const std::size_t boundary = type.find("boundary=");
  if (boundary == std::string_view::npos) return std::nullopt;
  model.multipart = true;
  model.body.boundary = type.substr(boundary + 9);
  model.body.ranges = parse_byte_ranges(range_header, size).ranges;
  return model;
}

// What `reply` to `head` must give, its body being `payload` (expected_payload). Made before
// the reply goes to the writer, which takes it.
inline ExpectedReply expected_reply(const RequestHead& head, const Reply& reply,
                                    std::string payload) {
  ExpectedReply expected;
  expected.close_after =
      render_reply(head.request, head.keep_alive, reply, kWireDate, expected.head).close_after;
  const std::size_t end = expected.head.find("\r\n\r\n");
  if (end != std::string::npos) expected.head.resize(end + 4);
  const bool status_has_body = reply.status >= 200 && reply.status != 204 && reply.status != 304;
  expected.body_sent = status_has_body && !head.request.is_head();
  if (expected.body_sent) expected.payload = std::move(payload);
  return expected;
}

// The refusal's bytes, which are their own model: what matters is that slicing keeps them.
inline ExpectedReply expected_refusal(Refusal refusal) {
  const std::string bytes = refusal_reply(refusal);
  const std::size_t end = bytes.find("\r\n\r\n") + 4;
  return {bytes.substr(0, end), bytes.substr(end), true, true};
}

// How a run went, as the reader saw it.
struct WireRun {
  std::string received;           // every byte, to the end of the stream
  Progress end = Progress::done;  // done or close
  bool close_after = false;       // what the writer said once it ended
  std::size_t calls = 0;
  std::size_t blocked = 0;  // writes that found the socket full
  std::size_t worked = 0;   // reads done off the loop (ReplyWriter::work) before a write
  std::string fault;        // the first rule of the writer's contract it broke; empty if none
};

// Makes the reader take everything the socket holds now.
using TakeAll = std::function<void()>;

// What a run asks of its pace: each write's budget, each read's size (0: the reader pauses
// this turn), and a look between two writes, after `calls` of them, which may first have the
// reader take all that was sent (the fuzzer shortens the file there: bytes that sendfile left
// in the socket share the file's pages, and the page it is cut in would read as zeros).
template <typename Pace>
concept WritePace = requires(Pace pace, std::size_t calls, const TakeAll& take_all) {
  { pace.budget() } -> std::convertible_to<std::size_t>;
  { pace.read_size() } -> std::convertible_to<std::size_t>;
  pace.between_writes(calls, take_all);
};

// A pace that goes round fixed lists of budgets and read sizes.
class CyclingPace {
 public:
  CyclingPace(std::vector<std::size_t> budgets, std::vector<std::size_t> reads)
      : budgets_(std::move(budgets)), reads_(std::move(reads)) {}

  std::size_t budget() { return budgets_[next_budget_++ % budgets_.size()]; }
  std::size_t read_size() { return reads_[next_read_++ % reads_.size()]; }
  void between_writes(std::size_t, const TakeAll&) {}

 private:
  std::vector<std::size_t> budgets_;
  std::vector<std::size_t> reads_;
  std::size_t next_budget_ = 0;
  std::size_t next_read_ = 0;
};

namespace detail {

// A connected pair: the writer's end as the server holds it, in an epoll set like the loop's,
// and the reader's end.
class WirePair {
 public:
  WirePair() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) {
      error_ = std::string("socketpair: ") + std::strerror(errno);
      return;
    }
    writer_.emplace(UniqueFd(ends[0]));
    reader_.reset(ends[1]);
    // The system raises a request below its minimum to the minimum.
    const int smallest = 1;
    if (::setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest) != 0) {
      error_ = std::string("SO_SNDBUF: ") + std::strerror(errno);
      return;
    }
    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    epoll_event event{};
    event.events = kWireSocketEvents;
    if (!epoll_ || ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, ends[0], &event) != 0)
      error_ = std::string("epoll: ") + std::strerror(errno);
  }

  const std::string& error() const { return error_; }
  StreamSocket& writer() { return *writer_; }

  // Hands the writer's end what the set reports now, as the loop does before a turn.
  void take_events() {
    epoll_event events[4];
    const int count = ::epoll_wait(epoll_.get(), events, 4, 0);
    for (int i = 0; i < count; ++i) writer_->note_events(events[i].events);
  }

  enum class Read { got, empty, end, error };

  // One recv of up to `count` bytes (at most 64 KiB, far more than the socket holds), appended
  // to `into`.
  Read read_piece(std::string& into, std::size_t count) {
    if (count == 0) return Read::empty;
    char piece[65536];
    ssize_t n;
    do {
      n = ::recv(reader_.get(), piece, std::min(count, sizeof piece), 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      into.append(piece, static_cast<std::size_t>(n));
      return Read::got;
    }
    if (n == 0) return Read::end;
    return errno == EAGAIN || errno == EWOULDBLOCK ? Read::empty : Read::error;
  }

 private:
  std::string error_;
  std::optional<StreamSocket> writer_;
  UniqueFd reader_;
  UniqueFd epoll_;
};

}  // namespace detail

// Writes the started `scratch` to its end: a write at the pace's budget, each a turn of its own;
// after `yield` the reader takes a piece (or pauses); after `wait` the writer is tried once more,
// which it must refuse, then the reader takes pieces until an event gives the writer room, as the
// loop would wake it. The first time it does not finish, the reply moves out of `scratch` into a
// writer of its own, which goes on, as a connection parks it. After `done` (or `close`) a further
// write
// must write nothing, the reply ends as a connection ends it (the parked writer goes, or
// `scratch` is cleared for the next reply), the writer's end is shut down and the reader reads
// to the end. Stops as a fault past `max_bytes`.
template <WritePace Pace>
WireRun write_through_socket_pair(ReplyWriter& scratch, Pace& pace, std::size_t max_bytes) {
  using Read = detail::WirePair::Read;
  WireRun run;
  detail::WirePair pair;
  if (!pair.error().empty()) {
    run.fault = "setting up the socket pair: " + pair.error();
    return run;
  }
  auto fault = [&](std::string text) {
    if (run.fault.empty()) run.fault = std::move(text);
  };
  std::optional<ReplyWriter> parked;
  ReplyWriter* reply = &scratch;
  auto park = [&] {
    if (parked) return;
    reply = &parked.emplace(std::move(scratch));
    scratch.clear();
  };
  std::size_t spent = 0;  // what the writes took off their budgets
  auto write = [&](std::size_t given) {
    TurnBudget turn;
    turn.bytes = given;
    const Progress result = reply->write(pair.writer(), turn);
    ++run.calls;
    if (turn.bytes > given) fault("a write raised its budget");
    const std::size_t took = given - std::min(turn.bytes, given);
    spent += took;
    return std::pair{result, took};
  };

  const TakeAll take_all = [&] {
    while (pair.read_piece(run.received, std::size_t{1} << 16) == Read::got) {
    }
    pair.take_events();
  };

  pair.take_events();
  for (;;) {
    if (run.calls > 0) pace.between_writes(run.calls, take_all);
    if (run.received.size() > max_bytes) {
      fault("more bytes arrived than the whole reply has");
      return run;
    }
    const std::size_t budget = pace.budget();
    const auto [result, took] = write(budget);
    if (result == Progress::done || result == Progress::close) {
      run.end = result;
      break;
    }
    park();
    if (result == Progress::yield) {
      // Its budget is spent, or the one stretch of the body it made is written: either way it
      // wrote something, or it would yield for ever.
      if (took == 0 && budget > 0) fault("a write yielded without writing anything");
      pair.read_piece(run.received, pace.read_size());
      pair.take_events();
      continue;
    }
    if (reply->awaits_work()) {
      // A read that would wait for the disk: the work pool's, done here before the next write.
      ++run.worked;
      reply->work();
      continue;
    }
    ++run.blocked;
    if (pair.writer().writable()) {
      fault("a write was blocked while its socket counts as writable: no event would wake it");
      return run;
    }
    const auto [again, again_took] = write(std::max<std::size_t>(1, pace.budget()));
    if (again != Progress::wait || again_took != 0)
      fault("a blocked writer wrote again before its socket had room");
    while (!pair.writer().writable()) {
      const Read read = pair.read_piece(run.received, std::max<std::size_t>(1, pace.read_size()));
      pair.take_events();
      if (read != Read::got && !pair.writer().writable()) {
        fault("the reader emptied the socket, and no event gave the blocked writer room");
        return run;
      }
    }
  }
  run.close_after = reply->close_after();
  if (run.end == Progress::done) {
    const auto [after, after_took] = write(std::size_t{1} << 16);
    if (after != Progress::done || after_took != 0) fault("a write after done did something");
  }
  parked.reset();
  scratch.clear();
  pair.writer().shut_down_sending();
  for (;;) {
    const Read read = pair.read_piece(run.received, std::size_t{1} << 16);
    if (read == Read::end) break;
    if (read != Read::got) {
      fault("the stream did not end after the writer's end was shut down");
      return run;
    }
    if (run.received.size() > max_bytes) {
      fault("more bytes arrived than the whole reply has");
      return run;
    }
  }
  if (spent != run.received.size()) {
    fault("the writes took " + std::to_string(spent) + " bytes off their budgets, and " +
          std::to_string(run.received.size()) + " arrived");
  }
  return run;
}

// The most a correct run may receive for `expected`: its bytes, and chunk framing.
inline std::size_t wire_limit(const ExpectedReply& expected) {
  return expected.head.size() + 2 * expected.payload.size() + 65536;
}

namespace detail {

// The payload of a chunked body that makes up all of `body`: chunks of a hexadecimal size line,
// the data and CRLF, then the last chunk and an empty trailer section. Nullopt, with the reason
// in `why`, when the framing is broken.
inline std::optional<std::string> decode_chunked(std::string_view body, std::string& why) {
  std::string payload;
  for (;;) {
    const std::size_t line_end = body.find("\r\n");
    const std::string_view line = body.substr(0, line_end);
    if (line_end == std::string_view::npos || line.empty() || line.size() > 15 ||
        line.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
      why = "a chunk size line is not hexadecimal digits and CRLF at offset " +
            std::to_string(payload.size());
      return std::nullopt;
    }
    const std::size_t size = std::stoull(std::string(line), nullptr, 16);
    body.remove_prefix(line_end + 2);
    if (size == 0) {
      if (body != "\r\n") {
        why = "the last chunk is not followed by exactly an empty trailer section";
        return std::nullopt;
      }
      return payload;
    }
    if (body.size() < size + 2 || body.substr(size, 2) != "\r\n") {
      why = "a chunk's data is not followed by CRLF";
      return std::nullopt;
    }
    payload.append(body.substr(0, size));
    body.remove_prefix(size + 2);
  }
}

// The value of the header line `name: ` in `head`, if there is one.
inline std::optional<std::string_view> header_value(std::string_view head, std::string_view name) {
  const std::string start = "\r\n" + std::string(name) + ": ";
  const std::size_t at = head.find(start);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t value = at + start.size();
  return head.substr(value, head.find("\r\n", value) - value);
}

}  // namespace detail

// Whether what arrived is `expected`, framed as its header section says, and the run ended
// rightly for it; the reason when not. A run that ended in `close` must have delivered a prefix of
// a reply whose length was announced (the connection then closes).
inline std::string wire_fault(const WireRun& run, const ExpectedReply& expected) {
  if (!run.fault.empty()) return run.fault;
  if (run.close_after != expected.close_after)
    return run.close_after ? "the writer closes a connection render_reply keeps"
                           : "the writer keeps a connection render_reply closes";
  const std::string_view received = run.received;
  const std::optional<std::string_view> length =
      detail::header_value(expected.head, "Content-Length");
  const bool chunked = detail::header_value(expected.head, "Transfer-Encoding") == "chunked";
  if (run.end == Progress::close) {
    const std::string whole = expected.head + expected.payload;
    if (!length || chunked) return "a write failed on a reply without a Content-Length";
    if (received.size() >= whole.size() || whole.compare(0, received.size(), received) != 0)
      return "a failed write did not leave a proper prefix of the reply";
    return {};
  }
  if (!received.starts_with(expected.head))
    return "the status line and header section differ from render_reply's";
  const std::string_view body = received.substr(expected.head.size());
  if (!expected.body_sent) return body.empty() ? std::string() : "a reply without a body sent one";
  if (chunked) {
    std::string why;
    const std::optional<std::string> payload = detail::decode_chunked(body, why);
    if (!payload) return why;
    return *payload == expected.payload ? std::string() : "the chunked payload differs";
  }
  if (length) {
    if (*length != std::to_string(expected.payload.size()))
      return "Content-Length " + std::string(*length) + " announces other than the body's " +
             std::to_string(expected.payload.size()) + " bytes";
    return body == expected.payload ? std::string() : "the body differs";
  }
  if (!run.close_after) return "a body delimited by the close is not followed by a close";
  return body == expected.payload ? std::string() : "the body delimited by the close differs";
}

// How writing one reply went, and what was wrong with it (empty when nothing).
struct WrittenReply {
  WireRun run;
  std::string fault;
};

// Has `scratch` write `reply` to `head` through a socket pair at `pace`, and compares what
// arrives with the reply its head and `payload` make (the body before any transfer framing).
template <WritePace Pace>
WrittenReply write_reply(ReplyWriter& scratch, const RequestHead& head, Reply reply,
                         std::string payload, Pace& pace) {
  const ExpectedReply expected = expected_reply(head, reply, std::move(payload));
  scratch.start(head, std::move(reply), kWireDate);
  WrittenReply written{write_through_socket_pair(scratch, pace, wire_limit(expected)), {}};
  written.fault = wire_fault(written.run, expected);
  return written;
}

}  // namespace qm::test
