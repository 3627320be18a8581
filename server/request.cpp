#include "request.hpp"

#include <limits>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

#include "ascii.hpp"
#include "url.hpp"

namespace qm {

namespace http = boost::beast::http;

namespace {

// Bits of HeadParser::seen_fields.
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

}  // namespace

// ---- header fields -------------------------------------------------------------

void detail::HeadParser::on_request_impl(http::verb, boost::beast::string_view method,
                                         boost::beast::string_view target, int version,
                                         boost::beast::error_code&) {
  head.request.method.assign(method.data(), method.size());
  head.request.target.assign(target.data(), target.size());
  head.request.version_major = version / 10;
  head.request.version_minor = version % 10;
}

void detail::HeadParser::on_field_impl(http::field name, boost::beast::string_view,
                                       boost::beast::string_view value, boost::beast::error_code&) {
  // Beast reads a chunked body's trailer fields through here too; they are dropped with
  // the body and never act as request headers.
  if (is_header_done()) return;
  auto keep_first = [&](unsigned bit, std::string& into) {
    if (seen_fields & bit) return;
    seen_fields |= bit;
    into.assign(value.data(), value.size());
  };
  Request& r = head.request;
  switch (name) {
    case http::field::host:
      if (head.host_fields++ == 0) head.host.assign(value.data(), value.size());
      break;
    case http::field::content_length:
      head.has_content_length = true;
      break;
    case http::field::transfer_encoding:
      if (head.transfer_encoding_fields++ == 0)
        head.transfer_encoding.assign(value.data(), value.size());
      break;
    case http::field::expect:
      // The lines of a field are one value, joined with ", ": a second line always makes it
      // more than the token.
      head.expects_continue =
          !head.has_expect && iequals(trim({value.data(), value.size()}), "100-continue");
      head.has_expect = true;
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

void detail::HeadParser::on_header_impl(boost::beast::error_code&) {
  head.keep_alive = keep_alive();
  bool http11 = head.request.at_least_http11();
  // An HTTP/1.0 request's Transfer-Encoding is ignored; Beast rejects one together
  // with Content-Length, so such a request has no body. Its framing is faulty, though:
  // whatever follows may be a body, so the connection closes after the reply.
  if (!http11 && head.transfer_encoding_fields > 0) head.keep_alive = false;
  if (chunked() && http11) {
    head.body = BodyFraming::chunked;
  } else if (auto length = content_length(); length && *length > 0 && !chunked()) {
    head.body = BodyFraming::content_length;
    head.content_length = *length;
  }
}

std::size_t detail::HeadParser::on_body_impl(boost::beast::string_view body,
                                             boost::beast::error_code&) {
  return body.size();
}

// Beast reads a chunk-size line of any length once it has all arrived; the reader stops
// an unfinished one (discard_chunked_body) and this a whole one at the same length.
void detail::HeadParser::on_chunk_header_impl(std::uint64_t, boost::beast::string_view extensions,
                                              boost::beast::error_code& ec) {
  std::string_view line(
      chunk_line_start,
      static_cast<std::size_t>(extensions.data() + extensions.size() - chunk_line_start));
  if (line.starts_with("\r\n")) line.remove_prefix(2);
  if (line.size() > kChunkLineLimit) ec = http::error::bad_chunk_extension;
}

std::size_t detail::HeadParser::on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                                   boost::beast::error_code&) {
  chunk_line_start = body.data() + body.size();
  return body.size();
}

// ---- server-level checks ---------------------------------------------------------

bool expectation_failed(const RequestHead& head) {
  return head.has_expect && !head.expects_continue;
}

bool body_stays_unread(const RequestHead& head) {
  return expectation_failed(head) || (head.body != BodyFraming::none && head.expects_continue);
}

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

RequestReader::RequestReader() {
  start_parser();
}

void RequestReader::start_parser() {
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(kHeaderLimit));
  // The body is counted and dropped here. (Boost 1.74 compares Content-Length against an
  // unset limit as if it were zero, so give it the largest one instead of none.)
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  parser_->eager(false);
  header_bytes_ = 0;
  in_trailer_ = false;
}

RequestReader::HeaderStep RequestReader::refuse(Refusal refusal) {
  refusal_ = refusal;
  return HeaderStep::refused;
}

RequestReader::HeaderStep RequestReader::read_header(std::string& input) {
  if (awaiting_line_end_) return read_refused_request_line(input);
  while (!input.empty()) {
    boost::beast::error_code ec;
    std::size_t used = parser_->put(boost::asio::buffer(input), ec);
    header_bytes_ += used;
    input.erase(0, used);
    if (ec == http::error::need_more) break;
    if (ec == http::error::bad_version) return read_refused_request_line(input);
    if (ec == http::error::header_limit) return refuse(Refusal::header_too_large);
    if (ec == http::error::bad_field) return refuse(Refusal::invalid_header_name);
    if (ec == http::error::bad_value) return refuse(Refusal::invalid_header_value);
    if (ec == http::error::bad_transfer_encoding) {
      // Beast calls Transfer-Encoding after Content-Length a bad coding; the other order
      // is a bad Content-Length. Both are the same conflict and get the same refusal.
      bool conflict = head().has_content_length;
      return refuse(head().request.at_least_http11() && !conflict
                        ? Refusal::unsupported_transfer_encoding
                        : Refusal::bad_request);
    }
    if (ec) return refuse(Refusal::bad_request);
    if (parser_->is_header_done()) {
      if (header_bytes_ > kHeaderLimit) return refuse(Refusal::header_too_large);
      Request& r = head().request;
      r.target_parts = parse_request_target(r.target, r.method == "CONNECT");
      Refusal refusal = check_request_head(head());
      if (refusal != Refusal::none) return refuse(refusal);
      has_header_ = true;
      return HeaderStep::done;
    }
  }
  // Everything buffered belongs to the unfinished header section.
  if (header_bytes_ + input.size() > kHeaderLimit) return refuse(Refusal::header_too_large);
  return HeaderStep::need_more;
}

// Beast reads only HTTP/1.0 and HTTP/1.1 and calls every other request line a bad
// version. Look at the line itself: a malformed version is a bad request, another
// HTTP/1.x minor version is served as HTTP/1.1, the HTTP/2 preface goes on to the
// router, and any other version is not supported.
RequestReader::HeaderStep RequestReader::read_refused_request_line(std::string& input) {
  // Beast calls a version bad as soon as it sees a byte it does not expect; the line is
  // judged only once it is all there. Nothing has been consumed, so parsing starts over
  // then. Until the line ends, each byte is searched for its end once.
  std::size_t line_feed = input.find('\n', line_searched_);
  line_bytes_searched_ += (line_feed == std::string::npos ? input.size() : line_feed + 1) -
                          std::min(line_searched_, input.size());
  if (line_feed == std::string::npos) {
    if (input.size() > kHeaderLimit) return refuse(Refusal::header_too_large);
    awaiting_line_end_ = true;
    line_searched_ = input.size();
    return HeaderStep::need_more;
  }
  awaiting_line_end_ = false;
  line_searched_ = 0;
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
    Request& r = head().request;
    r.method = "PRI";
    r.target = "*";
    r.target_parts = parse_request_target(r.target, false);
    r.version_major = 2;
    r.version_minor = 0;
    head().keep_alive = false;
    has_header_ = true;
    return HeaderStep::done;
  }
  return refuse(Refusal::unsupported_version);
}

RequestReader::BodyStep RequestReader::discard_body(std::string& input) {
  RequestHead& h = head();
  switch (h.body) {
    case BodyFraming::none:
      return BodyStep::done;
    case BodyFraming::content_length: {
      if (h.content_length > kMaxDiscardedBody) return BodyStep::too_large;
      std::uint64_t left = h.content_length - parser_->body_bytes;
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, input.size()));
      input.erase(0, take);
      parser_->body_bytes += take;
      return parser_->body_bytes == h.content_length ? BodyStep::done : BodyStep::need_more;
    }
    case BodyFraming::chunked:
      return discard_chunked_body(input);
  }
  return BodyStep::done;
}

RequestReader::BodyStep RequestReader::discard_chunked_body(std::string& input) {
  detail::HeadParser& parser = *parser_;
  parser.eager(true);
  while (!input.empty() && !parser.is_done()) {
    boost::beast::error_code ec;
    parser.chunk_line_start = input.data();
    std::size_t used = parser.put(boost::asio::buffer(input), ec);
    parser.body_bytes += used;
    input.erase(0, used);
    if (parser.body_bytes > kMaxDiscardedBody) return BodyStep::too_large;
    if (ec == http::error::need_more) break;
    if (ec) return BodyStep::broken;
  }
  if (parser.is_done()) return BodyStep::done;
  // Beast keeps an unfinished chunk-size line, or the final chunk's line with an
  // unfinished trailer section, in `input` until it ends. Both count as read.
  if (parser.body_bytes + input.size() > kMaxDiscardedBody) return BodyStep::too_large;
  // An unfinished line that is complete can only be the final chunk's: Beast takes any
  // other at once. Only a line longer than the limit is searched, once.
  if (!in_trailer_ && input.size() > kChunkLineLimit) {
    if (!holds_chunk_line_end(input)) return BodyStep::broken;
    in_trailer_ = true;
  }
  return BodyStep::need_more;
}

}  // namespace qm
