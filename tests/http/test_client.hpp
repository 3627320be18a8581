// Test helpers: a server core on an ephemeral port, and a raw-socket client that sends
// exact bytes and reads replies byte for byte.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "content_server.hpp"

namespace qm::test {

// The rules the server keeps, written out here rather than taken from its own constants,
// so that a changed constant fails the tests.
inline constexpr std::size_t kHeaderSectionLimit = 1052672;  // 1 MiB + 4 KiB, request line included
inline constexpr std::size_t kReplyBufferBytes = 2048;       // a longer body has no length up front

// A read that waited the client's 10 s time-out without a byte: the server neither answered nor
// closed.
struct ReadTimedOut : std::runtime_error {
  ReadTimedOut() : std::runtime_error("timed out waiting for the server") {}
};

// Starts serve() with `options` (host localhost, port 0) on a thread of its own and
// returns the port once it listens. The server runs until the test process ends. Throws
// the server's own reason as soon as it cannot listen.
std::uint16_t start_server(ServeOptions options);
inline constexpr std::chrono::seconds kServerStartLimit{10};

// The base of a fixture whose tests share what `Fixture::set_up_suite()` makes once, such
// as a server. GoogleTest reports every test of a suite whose SetUpTestSuite failed as
// skipped; here the failure is kept and each test of the suite fails with it in SetUp.
template <typename Fixture>
class SuiteSetUpTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    failure().clear();
    try {
      Fixture::set_up_suite();
    } catch (const std::exception& error) {
      failure() = error.what();
    }
  }

 protected:
  void SetUp() override {
    if (!failure().empty()) FAIL() << "the suite's set-up failed: " << failure();
  }

 private:
  static std::string& failure() {
    static std::string reason;
    return reason;
  }
};

struct HttpReply {
  std::string status_line;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string raw;  // the reply exactly as received

  // The first value of a header (case-insensitive name), or nullptr.
  const std::string* header(std::string_view name) const;
  bool has_header(std::string_view name) const { return header(name) != nullptr; }
};

// Sets SO_REUSEADDR on a client socket. A client that closes first leaves its local port
// in TIME_WAIT for a minute; if the kernel gave it port 52064, the window tests could not
// bind that port afterwards, unless the socket allowed it.
void allow_rebinding_after_close(int socket);

class RawClient {
 public:
  explicit RawClient(std::uint16_t port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void send(std::string_view bytes);
  // Reads one reply, framed as the headers say. `head_request` means no body follows.
  HttpReply read_reply(bool head_request = false);
  // Everything until the server closes the connection.
  std::string read_to_end();
  // True when the server has closed the connection (EOF with nothing more to read).
  bool closed_by_server();
  // Half-closes the sending side.
  void shutdown_send();
  int fd() const { return fd_; }

 private:
  bool fill();  // reads more into buffer_; false on EOF
  std::string take(std::size_t n);
  std::string take_line();  // up to and including CRLF

  int fd_ = -1;
  std::string buffer_;
};

// Sends one request on a new connection and reads the reply.
HttpReply fetch(std::uint16_t port, std::string_view request_bytes, bool head_request = false);

// A request with a Host field and `extra` header lines (each ended by CRLF).
std::string request(std::string_view method, std::string_view target, std::string_view extra = "");

// The value of a reply's header, or "(none)".
std::string header_or_none(const HttpReply& reply, std::string_view name);
// The header fields of a reply without those named in `left_out`, sorted.
std::vector<std::pair<std::string, std::string>> headers_but(const HttpReply& reply,
                                                             std::vector<std::string> left_out);

// Fixture files. Every byte of a byte_pattern depends on its offset at several scales, so a
// copy from a wrong offset shows.
std::string byte_pattern(std::size_t size);
void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string read_file(const std::filesystem::path& path);
// Sets both times of `path` (not following a final symbolic link).
void set_mtime(const std::filesystem::path& path, std::time_t seconds);

// Runs a shell command and returns its standard output.
std::string run_command(const std::string& command);

}  // namespace qm::test
