// The HTTP engine on a real socket with a handler of the test's own: request checks,
// refusals, framing, persistence, body discarding, the close after the last reply, the
// accepted sockets' options, the failure path, and what the loops take from the process
// (signals, child processes).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "raw_client.hpp"
#include "request_reader.hpp"
#include "test_server.hpp"

namespace qm {
namespace {

using test::fetch;
using test::HttpReply;
using test::RawClient;

Reply reply_with_body(std::string body) {
  Reply reply;
  reply.set_header("Content-Type", "text/plain");
  reply.bytes = std::move(body);
  return reply;
}

// Answers by target, so each test can ask for the reply shape it needs.
Reply engine_handler(const Request& request) {
  const std::string& t = request.target;
  if (t == "/short") return reply_with_body("hello");
  if (t == "/exact") return reply_with_body(std::string(test::kReplyBufferBytes, 'e'));
  if (t == "/over") return reply_with_body(std::string(test::kReplyBufferBytes + 1, 'o'));
  if (t == "/empty") return Reply{};
  if (t == "/not-modified") {
    Reply reply;
    reply.status = 304;
    return reply;
  }
  if (t == "/throw") throw std::runtime_error("handler failed on purpose");
  if (t == "/inject") {
    Reply reply = reply_with_body("x");
    reply.set_header("Location", " /a\r\nSet-Cookie: injected=1\r\n ");
    return reply;
  }
  return reply_with_body(request.method + " " + request.target);
}

class EngineTest : public test::SuiteSetUpTest<EngineTest> {
 public:
  static void set_up_suite() {
    ServeOptions options;
    options.handler = engine_handler;
    port_ = test::start_server(options);
  }
  static std::uint16_t port_;
};
std::uint16_t EngineTest::port_ = 0;

// Whether the server closed the connection after the reply just read: a connection
// that persists answers one more request, a closed one ends (or is reset). A server that
// does neither times the read out, which fails the test rather than counting as closed.
bool server_closed(RawClient& client) {
  try {
    client.send("GET /short HTTP/1.1\r\nHost: a\r\n\r\n");
    return client.read_reply().body != "hello";
  } catch (const test::ReadTimedOut&) {
    throw;
  } catch (const std::exception&) {
    return true;
  }
}

const std::regex kImfFixdate(R"([A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT)");

std::string refusal(std::string_view status_text, std::string_view body) {
  return "HTTP/1.1 " + std::string(status_text) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
         std::string(body);
}

struct RefusalCase {
  const char* name;
  std::string request;
  std::string expected;
};

TEST_F(EngineTest, RefusedRequestsGetTheirExactReplyAndTheConnectionCloses) {
  const std::string bad = refusal("400 Bad Request", "400 Bad Request");
  auto with_reason = [](std::string reason) {
    return refusal("400 Bad Request: " + reason, "400 Bad Request: " + reason);
  };
  const std::vector<RefusalCase> cases = {
      {"header over the limit",
       "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(test::kHeaderSectionLimit, 'b') +
           "\r\n\r\n",
       refusal("431 Request Header Fields Too Large", "431 Request Header Fields Too Large")},
      {"transfer coding other than chunked",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
       refusal("501 Not Implemented", "Unsupported transfer encoding")},
      {"two transfer-encoding fields",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       refusal("501 Not Implemented", "Unsupported transfer encoding")},
      {"HTTP/3.0", "GET / HTTP/3.0\r\nHost: a\r\n\r\n",
       refusal("505 HTTP Version Not Supported: unsupported protocol version",
               "505 HTTP Version Not Supported: unsupported protocol version")},
      {"HTTP/0.9", "GET / HTTP/0.9\r\n\r\n",
       refusal("505 HTTP Version Not Supported: unsupported protocol version",
               "505 HTTP Version Not Supported: unsupported protocol version")},
      {"HTTP/2.0 that is not the preface", "GET / HTTP/2.0\r\nHost: a\r\n\r\n",
       refusal("505 HTTP Version Not Supported: unsupported protocol version",
               "505 HTTP Version Not Supported: unsupported protocol version")},
      {"no Host in HTTP/1.1", "GET / HTTP/1.1\r\n\r\n",
       with_reason("missing required Host header")},
      {"malformed Host", "GET / HTTP/1.1\r\nHost: a<b\r\n\r\n",
       with_reason("malformed Host header")},
      {"invalid header name", "GET / HTTP/1.1\r\nHost: a\r\nBad\x01Name: x\r\n\r\n",
       with_reason("invalid header name")},
      {"invalid header value", "GET / HTTP/1.1\r\nHost: a\r\nX-Value: a\x01z\r\n\r\n",
       with_reason("invalid header value")},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", bad},
      {"Content-Length, then Transfer-Encoding",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       bad},
      {"Transfer-Encoding, then Content-Length",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       bad},
      {"non-numeric Content-Length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1x\r\n\r\n",
       bad},
      {"two different Content-Lengths",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", bad},
      {"garbage request line", "HELLO\r\n\r\n", bad},
      {"space inside the target", "GET /a b HTTP/1.1\r\nHost: a\r\n\r\n", bad},
      {"malformed version", "GET / HTTP/1.10\r\nHost: a\r\n\r\n", bad},
      {"lower-case version", "GET / http/1.1\r\nHost: a\r\n\r\n", bad},
      {"invalid percent-escape in the path", "GET /a%zz HTTP/1.1\r\nHost: a\r\n\r\n", bad},
      {"target of no known form", "GET index.html HTTP/1.1\r\nHost: a\r\n\r\n", bad},
      {"bare line feeds", "GET / HTTP/1.1\nHost: a\n\n", bad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    client.send(c.request);
    EXPECT_EQ(client.read_to_end(), c.expected);
  }
}

TEST_F(EngineTest, HeaderSectionExactlyAtTheLimitIsServed) {
  std::string start = "GET /short HTTP/1.1\r\nHost: a\r\nX-Big: ";
  std::string end = "\r\n\r\n";
  std::string request =
      start + std::string(test::kHeaderSectionLimit - start.size() - end.size(), 'b') + end;
  ASSERT_EQ(request.size(), 1052672u);
  HttpReply reply = fetch(port_, request);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "hello");

  request.insert(start.size(), "b");  // one byte over
  EXPECT_EQ(fetch(port_, request).status, 431);
}

TEST_F(EngineTest, AcceptedRequestForms) {
  struct Case {
    const char* name;
    std::string request;
    std::string status_line;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.0 without Host", "GET /x HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "GET /x"},
      {"HTTP/1.2 is served as 1.1", "GET /x HTTP/1.2\r\nHost: a\r\n\r\n", "HTTP/1.1 200 OK",
       "GET /x"},
      {"CONNECT needs no Host", "CONNECT a:1 HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "CONNECT a:1"},
      {"empty Host", "GET /x HTTP/1.1\r\nHost:\r\n\r\n", "HTTP/1.1 200 OK", "GET /x"},
      {"Host with port and IP literal", "GET /x HTTP/1.1\r\nHost: [::1]:52064\r\n\r\n",
       "HTTP/1.1 200 OK", "GET /x"},
      {"any method token", "BREW /x HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 200 OK", "BREW /x"},
      {"HTTP/1.0 transfer coding is ignored", "GET /x HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.0 200 OK", "GET /x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply reply = fetch(port_, c.request);
    EXPECT_EQ(reply.status_line, c.status_line);
    EXPECT_EQ(reply.body, c.body);
  }
}

// The Unix time of an IMF-fixdate, read with the C library; nullopt when it is not one.
std::optional<std::time_t> imf_fixdate_seconds(const std::string& text) {
  if (!std::regex_match(text, kImfFixdate)) return std::nullopt;
  std::tm fields{};
  const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &fields);
  if (!end || *end != '\0') return std::nullopt;
  return ::timegm(&fields);
}

TEST_F(EngineTest, NormalRepliesCarryDateAndContentLength) {
  HttpReply reply = fetch(port_, "GET /short HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
  ASSERT_TRUE(reply.has_header("Date"));
  EXPECT_TRUE(std::regex_match(*reply.header("Date"), kImfFixdate)) << *reply.header("Date");
  EXPECT_EQ(*reply.header("Content-Length"), "5");
  EXPECT_FALSE(reply.has_header("Connection"));
  EXPECT_EQ(reply.body, "hello");
}

// The Date of each reply is the time it was sent, by this test's own clock, also after the
// clock has moved on by more than the tolerance: a date kept from an earlier reply fails.
TEST_F(EngineTest, DateIsTheTimeOfTheReply) {
  constexpr std::time_t kTolerance = 1;  // seconds either side of the request
  RawClient client(port_);
  auto check_date = [&](const char* when) -> std::time_t {
    SCOPED_TRACE(when);
    const std::time_t before = std::time(nullptr);
    client.send("GET /short HTTP/1.1\r\nHost: a\r\n\r\n");
    HttpReply reply = client.read_reply();
    const std::time_t after = std::time(nullptr);
    const std::string date = test::header_or_none(reply, "Date");
    std::optional<std::time_t> sent = imf_fixdate_seconds(date);
    if (!sent) {
      ADD_FAILURE() << "not an IMF-fixdate: " << date;
      return 0;
    }
    EXPECT_GE(*sent, before - kTolerance) << date;
    EXPECT_LE(*sent, after + kTolerance) << date;
    return *sent;
  };
  const std::time_t first = check_date("first reply");
  const std::time_t later = std::time(nullptr) + kTolerance + 1;
  while (std::time(nullptr) < later) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::time_t second = check_date("a reply on the same connection seconds later");
  EXPECT_GT(second, first);
}

// Replies leave without waiting for an acknowledgement, and a peer that has gone silently is
// probed after 15 s of silence, every 15 s.
TEST_F(EngineTest, AcceptedConnectionsSendWithoutDelayAndProbeSilentPeers) {
  RawClient client(port_);
  client.send("GET /short HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_EQ(client.read_reply().body, "hello");  // accepted and served by now
  const int server_end = test::server_end_of(client);
  ASSERT_GE(server_end, 0) << "no socket in this process is the server's end";
  struct Option {
    const char* name;
    int level;
    int option;
    int value;  // 1 for a flag that is on
  };
  const Option options[] = {
      {"TCP_NODELAY", IPPROTO_TCP, TCP_NODELAY, 1},
      {"SO_KEEPALIVE", SOL_SOCKET, SO_KEEPALIVE, 1},
      {"TCP_KEEPIDLE", IPPROTO_TCP, TCP_KEEPIDLE, 15},
      {"TCP_KEEPINTVL", IPPROTO_TCP, TCP_KEEPINTVL, 15},
  };
  for (const Option& o : options) {
    SCOPED_TRACE(o.name);
    int value = 0;
    socklen_t size = sizeof value;
    ASSERT_EQ(::getsockopt(server_end, o.level, o.option, &value, &size), 0);
    EXPECT_EQ(value, o.value);
  }
}

TEST_F(EngineTest, HeaderValuesCannotSplitTheHeaderSection) {
  HttpReply reply = fetch(port_, "GET /inject HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(*reply.header("Location"), "/a  Set-Cookie: injected=1");
  EXPECT_FALSE(reply.has_header("Set-Cookie"));
}

TEST_F(EngineTest, FramingOfRepliesWhoseLengthTheHandlerLeavesOpen) {
  struct Case {
    const char* name;
    std::string request;
    bool head;
    const char* content_length;  // nullptr: absent
    const char* transfer_encoding;
    bool closes;
    std::size_t body_size;
  };
  const std::vector<Case> cases = {
      {"2048 bytes fit the buffer", "GET /exact HTTP/1.1\r\nHost: a\r\n\r\n", false, "2048",
       nullptr, false, 2048},
      {"2049 bytes are chunked to 1.1", "GET /over HTTP/1.1\r\nHost: a\r\n\r\n", false, nullptr,
       "chunked", false, 2049},
      {"2049 bytes end with the connection for 1.0", "GET /over HTTP/1.0\r\n\r\n", false, nullptr,
       nullptr, true, 2049},
      {"1.0 keep-alive with a long reply still closes",
       "GET /over HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, nullptr, nullptr, true, 2049},
      {"HEAD of a long reply: no length, no chunks", "HEAD /over HTTP/1.1\r\nHost: a\r\n\r\n", true,
       nullptr, nullptr, false, 0},
      {"HEAD of a short reply keeps its length", "HEAD /short HTTP/1.1\r\nHost: a\r\n\r\n", true,
       "5", nullptr, false, 0},
      {"HEAD of an empty reply says no length", "HEAD /empty HTTP/1.1\r\nHost: a\r\n\r\n", true,
       nullptr, nullptr, false, 0},
      {"empty reply to GET has length 0", "GET /empty HTTP/1.1\r\nHost: a\r\n\r\n", false, "0",
       nullptr, false, 0},
      {"304 has no length", "GET /not-modified HTTP/1.1\r\nHost: a\r\n\r\n", false, nullptr,
       nullptr, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    client.send(c.request);
    HttpReply reply = client.read_reply(c.head);
    const std::string* length = reply.header("Content-Length");
    EXPECT_EQ(length ? length->c_str() : "(none)",
              std::string(c.content_length ? c.content_length : "(none)"));
    const std::string* te = reply.header("Transfer-Encoding");
    EXPECT_EQ(te ? te->c_str() : "(none)",
              std::string(c.transfer_encoding ? c.transfer_encoding : "(none)"));
    EXPECT_EQ(reply.body.size(), c.body_size);
    EXPECT_EQ(server_closed(client), c.closes);
  }
}

TEST_F(EngineTest, PersistenceRules) {
  struct Case {
    const char* name;
    std::string request;
    const char* connection;  // the reply's Connection header, nullptr when absent
    bool closes;
  };
  const std::vector<Case> cases = {
      {"1.1 keeps the connection", "GET /short HTTP/1.1\r\nHost: a\r\n\r\n", nullptr, false},
      {"1.1 with close", "GET /short HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", "close",
       true},
      {"close among other tokens",
       "GET /short HTTP/1.1\r\nHost: a\r\nConnection: foo, Close\r\n\r\n", "close", true},
      {"1.0 closes without a Connection header", "GET /short HTTP/1.0\r\n\r\n", nullptr, true},
      {"1.0 keep-alive", "GET /short HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive",
       false},
      {"1.0 keep-alive answered 304",
       "GET /not-modified HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive", false},
      {"1.0 keep-alive HEAD of a reply without a length",
       "HEAD /empty HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive", false},
      {"1.0 keep-alive with a transfer coding closes",
       "GET /short HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n",
       nullptr, true},
      {"unexpected Expect", "GET /short HTTP/1.1\r\nHost: a\r\nExpect: teapot\r\n\r\n", "close",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    client.send(c.request);
    HttpReply reply = client.read_reply(c.request.starts_with("HEAD"));
    const std::string* connection = reply.header("Connection");
    EXPECT_EQ(connection ? *connection : "(none)", c.connection ? c.connection : "(none)");
    EXPECT_EQ(server_closed(client), c.closes);
  }
}

// All Expect field lines of a request are one value, joined with ", ": only a value that is
// exactly the token 100-continue is met; anything else, however it is split, is 417.
TEST_F(EngineTest, ExpectationsAreOneValueAcrossFieldLines) {
  struct Case {
    const char* expect_lines;
    bool met;
  };
  const std::vector<Case> cases = {
      {"Expect: 100-continue\r\n", true},
      {"Expect: 100-CONTINUE \r\n", true},
      {"Expect: something\r\n", false},
      {"Expect: 100-continue, foo\r\n", false},
      {"Expect: 100-continue\r\nExpect: foo\r\n", false},
      {"Expect: foo\r\nExpect: 100-continue\r\n", false},
      {"Expect: 100-continue\r\nExpect: 100-continue\r\n", false},
      {"Expect: 100-continue,\r\n", false},
      {"Expect: , 100-continue\r\n", false},
      {"Expect: 100-continue\r\nExpect:\r\n", false},
      {"Expect:\r\nExpect: 100-continue\r\n", false},
      {"Expect:\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expect_lines);
    RawClient client(port_);
    client.send(std::string("GET /short HTTP/1.1\r\nHost: a\r\n") + c.expect_lines + "\r\n");
    HttpReply reply = client.read_reply();
    if (c.met) {
      EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
      EXPECT_EQ(reply.body, "hello");
      EXPECT_FALSE(reply.has_header("Connection"));
      EXPECT_FALSE(server_closed(client));
    } else {
      EXPECT_EQ(reply.status_line, "HTTP/1.1 417 Expectation Failed");
      EXPECT_TRUE(reply.has_header("Date"));
      EXPECT_EQ(test::header_or_none(reply, "Content-Length"), "0");
      EXPECT_EQ(test::header_or_none(reply, "Connection"), "close");
      EXPECT_EQ(reply.body, "");
      EXPECT_TRUE(server_closed(client));
    }
  }
}

TEST_F(EngineTest, ContinueIsNeverSentAndABodyAfterItClosesTheConnection) {
  RawClient client(port_);
  client.send(
      "POST /short HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  HttpReply reply = client.read_reply();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(*reply.header("Connection"), "close");
  EXPECT_TRUE(server_closed(client));

  RawClient bodiless(port_);
  bodiless.send("GET /short HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_FALSE(bodiless.read_reply().has_header("Connection"));
}

TEST_F(EngineTest, PipelinedRequestsAreAnsweredInOrder) {
  RawClient client(port_);
  std::string batch;
  for (int i = 0; i < 50; ++i)
    batch += "GET /n" + std::to_string(i) + " HTTP/1.1\r\nHost: a\r\n\r\n";
  client.send(batch);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(client.read_reply().body, "GET /n" + std::to_string(i));
}

// A GET of `target` that is exactly `size` bytes long, padded with a header of its own.
std::string request_of_size(const std::string& target, std::size_t size) {
  std::string head = "GET " + target + " HTTP/1.1\r\nHost: a\r\nX-Fill: ";
  std::size_t fill = size - head.size() - 4;  // "\r\n\r\n" after the filler
  return head + std::string(fill, 'f') + "\r\n\r\n";
}

// Requests short and long, whole or in pieces, follow one another on one connection; a
// request that arrives in pieces is kept on its connection until it is whole. One that fills
// the server's reads exactly (16 KiB each) leaves it a read that finds the socket empty.
TEST_F(EngineTest, RequestsOfEveryLengthFollowOneAnotherOnAConnection) {
  RawClient client(port_);
  const std::size_t sizes[] = {60, 255, 256, 257, 60, 4096, 60, 20000, 60, 16384, 60, 32768, 60};
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    std::string target = "/size" + std::to_string(i);
    std::string request = request_of_size(target, sizes[i]);
    ASSERT_EQ(request.size(), sizes[i]);
    client.send(request);
    EXPECT_EQ(client.read_reply().body, "GET " + target) << sizes[i];
  }
  // Sent in pieces, with pauses between them.
  for (std::string_view piece : {"GET /pie", "ces HTTP/1.1\r\nHo", "st: a\r\n\r", "\n"}) {
    client.send(std::string(piece));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(client.read_reply().body, "GET /pieces");
}

TEST_F(EngineTest, UnreadBodiesAreDroppedUpTo256KiB) {
  struct Case {
    const char* name;
    std::string body_headers;
    std::string body;
    bool closes;
    // When set, the body's first bytes up to here arrive first and are read by the server
    // before the rest is sent.
    std::size_t first_piece = 0;
  };
  // A chunk-size line with its extensions, CRLF aside, of `size` bytes, and the rest of the body.
  auto chunk_line_of = [](std::size_t size) {
    return "1;e=" + std::string(size - 4, 'v') + "\r\nc\r\n0\r\n\r\n";
  };
  // A chunked body counts every byte of its framing: these are 262144 and 262145 bytes.
  const std::string chunked_at_limit = "3fff2\r\n" + std::string(0x3fff2, 'c') + "\r\n0\r\n\r\n";
  const std::string chunked_over = "3fff3\r\n" + std::string(0x3fff3, 'c') + "\r\n0\r\n\r\n";
  ASSERT_EQ(chunked_at_limit.size(), 262144u);
  ASSERT_EQ(chunked_over.size(), 262145u);
  std::string small_chunks;
  while (small_chunks.size() < 262144) small_chunks += "1;e=v\r\nc\r\n";
  const std::vector<Case> cases = {
      {"256 KiB with Content-Length", "Content-Length: 262144\r\n", std::string(262144, 'a'),
       false},
      {"one byte more", "Content-Length: 262145\r\n", std::string(262145, 'a'), true},
      {"256 KiB chunked", "Transfer-Encoding: chunked\r\n", chunked_at_limit, false},
      {"chunked, one byte more", "Transfer-Encoding: chunked\r\n", chunked_over, true},
      {"chunked framing over 256 KiB, little data", "Transfer-Encoding: chunked\r\n",
       small_chunks + "0\r\n\r\n", true},
      {"a chunk-size line over its limit", "Transfer-Encoding: chunked\r\n",
       "1;ext=" + std::string(kChunkLineLimit, 'e') + "\r\nc\r\n0\r\n\r\n", true},
      {"a chunk-size line of 4096 bytes", "Transfer-Encoding: chunked\r\n", chunk_line_of(4096),
       false},
      {"a chunk-size line of 4097 bytes", "Transfer-Encoding: chunked\r\n", chunk_line_of(4097),
       true},
      {"a chunk-size line of 4096 bytes whose end comes later", "Transfer-Encoding: chunked\r\n",
       chunk_line_of(4096), false, 4096},
      {"a chunk-size line of 4097 bytes whose end never comes", "Transfer-Encoding: chunked\r\n",
       chunk_line_of(4097).substr(0, 4097), true},
      {"trailer fields are dropped with the body", "Transfer-Encoding: chunked\r\n",
       "1\r\nc\r\n0\r\nX-Trailer: 1\r\nConnection: close\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    client.send("POST /first HTTP/1.1\r\nHost: a\r\n" + c.body_headers + "\r\n");
    std::jthread sender([&] {
      try {
        const std::string_view body = c.body;
        if (c.first_piece > 0) {
          client.send(body.substr(0, c.first_piece));
          EXPECT_TRUE(test::wait_until_read_by_server(client, std::chrono::seconds(5)))
              << "the server did not read the first piece";
        }
        // A body that closes the connection is the last thing sent.
        client.send(std::string(body.substr(c.first_piece)) +
                    (c.closes ? "" : "GET /second HTTP/1.1\r\nHost: a\r\n\r\n"));
      } catch (const std::exception&) {
        // A closing server may reset the rest of the upload; the reply still counts.
      }
    });
    HttpReply first = client.read_reply();
    EXPECT_EQ(first.body, "POST /first");
    if (c.closes) {
      EXPECT_EQ(test::header_or_none(first, "Connection"), "close");
    } else {
      EXPECT_FALSE(first.has_header("Connection"));
      EXPECT_EQ(client.read_reply().body, "GET /second");
    }
  }
}

// After a closing reply the server reads and drops what the client still sends, until the
// client's end of the stream, 1 MiB or 500 ms, before it closes: a close with bytes unread resets
// the connection, and a reset can destroy the reply before the client has read it.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// Far above what a close takes, and below the linger time a close that waits for it takes.
constexpr auto kAtOnce = kLingerTime / 2;
// Far above the linger time.
constexpr auto kLingerOver = std::chrono::seconds(5);

TEST_F(EngineTest, AnUploadOverTheLimitIsTakenWholeThenAnsweredAndClosedWithoutReset) {
  constexpr std::size_t kUpload = 600 * 1024;
  RawClient client(port_);
  client.send("GET /short HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_EQ(client.read_reply().body, "hello");
  const test::ServerEnd server_end(client);
  // All of it goes before the client reads a byte: the server must take it while it answers.
  client.send("POST /short HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(kUpload) +
              "\r\n\r\n" + std::string(kUpload, 'u'));
  HttpReply reply = client.read_reply();
  EXPECT_EQ(reply.body, "hello");
  EXPECT_EQ(test::header_or_none(reply, "Connection"), "close");
  EXPECT_EQ(client.read_to_end(), "");
  // The client never closes; the server does, once lingering is over.
  EXPECT_TRUE(server_end.wait_until_closed(kLingerOver));
  EXPECT_FALSE(client.reset_by_server()) << "bytes of the upload were left unread";
}

TEST_F(EngineTest, AClosingReplyEndsTheStreamAtOnceAndSoDoesTheClientsEnd) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"Connection: close", "GET /short HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"},
      {"HTTP/1.0", "GET /short HTTP/1.0\r\n\r\n"},
      {"a close-delimited body", "GET /over HTTP/1.0\r\n\r\n"},
      {"417", "GET /short HTTP/1.1\r\nHost: a\r\nExpect: teapot\r\n\r\n"},
      {"a refusal", "GET /short HTTP/1.1\r\n\r\n"},
  };
  for (const auto& [name, request] : cases) {
    SCOPED_TRACE(name);
    RawClient client(port_);
    auto start = std::chrono::steady_clock::now();
    client.send(request);
    EXPECT_THAT(client.read_to_end(), testing::StartsWith("HTTP/1."));
    EXPECT_LT(std::chrono::steady_clock::now() - start, kAtOnce)
        << "the end of the stream waited for the linger time";
    const test::ServerEnd server_end(client);
    start = std::chrono::steady_clock::now();
    client.shutdown_send();
    EXPECT_TRUE(server_end.wait_until_closed(kLingerOver));
    EXPECT_LT(std::chrono::steady_clock::now() - start, kAtOnce)
        << "the server kept its end after the client's end of the stream";
    EXPECT_FALSE(client.reset_by_server());
  }
}

// A client that goes on sending is cut off once it has sent 1 MiB after the reply, whatever
// time is left: far less than the 64 MiB it offers, which loopback carries within the linger
// time.
TEST_F(EngineTest, AClientThatSendsOnAfterAClosingReplyIsCutOff) {
  constexpr std::size_t kOffered = 64 << 20;
  RawClient client(port_);
  client.send("GET /short HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(client.read_reply().body, "hello");
  const std::string block(1 << 20, 'x');
  std::size_t sent = 0;
  int error = 0;
  while (sent < kOffered) {
    ssize_t n = ::send(client.fd(), block.data(), block.size(), MSG_NOSIGNAL);
    if (n < 0) {
      error = errno;
      break;
    }
    sent += static_cast<std::size_t>(n);
  }
  EXPECT_TRUE(error == ECONNRESET || error == EPIPE)
      << "after " << sent << " bytes: " << (error ? std::strerror(error) : "no error");
}

std::atomic<int> signals_taken{0};
void take_signal(int) {
  signals_taken.fetch_add(1);
}

// The threads of this process now waiting in epoll_wait: the event loops of its servers.
std::vector<pid_t> threads_waiting_for_events() {
  std::vector<pid_t> threads;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream syscall_file(task.path() / "syscall");
    long number = -1;
    if (syscall_file >> number &&
        (number == SYS_epoll_wait || number == SYS_epoll_pwait || number == SYS_epoll_pwait2))
      threads.push_back(static_cast<pid_t>(std::stol(task.path().filename().string())));
  }
  return threads;
}

// A signal with a handler interrupts whichever thread takes it, as the window's side of the
// process may well install one (for its child processes, say): every loop still serves after.
TEST_F(EngineTest, SignalsThatInterruptTheEventLoopsStopNone) {
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(fetch(port_, "GET /short HTTP/1.1\r\nHost: a\r\n\r\n").body, "hello");
  struct sigaction action {};
  action.sa_handler = take_signal;  // without SA_RESTART, though epoll_wait is never restarted
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  // The loops wait for events once they have finished with the connections above.
  std::vector<pid_t> loops;
  const auto waiting_by = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((loops = threads_waiting_for_events()).size() < 2 &&
         std::chrono::steady_clock::now() < waiting_by)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GE(loops.size(), 2u) << "the server's two loops are not waiting for events";
  signals_taken = 0;
  for (pid_t thread : loops) ::syscall(SYS_tgkill, ::getpid(), thread, SIGUSR1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (signals_taken < static_cast<int>(loops.size()) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(signals_taken, static_cast<int>(loops.size()));
  // Connections are handed to the loops in turn: these reach both.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fetch(port_, "GET /short HTTP/1.1\r\nHost: a\r\n\r\n").body, "hello");
  }
  ::sigaction(SIGUSR1, &previous, nullptr);
}

// A child process started meanwhile (the web engine starts helpers) holds copies of the
// server's sockets until it execs or exits, and an epoll set reports a socket for as long as any
// copy is open. A connection that has closed gets no event after, from bytes that reach its
// socket or from anything else.
TEST_F(EngineTest, AConnectionClosedWhileAChildHoldsItsSocketGetsNoMoreEvents) {
  RawClient client(port_);
  client.send("GET /short HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(client.read_reply().body, "hello");
  const test::ServerEnd server_end(client);
  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char byte;
    ::close(hold[1]);
    ssize_t ignored = ::read(hold[0], &byte, 1);  // until the test closes its end
    (void)ignored;
    ::_exit(0);
  }
  ::close(hold[0]);
  EXPECT_TRUE(server_end.wait_until_closed(kLingerOver));
  client.send("bytes for a closed connection");
  // Both loops have taken their events by the time they have answered these.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(fetch(port_, "GET /short HTTP/1.1\r\nHost: a\r\n\r\n").body, "hello");
  ::close(hold[1]);
  ::waitpid(child, nullptr, 0);
}

TEST_F(EngineTest, HandlerFailureIsLoggedAndClosesOnlyThatConnection) {
  RawClient bystander(port_);
  testing::internal::CaptureStderr();
  RawClient client(port_);
  client.send("GET /throw HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(client.read_to_end(), "");
  std::string log = testing::internal::GetCapturedStderr();
  // One line with the time, the peer and the failure, then the stack trace.
  std::string first_line = log.substr(0, log.find('\n'));
  EXPECT_TRUE(std::regex_match(
      first_line, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} http: panic serving )"
                             R"(127\.0\.0\.1:\d+: handler failed on purpose)")))
      << log;
  EXPECT_NE(log.find("Connection::take_request", first_line.size()), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("\n"));
  bystander.send("GET /short HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(bystander.read_reply().body, "hello");
}

TEST_F(EngineTest, ClientThatVanishesMidRequestGetsNoReplyAndHarmsNoOne) {
  {
    RawClient client(port_);
    client.send("GET /short HTTP/1.1\r\nHo");
    client.shutdown_send();
    EXPECT_EQ(client.read_to_end(), "");
  }
  EXPECT_EQ(fetch(port_, "GET /short HTTP/1.1\r\nHost: a\r\n\r\n").body, "hello");
}

// Sends `pieces` as one TCP segment: each but the last is held back (MSG_MORE), so the
// server finds them all queued when it first reads. `urgent` pieces go as urgent data,
// whose last byte leaves the stream and marks where a read stops short.
void send_together(RawClient& client,
                   std::initializer_list<std::pair<std::string_view, bool>> pieces) {
  std::size_t left = pieces.size();
  for (auto [bytes, urgent] : pieces) {
    int flags = MSG_NOSIGNAL | (--left > 0 ? MSG_MORE : 0) | (urgent ? MSG_OOB : 0);
    ASSERT_EQ(::send(client.fd(), bytes.data(), bytes.size(), flags),
              static_cast<ssize_t>(bytes.size()));
  }
}

// The server learns of a connection's bytes by edges: a read that stops short of what is
// queued must not leave the rest unread until the client sends more, which it never does.
// Urgent data makes a read stop at its mark, and the end of the stream after a request.
TEST_F(EngineTest, UrgentDataInTheMiddleOfARequestLeavesNothingUnread) {
  RawClient client(port_);
  send_together(client,
                {{"GET /urgent HTTP/1.1\r\nHo", false}, {"!", true}, {"st: a\r\n\r\n", false}});
  EXPECT_EQ(client.read_reply().body, "GET /urgent");
  EXPECT_FALSE(server_closed(client));
}

TEST_F(EngineTest, EndOfStreamArrivingWithTheRequestIsSeenAfterTheReply) {
  RawClient client(port_);
  const std::string_view request = "GET /last HTTP/1.1\r\nHost: a\r\n\r\n";
  // Held back, then sent in one segment with the end of the stream.
  ASSERT_EQ(::send(client.fd(), request.data(), request.size(), MSG_NOSIGNAL | MSG_MORE),
            static_cast<ssize_t>(request.size()));
  client.shutdown_send();
  EXPECT_EQ(client.read_reply().body, "GET /last");
  EXPECT_TRUE(client.closed_by_server());
}

TEST_F(EngineTest, ManyConcurrentConnectionsAreAllAnswered) {
  constexpr int kConnections = 300;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<RawClient>(port_));
    clients.back()->send("GET /c" + std::to_string(i) + " HTTP/1.1\r\nHost: a\r\n\r\n");
  }
  for (int i = 0; i < kConnections; ++i)
    EXPECT_EQ(clients[i]->read_reply().body, "GET /c" + std::to_string(i));
}

TEST_F(EngineTest, CurlIsServed) {
  std::string out =
      test::run_command("curl -s -i http://localhost:" + std::to_string(port_) + "/short");
  EXPECT_THAT(out, testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(out, testing::EndsWith("\r\n\r\nhello"));
}

}  // namespace
}  // namespace qm
