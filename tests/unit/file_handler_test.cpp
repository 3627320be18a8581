/*
 * Checks what a request path turns into on disk: an index page, a file, a listing, a redirect or
 * an error text. Most tests send a request through the fixture's get(), and the ones that need
 * another content directory or extra request headers build a Router and call handle() themselves.
 * File replies are read back with file_bytes() and generated bodies with body_text(), because a
 * file travels as an open source and a listing as text. The tests share the fixture's site_ tree
 * and change it before sending, so a request must come after the change it is meant to see.
 */
#include "file_handler.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "content_tree_test.hpp"
#include "http_date.hpp"
#include "router.hpp"
#include "unprivileged.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

// File-system mapping, canonical redirects, index pages, listings and file replies, through
// the router that hands requests to the file handler.
using FileHandlerTest = test::ContentTreeTest;

TEST_F(FileHandlerTest, RootServesIndexPageWhole) {
  Reply reply = get("/");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(header(reply, "Content-Type"), kHtml);
  EXPECT_EQ(header(reply, "Accept-Ranges"), "bytes");
  // The expected date comes from the file itself, as the fixture's files have no fixed time. Only
  // whole seconds count, since an HTTP date has no finer part.
  struct stat status {};
  ASSERT_EQ(::stat((site_ / "index.html").c_str(), &status), 0);
  EXPECT_EQ(header(reply, "Last-Modified"), format_http_date(status.st_mtim.tv_sec));
  EXPECT_EQ(reply.content_length, static_cast<std::int64_t>(kIndexPage.size()));
  EXPECT_EQ(file_bytes(reply), kIndexPage);
  // The length travels in the content_length field and is not repeated among the reply's headers.
  EXPECT_EQ(header(reply, "Content-Length"), "<none>");
}

TEST_F(FileHandlerTest, EveryMethodGetsTheFileReply) {
  for (const char* method : {"GET", "HEAD", "POST", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    Reply reply = get("/app.js", method);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(header(reply, "Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(reply.content_length, 16);
    EXPECT_EQ(file_bytes(reply), "console.log(1);\n");
  }
}

// Locations are relative, so the client resolves them against the requested path: "./" from
// /docs/index.html gives /docs/, and "../app.js" from /app.js/ gives /app.js. A query is carried
// over, but an empty one, as in /docs/sub?, loses its question mark.
TEST_F(FileHandlerTest, CanonicalFormRedirectsOfTheFileHandler) {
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
      EXPECT_FALSE(reply.source);
    }
  }
}

TEST_F(FileHandlerTest, IndexRedirectDoesNotTouchTheFileSystem) {
  // With a root that does not exist, any lookup would end in 404. A 301 therefore shows that the
  // redirect is decided from the path alone.
  Router router((base_ / "missing").string(), media_types_);
  Reply reply = router.handle(make_request("GET", "/docs/index.html"));
  EXPECT_EQ(reply.status, 301);
  EXPECT_EQ(header(reply, "Location"), "./");
}

TEST_F(FileHandlerTest, DirectoryWithoutIndexIsListed) {
  Reply reply = get("/docs/");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(header(reply, "Content-Type"), kHtml);
  EXPECT_NE(header(reply, "Last-Modified"), "<none>");
  EXPECT_EQ(header(reply, "Accept-Ranges"), "<none>");
  EXPECT_FALSE(reply.source);
  EXPECT_FALSE(reply.content_length.has_value());
  // Entries come in name order, and a real directory gets a slash in both the href and the text,
  // so its link needs no further redirect.
  EXPECT_EQ(test::body_text(reply),
            "<pre>\n<a href=\"a.txt\">a.txt</a>\n<a href=\"sub/\">sub/</a>\n</pre>\n");

  // Through a link to the directory, the same listing.
  EXPECT_EQ(test::body_text(get("/dirlink/")), test::body_text(reply));
}

TEST_F(FileHandlerTest, SubdirectoryIndexAndIndexThatIsADirectory) {
  Reply blog = get("/blog/");
  EXPECT_EQ(blog.status, 200);
  EXPECT_EQ(header(blog, "Content-Type"), kHtml);
  EXPECT_EQ(file_bytes(blog), "<p>blog</p>");

  // The listing has inner.txt alone and no index.html/ entry: when the index is itself a
  // directory, its contents are listed in place of its parent's.
  Reply nested = get("/nested/");
  EXPECT_EQ(nested.status, 200);
  EXPECT_EQ(test::body_text(nested), "<pre>\n<a href=\"inner.txt\">inner.txt</a>\n</pre>\n");
}

TEST_F(FileHandlerTest, RootListingShowsHiddenFilesAndLinksWithoutSlash) {
  // The index page would otherwise answer for the root, so it has to go before the request.
  fs::remove(site_ / "index.html");
  Reply reply = get("/");
  EXPECT_EQ(reply.status, 200);
  // The order is by byte value: "." before "1" before letters, and "a?b" before "app.js" because
  // "?" sorts below "p". The href is percent-encoded while the text keeps the raw name, so
  // 100%.txt links to 100%25.txt. dirlink has no slash although it leads to a directory; following
  // it costs one redirect.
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
TEST_F(FileHandlerTest, UnopenableIndexFallsBackToTheListing) {
  fs::permissions(site_ / "blog" / "index.html", fs::perms::none);
  test::run_unprivileged([&] {
    Reply reply = get("/blog/");
    EXPECT_EQ(reply.status, 200);
    // Listing needs only the directory to be readable, so the index file that could not be opened
    // still appears by name.
    EXPECT_EQ(test::body_text(reply), "<pre>\n<a href=\"index.html\">index.html</a>\n</pre>\n");
  });
}

TEST_F(FileHandlerTest, PermissionDeniedIs403) {
  fs::permissions(site_ / "app.js", fs::perms::none);
  // The mode of a.txt is unchanged; its request fails because docs can no longer be searched.
  fs::permissions(site_ / "docs", fs::perms::none);
  test::run_unprivileged([&] {
    expect_text_reply(get("/app.js"), 403, "403 Forbidden");
    expect_text_reply(get("/docs/a.txt"), 403, "403 Forbidden");
    EXPECT_EQ(file_bytes(get("/")), kIndexPage);  // the rest of the tree stays readable
  });
}

TEST_F(FileHandlerTest, MissingContentDirectoryGives404Everywhere) {
  // Building the router on a missing directory succeeds, and the absence shows only when a request
  // is handled.
  Router router((base_ / "missing").string(), media_types_);
  for (const char* target : {"/", "/app.js", "/docs/"}) {
    SCOPED_TRACE(target);
    expect_text_reply(router.handle(make_request("GET", target)), 404, "404 page not found");
  }
}

TEST_F(FileHandlerTest, FileSystemErrorsMapToTextReplies) {
  expect_text_reply(get("/nope.txt"), 404, "404 page not found");
  expect_text_reply(get("/app.js/x"), 404, "404 page not found");  // not a directory
  // An encoded NUL must be caught before the path reaches a system call, which would stop reading
  // there: /docs%00/ would otherwise open docs.
  expect_text_reply(get("/a%00b"), 500, "500 Internal Server Error");
  expect_text_reply(get("/docs%00/"), 500, "500 Internal Server Error");
  expect_text_reply(get("/loop"), 500, "500 Internal Server Error");
  // 300 bytes is more than the usual limit of 255 for one path component, so this is a name the
  // system rejects, not one it fails to find.
  expect_text_reply(get("/" + std::string(300, 'n')), 500, "500 Internal Server Error");
}

TEST_F(FileHandlerTest, FifoIsRefusedWithoutBlocking) {
  ASSERT_EQ(::mkfifo((site_ / "pipe").c_str(), 0644), 0);
  // No writer is attached: a blocking open or read would hang here.
  expect_text_reply(get("/pipe"), 403, "403 Forbidden");
  // A FIFO as index page is refused outright. Only an index that cannot be opened falls back to
  // the listing.
  ASSERT_EQ(::mkfifo((site_ / "docs" / "index.html").c_str(), 0644), 0);
  expect_text_reply(get("/docs/"), 403, "403 Forbidden");
}

TEST_F(FileHandlerTest, LinksAreFollowedButDotDotCannotEscape) {
  // The restriction is on the path's text, not on where links lead: a link inside the site may
  // serve a file outside it.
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
  // Decoded, this is /docs/../../outside/secret.txt. Cleaning stops at the root and leaves
  // /outside/secret.txt, which is looked up inside the site and not found.
  expect_text_reply(get("/docs/..%2F..%2Foutside%2Fsecret.txt"), 404, "404 page not found");
  // CONNECT paths are not cleaned by the router; the file handler still is.
  expect_text_reply(get("/../outside/secret.txt", "CONNECT"), 404, "404 page not found");
}

TEST_F(FileHandlerTest, ContentDirectoryGivenAsRelativePathOrThroughALink) {
  fs::create_directory_symlink("site", base_ / "site-link");
  Router linked((base_ / "site-link").string(), media_types_);
  EXPECT_EQ(file_bytes(linked.handle(make_request("GET", "/app.js"))), "console.log(1);\n");

  fs::path previous = fs::current_path();
  // The working directory belongs to the whole process. It must stay at base_ until the request is
  // handled, and it is put back before the checks so that later tests are unaffected.
  fs::current_path(base_);
  Router relative("./site", media_types_);
  Reply reply = relative.handle(make_request("GET", "/docs/a.txt"));
  fs::current_path(previous);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(file_bytes(reply), "0123456789");
}

TEST_F(FileHandlerTest, TypeIsSniffedWhenTheExtensionGivesNone) {
  Reply reply = get("/noext");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(header(reply, "Content-Type"), kHtml);
  ASSERT_TRUE(reply.source);
  // Sniffing has to look at the first bytes, yet the body must still start at byte 0 and be
  // complete.
  EXPECT_EQ(file_bytes(reply), "<!DOCTYPE HTML><p>sniffed</p>");
}

TEST_F(FileHandlerTest, ConditionalAndRangeRequestsOnFiles) {
  std::string modified = header(get("/docs/a.txt"), "Last-Modified");
  ASSERT_NE(modified, "<none>");

  Request revalidate = make_request("GET", "/docs/a.txt");
  // Sending back the exact date just received counts as unmodified, so equality is enough for a
  // 304.
  revalidate.if_modified_since = modified;
  Router router(site_.string(), media_types_);
  Reply not_modified = router.handle(revalidate);
  EXPECT_EQ(not_modified.status, 304);
  EXPECT_EQ(header(not_modified, "Last-Modified"), modified);
  EXPECT_EQ(header(not_modified, "Content-Type"), "<none>");
  EXPECT_FALSE(not_modified.source);

  Request partial = make_request("GET", "/docs/a.txt");
  // A suffix range counts from the end: the last 3 of 10 bytes are offsets 7 to 9.
  partial.range = "bytes=-3";
  Reply ranged = router.handle(partial);
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(header(ranged, "Content-Range"), "bytes 7-9/10");
  EXPECT_EQ(header(ranged, "Accept-Ranges"), "bytes");
  EXPECT_EQ(header(ranged, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(file_bytes(ranged), "789");

  // A unit other than bytes is answered with 416 here, not ignored. The error reply drops
  // Accept-Ranges but keeps Last-Modified.
  partial.range = "items=0-1";
  Reply invalid = router.handle(partial);
  expect_text_reply(invalid, 416, "invalid range");
  EXPECT_EQ(header(invalid, "Accept-Ranges"), "<none>");
  EXPECT_EQ(header(invalid, "Last-Modified"), modified);
}

TEST_F(FileHandlerTest, ListingRevalidationAndEpochTimes) {
  Router router(site_.string(), media_types_);
  Request request = make_request("GET", "/docs/");
  // The first request is handled before the assignment, so it carries no condition and returns the
  // full listing with its date.
  request.if_modified_since = header(router.handle(request), "Last-Modified");
  Reply not_modified = router.handle(request);
  EXPECT_EQ(not_modified.status, 304);
  // Unlike the 304 for a file, the one for a listing does not repeat the date.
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
