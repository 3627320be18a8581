// A parsed request: only what the server and its handlers look at.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>

#include "url.hpp"

namespace qm {

struct Request {
  std::string method;
  std::string target;  // the request target exactly as sent
  // The target split into its parts, filled by the reader once the header section has
  // parsed; empty when the target has no known form. The router answers 400 without it.
  std::optional<RequestTarget> target_parts;
  int version_major = 1;
  int version_minor = 1;

  // Header fields that change a reply. The first field of each name counts; an empty
  // value counts as absent, as does a missing field.
  std::string if_match;
  std::string if_none_match;
  std::string if_modified_since;
  std::string if_unmodified_since;
  std::string range;
  std::string if_range;

  bool is_head() const { return method == "HEAD"; }
  bool is_get_or_head() const { return method == "GET" || method == "HEAD"; }
  bool at_least_http11() const {
    return version_major > 1 || (version_major == 1 && version_minor >= 1);
  }
};

// The request line and header fields may take this many bytes in all.
inline constexpr std::size_t kHeaderLimit = 1048576 + 4096;
// At most this much of an unread request body is read and dropped to keep the
// connection; a longer body closes it. A chunked body counts all its bytes: sizes,
// extensions, line ends, data and trailer section.
inline constexpr std::uint64_t kMaxDiscardedBody = 262144;
// A chunk-size line with its extensions may take this many bytes, its line end aside; a
// longer one makes the body malformed.
inline constexpr std::size_t kChunkLineLimit = 4096;

enum class BodyFraming { none, content_length, chunked };

// Why the server refuses a request before any handler sees it.
enum class Refusal {
  none,
  header_too_large,
  unsupported_transfer_encoding,
  unsupported_version,
  missing_host,
  malformed_host,
  invalid_header_name,
  invalid_header_value,
  bad_request,
};

// Everything read from a request's header section.
struct RequestHead {
  Request request;
  bool keep_alive = true;  // what the request asks for
  bool has_expect = false;
  bool expects_continue = false;  // Expect, all its lines as one value, is the token 100-continue
  BodyFraming body = BodyFraming::none;
  std::uint64_t content_length = 0;
  int host_fields = 0;
  std::string host;  // the first Host value
  int transfer_encoding_fields = 0;
  std::string transfer_encoding;  // the first Transfer-Encoding value
  bool has_content_length = false;
};

// The server-level checks on a request whose header section parsed.
Refusal check_request_head(const RequestHead& head);

// An Expect that is not the token 100-continue: the server answers
// expectation_failed_reply() and no handler runs.
bool expectation_failed(const RequestHead& head);

// The request's body is not read, and the connection closes after the reply: its
// expectation failed, or the client waits for a 100 Continue that is never sent, since no
// handler reads a body.
bool body_stays_unread(const RequestHead& head);

// True when `host` is a well-formed Host value: a host name, an IPv4 address or a
// bracketed IP literal, optionally followed by ":" and a port.
bool is_valid_host(std::string_view host);

namespace detail {
// Beast's parser, keeping only the fields the server looks at.
class HeadParser : public boost::beast::http::basic_parser<true> {
 public:
  RequestHead head;
  std::uint64_t body_bytes = 0;  // body bytes dropped so far, chunked framing included
  unsigned seen_fields = 0;      // which of the kept fields have been stored
  // Where the chunk-size line being read begins in the bytes given to put(): their
  // start, or the end of the chunk data before it.
  const char* chunk_line_start = nullptr;

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int version,
                       boost::beast::error_code& ec) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::beast::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view extensions,
                            boost::beast::error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 boost::beast::error_code&) override;
  void on_finish_impl(boost::beast::error_code&) override {}
};
}  // namespace detail

// Reads one request from the bytes of a connection: first its header section, then
// (to keep the connection usable) its body, which is dropped.
class RequestReader {
 public:
  RequestReader();

  enum class HeaderStep { need_more, done, refused };
  // Consumes header bytes from the front of `input`. After `done`, head() holds the
  // request and check_request_head() has passed; after `refused`, refusal() says why,
  // unless the request is the HTTP/2 connection preface, which is `done` with the
  // method PRI, the target * and the version 2.0.
  HeaderStep read_header(std::string& input);
  // True once read_header() has returned `done`.
  bool has_header() const { return has_header_; }
  Refusal refusal() const { return refusal_; }
  RequestHead& head() { return parser_->head; }

  enum class BodyStep { need_more, done, too_large, broken };
  // Consumes and drops body bytes from the front of `input`.
  BodyStep discard_body(std::string& input);

  // Bytes of request lines searched for their end by the reader itself (not by Beast),
  // for tests that show no byte of an unfinished line is searched twice.
  std::size_t line_bytes_searched() const { return line_bytes_searched_; }

 private:
  HeaderStep refuse(Refusal refusal);
  HeaderStep read_refused_request_line(std::string& input);
  BodyStep discard_chunked_body(std::string& input);

  void start_parser();

  std::optional<detail::HeadParser> parser_;
  std::size_t header_bytes_ = 0;
  bool has_header_ = false;
  Refusal refusal_ = Refusal::none;
  // A request line Beast has refused and whose end has not arrived: it is judged once
  // it ends, and the bytes before `line_searched_` are known to hold no line feed.
  bool awaiting_line_end_ = false;
  std::size_t line_searched_ = 0;
  std::size_t line_bytes_searched_ = 0;
  // The final chunk's line has arrived and Beast is waiting for the trailer section's end.
  bool in_trailer_ = false;
};

}  // namespace qm
