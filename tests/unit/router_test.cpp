/*
 * Passes request targets and methods through the fixture's get() and checks the reply's status,
 * headers, body and close_connection. A path that is not canonical leads to a 301, except for
 * CONNECT, and a target that cannot be used gives a 400 that closes the connection. One CONNECT
 * test goes on to a real file, to show that its path skips the redirect.
 */
#include "router.hpp"

#include <gtest/gtest.h>

#include <string>

#include "content_tree_test.hpp"
#include "url.hpp"

namespace qm {
namespace {

// Asterisk and CONNECT targets and path cleaning, before any file is looked at.
using RouterTest = test::ContentTreeTest;

TEST_F(RouterTest, CleaningRedirectsKeepTheQueryAndDependOnTheMethod) {
  struct Case {
    std::string target;
    std::string location;
  };
  // The query is carried over untouched, even an empty one: "/a//b?" keeps its "?". In the last
  // case only the slash right after the first stays encoded, which is enough to keep the Location
  // from starting with "//".
  const Case cases[] = {
      {"//app.js", "/app.js"},
      {"/a/./b", "/a/b"},
      {"/../x", "/x"},
      {"/a//b%20c", "/a/b%20c"},
      {"//app.js?v=1&w", "/app.js?v=1&w"},
      {"/a//b?", "/a/b?"},
      {"/x/../\xC3\xA9 \"q\"", "/%C3%A9%20%22q%22"},  // sent unencoded, encoded once
      {"/a//%7e%41", "/a/~A"},
      {"http://other.host//app.js?q", "/app.js?q"},
      {"http://other.host", "/"},
      // A decoded "%2F" must not turn the Location into a reference to another host.
      {"/.//%2Fevil.example", "/%2Fevil.example"},
      {"/x/..//%2F%2Fevil.example/p", "/%2F/evil.example/p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // GET gets the HTML link, HEAD the same headers without the body, and POST the redirect alone.
    Reply for_get = get(c.target, "GET");
    EXPECT_EQ(for_get.status, 301);
    EXPECT_EQ(header(for_get, "Location"), c.location);
    EXPECT_EQ(header(for_get, "Content-Type"), kHtml);
    EXPECT_EQ(test::body_text(for_get),
              "<a href=\"" + escape_html(c.location) + "\">Moved Permanently</a>.\n\n");

    Reply for_head = get(c.target, "HEAD");
    EXPECT_EQ(for_head.status, 301);
    EXPECT_EQ(header(for_head, "Location"), c.location);
    EXPECT_EQ(header(for_head, "Content-Type"), kHtml);
    EXPECT_EQ(test::body_text(for_head), "");

    Reply for_post = get(c.target, "POST");
    EXPECT_EQ(for_post.status, 301);
    EXPECT_EQ(header(for_post, "Location"), c.location);
    EXPECT_EQ(header(for_post, "Content-Type"), "<none>");
    EXPECT_EQ(test::body_text(for_post), "");
  }
  // The anchor's href is escaped for HTML.
  EXPECT_EQ(test::body_text(get("//x?a=1&b=2")),
            "<a href=\"/x?a=1&amp;b=2\">Moved Permanently</a>.\n\n");
}

// Only OPTIONS may ask about the server as a whole. PRI is here because the HTTP/2 preface arrives
// as a request for "*".
TEST_F(RouterTest, AsteriskTargets) {
  Reply options = get("*", "OPTIONS");
  EXPECT_EQ(options.status, 200);
  EXPECT_EQ(test::body_text(options), "");
  EXPECT_EQ(options.headers.size(), 0u);
  EXPECT_FALSE(options.close_connection);

  for (const char* method : {"GET", "PRI", "HEAD"}) {
    SCOPED_TRACE(method);
    Reply reply = get("*", method);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(test::body_text(reply), "");
    EXPECT_TRUE(reply.close_connection);
  }
}

TEST_F(RouterTest, ConnectRequests) {
  // An authority has no path, so it is redirected to "/", without a body as for POST.
  Reply authority = get("localhost:52064", "CONNECT");
  EXPECT_EQ(authority.status, 301);
  EXPECT_EQ(header(authority, "Location"), "/");
  EXPECT_EQ(header(authority, "Content-Type"), "<none>");
  EXPECT_EQ(test::body_text(authority), "");

  EXPECT_EQ(header(get("localhost:52064?x=1", "CONNECT"), "Location"), "/?x=1");

  // A path is served as it stands: no cleaning redirect.
  Reply path = get("//docs//a.txt", "CONNECT");
  // With GET, the doubled slashes would give a 301.
  EXPECT_EQ(path.status, 200);
  EXPECT_EQ(file_bytes(path), "0123456789");
}

// "%zz" is not a hexadecimal escape, so the target has no path to serve.
TEST_F(RouterTest, InvalidTargetIsAnswered400) {
  Reply reply = get("/a%zz");
  EXPECT_EQ(reply.status, 400);
  EXPECT_TRUE(reply.close_connection);
}

}  // namespace
}  // namespace qm
