// Reading a request's header section and the server-level decisions, without a socket.
#include <gtest/gtest.h>

#include "request.hpp"

namespace qm {
namespace {

RequestReader::HeaderStep read_all(RequestReader& reader, std::string input) {
  return reader.read_header(input);
}

TEST(RequestReaderTest, KeepsTheFirstOfEachConditionalFieldAndCountsHosts) {
  RequestReader reader;
  std::string input =
      "GET /a?b HTTP/1.1\r\nHost: one\r\nRange: bytes=0-1\r\nRange: bytes=2-3\r\n"
      "If-Modified-Since: x\r\nIf-None-Match: \"t\"\r\nIf-Range: y\r\nIf-Match: *\r\n"
      "If-Unmodified-Since: z\r\n\r\nNEXT";
  ASSERT_EQ(reader.read_header(input), RequestReader::HeaderStep::done);
  const RequestHead& head = reader.head();
  EXPECT_EQ(head.request.method, "GET");
  EXPECT_EQ(head.request.target, "/a?b");
  EXPECT_EQ(head.request.range, "bytes=0-1");
  EXPECT_EQ(head.request.if_modified_since, "x");
  EXPECT_EQ(head.request.if_none_match, "\"t\"");
  EXPECT_EQ(head.request.if_range, "y");
  EXPECT_EQ(head.request.if_match, "*");
  EXPECT_EQ(head.request.if_unmodified_since, "z");
  EXPECT_EQ(head.host_fields, 1);
  EXPECT_EQ(input, "NEXT");  // the next request's bytes stay
}

TEST(RequestReaderTest, NeedsMoreUntilTheHeaderSectionEnds) {
  RequestReader reader;
  std::string input = "GET / HTTP/1.1\r\nHo";
  EXPECT_EQ(reader.read_header(input), RequestReader::HeaderStep::need_more);
  input += "st: a\r\n\r\n";
  EXPECT_EQ(reader.read_header(input), RequestReader::HeaderStep::done);
}

TEST(RequestReaderTest, BodyFramingAndKeepAlive) {
  struct Case {
    const char* request;
    BodyFraming body;
    bool keep_alive;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", BodyFraming::none, true},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", BodyFraming::none, true},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\n", BodyFraming::content_length,
       true},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked\r\n\r\n", BodyFraming::chunked,
       true},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", BodyFraming::none, false},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", BodyFraming::none, true},
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", BodyFraming::none, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    RequestReader reader;
    ASSERT_EQ(read_all(reader, c.request), RequestReader::HeaderStep::done);
    EXPECT_EQ(reader.head().body, c.body);
    EXPECT_EQ(reader.head().keep_alive, c.keep_alive);
  }
}

TEST(RequestReaderTest, TheHttp2PrefaceIsReadAsARequestForTheRouter) {
  RequestReader reader;
  std::string input = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  ASSERT_EQ(reader.read_header(input), RequestReader::HeaderStep::done);
  EXPECT_EQ(reader.head().request.method, "PRI");
  EXPECT_EQ(reader.head().request.target, "*");
  EXPECT_EQ(reader.head().request.version_major, 2);
  EXPECT_FALSE(reader.head().keep_alive);
}

TEST(RequestReaderTest, ExpectationIsReadAsAToken) {
  for (auto [value, continues] : {std::pair{"100-continue", true},
                                  {" 100-Continue ", true},
                                  {"100-continue-please", false},
                                  {"nothing", false}}) {
    SCOPED_TRACE(value);
    RequestReader reader;
    ASSERT_EQ(
        read_all(reader, std::string("GET / HTTP/1.1\r\nHost: a\r\nExpect:") + value + "\r\n\r\n"),
        RequestReader::HeaderStep::done);
    EXPECT_TRUE(reader.head().has_expect);
    EXPECT_EQ(reader.head().expects_continue, continues);
  }
}

TEST(RequestReaderTest, ValidHostValues) {
  for (const char* host :
       {"", "localhost", "localhost:52064", "127.0.0.1:1", "[::1]:80", "a-b.c_d~"})
    EXPECT_TRUE(is_valid_host(host)) << host;
  for (const char* host : {"a b", "a<b", "a\"b", "a/b", "a\\b", "a{b"})
    EXPECT_FALSE(is_valid_host(host)) << host;
}

}  // namespace
}  // namespace qm
