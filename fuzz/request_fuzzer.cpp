// Reads the bytes of one connection as the server does: each request's header section, the
// server-level checks, then its body, dropped; a refusal ends the connection.
//
// The first input byte chooses how the rest arrives: 0 gives it all at once, any other value
// gives pieces of pseudo-random sizes. Each input is read both ways, and the two readings must
// agree, since TCP may cut a request anywhere (a header section that never ends may be judged
// early in one reading and awaited in the other).
//
// Properties: an accepted request passed the server-level checks and has a target the router may
// see; a refusal has a reason and its reply has exactly the fixed shape; a connection always makes
// progress; how the bytes are cut changes nothing; dropping a body (chunk extensions and trailer
// fields included) changes nothing of the request, and its unfinished framing stays bounded.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "rendering.hpp"
#include "reply.hpp"
#include "request_reader.hpp"
#include "url.hpp"

namespace qm {
namespace {

using fuzz::check;
using fuzz::printable;

// Piece sizes for the bytes of a connection, drawn from a small xorshift generator.
class Splitter {
 public:
  explicit Splitter(std::uint8_t seed) : seed_(seed), state_(0x9E3779B9u * (seed + 1u)) {}

  std::size_t next(std::size_t left) {
    if (seed_ == 0) return left;
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    std::size_t largest = 1 + seed_ % 32;
    return std::min<std::size_t>(left, 1 + state_ % largest);
  }

 private:
  std::uint8_t seed_;
  std::uint32_t state_;
};

// The reply a refusal must produce: its status line and body text, written out here.
std::string expected_refusal_reply(Refusal refusal) {
  std::string status_line;
  std::string body;
  switch (refusal) {
    case Refusal::header_too_large:
      status_line = body = "431 Request Header Fields Too Large";
      break;
    case Refusal::unsupported_transfer_encoding:
      status_line = "501 Not Implemented";
      body = "Unsupported transfer encoding";
      break;
    case Refusal::unsupported_version:
      status_line = body = "505 HTTP Version Not Supported: unsupported protocol version";
      break;
    case Refusal::missing_host:
      status_line = body = "400 Bad Request: missing required Host header";
      break;
    case Refusal::malformed_host:
      status_line = body = "400 Bad Request: malformed Host header";
      break;
    case Refusal::invalid_header_name:
      status_line = body = "400 Bad Request: invalid header name";
      break;
    case Refusal::invalid_header_value:
      status_line = body = "400 Bad Request: invalid header value";
      break;
    case Refusal::bad_request:
    case Refusal::none:
      status_line = body = "400 Bad Request";
      break;
  }
  return "HTTP/1.1 " + status_line +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + body;
}

void check_refusal(Refusal refusal) {
  check(refusal != Refusal::none, "a refused request has a reason");
  std::string reply = refusal_reply(refusal);
  check(reply.starts_with("HTTP/1.1 "), "a refusal reply starts with \"HTTP/1.1 \"",
        [&] { return printable(reply); });
  std::string expected = expected_refusal_reply(refusal);
  check(reply == expected,
        "a refusal reply is exactly its status line, two fixed headers and its text",
        [&] { return "got " + printable(reply) + "\nwant " + printable(expected); });
}

// Bytes the request-line parser lets into a target: no control byte, no space.
bool is_target_byte(unsigned char c) {
  return c > 0x20 && c != 0x7F;
}

void check_accepted(const RequestHead& head) {
  const Request& r = head.request;
  auto what = [&] { return printable(r.method + " " + r.target); };
  check(!r.method.empty() && !r.target.empty(), "an accepted request has a method and a target",
        what);
  for (const std::string* text : {&r.method, &r.target}) {
    for (unsigned char c : *text) {
      check(is_target_byte(c), "an accepted method or target has no control byte or space", what);
    }
  }
  if (r.version_major == 2) {
    check(r.version_minor == 0 && r.method == "PRI" && r.target == "*" && !head.keep_alive,
          "a request read as HTTP/2 is the connection preface, which closes", what);
    return;
  }
  check(r.version_major == 1 && (r.version_minor == 0 || r.version_minor == 1),
        "an accepted request is HTTP/1.0 or HTTP/1.1 (other 1.x served as 1.1)", what);
  check(check_request_head(head) == Refusal::none, "an accepted request passes the server checks",
        what);
  check(parse_request_target(r.target, r.method == "CONNECT").has_value(),
        "an accepted target parses", what);
  check(head.host_fields <= 1, "an accepted request has at most one Host field", what);
  check(!r.at_least_http11() || r.method == "CONNECT" || head.host_fields == 1,
        "an accepted HTTP/1.1 request has a Host field", what);
  check(head.body != BodyFraming::content_length || head.content_length > 0,
        "a Content-Length body is not empty", what);
  check(head.body != BodyFraming::chunked || r.at_least_http11(),
        "only HTTP/1.1 requests have a chunked body", what);
}

std::string describe(const RequestHead& head) {
  const Request& r = head.request;
  std::string text = "request " + r.method + " " + r.target + " " +
                     std::to_string(r.version_major) + "." + std::to_string(r.version_minor);
  text += " keep_alive=" + std::to_string(head.keep_alive);
  text += " expect=" + std::to_string(static_cast<int>(head.expect));
  text += " body=" + std::to_string(static_cast<int>(head.body)) + "/" +
          std::to_string(head.content_length);
  text += " host=" + std::to_string(head.host_fields) + ":" + head.host;
  text += " te=" + std::to_string(head.transfer_encoding_fields) + ":" + head.transfer_encoding;
  for (const std::string* field : {&r.if_match, &r.if_none_match, &r.if_modified_since,
                                   &r.if_unmodified_since, &r.range, &r.if_range}) {
    text += " [" + *field + "]";
  }
  return printable(text) + "\n";
}

// Reads the whole connection and gives a transcript of what the server saw.
std::string read_connection(std::string_view stream, Splitter splitter) {
  std::string transcript;
  std::string input;  // received, not yet consumed
  std::size_t received = 0;
  std::size_t last_piece = 0;
  auto receive = [&] {
    if (received == stream.size()) return false;
    std::size_t n = splitter.next(stream.size() - received);
    input.append(stream.substr(received, n));
    received += n;
    last_piece = n;
    return true;
  };

  for (;;) {
    const std::size_t left_before = (stream.size() - received) + input.size();
    RequestReader reader;
    RequestReader::HeaderStep step;
    while ((step = reader.read_header(input)) == RequestReader::HeaderStep::need_more) {
      if (!receive()) return transcript + "end of stream in the header section\n";
    }
    if (step == RequestReader::HeaderStep::refused) {
      check_refusal(reader.refusal());
      return transcript + "refused " + std::to_string(static_cast<int>(reader.refusal())) + "\n";
    }
    check_accepted(reader.head());
    const std::string head_seen = describe(reader.head());
    transcript += head_seen;
    // The HTTP/2 preface is answered 400 and the connection closed: nothing after it is read
    // (and the reader leaves its bytes in place).
    if (reader.head().request.version_major == 2) return transcript;

    for (;;) {
      RequestReader::BodyStep body = reader.discard_body(input);
      // A chunked body's extensions and trailer fields change nothing of the request.
      check(describe(reader.head()) == head_seen, "dropping the body leaves the request as it was",
            [&] { return head_seen + describe(reader.head()); });
      if (body == RequestReader::BodyStep::done) break;
      if (body == RequestReader::BodyStep::need_more) {
        // Unfinished framing is kept only within the limit of dropped bytes.
        check(input.size() <= kMaxDiscardedBody + last_piece,
              "unfinished body framing stays within the limit",
              [&] { return std::to_string(input.size()) + " bytes kept"; });
        if (!receive()) return transcript + "end of stream in the body\n";
        continue;
      }
      return transcript +
             (body == RequestReader::BodyStep::too_large ? "body too large\n" : "body broken\n");
    }
    const std::size_t left_after = (stream.size() - received) + input.size();
    check(left_after < left_before, "every request consumes bytes of the connection",
          [&] { return printable(transcript); });
  }
}

// Whether two readings agree. One allowance: a header section that never ends may be judged by
// its first bytes (refused, or taken for the HTTP/2 preface, which ends the connection too) or
// awaited until its end; the parser judges early only what comes in its first piece.
bool same_reading(std::string_view a, std::string_view b) {
  constexpr std::string_view kUnfinished = "end of stream in the header section\n";
  auto ends_connection = [](std::string_view line) {
    return line.starts_with("refused ") || line.starts_with("request PRI * 2.0 ");
  };
  if (a == b) return true;
  auto last_line_start = [](std::string_view t) {
    std::size_t end = t.rfind('\n', t.size() - 2);
    return end == std::string_view::npos ? 0 : end + 1;
  };
  std::size_t a_last = last_line_start(a);
  std::size_t b_last = last_line_start(b);
  if (a.substr(0, a_last) != b.substr(0, b_last)) return false;
  std::string_view a_end = a.substr(a_last);
  std::string_view b_end = b.substr(b_last);
  return (a_end == kUnfinished && ends_connection(b_end)) ||
         (b_end == kUnfinished && ends_connection(a_end));
}

}  // namespace
}  // namespace qm

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every refusal once, including those no input of fuzzing size can reach (431).
  for (qm::Refusal refusal :
       {qm::Refusal::header_too_large, qm::Refusal::unsupported_transfer_encoding,
        qm::Refusal::unsupported_version, qm::Refusal::missing_host, qm::Refusal::malformed_host,
        qm::Refusal::invalid_header_name, qm::Refusal::invalid_header_value,
        qm::Refusal::bad_request}) {
    qm::check_refusal(refusal);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string whole = qm::read_connection(stream, qm::Splitter(0));
  if (data[0] == 0) return 0;
  std::string split = qm::read_connection(stream, qm::Splitter(data[0]));
  qm::fuzz::check(qm::same_reading(whole, split),
                  "a connection reads the same however its bytes are cut", [&] {
                    return "all at once:\n" + whole + "in pieces (seed " + std::to_string(data[0]) +
                           "):\n" + split;
                  });
  return 0;
}
