// Writing replies: status line, header sanitising, framing and persistence.
#include <gtest/gtest.h>

#include "reply.hpp"
#include "request.hpp"

namespace qm {
namespace {

// The minor version picks between HTTP/1.0 and HTTP/1.1 behaviour, on which framing and
// persistence depend.
Request request(std::string method, int minor) {
  Request r;
  r.method = std::move(method);
  r.version_minor = minor;
  return r;
}

// The comparison is exact, so it also fixes the order: the reply's own headers first, then the
// length, then the date. The line feed added to the message is counted in the 19.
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
            "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "\r\n"
            "404 page not found\n");
  EXPECT_EQ(plan.framing, Framing::content_length);
  EXPECT_FALSE(plan.close_after);
}

// The chunk size is hexadecimal, bb8 for 3000, and the empty chunk after it tells the client that
// the body is complete.
TEST(RenderReplyTest, LongBodyIsOneChunkThenTheLastChunk) {
  Reply reply;
  reply.body = std::string(3000, 'x');
  std::string out;
  ReplyPlan plan = render_reply(request("GET", 1), true, reply, "D", out);
  EXPECT_EQ(plan.framing, Framing::chunked);
  EXPECT_EQ(out, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nDate: D\r\n\r\nbb8\r\n" +
                     std::string(3000, 'x') + "\r\n0\r\n\r\n");
}

TEST(RenderReplyTest, FileBodiesAnnounceTheirLengthAndLeaveTheBytesToTheCopy) {
  Reply reply;
  reply.content_length = 123456;
  // Holding a file at all is enough here, because rendering takes the length from content_length
  // and writes nothing but the head.
  reply.file.emplace();
  std::string out;
  ReplyPlan plan = render_reply(request("GET", 0), true, reply, "D", out);
  EXPECT_EQ(
      out,
      "HTTP/1.0 200 OK\r\nContent-Length: 123456\r\nConnection: keep-alive\r\nDate: D\r\n\r\n");
  EXPECT_TRUE(plan.send_body);
  EXPECT_FALSE(plan.close_after);
}

// Line breaks turn into spaces and the outer ones are trimmed, so the text after them stays inside
// the Location value instead of becoming a header line.
TEST(RenderReplyTest, HeaderValuesLoseLineBreaksAndOuterWhiteSpace) {
  Reply reply;
  reply.set_header("Location", "\r\n /x\r\nSet-Cookie: a=b\t\n");
  std::string out;
  render_reply(request("HEAD", 1), true, reply, "D", out);
  EXPECT_EQ(out, "HTTP/1.1 200 OK\r\nLocation: /x  Set-Cookie: a=b\r\nDate: D\r\n\r\n");
}

// Both connections close, but only HTTP/1.1 needs to be told, as it keeps connections open by
// default.
TEST(RenderReplyTest, ClosingRepliesSayItOnlyToHttp11) {
  Reply reply;
  reply.close_connection = true;
  std::string out11, out10;
  EXPECT_TRUE(render_reply(request("GET", 1), true, reply, "D", out11).close_after);
  EXPECT_TRUE(render_reply(request("GET", 0), true, reply, "D", out10).close_after);
  EXPECT_NE(out11.find("Connection: close\r\n"), std::string::npos);
  EXPECT_EQ(out10.find("Connection"), std::string::npos);
}

// Turning a planned file reply into a text one must drop the file and its length together, since
// the 14 bytes of text would not match the 10 announced. Headers set earlier stay.
TEST(TextReplyTest, KeepsHeadersSetEarlierAndDropsAFileBody) {
  Reply reply;
  reply.set_header("Last-Modified", "then");
  reply.content_length = 10;
  reply.file.emplace();
  make_text_reply(reply, 416, "invalid range");
  EXPECT_EQ(*reply.find_header("Last-Modified"), "then");
  EXPECT_EQ(*reply.find_header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(reply.body, "invalid range\n");
  EXPECT_FALSE(reply.file);
  EXPECT_FALSE(reply.content_length);
  EXPECT_EQ(reason_phrase(416), "Requested Range Not Satisfiable");
}

}  // namespace
}  // namespace qm
