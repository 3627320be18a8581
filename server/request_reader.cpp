#include "request_reader.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

#include "ascii.hpp"
#include "url.hpp"

namespace qm {

namespace http = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;

namespace {

// Bits of HeadParser::seen_fields_: the fields of which only the first line counts.
enum KeptField : unsigned {
  kIfMatch = 1u << 0,
  kIfNoneMatch = 1u << 1,
  kIfModifiedSince = 1u << 2,
  kIfUnmodifiedSince = 1u << 3,
  kRange = 1u << 4,
  kIfRange = 1u << 5,
};

// True when `pending`, the unfinished framing Beast left unread, holds the end of a
// chunk-size line within the line limit (after the line end that closes chunk data).
bool holds_chunk_line_end(std::string_view pending) {
  if (pending.starts_with("\r\n")) pending.remove_prefix(2);
  return pending.substr(0, kChunkLineLimit + 2).find("\r\n") != std::string_view::npos;
}

// Beast's parser, keeping only the fields the server looks at, in the head it is given.
class HeadParser : public http::basic_parser<true> {
 public:
  explicit HeadParser(RequestHead& head) : head_(head) {}

  std::uint64_t body_bytes = 0;  // body bytes dropped so far, chunked framing included
  // Where the chunk-size line being read begins in the bytes given to put(): their
  // start, or the end of the chunk data before it.
  const char* chunk_line_start = nullptr;

 private:
  void on_request_impl(http::verb, string_view method, string_view target, int version,
                       error_code&) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(http::field name, string_view name_string, string_view value,
                     error_code&) override;
  void on_header_impl(error_code&) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, string_view extensions, error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override;
  void on_finish_impl(error_code&) override {}

  RequestHead& head_;
  unsigned seen_fields_ = 0;
};

// ---- header fields -------------------------------------------------------------

void HeadParser::on_request_impl(http::verb, string_view method, string_view target, int version,
                                 error_code&) {
  head_.request.method.assign(method.data(), method.size());
  head_.request.target.assign(target.data(), target.size());
  head_.request.version_major = version / 10;
  head_.request.version_minor = version % 10;
}

void HeadParser::on_field_impl(http::field name, string_view, string_view value, error_code&) {
  // Beast reads a chunked body's trailer fields through here too; they are dropped with
  // the body and never act as request headers.
  if (is_header_done()) return;
  auto keep_first = [&](unsigned bit, std::string& into) {
    if (seen_fields_ & bit) return;
    seen_fields_ |= bit;
    into.assign(value.data(), value.size());
  };
  Request& r = head_.request;
  switch (name) {
    case http::field::host:
      if (head_.host_fields++ == 0) head_.host.assign(value.data(), value.size());
      break;
    case http::field::content_length:
      head_.has_content_length = true;
      break;
    case http::field::transfer_encoding:
      if (head_.transfer_encoding_fields++ == 0)
        head_.transfer_encoding.assign(value.data(), value.size());
      break;
    case http::field::expect:
      head_.expect = add_expect_line(head_.expect, {value.data(), value.size()});
      break;
    case http::field::if_match:
      keep_first(kIfMatch, r.if_match);
      break;
    case http::field::if_none_match:
      keep_first(kIfNoneMatch, r.if_none_match);
      break;
    case http::field::if_modified_since:
      keep_first(kIfModifiedSince, r.if_modified_since);
      break;
    case http::field::if_unmodified_since:
      keep_first(kIfUnmodifiedSince, r.if_unmodified_since);
      break;
    case http::field::range:
      keep_first(kRange, r.range);
      break;
    case http::field::if_range:
      keep_first(kIfRange, r.if_range);
      break;
    default:
      break;
  }
}

void HeadParser::on_header_impl(error_code&) {
  head_.keep_alive = keep_alive();
  bool http11 = head_.request.at_least_http11();
  // An HTTP/1.0 request's Transfer-Encoding is ignored; Beast rejects one together
  // with Content-Length, so such a request has no body. Its framing is faulty, though:
  // whatever follows may be a body, so the connection closes after the reply.
  if (!http11 && head_.transfer_encoding_fields > 0) head_.keep_alive = false;
  if (chunked() && http11) {
    head_.body = BodyFraming::chunked;
  } else if (auto length = content_length(); length && *length > 0 && !chunked()) {
    head_.body = BodyFraming::content_length;
    head_.content_length = *length;
  }
}

// Beast reads a chunk-size line of any length once it has all arrived; the reader stops
// an unfinished one (discard_chunked_body) and this a whole one at the same length.
void HeadParser::on_chunk_header_impl(std::uint64_t, string_view extensions, error_code& ec) {
  std::string_view line(
      chunk_line_start,
      static_cast<std::size_t>(extensions.data() + extensions.size() - chunk_line_start));
  if (line.starts_with("\r\n")) line.remove_prefix(2);
  if (line.size() > kChunkLineLimit) ec = http::error::bad_chunk_extension;
}

std::size_t HeadParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code&) {
  chunk_line_start = body.data() + body.size();
  return body.size();
}

}  // namespace

// ---- server-level checks ---------------------------------------------------------

bool is_valid_host(std::string_view host) {
  static constexpr ByteSet kHostBytes(true, "-._~!$&'()*+,;=:[]%");
  for (char c : host) {
    if (!kHostBytes.contains(c)) return false;
  }
  return true;
}

Refusal check_request_head(const RequestHead& head) {
  const Request& r = head.request;
  if (!r.target_parts) return Refusal::bad_request;
  if (r.at_least_http11() && head.transfer_encoding_fields > 0 &&
      (head.transfer_encoding_fields > 1 || !iequals(trim(head.transfer_encoding), "chunked"))) {
    return Refusal::unsupported_transfer_encoding;
  }
  if (r.at_least_http11() && head.host_fields == 0 && r.method != "CONNECT")
    return Refusal::missing_host;
  if (head.host_fields > 1) return Refusal::bad_request;
  if (head.host_fields == 1 && !is_valid_host(head.host)) return Refusal::malformed_host;
  return Refusal::none;
}

// ---- reading ---------------------------------------------------------------------

// What a reader keeps of the request it reads; it stays in place while the reader moves, as the
// parser points into it.
struct RequestReader::State {
  using HeaderStep = RequestReader::HeaderStep;
  using BodyStep = RequestReader::BodyStep;

  RequestHead head;
  std::optional<HeadParser> parser;
  std::size_t header_bytes = 0;
  bool has_header = false;
  Refusal refusal = Refusal::none;
  // A request line Beast has refused and whose end has not arrived: it is judged once
  // it ends, and the bytes before `line_searched` are known to hold no line feed.
  bool awaiting_line_end = false;
  std::size_t line_searched = 0;
  // The final chunk's line has arrived and Beast is waiting for the trailer section's end.
  bool in_trailer = false;

  void start_parser();
  HeaderStep refuse(Refusal why);
  HeaderStep read_header(std::string& input);
  HeaderStep read_refused_request_line(std::string& input);
  BodyStep discard_body(std::string& input);
  BodyStep discard_chunked_body(std::string& input);
};

void RequestReader::State::start_parser() {
  parser.emplace(head);
  parser->header_limit(static_cast<std::uint32_t>(kHeaderLimit));
  // The body is counted and dropped here. (Boost 1.74 compares Content-Length against an
  // unset limit as if it were zero, so give it the largest one instead of none.)
  parser->body_limit(std::numeric_limits<std::uint64_t>::max());
  parser->eager(false);
  header_bytes = 0;
  in_trailer = false;
}

RequestReader::HeaderStep RequestReader::State::refuse(Refusal why) {
  refusal = why;
  return HeaderStep::refused;
}

RequestReader::HeaderStep RequestReader::State::read_header(std::string& input) {
  if (awaiting_line_end) return read_refused_request_line(input);
  while (!input.empty()) {
    error_code ec;
    std::size_t used = parser->put(boost::asio::buffer(input), ec);
    header_bytes += used;
    input.erase(0, used);
    if (ec == http::error::need_more) break;
    if (ec == http::error::bad_version) return read_refused_request_line(input);
    if (ec == http::error::header_limit) return refuse(Refusal::header_too_large);
    if (ec == http::error::bad_field) return refuse(Refusal::invalid_header_name);
    if (ec == http::error::bad_value) return refuse(Refusal::invalid_header_value);
    if (ec == http::error::bad_transfer_encoding) {
      // Beast calls Transfer-Encoding after Content-Length a bad coding; the other order
      // is a bad Content-Length. Both are the same conflict and get the same refusal.
      bool conflict = head.has_content_length;
      return refuse(head.request.at_least_http11() && !conflict
                        ? Refusal::unsupported_transfer_encoding
                        : Refusal::bad_request);
    }
    if (ec) return refuse(Refusal::bad_request);
    if (parser->is_header_done()) {
      if (header_bytes > kHeaderLimit) return refuse(Refusal::header_too_large);
      Request& r = head.request;
      r.target_parts = parse_request_target(r.target, r.method == "CONNECT");
      Refusal checked = check_request_head(head);
      if (checked != Refusal::none) return refuse(checked);
      has_header = true;
      return HeaderStep::done;
    }
  }
  // Everything buffered belongs to the unfinished header section.
  if (header_bytes + input.size() > kHeaderLimit) return refuse(Refusal::header_too_large);
  return HeaderStep::need_more;
}

// Beast reads only HTTP/1.0 and HTTP/1.1 and calls every other request line a bad
// version. Look at the line itself: a malformed version is a bad request, another
// HTTP/1.x minor version is served as HTTP/1.1, the HTTP/2 preface goes on to the
// router, and any other version is not supported.
RequestReader::HeaderStep RequestReader::State::read_refused_request_line(std::string& input) {
  // Beast calls a version bad as soon as it sees a byte it does not expect; the line is
  // judged only once it is all there. Nothing has been consumed, so parsing starts over
  // then. Until the line ends, each byte is searched for its end once.
  std::size_t line_feed = input.find('\n', line_searched);
  if (line_feed == std::string::npos) {
    if (input.size() > kHeaderLimit) return refuse(Refusal::header_too_large);
    awaiting_line_end = true;
    line_searched = input.size();
    return HeaderStep::need_more;
  }
  awaiting_line_end = false;
  line_searched = 0;
  if (line_feed == 0 || input[line_feed - 1] != '\r') return refuse(Refusal::bad_request);
  std::string_view line = std::string_view(input).substr(0, line_feed - 1);
  auto method_end = line.find(' ');
  if (method_end == std::string_view::npos) return refuse(Refusal::bad_request);
  auto target_end = line.find(' ', method_end + 1);
  if (target_end == std::string_view::npos) return refuse(Refusal::bad_request);
  std::string_view method = line.substr(0, method_end);
  std::string_view target = line.substr(method_end + 1, target_end - method_end - 1);
  std::string_view version = line.substr(target_end + 1);

  bool well_formed = version.size() == 8 && version.starts_with("HTTP/") &&
                     is_ascii_digit(version[5]) && version[6] == '.' && is_ascii_digit(version[7]);
  if (!well_formed) return refuse(Refusal::bad_request);
  int major = version[5] - '0';
  int minor = version[7] - '0';
  if (major == 1) {
    if (minor <= 1) return refuse(Refusal::bad_request);  // Beast saw something else wrong
    input[target_end + 1 + 7] = '1';
    start_parser();
    return read_header(input);
  }
  if (major == 2 && minor == 0 && method == "PRI" && target == "*") {
    Request& r = head.request;
    r.method = "PRI";
    r.target = "*";
    r.target_parts = parse_request_target(r.target, false);
    r.version_major = 2;
    r.version_minor = 0;
    head.keep_alive = false;
    has_header = true;
    return HeaderStep::done;
  }
  return refuse(Refusal::unsupported_version);
}

RequestReader::BodyStep RequestReader::State::discard_body(std::string& input) {
  switch (head.body) {
    case BodyFraming::none:
      return BodyStep::done;
    case BodyFraming::content_length: {
      if (head.content_length > kMaxDiscardedBody) return BodyStep::too_large;
      std::uint64_t left = head.content_length - parser->body_bytes;
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, input.size()));
      input.erase(0, take);
      parser->body_bytes += take;
      return parser->body_bytes == head.content_length ? BodyStep::done : BodyStep::need_more;
    }
    case BodyFraming::chunked:
      return discard_chunked_body(input);
  }
  return BodyStep::done;
}

RequestReader::BodyStep RequestReader::State::discard_chunked_body(std::string& input) {
  parser->eager(true);
  while (!input.empty() && !parser->is_done()) {
    error_code ec;
    parser->chunk_line_start = input.data();
    std::size_t used = parser->put(boost::asio::buffer(input), ec);
    parser->body_bytes += used;
    input.erase(0, used);
    if (parser->body_bytes > kMaxDiscardedBody) return BodyStep::too_large;
    if (ec == http::error::need_more) break;
    if (ec) return BodyStep::broken;
  }
  if (parser->is_done()) return BodyStep::done;
  // Beast keeps an unfinished chunk-size line, or the final chunk's line with an
  // unfinished trailer section, in `input` until it ends. Both count as read.
  if (parser->body_bytes + input.size() > kMaxDiscardedBody) return BodyStep::too_large;
  // An unfinished line that is complete can only be the final chunk's: Beast takes any
  // other at once. Only a line longer than the limit is searched, once.
  if (!in_trailer && input.size() > kChunkLineLimit) {
    if (!holds_chunk_line_end(input)) return BodyStep::broken;
    in_trailer = true;
  }
  return BodyStep::need_more;
}

RequestReader::RequestReader() : state_(std::make_unique<State>()) {
  state_->start_parser();
}

RequestReader::~RequestReader() = default;
RequestReader::RequestReader(RequestReader&&) noexcept = default;
RequestReader& RequestReader::operator=(RequestReader&&) noexcept = default;

void RequestReader::start() {
  State& s = *state_;
  s.head = RequestHead();
  s.has_header = false;
  s.refusal = Refusal::none;
  s.awaiting_line_end = false;
  s.line_searched = 0;
  s.start_parser();
}

RequestReader::HeaderStep RequestReader::read_header(std::string& input) {
  return state_->read_header(input);
}

bool RequestReader::has_header() const {
  return state_->has_header;
}

Refusal RequestReader::refusal() const {
  return state_->refusal;
}

RequestHead& RequestReader::head() {
  return state_->head;
}

RequestReader::BodyStep RequestReader::discard_body(std::string& input) {
  return state_->discard_body(input);
}

}  // namespace qm
