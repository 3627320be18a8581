#include "rendering.hpp"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

#include "media_types.hpp"
#include "request_reader.hpp"

namespace qm {

namespace {

bool status_has_body(int status) {
  return status >= 200 && status != 204 && status != 304;
}

// Writes a reply's head into `out` after what it holds: the room is made once, the pieces are
// copied in, and finish() gives back what was not used.
class HeadWriter {
 public:
  HeadWriter(std::string& out, std::size_t room) : out_(out) {
    const std::size_t start = out.size();
    out.resize(start + room);
    at_ = out.data() + start;
  }

  void put(std::string_view text) {
    std::memcpy(at_, text.data(), text.size());
    at_ += text.size();
  }
  void put_field(std::string_view name, std::string_view value) {
    put(name);
    put(": ");
    put(value);
    put("\r\n");
  }
  void put_decimal(std::int64_t value) { at_ = std::to_chars(at_, at_ + 20, value).ptr; }
  void finish() { out_.resize(static_cast<std::size_t>(at_ - out_.data())); }

 private:
  std::string& out_;
  char* at_;
};

}  // namespace

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 412:
      return "Precondition Failed";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

void frame_as_chunk(std::string& out, std::size_t data_start) {
  char size_line[24];
  int len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", out.size() - data_start);
  out.insert(data_start, size_line, static_cast<std::size_t>(len));
  out.append("\r\n");
}

ReplyPlan render_reply(const Request& request, bool keep_alive, const Reply& reply,
                       std::string_view date, std::string& out) {
  const bool http11 = request.at_least_http11();
  const bool head_only = request.is_head();
  const bool in_memory = !reply.source;
  ReplyPlan plan;
  std::optional<std::int64_t> length;

  if (!status_has_body(reply.status)) {
    plan.framing = Framing::no_body;
  } else if (reply.content_length) {
    length = reply.content_length;
    plan.framing = Framing::content_length;
  } else if (in_memory && reply.bytes.size() <= kMaxLengthFramedBody) {
    // A HEAD reply whose handler wrote nothing says nothing of a length.
    if (!(head_only && reply.bytes.empty())) length = static_cast<std::int64_t>(reply.bytes.size());
    plan.framing = Framing::content_length;
  } else if (head_only) {
    plan.framing = Framing::no_body;
  } else {
    plan.framing = http11 ? Framing::chunked : Framing::until_close;
  }
  plan.send_body = status_has_body(reply.status) && !head_only;
  plan.close_after = !keep_alive || reply.close_connection || plan.framing == Framing::until_close;
  // An HTTP/1.0 client can keep the connection only when it knows where the reply ends:
  // a Content-Length, or a reply that never has a body (a 304, any reply to HEAD).
  const bool end_known = length || plan.framing == Framing::no_body || head_only;
  if (!http11 && !end_known) plan.close_after = true;

  // The head is written in one go: room for all of it is made first, then filled.
  constexpr std::string_view kContentLength = "Content-Length: ";
  constexpr std::string_view kChunked = "Transfer-Encoding: chunked\r\n";
  constexpr std::string_view kClose = "Connection: close\r\n";
  constexpr std::string_view kKeepAlive = "Connection: keep-alive\r\n";
  // A client may keep a copy but asks before each use (If-Modified-Since), so a replaced
  // file shows on the next load: without it, a cache reuses a copy for a share of its age.
  constexpr std::string_view kRevalidate = "Cache-Control: no-cache\r\n";
  const std::string_view reason = reason_phrase(reply.status);
  std::size_t room = std::string_view("HTTP/1.1 999 \r\n").size() + reason.size() +
                     kContentLength.size() + 20 + 2 + kChunked.size() + kKeepAlive.size() +
                     kRevalidate.size() + std::string_view("Date: \r\n\r\n").size() + date.size();
  for (std::size_t i = 0; i < reply.headers.size(); ++i) {
    const HeaderFields::Field field = reply.headers[i];
    room += field.name.size() + 2 + field.value.size() + 2;
  }
  HeadWriter head(out, room);
  head.put(http11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  head.put_decimal(reply.status);
  head.put(" ");
  head.put(reason);
  head.put("\r\n");
  for (std::size_t i = 0; i < reply.headers.size(); ++i) {
    const HeaderFields::Field field = reply.headers[i];
    head.put_field(field.name, field.value);
  }
  if (length) {
    head.put(kContentLength);
    head.put_decimal(*length);
    head.put("\r\n");
  }
  if (plan.framing == Framing::chunked) head.put(kChunked);
  if (http11 && plan.close_after) head.put(kClose);
  if (!http11 && !plan.close_after) head.put(kKeepAlive);
  head.put(kRevalidate);
  head.put_field("Date", date);
  head.put("\r\n");
  head.finish();

  // A body with a source is written by the reply writer as the socket drains.
  if (plan.send_body && in_memory) {
    const std::size_t body_start = out.size();
    out.append(reply.bytes);
    if (plan.framing == Framing::chunked) {
      if (!reply.bytes.empty()) frame_as_chunk(out, body_start);
      out.append(kLastChunk);
    }
  }
  return plan;
}

std::string refusal_reply(Refusal refusal) {
  int status = 400;
  std::string_view reason;
  switch (refusal) {
    case Refusal::header_too_large:
      status = 431;
      break;
    case Refusal::unsupported_transfer_encoding:
      status = 501;
      break;
    case Refusal::unsupported_version:
      status = 505;
      reason = "unsupported protocol version";
      break;
    case Refusal::missing_host:
      reason = "missing required Host header";
      break;
    case Refusal::malformed_host:
      reason = "malformed Host header";
      break;
    case Refusal::invalid_header_name:
      reason = "invalid header name";
      break;
    case Refusal::invalid_header_value:
      reason = "invalid header value";
      break;
    case Refusal::none:
    case Refusal::bad_request:
      break;
  }
  std::string status_text = std::to_string(status);
  status_text += ' ';
  status_text += reason_phrase(status);
  if (!reason.empty()) {
    status_text += ": ";
    status_text += reason;
  }
  const std::string_view body =
      status == 501 ? std::string_view("Unsupported transfer encoding") : status_text;
  std::string out;
  HeadWriter head(
      out, std::string_view("HTTP/1.1 \r\nContent-Type: \r\nConnection: close\r\n\r\n").size() +
               status_text.size() + kPlainTextType.size() + body.size());
  head.put("HTTP/1.1 ");
  head.put(status_text);
  head.put("\r\n");
  head.put_field("Content-Type", kPlainTextType);
  head.put_field("Connection", "close");
  head.put("\r\n");
  head.put(body);
  head.finish();
  return out;
}

}  // namespace qm
