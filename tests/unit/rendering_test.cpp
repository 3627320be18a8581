// Writing replies: status line, header sanitising, framing and persistence.
#include <gtest/gtest.h>

#include "file_body.hpp"
#include "listing.hpp"
#include "rendering.hpp"
#include "reply.hpp"
#include "reply_text.hpp"
#include "request.hpp"

namespace qm {
namespace {

// Sets just the method and the minor version, the two things these tests vary; the rest of the
// Request keeps its defaults.
Request request(std::string method, int minor) {
  Request r;
  r.method = std::move(method);
  r.version_minor = minor;
  return r;
}

// The date is passed in as text, so the whole output can be compared exactly. The length is 19
// because text_reply adds a line feed to the 18 characters of the message. Cache-Control is not
// set by the test: render_reply adds it just ahead of Date.
TEST(RenderReplyTest, ShortBodyInOneBufferWithLengthAndDate) {
  Reply reply = text_reply(404, "404 page not found");
  std::string out;
  ReplyPlan plan =
      render_reply(request("GET", 1), true, reply, "Sun, 06 Nov 1994 08:49:37 GMT", out);
  EXPECT_EQ(out,
            "HTTP/1.1 404 Not Found\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "Content-Length: 19\r\n"
            "Cache-Control: no-cache\r\n"
            "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "\r\n"
            "404 page not found\n");
  EXPECT_EQ(plan.framing, Framing::content_length);
  EXPECT_FALSE(plan.close_after);
}

// A body this long gets no Content-Length in HTTP/1.1. Its size goes out in hexadecimal, 3000
// being bb8, and the zero-sized chunk marks the end, so the connection can be used again.
TEST(RenderReplyTest, LongBodyIsOneChunkThenTheLastChunk) {
  Reply reply;
  reply.bytes = std::string(3000, 'x');
  std::string out;
  ReplyPlan plan = render_reply(request("GET", 1), true, reply, "D", out);
  EXPECT_EQ(plan.framing, Framing::chunked);
  EXPECT_EQ(out,
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
            "Cache-Control: no-cache\r\nDate: D\r\n\r\nbb8\r\n" +
                std::string(3000, 'x') + "\r\n0\r\n\r\n");
}

// Only the head lands in the buffer, and send_body tells the caller that the body is still to be
// sent. The descriptor may be empty because rendering does not read from the source. Since the
// length is known, even an HTTP/1.0 connection can stay open.
TEST(RenderReplyTest, FileBodiesAnnounceTheirLengthAndLeaveTheBytesToTheCopy) {
  Reply reply;
  reply.content_length = 123456;
  reply.source = std::make_unique<FileBodySource>(UniqueFd(), ByteRange{0, 123456}, 123456);
  std::string out;
  ReplyPlan plan = render_reply(request("GET", 0), true, reply, "D", out);
  EXPECT_EQ(out,
            "HTTP/1.0 200 OK\r\nContent-Length: 123456\r\nConnection: keep-alive\r\n"
            "Cache-Control: no-cache\r\nDate: D\r\n\r\n");
  EXPECT_TRUE(plan.send_body);
  EXPECT_FALSE(plan.close_after);
}

// A body of open length, such as a listing rendered while it is written, is framed as one longer
// than the in-memory limit, and render_reply writes none of it.
TEST(RenderReplyTest, ABodyOfOpenLengthIsChunkedOrCloseDelimited) {
  struct Case {
    std::string method;
    int minor;
    Framing framing;
    bool close_after;
    std::string head;
  };
  // HTTP/1.0 has no chunked coding, so there only closing the connection can mark the end. A HEAD
  // reply has no body to delimit, so it names neither length nor coding and keeps the connection.
  const Case cases[] = {
      {"GET", 1, Framing::chunked, false,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nCache-Control: no-cache\r\n"
       "Date: D\r\n\r\n"},
      {"GET", 0, Framing::until_close, true,
       "HTTP/1.0 200 OK\r\nCache-Control: no-cache\r\nDate: D\r\n\r\n"},
      {"HEAD", 1, Framing::no_body, false,
       "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nDate: D\r\n\r\n"},
  };
  for (const Case& c : cases) {
    Reply reply;
    // Leaving content_length unset next to a source is what makes the length open.
    reply.source = std::make_unique<ListingSource>(ListingPage(""));
    std::string out;
    ReplyPlan plan = render_reply(request(c.method, c.minor), true, reply, "D", out);
    EXPECT_EQ(plan.framing, c.framing) << c.method << c.minor;
    EXPECT_EQ(plan.close_after, c.close_after) << c.method << c.minor;
    EXPECT_EQ(out, c.head) << c.method << c.minor;
  }
}

// Each CR and LF becomes a space before the ends are trimmed, which is why two spaces stand before
// "Set-Cookie". A line break left in the value would end the Location line and let the rest pass
// as a header of its own.
TEST(RenderReplyTest, HeaderValuesLoseLineBreaksAndOuterWhiteSpace) {
  Reply reply;
  reply.set_header("Location", "\r\n /x\r\nSet-Cookie: a=b\t\n");
  std::string out;
  render_reply(request("HEAD", 1), true, reply, "D", out);
  EXPECT_EQ(out,
            "HTTP/1.1 200 OK\r\nLocation: /x  Set-Cookie: a=b\r\n"
            "Cache-Control: no-cache\r\nDate: D\r\n\r\n");
}

// Closing is the default in HTTP/1.0, so the header would tell such a client nothing new; the plan
// closes in both cases.
TEST(RenderReplyTest, ClosingRepliesSayItOnlyToHttp11) {
  Reply reply;
  reply.close_connection = true;
  std::string out11, out10;
  EXPECT_TRUE(render_reply(request("GET", 1), true, reply, "D", out11).close_after);
  EXPECT_TRUE(render_reply(request("GET", 0), true, reply, "D", out10).close_after);
  EXPECT_NE(out11.find("Connection: close\r\n"), std::string::npos);
  EXPECT_EQ(out10.find("Connection"), std::string::npos);
}

// An HTTP/1.0 client that asked for keep-alive keeps its connection whenever it can see
// where the reply ends: a Content-Length, or a reply that never has a body.
TEST(RenderReplyTest, Http10KeepAliveLastsWheneverTheReplyEndIsKnown) {
  // The flag keeps drives both checks, since the plan and the Connection header must agree: a
  // client told to keep the connection would otherwise find it closed.
  struct Case {
    const char* name;
    const char* method;
    int status;
    std::string body;
    bool keeps;
  };
  // A 304 and any HEAD reply end with their head, so body size does not matter to them. Only the
  // last row has a body too long for a Content-Length and, at HTTP/1.0, no chunking to fall back
  // on.
  const Case cases[] = {
      {"short body", "GET", 200, "hello", true},
      {"304 without a length", "GET", 304, "", true},
      {"HEAD of an empty reply", "HEAD", 301, "", true},
      {"HEAD of a long reply", "HEAD", 200, std::string(3000, 'x'), true},
      {"long body ends with the connection", "GET", 200, std::string(3000, 'x'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply;
    reply.status = c.status;
    reply.bytes = c.body;
    std::string out;
    ReplyPlan plan = render_reply(request(c.method, 0), true, reply, "D", out);
    EXPECT_EQ(plan.close_after, !c.keeps);
    EXPECT_EQ(out.find("Connection: keep-alive\r\n") != std::string::npos, c.keeps);
  }
}

// Starts from a reply already prepared to send a file, as when a range turns out to be invalid
// late. Had the old length of 10 survived, it would have been announced for a text of 14 bytes.
TEST(TextReplyTest, KeepsHeadersSetEarlierAndDropsAFileBody) {
  Reply reply;
  reply.set_header("Last-Modified", "then");
  reply.content_length = 10;
  reply.source = std::make_unique<FileBodySource>(UniqueFd(), ByteRange{0, 10}, 10);
  make_text_reply(reply, 416, "invalid range");
  EXPECT_EQ(*reply.find_header("Last-Modified"), "then");
  EXPECT_EQ(*reply.find_header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(test::body_text(reply), "invalid range\n");
  EXPECT_FALSE(reply.source);
  EXPECT_FALSE(reply.content_length);
  EXPECT_EQ(reason_phrase(416), "Requested Range Not Satisfiable");
}

}  // namespace
}  // namespace qm
