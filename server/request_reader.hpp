// Reading a request from a connection's bytes: its header section (parsed by Boost.Beast, kept
// inside request_reader.cpp), the server's own checks on it, and its body, which is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "expect.hpp"
#include "request.hpp"

namespace qm {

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
  Expectation expect = Expectation::none;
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

// True when `host` is a well-formed Host value: a host name, an IPv4 address or a
// bracketed IP literal, optionally followed by ":" and a port.
bool is_valid_host(std::string_view host);

// Reads one request from the bytes of a connection: first its header section, then (to keep
// the connection usable) its body, which is dropped. One reader serves one request after
// another: start() begins the next.
class RequestReader {
 public:
  RequestReader();
  ~RequestReader();
  RequestReader(RequestReader&&) noexcept;
  RequestReader& operator=(RequestReader&&) noexcept;

  // Forgets the request read before, to read a new one.
  void start();

  enum class HeaderStep { need_more, done, refused };
  // Consumes header bytes from the front of `input`. After `done`, head() holds the
  // request and check_request_head() has passed; after `refused`, refusal() says why,
  // unless the request is the HTTP/2 connection preface, which is `done` with the
  // method PRI, the target * and the version 2.0.
  HeaderStep read_header(std::string& input);
  // True once read_header() has returned `done`.
  bool has_header() const;
  Refusal refusal() const;
  RequestHead& head();

  enum class BodyStep { need_more, done, too_large, broken };
  // Consumes and drops body bytes from the front of `input`.
  BodyStep discard_body(std::string& input);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qm
