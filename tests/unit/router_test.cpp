#include "router.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "http_date.hpp"
#include "listing.hpp"
#include "multipart.hpp"
#include "ranges.hpp"
#include "reply_text.hpp"
#include "temp_tree.hpp"
#include "unprivileged.hpp"
#include "url.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kIndexPage = "<!DOCTYPE html><title>home</title>\n";

Request make_request(std::string method, std::string target) {
  Request request;
  request.method = std::move(method);
  request.target = std::move(target);
  request.target_parts = parse_request_target(request.target, request.method == "CONNECT");
  return request;
}

std::string header(const Reply& reply, std::string_view name) {
  const std::string* value = reply.find_header(name);
  return value ? *value : "<none>";
}

// The bytes a file reply would send: every range read from its descriptor.
std::string file_bytes(const Reply& reply) {
  if (!reply.file()) return "<no file>";
  const FileBody& body = *reply.file();
  std::string out;
  for (std::size_t i = 0; i < body.ranges.size(); ++i) {
    append_delimiter(out, body, i);
    std::string chunk(static_cast<std::size_t>(body.ranges[i].length), '\0');
    ssize_t got = ::pread(body.file.get(), chunk.data(), chunk.size(), body.ranges[i].first);
    out.append(chunk.data(), got < 0 ? 0 : static_cast<std::size_t>(got));
  }
  append_delimiter(out, body, body.ranges.size());
  return out;
}

void expect_text_reply(const Reply& reply, int status, std::string_view text) {
  EXPECT_EQ(reply.status, status);
  EXPECT_EQ(test::body_text(reply), std::string(text) + "\n");
  EXPECT_EQ(header(reply, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(header(reply, "X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(reply.file());
}

// A content directory and, beside it, a directory outside the served tree:
//   site/index.html  site/app.js  site/.hidden  site/noext  site/docs/{a.txt,sub/}
//   site/blog/index.html  site/nested/index.html/  site/a?b/  site/100%.txt
//   site/dirlink -> docs  site/outlink -> ../outside/secret.txt  site/loop -> loop
//   outside/secret.txt
class RouterFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The permission checks read the tree as an unprivileged user.
    tree_.open_to_others();
    site_ = base_ / "site";
    fs::create_directories(site_ / "docs" / "sub");
    fs::create_directories(site_ / "blog");
    fs::create_directories(site_ / "nested" / "index.html");
    fs::create_directories(site_ / "a?b");
    fs::create_directories(base_ / "outside");
    test::write_file(site_ / "index.html", kIndexPage);
    test::write_file(site_ / "app.js", "console.log(1);\n");
    test::write_file(site_ / ".hidden", "hidden");
    test::write_file(site_ / "noext", "<!DOCTYPE HTML><p>sniffed</p>");
    test::write_file(site_ / "100%.txt", "full");
    test::write_file(site_ / "docs" / "a.txt", "0123456789");
    test::write_file(site_ / "blog" / "index.html", "<p>blog</p>");
    test::write_file(site_ / "nested" / "index.html" / "inner.txt", "");
    test::write_file(base_ / "outside" / "secret.txt", "outside");
    fs::create_directory_symlink("docs", site_ / "dirlink");
    fs::create_symlink("../outside/secret.txt", site_ / "outlink");
    fs::create_symlink("loop", site_ / "loop");
  }
  // The router's reply, with a listing read as the server reads it before writing.
  Reply get(std::string target, std::string method = "GET") const {
    Router router(site_.string(), media_types_);
    Reply reply = router.handle(make_request(std::move(method), std::move(target)));
    if (awaits_listing(reply)) read_listing(reply);
    return reply;
  }

  MediaTypeTable media_types_{MediaTypeFiles{}};  // built-in entries only
  const test::TempTree tree_{"qm-router"};
  const fs::path& base_ = tree_.root();
  fs::path site_;
};

TEST_F(RouterFixture, RootServesIndexPageWhole) {
  Reply reply = get("/");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(header(reply, "Content-Type"), kHtml);
  EXPECT_EQ(header(reply, "Accept-Ranges"), "bytes");
  struct stat status {};
  ASSERT_EQ(::stat((site_ / "index.html").c_str(), &status), 0);
  EXPECT_EQ(header(reply, "Last-Modified"), format_http_date(status.st_mtim.tv_sec));
  EXPECT_EQ(reply.content_length, static_cast<std::int64_t>(kIndexPage.size()));
  EXPECT_EQ(file_bytes(reply), kIndexPage);
  EXPECT_EQ(header(reply, "Content-Length"), "<none>");
}

TEST_F(RouterFixture, EveryMethodGetsTheFileReply) {
  for (const char* method : {"GET", "HEAD", "POST", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    Reply reply = get("/app.js", method);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(header(reply, "Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(reply.content_length, 16);
    EXPECT_EQ(file_bytes(reply), "console.log(1);\n");
  }
}

TEST_F(RouterFixture, CleaningRedirectsKeepTheQueryAndDependOnTheMethod) {
  struct Case {
    std::string target;
    std::string location;
  };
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
  EXPECT_EQ(test::body_text(get("//x?a=1&b=2")), "<a href=\"/x?a=1&amp;b=2\">Moved Permanently</a>.\n\n");
}

TEST_F(RouterFixture, CanonicalFormRedirectsOfTheFileHandler) {
  struct Case {
    std::string target;
    std::string location;
  };
  const Case cases[] = {
      {"/index.html", "./"},
      {"/docs/index.html?x=1", "./?x=1"},
      {"/nothing/index.html", "./"},
      {"/docs", "docs/"},
      {"/docs?x=1", "docs/?x=1"},
      {"/docs/sub?", "sub/"},
      {"/app.js/", "../app.js"},
      {"/app.js/?v=2", "../app.js?v=2"},
      {"/dirlink", "dirlink/"},
      // Names that a raw Location would misread are encoded.
      {"/a%3Fb", "a%3Fb/"},
      {"/100%25.txt/", "../100%25.txt"},
  };
  for (const Case& c : cases) {
    for (const char* method : {"GET", "HEAD", "POST"}) {
      SCOPED_TRACE(c.target + " " + method);
      Reply reply = get(c.target, method);
      EXPECT_EQ(reply.status, 301);
      EXPECT_EQ(header(reply, "Location"), c.location);
      EXPECT_EQ(header(reply, "Content-Type"), "<none>");
      EXPECT_EQ(test::body_text(reply), "");
      EXPECT_FALSE(reply.content_length.has_value());
      EXPECT_FALSE(reply.file());
    }
  }
}

TEST_F(RouterFixture, IndexRedirectDoesNotTouchTheFileSystem) {
  Router router((base_ / "missing").string(), media_types_);
  Reply reply = router.handle(make_request("GET", "/docs/index.html"));
  EXPECT_EQ(reply.status, 301);
  EXPECT_EQ(header(reply, "Location"), "./");
}

TEST_F(RouterFixture, DirectoryWithoutIndexIsListed) {
  Reply reply = get("/docs/");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(header(reply, "Content-Type"), kHtml);
  EXPECT_NE(header(reply, "Last-Modified"), "<none>");
  EXPECT_EQ(header(reply, "Accept-Ranges"), "<none>");
  EXPECT_FALSE(reply.file());
  EXPECT_FALSE(reply.content_length.has_value());
  EXPECT_EQ(test::body_text(reply), "<pre>\n<a href=\"a.txt\">a.txt</a>\n<a href=\"sub/\">sub/</a>\n</pre>\n");

  // Through a link to the directory, the same listing.
  EXPECT_EQ(test::body_text(get("/dirlink/")), test::body_text(reply));
}

TEST_F(RouterFixture, SubdirectoryIndexAndIndexThatIsADirectory) {
  Reply blog = get("/blog/");
  EXPECT_EQ(blog.status, 200);
  EXPECT_EQ(header(blog, "Content-Type"), kHtml);
  EXPECT_EQ(file_bytes(blog), "<p>blog</p>");

  Reply nested = get("/nested/");
  EXPECT_EQ(nested.status, 200);
  EXPECT_EQ(test::body_text(nested), "<pre>\n<a href=\"inner.txt\">inner.txt</a>\n</pre>\n");
}

TEST_F(RouterFixture, RootListingShowsHiddenFilesAndLinksWithoutSlash) {
  fs::remove(site_ / "index.html");
  Reply reply = get("/");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(test::body_text(reply),
            "<pre>\n"
            "<a href=\".hidden\">.hidden</a>\n"
            "<a href=\"100%25.txt\">100%.txt</a>\n"
            "<a href=\"a%3Fb/\">a?b/</a>\n"
            "<a href=\"app.js\">app.js</a>\n"
            "<a href=\"blog/\">blog/</a>\n"
            "<a href=\"dirlink\">dirlink</a>\n"
            "<a href=\"docs/\">docs/</a>\n"
            "<a href=\"loop\">loop</a>\n"
            "<a href=\"nested/\">nested/</a>\n"
            "<a href=\"noext\">noext</a>\n"
            "<a href=\"outlink\">outlink</a>\n"
            "</pre>\n");
  EXPECT_EQ(file_bytes(get("/.hidden")), "hidden");
}

// Root opens every file whatever its permissions: these run as an ordinary user.
TEST_F(RouterFixture, UnopenableIndexFallsBackToTheListing) {
  fs::permissions(site_ / "blog" / "index.html", fs::perms::none);
  test::run_unprivileged([&] {
    Reply reply = get("/blog/");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(test::body_text(reply), "<pre>\n<a href=\"index.html\">index.html</a>\n</pre>\n");
  });
}

TEST_F(RouterFixture, PermissionDeniedIs403) {
  fs::permissions(site_ / "app.js", fs::perms::none);
  fs::permissions(site_ / "docs", fs::perms::none);
  test::run_unprivileged([&] {
    expect_text_reply(get("/app.js"), 403, "403 Forbidden");
    expect_text_reply(get("/docs/a.txt"), 403, "403 Forbidden");
    EXPECT_EQ(file_bytes(get("/")), kIndexPage);  // the rest of the tree stays readable
  });
}

TEST_F(RouterFixture, MissingContentDirectoryGives404Everywhere) {
  Router router((base_ / "missing").string(), media_types_);
  for (const char* target : {"/", "/app.js", "/docs/"}) {
    SCOPED_TRACE(target);
    expect_text_reply(router.handle(make_request("GET", target)), 404, "404 page not found");
  }
}

TEST_F(RouterFixture, FileSystemErrorsMapToTextReplies) {
  expect_text_reply(get("/nope.txt"), 404, "404 page not found");
  expect_text_reply(get("/app.js/x"), 404, "404 page not found");  // not a directory
  expect_text_reply(get("/a%00b"), 500, "500 Internal Server Error");
  expect_text_reply(get("/docs%00/"), 500, "500 Internal Server Error");
  expect_text_reply(get("/loop"), 500, "500 Internal Server Error");
  expect_text_reply(get("/" + std::string(300, 'n')), 500, "500 Internal Server Error");
}

TEST_F(RouterFixture, FifoIsRefusedWithoutBlocking) {
  ASSERT_EQ(::mkfifo((site_ / "pipe").c_str(), 0644), 0);
  // No writer is attached: a blocking open or read would hang here.
  expect_text_reply(get("/pipe"), 403, "403 Forbidden");
  ASSERT_EQ(::mkfifo((site_ / "docs" / "index.html").c_str(), 0644), 0);
  expect_text_reply(get("/docs/"), 403, "403 Forbidden");
}

TEST_F(RouterFixture, LinksAreFollowedButDotDotCannotEscape) {
  Reply linked = get("/outlink");
  EXPECT_EQ(linked.status, 200);
  EXPECT_EQ(file_bytes(linked), "outside");

  // ".." segments are cleaned away by the router, by a redirect...
  Reply redirect = get("/../outside/secret.txt");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(header(redirect, "Location"), "/outside/secret.txt");
  expect_text_reply(get("/outside/secret.txt"), 404, "404 page not found");
  // ...and when hidden behind encoded slashes, by the file handler's own cleaning.
  expect_text_reply(get("/..%2Foutside%2Fsecret.txt"), 404, "404 page not found");
  expect_text_reply(get("/docs/..%2F..%2Foutside%2Fsecret.txt"), 404, "404 page not found");
  // CONNECT paths are not cleaned by the router; the file handler still is.
  expect_text_reply(get("/../outside/secret.txt", "CONNECT"), 404, "404 page not found");
}

TEST_F(RouterFixture, ContentDirectoryGivenAsRelativePathOrThroughALink) {
  fs::create_directory_symlink("site", base_ / "site-link");
  Router linked((base_ / "site-link").string(), media_types_);
  EXPECT_EQ(file_bytes(linked.handle(make_request("GET", "/app.js"))), "console.log(1);\n");

  fs::path previous = fs::current_path();
  fs::current_path(base_);
  Router relative("./site", media_types_);
  Reply reply = relative.handle(make_request("GET", "/docs/a.txt"));
  fs::current_path(previous);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(file_bytes(reply), "0123456789");
}

TEST_F(RouterFixture, AsteriskTargets) {
  Reply options = get("*", "OPTIONS");
  EXPECT_EQ(options.status, 200);
  EXPECT_EQ(test::body_text(options), "");
  EXPECT_TRUE(options.headers.empty());
  EXPECT_FALSE(options.close_connection);

  for (const char* method : {"GET", "PRI", "HEAD"}) {
    SCOPED_TRACE(method);
    Reply reply = get("*", method);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(test::body_text(reply), "");
    EXPECT_TRUE(reply.close_connection);
  }
}

TEST_F(RouterFixture, ConnectRequests) {
  Reply authority = get("localhost:52064", "CONNECT");
  EXPECT_EQ(authority.status, 301);
  EXPECT_EQ(header(authority, "Location"), "/");
  EXPECT_EQ(header(authority, "Content-Type"), "<none>");
  EXPECT_EQ(test::body_text(authority), "");

  EXPECT_EQ(header(get("localhost:52064?x=1", "CONNECT"), "Location"), "/?x=1");

  // A path is served as it stands: no cleaning redirect.
  Reply path = get("//docs//a.txt", "CONNECT");
  EXPECT_EQ(path.status, 200);
  EXPECT_EQ(file_bytes(path), "0123456789");
}

TEST_F(RouterFixture, InvalidTargetIsAnswered400) {
  Reply reply = get("/a%zz");
  EXPECT_EQ(reply.status, 400);
  EXPECT_TRUE(reply.close_connection);
}

TEST_F(RouterFixture, TypeIsSniffedWhenTheExtensionGivesNone) {
  Reply reply = get("/noext");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(header(reply, "Content-Type"), kHtml);
  ASSERT_TRUE(reply.file());
  EXPECT_EQ(::lseek(reply.file()->file.get(), 0, SEEK_CUR), 0) << "moved back to the start";
  EXPECT_EQ(file_bytes(reply), "<!DOCTYPE HTML><p>sniffed</p>");
}

TEST_F(RouterFixture, ConditionalAndRangeRequestsOnFiles) {
  std::string modified = header(get("/docs/a.txt"), "Last-Modified");
  ASSERT_NE(modified, "<none>");

  Request revalidate = make_request("GET", "/docs/a.txt");
  revalidate.if_modified_since = modified;
  Router router(site_.string(), media_types_);
  Reply not_modified = router.handle(revalidate);
  EXPECT_EQ(not_modified.status, 304);
  EXPECT_EQ(header(not_modified, "Last-Modified"), modified);
  EXPECT_EQ(header(not_modified, "Content-Type"), "<none>");
  EXPECT_FALSE(not_modified.file());

  Request partial = make_request("GET", "/docs/a.txt");
  partial.range = "bytes=-3";
  Reply ranged = router.handle(partial);
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(header(ranged, "Content-Range"), "bytes 7-9/10");
  EXPECT_EQ(header(ranged, "Accept-Ranges"), "bytes");
  EXPECT_EQ(header(ranged, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(file_bytes(ranged), "789");

  partial.range = "items=0-1";
  Reply invalid = router.handle(partial);
  expect_text_reply(invalid, 416, "invalid range");
  EXPECT_EQ(header(invalid, "Accept-Ranges"), "<none>");
  EXPECT_EQ(header(invalid, "Last-Modified"), modified);
}

TEST_F(RouterFixture, ListingRevalidationAndEpochTimes) {
  Router router(site_.string(), media_types_);
  Request request = make_request("GET", "/docs/");
  request.if_modified_since = header(router.handle(request), "Last-Modified");
  Reply not_modified = router.handle(request);
  EXPECT_EQ(not_modified.status, 304);
  EXPECT_EQ(header(not_modified, "Last-Modified"), "<none>");
  EXPECT_EQ(test::body_text(not_modified), "");

  // A file dated exactly at the epoch gets no Last-Modified.
  struct timespec epoch[2] = {{0, 0}, {0, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (site_ / "app.js").c_str(), epoch, 0), 0);
  Reply reply = get("/app.js");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(header(reply, "Last-Modified"), "<none>");
}

}  // namespace
}  // namespace qm
