// Reading a request's header section and the server-level decisions, without a socket.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "request_reader.hpp"

namespace qm {
namespace {

// Takes the input by value because read_header removes what it reads from the string it is given.
// Callers can so pass a literal or a temporary, and any bytes left after the header section vanish
// with the copy. Tests that check the leftover bytes call read_header directly.
RequestReader::HeaderStep read_all(RequestReader& reader, std::string input) {
  return reader.read_header(input);
}

// Range comes twice with different values, so the expected "bytes=0-1" shows that the second line
// neither replaces the first nor is joined to it.
TEST(RequestReaderTest, KeepsTheFirstOfEachConditionalFieldAndCountsHosts) {
  RequestReader reader;
  std::string input =
      "GET /a?b HTTP/1.1\r\nHost: one\r\nRange: bytes=0-1\r\nRange: bytes=2-3\r\n"
      "If-Modified-Since: x\r\nIf-None-Match: \"t\"\r\nIf-Range: y\r\nIf-Match: *\r\n"
      "If-Unmodified-Since: z\r\n\r\nNEXT";
  // ASSERT rather than EXPECT: the checks below read the head, which says nothing useful unless
  // the section was read to its end.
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
  // The cut falls inside the name "Host". The rest is appended to the same string, so the caller
  // must keep whatever the first call left there and add new bytes behind it.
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
  // The cases pair a header section with how its body is delimited and whether the connection may
  // carry another request. Content-Length: 0 counts as no body, while 3 does not. The coding name
  // matches in any letter case. HTTP/1.1 stays open unless told to close; HTTP/1.0 closes unless
  // it asks for keep-alive, and even then closes if it sent Transfer-Encoding.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", BodyFraming::none, true},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", BodyFraming::none, true},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\n", BodyFraming::content_length,
       true},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked\r\n\r\n", BodyFraming::chunked,
       true},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", BodyFraming::none, false},
      // Faulty framing: what follows may be a body, so it is never read as a request.
      {"POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n",
       BodyFraming::none, false},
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

// The first blank line already ends this header section, so "SM" is not part of the head. Reading
// it as an ordinary request leaves the answer to the router, and keep_alive is false so that no
// further request is read from those bytes.
TEST(RequestReaderTest, TheHttp2PrefaceIsReadAsARequestForTheRouter) {
  RequestReader reader;
  std::string input = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  ASSERT_EQ(reader.read_header(input), RequestReader::HeaderStep::done);
  EXPECT_EQ(reader.head().request.method, "PRI");
  EXPECT_EQ(reader.head().request.target, "*");
  EXPECT_EQ(reader.head().request.version_major, 2);
  EXPECT_FALSE(reader.head().keep_alive);
}

// The lines of Expect are one value, joined with ", ": only exactly the token 100-continue, on
// one line, is an expectation the server meets.
TEST(RequestReaderTest, ExpectationIsAllItsLinesReadAsOneValue) {
  using E = Expectation;
  struct Case {
    std::string lines;
    Expectation expect;
  };
  // No Expect line and an empty one differ: the first gives none, the second unmet. Repeating the
  // right token does not help either, since two lines join to "100-continue, 100-continue", which
  // is no longer the single token. An empty line beside a good one leaves a stray comma, with the
  // same result.
  const Case cases[] = {
      {"", E::none},
      {"Expect: 100-continue\r\n", E::continue_only},
      {"Expect: 100-Continue \r\n", E::continue_only},
      {"Expect:\t100-continue\r\n", E::continue_only},
      {"Expect: 100-continue-please\r\n", E::unmet},
      {"Expect: nothing\r\n", E::unmet},
      {"Expect:\r\n", E::unmet},
      {"Expect: 100-continue, foo\r\n", E::unmet},
      {"Expect: 100-continue\r\nExpect: foo\r\n", E::unmet},
      {"Expect: foo\r\nExpect: 100-continue\r\n", E::unmet},
      {"Expect: 100-continue\r\nExpect: 100-continue\r\n", E::unmet},
      {"Expect: 100-continue,\r\n", E::unmet},
      {"Expect: 100-continue\r\nExpect:\r\n", E::unmet},
      {"Expect:\r\nExpect: 100-continue\r\n", E::unmet},
      {"Expect: 100-continue\r\nX-Other: 1\r\nExpect: foo\r\n", E::unmet},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    RequestReader reader;
    // Each case's lines already end in CRLF, so the last "\r\n" forms the blank line that closes
    // the section, also when there are no lines at all.
    ASSERT_EQ(read_all(reader, "GET / HTTP/1.1\r\nHost: a\r\n" + c.lines + "\r\n"),
              RequestReader::HeaderStep::done);
    EXPECT_EQ(reader.head().expect, c.expect);
  }
}

// Reads the header section of `head` and then drops `body` fed in pieces of `piece`
// bytes, as a connection would; gives the last body step.
RequestReader::BodyStep drop_body(RequestReader& reader, const std::string& head,
                                  std::string_view body, std::size_t piece) {
  std::string input = head;
  // EXPECT is used because the fatal ASSERT form returns without a value and cannot stand in a
  // function that gives a result.
  EXPECT_EQ(reader.read_header(input), RequestReader::HeaderStep::done);
  // The first call comes before any body byte is added, so the reader must also cope with having
  // nothing to read yet.
  RequestReader::BodyStep step = reader.discard_body(input);
  // Stops at the first step other than need_more, so a body that is refused early is not fed to
  // its end. If the bytes run out first, need_more is what the caller gets. The last piece may be
  // shorter, as substr stops at the end of the body.
  for (std::size_t at = 0; at < body.size() && step == RequestReader::BodyStep::need_more;
       at += piece) {
    input.append(body.substr(at, piece));
    step = reader.discard_body(input);
    // Bounds what the reader leaves unread in the buffer: without this check, a reader that gave
    // the right final step but let endless framing pile up would pass.
    EXPECT_LE(input.size(), kMaxDiscardedBody + piece) << "unread framing kept at " << at;
  }
  return step;
}

const std::string kChunkedPost = "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST(RequestReaderTest, TrailerFieldsAreDroppedWithTheBody) {
  RequestReader reader;
  // One chunk of three bytes with an extension, the final chunk, four trailer fields and the blank
  // line, then the next request's bytes. The trailer names are ones the head does record from a
  // header section, so a reader that treated them alike would change range, the If- fields or the
  // host count below.
  std::string input = kChunkedPost +
                      "3;x=y\r\nabc\r\n0\r\nRange: bytes=0-1\r\nIf-None-Match: *\r\n"
                      "If-Match: \"x\"\r\nHost: b\r\n\r\nNEXT";
  ASSERT_EQ(reader.read_header(input), RequestReader::HeaderStep::done);
  ASSERT_EQ(reader.discard_body(input), RequestReader::BodyStep::done);
  EXPECT_EQ(input, "NEXT");
  const Request& r = reader.head().request;
  EXPECT_EQ(r.range, "");
  EXPECT_EQ(r.if_none_match, "");
  EXPECT_EQ(r.if_match, "");
  EXPECT_EQ(reader.head().host, "a");
  EXPECT_EQ(reader.head().host_fields, 1);
}

// The framing of a chunked body counts against the 256 KiB that are dropped, and a
// chunk-size line against a limit of its own, whatever pieces the bytes come in.
TEST(RequestReaderTest, ChunkedFramingIsBounded) {
  using Step = RequestReader::BodyStep;
  // Exactly `total` bytes of framing: one chunk of data and the final chunk.
  auto chunked_of_total = [](std::size_t total) {
    // These 7 bytes end the data chunk, give the zero-size chunk and close an empty trailer
    // section.
    const std::string tail = "\r\n0\r\n\r\n";
    // The size line grows with the number it holds, so the data length is searched for downwards
    // instead of computed. For 262144 bytes in all, the search stops at 262130: "3fff2\r\n" is 7
    // bytes and the tail 7 more. It ends only on an exact match, which both totals used here have.
    for (std::size_t data = total;; --data) {
      char hex[20];
      int digits = std::snprintf(hex, sizeof hex, "%zx\r\n", data);
      if (data + static_cast<std::size_t>(digits) + tail.size() == total)
        return std::string(hex) + std::string(data, 'd') + tail;
    }
  };
  // Longer than the limit before any line end appears, so the same text serves for a finished line
  // and for one that never ends.
  const std::string long_extension = "1;ext=" + std::string(kChunkLineLimit, 'e');
  struct Case {
    const char* name;
    std::string body;
    Step step;
  };
  // The names tell the cases apart in a failure. An overlong chunk-size line is broken, whereas an
  // endless trailer is too_large, because it counts against the total and not the line limit. In
  // the case just in the limit, 4 bytes of "1;e=", the limit less 6 of "e" and 2 of CRLF make
  // exactly kChunkLineLimit.
  const std::vector<Case> cases = {
      {"all framing at the limit", chunked_of_total(kMaxDiscardedBody), Step::done},
      {"one framing byte over", chunked_of_total(kMaxDiscardedBody + 1), Step::too_large},
      {"many one-byte chunks",
       [] {
         // Each round adds 10 bytes that carry one byte of data. The body passes 262144 bytes with
         // only 26215 of data, so a count of data alone would wrongly let it through.
         std::string body;
         while (body.size() < kMaxDiscardedBody) body += "1;e=v\r\nx\r\n";
         return body + "0\r\n\r\n";
       }(),
       Step::too_large},
      {"a line of extensions just in the limit",
       "1;e=" + std::string(kChunkLineLimit - 6, 'e') + "\r\nx\r\n0\r\n\r\n", Step::done},
      {"a whole chunk-size line over the limit", long_extension + "\r\nx\r\n0\r\n\r\n",
       Step::broken},
      {"a chunk-size line that never ends", long_extension + std::string(1 << 20, 'e'),
       Step::broken},
      {"a final line that never ends", "0;ext=" + std::string(1 << 20, 'e'), Step::broken},
      {"a later chunk line that never ends", "1\r\nx\r\n" + long_extension, Step::broken},
      {"a trailer section that never ends", "0\r\nX-Trailer: " + std::string(1 << 20, 't'),
       Step::too_large},
      {"a long trailer field within the limit",
       "0\r\nX-Trailer: " + std::string(100000, 't') + "\r\n\r\n", Step::done},
  };
  for (const auto& c : cases) {
    // The same result is expected for both sizes. Pieces of 777 bytes put the cuts at shifting
    // places, inside size lines and data alike.
    for (std::size_t piece : {std::size_t{1} << 14, std::size_t{777}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      RequestReader reader;
      EXPECT_EQ(drop_body(reader, kChunkedPost, c.body, piece), c.step);
    }
  }
}

// A request line Beast has refused is judged once it ends, however many reads it takes.
TEST(RequestReaderTest, AnUnfinishedRefusedRequestLineIsJudgedOnceItEnds) {
  RequestReader reader;
  std::string input = "GET / HTTP/1.1X";
  // One byte is added per read, so the reader is called nearly 200000 times on an unfinished line.
  // It must answer need_more each time, neither refusing early nor giving up on length.
  const std::size_t line_bytes = 200000;
  // Counts the bytes handed over on its own, so the loop does not depend on how much the reader
  // leaves in input.
  std::size_t sent = input.size();
  ASSERT_EQ(reader.read_header(input), RequestReader::HeaderStep::need_more);
  while (sent < line_bytes) {
    input.push_back('x');
    ++sent;
    ASSERT_EQ(reader.read_header(input), RequestReader::HeaderStep::need_more);
  }
  input += "\r\n\r\n";
  EXPECT_EQ(reader.read_header(input), RequestReader::HeaderStep::refused);
  EXPECT_EQ(reader.refusal(), Refusal::bad_request);

  // A line that turns out to be another HTTP/1.x version is still served.
  RequestReader later;
  // Cut just before the minor version digit, where the line can still become valid. The next piece
  // completes it as HTTP/1.7 and stops again inside a field name, so reading has to resume twice.
  std::string minor = "GET /x HTTP/1.";
  ASSERT_EQ(later.read_header(minor), RequestReader::HeaderStep::need_more);
  minor += "7\r\nHo";
  ASSERT_EQ(later.read_header(minor), RequestReader::HeaderStep::need_more);
  minor += "st: a\r\n\r\n";
  ASSERT_EQ(later.read_header(minor), RequestReader::HeaderStep::done);
  EXPECT_EQ(later.head().request.target, "/x");
}

// One reader serves the requests of many connections, one after another: a request read after
// start() keeps nothing of the one before, whether that one was read whole, refused, or left
// with its body unread.
TEST(RequestReaderTest, AReaderStartedAgainKeepsNothingOfTheRequestBefore) {
  // The first request fills nearly every field of the head, the second has two Host lines, the
  // third stops two bytes into a five-byte chunk, and the last never finishes its request line.
  const std::string earlier[] = {
      "POST /a?q HTTP/1.0\r\nHost: a\r\nExpect: foo\r\nRange: bytes=0-1\r\nIf-Match: *\r\n"
      "If-None-Match: *\r\nIf-Modified-Since: x\r\nIf-Unmodified-Since: y\r\n"
      "If-Range: z\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
      "GET / HTTP/1.1X",
  };
  for (const std::string& before : earlier) {
    SCOPED_TRACE(before);
    RequestReader reader;
    std::string input = before;
    // The body is dropped only after a complete header section. The step is ignored on purpose:
    // whatever state the reader is in now, start() has to clear it.
    if (reader.read_header(input) == RequestReader::HeaderStep::done) reader.discard_body(input);
    reader.start();
    // A reader that has served nothing gives the values to compare with. Each reader gets its own
    // copy of the request, since reading takes bytes out of the string.
    RequestReader fresh;
    const std::string next = "HEAD /b HTTP/1.1\r\nHost: c\r\n\r\n";
    std::string for_reused = next;
    std::string for_fresh = next;
    ASSERT_EQ(reader.read_header(for_reused), RequestReader::HeaderStep::done);
    ASSERT_EQ(fresh.read_header(for_fresh), RequestReader::HeaderStep::done);
    const RequestHead& a = reader.head();
    const RequestHead& b = fresh.head();
    EXPECT_EQ(a.request.method, b.request.method);
    EXPECT_EQ(a.request.target, b.request.target);
    EXPECT_EQ(a.request.version_minor, b.request.version_minor);
    EXPECT_EQ(a.request.range, "");
    EXPECT_EQ(a.request.if_match, "");
    EXPECT_EQ(a.request.if_none_match, "");
    EXPECT_EQ(a.request.if_modified_since, "");
    EXPECT_EQ(a.request.if_unmodified_since, "");
    EXPECT_EQ(a.request.if_range, "");
    EXPECT_EQ(a.expect, Expectation::none);
    EXPECT_EQ(a.keep_alive, b.keep_alive);
    EXPECT_EQ(a.body, BodyFraming::none);
    EXPECT_EQ(a.host_fields, 1);
    EXPECT_EQ(a.host, "c");
    EXPECT_EQ(a.transfer_encoding_fields, 0);
    EXPECT_FALSE(a.has_content_length);
    // The new request has no body, so this is done at once. A reader still inside the earlier
    // chunk would ask for more bytes instead.
    EXPECT_EQ(reader.discard_body(for_reused), RequestReader::BodyStep::done);
  }
}

// An empty host is valid, as are a port and a bracketed IPv6 address. Each rejected value holds
// one character that is not allowed: a space, "<", a quote, a slash, a backslash or a brace.
TEST(RequestReaderTest, ValidHostValues) {
  for (const char* host :
       {"", "localhost", "localhost:52064", "127.0.0.1:1", "[::1]:80", "a-b.c_d~"})
    EXPECT_TRUE(is_valid_host(host)) << host;
  for (const char* host : {"a b", "a<b", "a\"b", "a/b", "a\\b", "a{b"})
    EXPECT_FALSE(is_valid_host(host)) << host;
}

}  // namespace
}  // namespace qm
