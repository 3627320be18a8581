// The file server over real sockets against a fixture tree: index pages, redirects,
// listings, error replies, methods, framing of listings, files that change while they
// are sent, clients that leave during a copy, media types, and real clients (curl,
// Python's http.client).
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "media_types.hpp"
#include "raw_client.hpp"
#include "same_bytes.hpp"
#include "temp_tree.hpp"
#include "test_server.hpp"
#include "unprivileged.hpp"

namespace qm::test {
namespace {

namespace fs = std::filesystem;

// Comes to 4,194,427 bytes. The odd 123 keep the size off any round block boundary, so a copy done
// in blocks has to end with a short one.
constexpr std::size_t kBigFileSize = 4 * 1024 * 1024 + 123;
// Larger than what the kernel buffers on both ends of a loopback connection hold before the
// client reads, so the server is still copying when the test changes the file.
constexpr std::size_t kChangingFileSize = 16 * 1024 * 1024;
constexpr int kLongListingEntries = 100;
constexpr const char* kHtmlType = "text/html; charset=utf-8";
constexpr const char* kTextType = "text/plain; charset=utf-8";

const std::string kIndexHtml =
    "<!DOCTYPE html>\n<html><head><title>Quillmarrow</title>\n"
    "<link rel=\"stylesheet\" href=\"style.css\"><script src=\"app.js\"></script></head>\n"
    "<body><img src=\"logo.png\" alt=\"logo\"></body></html>\n";
const std::string kStyleCss = "body { font-family: sans-serif; margin: 0; }\n";
const std::string kAppJs = "document.title = 'Quillmarrow';\n";

// A string literal with its embedded NUL bytes, the terminating one left out.
template <std::size_t N>
std::string binary(const char (&bytes)[N]) {
  // N counts the terminating NUL, hence N - 1. Passing the length is what keeps the embedded NULs:
  // the constructor that takes a bare pointer would stop at the first one.
  return std::string(bytes, N - 1);
}

// When editing these bytes, keep a hex digit from directly following a \x escape and an octal
// digit from directly following \0, because the compiler would take it into the escape and change
// the data.
const std::string kPng = binary(
    "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89"
    "\0\0\0\rIDATx\x9c\x63\xf8\x0f\0\0\x01\x01\0\x05\x18\xd8N\0\0\0\0IEND\xae\x42`\x82");
const std::string kWoff2 = binary("wOF2\0\x01\0\0\0\0\0\x58\0\x0a\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0");

// The number is padded to three digits so that the order by name equals the order by number
// (entry-009 before entry-010). long_listing() depends on that.
std::string long_entry_name(int i) {
  char name[64];
  std::snprintf(name, sizeof name, "entry-%03d-with-a-rather-long-name.txt", i);
  return name;
}

// Builds the body expected for /long/. Counting up gives the sorted order, and the names hold only
// letters, digits, hyphens and a dot, so the same text can stand in the address and in the link
// text without any escaping.
std::string long_listing() {
  std::string body = "<pre>\n";
  for (int i = 0; i < kLongListingEntries; ++i) {
    std::string name = long_entry_name(i);
    body += "<a href=\"" + name + "\">" + name + "</a>\n";
  }
  return body + "</pre>\n";
}

// Entries of /linked/ whose names mean something in HTML or in a URL; each file holds its own
// name, and the directory's index page the directory's.
const std::vector<std::string> kLinkedNames = {
    "x&copy.txt",
    "q&lt;.txt",
    "amp&amp;.txt",
    "r&quot.txt",
    "a&b.txt",
    "d&copy/",
    "less<more>.txt",
    "\"double\".txt",
    "it's.txt",
    "#hash.txt",
    "what?.txt",
    "100%.txt",
    "with space.txt",
    "a:b.txt",
    "$+,;=@.txt",
    "caf\xc3\xa9.txt",
    "\xe6\x97\xa5\xe6\x9c\xac.txt",
};

// One fixture tree and one server, started on port_, are shared by the tests of this suite. A test
// that adds a file must therefore remove it again or put it where no other test looks, and must
// not alter the files made by build_site().
class FilesTest : public FileServerSuite<FilesTest> {
 public:
  // The order matters: the tree has to exist before the site is written into it, and both the site
  // and the media type table are complete before the server starts on them.
  static void set_up_suite() {
    make_tree("qm-files");
    // The permission checks read the site as an unprivileged user.
    tree_->open_to_others();
    build_site();

    // The type given for *.mjs is deliberately wrong. MediaTypesOverTheWire expects
    // text/javascript for app.mjs, which shows that this entry loses to the built-in one, while
    // *.cst shows that an entry from this file does take effect.
    media_types_ = media_types_from_globs(root_ / "globs2",
                                          "# weight:type:pattern\n"
                                          "50:font/woff2:*.woff2\n"
                                          "50:text/plain:*.txt\n"
                                          "50:text/x-custom:*.cst\n"
                                          "50:application/x-not-javascript:*.mjs\n"
                                          "50:application/octet-stream:*.bin\n");
    port_ = start_file_server(site_, media_types_);
  }

  // Lays out the files that the tests name in their requests. Modification times are set after the
  // writing, since a later write to a file, or a new entry in a directory, would move them to the
  // present.
  static void build_site() {
    write_file(site_ / "index.html", kIndexHtml);
    write_file(site_ / "style.css", kStyleCss);
    write_file(site_ / "app.js", kAppJs);
    write_file(site_ / "app.mjs", "export const answer = 42;\n");
    write_file(site_ / "logo.png", kPng);
    write_file(site_ / "photo.PNG", kPng);
    write_file(site_ / "font.woff2", kWoff2);
    write_file(site_ / "page", "<!DOCTYPE html><p>no extension</p>\n");
    write_file(site_ / "blank", "");
    write_file(site_ / "data.cst", "custom\n");
    write_file(site_ / "ten.txt", kProbeBody);
    write_file(site_ / ".hidden", "hidden file\n");
    write_file(site_ / "big.bin", byte_pattern(kBigFileSize));
    // These files get a fixed time so that tests can compare Last-Modified with a constant and
    // send an If-Modified-Since that matches to the second.
    for (const char* name : {"index.html", "style.css", "app.js", "ten.txt", "big.bin"})
      set_mtime(site_ / name, kFileTime);

    fs::create_directories(site_ / "docs");
    write_file(site_ / "docs" / "index.html", "<p>docs</p>\n");

    // The names here need care in a listing: a colon that could pass for a URL scheme, a question
    // mark that would start a query, a space, and a "<" that would open a tag. The expected text
    // is spelled out in DirectoryWithoutIndexPageIsListed, so a new entry here must be added there
    // too.
    const fs::path plain = site_ / "plain";
    fs::create_directories(plain / "a:b");
    write_file(plain / ".secret", "secret\n");
    write_file(plain / "a?b.txt", "question\n");
    write_file(plain / "read me.md", "# read me\n");
    write_file(plain / "x<y", "less\n");
    // A relative link target is resolved from the directory that holds the link, so "../docs" from
    // plain/ leads to the docs/ directory of the site.
    fs::create_directory_symlink("../docs", plain / "link");
    // Has to stay after the last entry made in plain/, because creating an entry updates the
    // directory's own time. The listing's Last-Modified and its 304 reply are checked against this
    // value.
    set_mtime(plain, kDirectoryTime);

    // Only the two files lose their permissions; the directory stays readable. Its names can thus
    // be listed while opening either file is refused.
    const fs::path locked = site_ / "locked";
    fs::create_directories(locked);
    write_file(locked / "index.html", "<p>locked</p>\n");
    write_file(locked / "secret.txt", "locked\n");
    fs::permissions(locked / "index.html", fs::perms::none);
    fs::permissions(locked / "secret.txt", fs::perms::none);

    // An index page that is itself a directory: its own listing is sent.
    fs::create_directories(site_ / "odd" / "index.html");
    write_file(site_ / "odd" / "index.html" / "inner.txt", "inner\n");

    // A trailing slash in the name marks a directory, which gets an index page instead of being a
    // file itself. "a&b.txt" becomes linked/a&b.txt holding "a&b.txt"; "d&copy/" becomes
    // linked/d&copy/index.html holding "d&copy/". BrowserOpensEveryListingLink uses the content to
    // tell which entry a link opened.
    for (const std::string& name : kLinkedNames) {
      const fs::path entry = site_ / "linked" / name;
      fs::create_directories(name.ends_with('/') ? entry : entry.parent_path());
      write_file(name.ends_with('/') ? entry / "index.html" : entry, name);
    }

    const fs::path long_dir = site_ / "long";
    fs::create_directories(long_dir);
    for (int i = 0; i < kLongListingEntries; ++i) write_file(long_dir / long_entry_name(i), "x");
  }
};

TEST_F(FilesTest, RootServesTheIndexPage) {
  // The request offers gzip and br, yet the reply must be the plain file: the length and body are
  // those of kIndexHtml, and neither Content-Encoding nor Vary may appear.
  HttpReply reply = fetch(port_, request("GET", "/", "Accept-Encoding: gzip, br\r\n"));
  EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(header_or_none(reply, "Content-Type"), kHtmlType);
  EXPECT_EQ(header_or_none(reply, "Accept-Ranges"), "bytes");
  EXPECT_EQ(header_or_none(reply, "Last-Modified"), kFileDate);
  EXPECT_EQ(header_or_none(reply, "Content-Length"), std::to_string(kIndexHtml.size()));
  EXPECT_EQ(header_or_none(reply, "Cache-Control"), "no-cache");
  EXPECT_TRUE(reply.has_header("Date"));
  EXPECT_EQ(reply.body, kIndexHtml);
  for (const char* absent : {"ETag", "Expires", "Vary", "Content-Encoding", "Set-Cookie", "Server",
                             "Transfer-Encoding", "Connection"}) {
    EXPECT_FALSE(reply.has_header(absent)) << absent;
  }
}

// A client may keep a copy of any reply but asks again before it uses it: every reply the
// server renders says so, just before Date. A refusal is fixed bytes without it.
TEST_F(FilesTest, EveryRenderedReplyAsksToBeRevalidated) {
  struct Case {
    const char* name;
    std::string bytes;
    int status;
  };
  // Exactly the time given to app.js in build_site(). An equal time already counts as not
  // modified, so the reply is 304 rather than 200.
  const std::string since = std::string("If-Modified-Since: ") + kFileDate + "\r\n";
  // One case for each way a reply comes about. ten.txt holds ten bytes, so "0-1" is a plain
  // partial reply, "0-1,4-5" has two separate parts and needs a multipart body, and "50-" starts
  // past the end and gives 416.
  const std::vector<Case> cases = {
      {"file", request("GET", "/app.js"), 200},
      {"HEAD", request("HEAD", "/app.js"), 200},
      {"not modified", request("GET", "/app.js", since), 304},
      {"listing not modified",
       request("GET", "/plain/", "If-Modified-Since: " + std::string(kDirectoryDate) + "\r\n"),
       304},
      {"range", request("GET", "/ten.txt", "Range: bytes=0-1\r\n"), 206},
      {"multipart ranges", request("GET", "/ten.txt", "Range: bytes=0-1,4-5\r\n"), 206},
      {"unsatisfiable range", request("GET", "/ten.txt", "Range: bytes=50-\r\n"), 416},
      {"precondition failed", request("GET", "/ten.txt", "If-Match: \"x\"\r\n"), 412},
      {"cleaned path", request("GET", "//app.js"), 301},
      {"directory without its slash", request("GET", "/docs"), 301},
      {"listing", request("GET", "/plain/"), 200},
      {"chunked listing", request("GET", "/long/"), 200},
      {"not found", request("GET", "/nope"), 404},
      {"asterisk", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", 200},
      {"failed expectation", request("GET", "/app.js", "Expect: foo\r\n"), 417},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    client.send(c.bytes);
    // A HEAD reply may announce a length without sending a body, so the reader is told not to wait
    // for one.
    HttpReply reply = client.read_reply(c.bytes.starts_with("HEAD"));
    EXPECT_EQ(reply.status, c.status);
    // An assertion rather than an expectation, because last[-2] below would reach before the start
    // of a shorter header list.
    ASSERT_GE(reply.headers.size(), 2u);
    using Field = std::pair<std::string, std::string>;
    // Indexing back from the end fixes the position as well as the presence: Cache-Control must be
    // the last header but one, and Date the last.
    const auto last = reply.headers.end();
    EXPECT_EQ(last[-2], Field("Cache-Control", "no-cache"));
    EXPECT_EQ(last[-1].first, "Date");
    // The position check alone would miss a second Cache-Control further up, so the count must be
    // exactly one.
    EXPECT_EQ(std::count_if(reply.headers.begin(), last,
                            [](const Field& field) { return field.first == "Cache-Control"; }),
              1);
  }
  // HTTP/1.1 requires a Host header; leaving it out draws the 400 refusal.
  HttpReply refused = fetch(port_, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(refused.status, 400);
  EXPECT_FALSE(refused.has_header("Cache-Control"));
}

TEST_F(FilesTest, RedirectsToTheCanonicalForm) {
  struct Case {
    const char* target;
    const char* location;
    bool from_router;  // path cleaning: an HTML body for GET, its type for GET and HEAD
    const char* get_body;
  };
  // Two kinds of redirect. Path cleaning happens before any file is looked up, so "/a/./b" moves
  // to "/a/b" although neither exists, and its Location starts at the root. The others are
  // relative to the requested address: "/app.js/" counts as a directory, so "../app.js" resolves
  // to "/app.js". In both kinds the query string is carried over.
  const std::vector<Case> cases = {
      {"//app.js", "/app.js", true, "<a href=\"/app.js\">Moved Permanently</a>.\n\n"},
      {"/a/./b", "/a/b", true, "<a href=\"/a/b\">Moved Permanently</a>.\n\n"},
      {"/../x", "/x", true, "<a href=\"/x\">Moved Permanently</a>.\n\n"},
      {"/a//b%20c", "/a/b%20c", true, "<a href=\"/a/b%20c\">Moved Permanently</a>.\n\n"},
      {"//app.js?v=1", "/app.js?v=1", true, "<a href=\"/app.js?v=1\">Moved Permanently</a>.\n\n"},
      {"//x&y", "/x&y", true, "<a href=\"/x&amp;y\">Moved Permanently</a>.\n\n"},
      {"//caf%C3%A9", "/caf%C3%A9", true, "<a href=\"/caf%C3%A9\">Moved Permanently</a>.\n\n"},
      {"http://example.com//app.js", "/app.js", true,
       "<a href=\"/app.js\">Moved Permanently</a>.\n\n"},
      {"/index.html", "./", false, ""},
      {"/docs/index.html?x=1", "./?x=1", false, ""},
      {"/missing/index.html", "./", false, ""},
      {"/docs", "docs/", false, ""},
      {"/docs?x=1", "docs/?x=1", false, ""},
      {"/app.js/", "../app.js", false, ""},
      {"/app.js/?v=2", "../app.js?v=2", false, ""},
      {"/plain/a:b", "./a:b/", false, ""},       // encoded like a listing link, so ":" is no scheme
      {"/linked/d&copy", "d&copy/", false, ""},  // a header, not HTML: "&" stays as it is
  };
  for (const auto& c : cases) {
    // The three methods get different replies to a cleaned path: GET has a type and a body, HEAD
    // the type alone, and POST neither.
    for (const char* method : {"GET", "HEAD", "POST"}) {
      SCOPED_TRACE(std::string(method) + " " + c.target);
      const bool head = std::string_view(method) == "HEAD";
      const bool get = std::string_view(method) == "GET";
      RawClient client(port_);
      client.send(request(method, c.target));
      HttpReply reply = client.read_reply(head);
      EXPECT_EQ(reply.status_line, "HTTP/1.1 301 Moved Permanently");
      EXPECT_EQ(header_or_none(reply, "Location"), c.location);
      EXPECT_EQ(header_or_none(reply, "Content-Type"),
                c.from_router && (get || head) ? kHtmlType : "(none)");
      EXPECT_EQ(reply.body, c.from_router && get ? c.get_body : "");
      if (!c.from_router) {
        // A redirect of the second kind announces an empty body with length 0, except in reply to
        // HEAD, where no length is sent.
        EXPECT_EQ(header_or_none(reply, "Content-Length"), head ? "(none)" : "0");
      }
      // Sends more over the same connection, so a reply whose framing did not match its bytes
      // would show up here.
      EXPECT_TRUE(still_usable(client));
    }
  }
}

TEST_F(FilesTest, DirectoryWithoutIndexPageIsListed) {
  HttpReply reply = fetch(port_, request("GET", "/plain/"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(header_or_none(reply, "Content-Type"), kHtmlType);
  EXPECT_EQ(header_or_none(reply, "Last-Modified"), kDirectoryDate);
  EXPECT_EQ(header_or_none(reply, "Content-Length"), std::to_string(reply.body.size()));
  // Entries come in byte order, in which "." sorts before letters and ":" before "?". A directory
  // gets a trailing slash, but the link to a directory is listed under its bare name. The address
  // is percent-encoded and the text HTML-escaped, so "x<y" appears once as x%3Cy and once as
  // x&lt;y. The "./" before a:b/ stops a browser from reading "a:" as a scheme.
  EXPECT_EQ(reply.body,
            "<pre>\n"
            "<a href=\".secret\">.secret</a>\n"
            "<a href=\"./a:b/\">a:b/</a>\n"
            "<a href=\"a%3Fb.txt\">a?b.txt</a>\n"
            "<a href=\"link\">link</a>\n"
            "<a href=\"read%20me.md\">read me.md</a>\n"
            "<a href=\"x%3Cy\">x&lt;y</a>\n"
            "</pre>\n");
}

TEST_F(FilesTest, IndexPageThatIsADirectoryIsListed) {
  HttpReply reply = fetch(port_, request("GET", "/odd/"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(header_or_none(reply, "Content-Type"), kHtmlType);
  EXPECT_EQ(reply.body, "<pre>\n<a href=\"inner.txt\">inner.txt</a>\n</pre>\n");
}

TEST_F(FilesTest, ListedNamesAreServedByTheirLinks) {
  struct Case {
    const char* target;
    const char* body;
  };
  // The addresses are those that a listing gives, except that link/ has its slash added here to
  // skip the redirect. a:b is an empty directory, so its listing is the bare frame with no
  // entries.
  const std::vector<Case> cases = {
      {"/plain/.secret", "secret\n"},     {"/.hidden", "hidden file\n"},
      {"/plain/a%3Fb.txt", "question\n"}, {"/plain/read%20me.md", "# read me\n"},
      {"/plain/x%3Cy", "less\n"},         {"/plain/a:b/", "<pre>\n</pre>\n"},
      {"/plain/link/", "<p>docs</p>\n"},  // a link to a directory is followed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    HttpReply reply = fetch(port_, request("GET", c.target));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, c.body);
  }
}

TEST_F(FilesTest, BrowserOpensEveryListingLink) {
  // The listing read by an HTML parser, as a browser reads it: each link's address opens the
  // entry that its text names.
  std::vector<std::string> names = kLinkedNames;
  // Sorts like the server's listing. std::string compares bytes as unsigned values, so the names
  // that start with or contain UTF-8 bytes above 0x7f are placed after their ASCII counterparts.
  std::sort(names.begin(), names.end());
  std::string expected;
  for (const std::string& name : names) expected += name + "\t200 " + name + "\n";
  // For each link the script prints the link text, a tab, the status and the body. As each entry
  // holds its own name, a correct line repeats that name, for example "a&b.txt", a tab, then "200
  // a&b.txt". Standard error is merged in so that a failure of the script appears in the
  // comparison.
  EXPECT_EQ(run_command("python3 '" QM_HTTP_TEST_SCRIPTS "/follow_links.py' '" + url("/linked/") +
                        "' 2>&1"),
            expected);
}

TEST_F(FilesTest, UnopenableFilesInDirectories) {
  // A server of an ordinary user: root could open the locked files.
  run_unprivileged([] {
    // The suite's shared server is not used here. This one is started inside the callback so that
    // it opens files with the reduced rights.
    ServeOptions options;
    options.content_directory = site_.string();
    options.media_types = media_types_;
    const std::uint16_t port = start_server(options);
    // locked/ does have an index.html, but it cannot be opened. The reply is then the listing, not
    // a 403; asking for an unreadable file by its own name is what gives the 403 below.
    HttpReply listing = fetch(port, request("GET", "/locked/"));
    EXPECT_EQ(listing.status, 200);
    EXPECT_EQ(listing.body,
              "<pre>\n<a href=\"index.html\">index.html</a>\n"
              "<a href=\"secret.txt\">secret.txt</a>\n</pre>\n");

    HttpReply forbidden = fetch(port, request("GET", "/locked/secret.txt"));
    EXPECT_EQ(forbidden.status, 403);
    EXPECT_EQ(forbidden.body, "403 Forbidden\n");
  });
}

TEST_F(FilesTest, ErrorRepliesAreTextReplies) {
  struct Case {
    const char* target;
    const char* status_line;
    const char* body;
  };
  // "/ten.txt/inside" treats a regular file as a directory and is answered like a missing file.
  // "%00" decodes to a NUL byte, which no file name can contain, and this is reported as a server
  // error instead of a 404.
  const std::vector<Case> cases = {
      {"/nope", "HTTP/1.1 404 Not Found", "404 page not found\n"},
      {"/ten.txt/inside", "HTTP/1.1 404 Not Found", "404 page not found\n"},
      {"/a%00b", "HTTP/1.1 500 Internal Server Error", "500 Internal Server Error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    RawClient client(port_);
    client.send(request("GET", c.target));
    HttpReply reply = client.read_reply();
    EXPECT_EQ(reply.status_line, c.status_line);
    EXPECT_EQ(header_or_none(reply, "Content-Type"), kTextType);
    EXPECT_EQ(header_or_none(reply, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(reply.body, c.body);
    EXPECT_TRUE(still_usable(client));
  }
}

TEST_F(FilesTest, EncodedDotSegmentsStayInsideTheContentDirectory) {
  // The file really exists outside the site, so a 404 below means that the server did not climb to
  // it, not that there was nothing to find.
  write_file(root_ / "outside.txt", "outside\n");
  struct Case {
    const char* target;
    int status;
    const char* body;
  };
  // Encoded dots are not cleaned by a redirect: the cases expect 404 or 200, not 301. They are
  // resolved after decoding, with the root as the upper limit, so "/%2e%2e/ten.txt" ends up at
  // /ten.txt and is served.
  const std::vector<Case> cases = {
      {"/%2e%2e/outside.txt", 404, "404 page not found\n"},
      {"/docs/%2E%2E/%2e%2e/outside.txt", 404, "404 page not found\n"},
      {"/..%2foutside.txt", 404, "404 page not found\n"},
      {"/%2e%2e/ten.txt", 200, "0123456789"},  // ".." never climbs above the root
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    HttpReply reply = fetch(port_, request("GET", c.target));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
}

TEST_F(FilesTest, MissingContentDirectoryAnswers404Everywhere) {
  ServeOptions options;
  options.content_directory = (root_ / "does-not-exist").string();
  options.media_types = media_types_;
  std::uint16_t port = start_server(options);
  // "/index.htm" is spelled without the final "l" on purpose. A path ending in /index.html is
  // redirected to "./" before the file is looked up, even when it is missing, and so would give
  // 301 here.
  for (const char* target : {"/", "/index.htm", "/docs/"}) {
    SCOPED_TRACE(target);
    HttpReply reply = fetch(port, request("GET", target));
    EXPECT_EQ(reply.status_line, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(header_or_none(reply, "Content-Type"), kTextType);
    EXPECT_EQ(reply.body, "404 page not found\n");
  }
}

TEST_F(FilesTest, HeadHasTheHeadersOfGetAndNoBody) {
  // Covers the different sources of a reply: index page, sniffed or known type, large file, empty
  // file, listing and error.
  for (const char* target : {"/", "/app.js", "/big.bin", "/blank", "/plain/", "/nope"}) {
    SCOPED_TRACE(target);
    HttpReply get = fetch(port_, request("GET", target));
    RawClient client(port_);
    client.send(request("HEAD", target));
    HttpReply head = client.read_reply(true);
    EXPECT_EQ(head.status_line, get.status_line);
    // Date is left out because the two requests may fall into different seconds. All other
    // headers, the length included, must be equal.
    EXPECT_EQ(headers_but(head, {"Date"}), headers_but(get, {"Date"}));
    EXPECT_TRUE(still_usable(client)) << "HEAD sent a body";
  }
}

TEST_F(FilesTest, OtherMethodsAreServedLikeGet) {
  for (const char* target : {"/ten.txt", "/", "/plain/"}) {
    HttpReply get = fetch(port_, request("GET", target));
    for (const char* method : {"POST", "PUT", "DELETE", "PATCH"}) {
      SCOPED_TRACE(std::string(method) + " " + target);
      RawClient client(port_);
      // The request body is never read by the handler; it is skipped.
      client.send(request(method, target, "Content-Length: 5\r\n") + "hello");
      // If the five bytes of "hello" were left unread, they would be taken for the start of the
      // next request on this connection; still_usable() below would then fail.
      HttpReply reply = client.read_reply();
      EXPECT_EQ(reply.status_line, get.status_line);
      EXPECT_EQ(headers_but(reply, {"Date"}), headers_but(get, {"Date"}));
      EXPECT_EQ(reply.body, get.body);
      EXPECT_TRUE(still_usable(client));
    }
  }
}

TEST_F(FilesTest, AsteriskAndConnectTargets) {
  {
    // With OPTIONS, "*" addresses the server as a whole and not a file, so the reply is an empty
    // 200 and the connection stays open.
    RawClient client(port_);
    client.send("OPTIONS * HTTP/1.1\r\nHost: localhost\r\n\r\n");
    HttpReply reply = client.read_reply();
    EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(header_or_none(reply, "Content-Length"), "0");
    EXPECT_EQ(reply.body, "");
    EXPECT_TRUE(still_usable(client));
  }
  // With any other method "*" names nothing. The second string is the preface with which an HTTP/2
  // client opens a connection; it is refused in the same way, and the server closes afterwards.
  for (const std::string& bytes : {std::string("GET * HTTP/1.1\r\nHost: localhost\r\n\r\n"),
                                   std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")}) {
    SCOPED_TRACE(bytes);
    RawClient client(port_);
    client.send(bytes);
    HttpReply reply = client.read_reply();
    EXPECT_EQ(reply.status_line, "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(header_or_none(reply, "Connection"), "close");
    EXPECT_EQ(reply.body, "");
    EXPECT_TRUE(client.closed_by_server());
  }
  {
    // The target of CONNECT is a host and port without a path. The empty path is cleaned to "/",
    // and as the method is neither GET nor HEAD, the redirect has no type and no body, like the
    // POST case in RedirectsToTheCanonicalForm.
    RawClient client(port_);
    client.send("CONNECT localhost:52064 HTTP/1.1\r\nHost: localhost:52064\r\n\r\n");
    HttpReply reply = client.read_reply();
    EXPECT_EQ(reply.status_line, "HTTP/1.1 301 Moved Permanently");
    EXPECT_EQ(header_or_none(reply, "Location"), "/");
    EXPECT_FALSE(reply.has_header("Content-Type"));
    EXPECT_EQ(reply.body, "");
  }
}

TEST_F(FilesTest, ListingFraming) {
  const std::string expected = long_listing();
  // Guards the premise of this test: a listing that fitted the buffer would be sent with a
  // Content-Length, and the chunked path would go untested.
  ASSERT_GT(expected.size(), kReplyBufferBytes);
  {
    RawClient client(port_);
    client.send(request("GET", "/long/"));
    HttpReply reply = client.read_reply();
    EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(header_or_none(reply, "Transfer-Encoding"), "chunked");
    EXPECT_FALSE(reply.has_header("Content-Length"));
    EXPECT_EQ(reply.body, expected);
    EXPECT_TRUE(still_usable(client));
  }
  // HTTP/1.0 has no chunks: a body without a length ends where the server closes, even
  // when the client asked to keep the connection.
  for (const char* extra : {"", "Connection: keep-alive\r\n"}) {
    SCOPED_TRACE(extra);
    RawClient client(port_);
    // HTTP/1.0 does not require a Host header, so the request leaves it out.
    client.send(std::string("GET /long/ HTTP/1.0\r\n") + extra + "\r\n");
    std::string raw = client.read_to_end();  // a server that keeps the connection times out
    std::size_t head_end = raw.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << raw;
    // Keeps the line end of the last header by adding 2, while the body below starts at head_end +
    // 4, after the blank line.
    const std::string head = raw.substr(0, head_end + 2);
    EXPECT_TRUE(head.starts_with("HTTP/1.0 200 OK\r\n")) << head;
    EXPECT_EQ(head.find("Transfer-Encoding:"), std::string::npos) << head;
    EXPECT_EQ(head.find("Content-Length:"), std::string::npos) << head;
    EXPECT_EQ(head.find("Connection: keep-alive"), std::string::npos) << head;
    EXPECT_EQ(raw.substr(head_end + 4), expected);
  }
  {
    // The counterpart of the long listing: "<pre>\n" is 6 bytes and "</pre>\n" 7, so the 13 bytes
    // fit the buffer and their length is known before the headers are sent.
    HttpReply reply = fetch(port_, request("GET", "/plain/a:b/"));
    EXPECT_EQ(header_or_none(reply, "Content-Length"), "13");
    EXPECT_FALSE(reply.has_header("Transfer-Encoding"));
    EXPECT_EQ(reply.body, "<pre>\n</pre>\n");
  }
}

TEST_F(FilesTest, BigFileArrivesByteForByte) {
  HttpReply reply = fetch(port_, request("GET", "/big.bin"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(header_or_none(reply, "Content-Length"), std::to_string(kBigFileSize));
  EXPECT_TRUE(same_bytes(reply.body, read_file(site_ / "big.bin")));
}

// The sockets and files this process holds open (the server runs in it too).
std::size_t open_sockets_and_files() {
  std::size_t count = 0;
  // Each entry is a link that names what the descriptor refers to. Pipes and other kernel objects
  // do not match either prefix. The descriptor that this loop itself opens on the directory does
  // match, but it is counted in every call alike, so two results can still be compared.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    // Another thread may close a descriptor between the listing and this read. The error code form
    // then yields an empty path, which is not counted, instead of throwing.
    std::string target = fs::read_symlink(entry.path(), error).string();
    if (target.starts_with("socket:") || target.starts_with("/")) ++count;
  }
  return count;
}

// Clients that reset their connections while a file is being copied to them. A fault here can
// end the whole process, so each test runs the server in a child process of its own: the
// child re-runs this suite's set-up and so starts its own server.
class FileCopyDeathTest : public SuiteSetUpTest<FileCopyDeathTest> {
 public:
  // Kept apart from FilesTest so that the child process has little to build: one small file and
  // one server with default media types.
  static void set_up_suite() {
    tree_ = std::make_unique<TempTree>("qm-leaving");
    site_ = tree_->root();
    write_file(site_ / "ten.txt", kProbeBody);
    ServeOptions options;
    options.content_directory = site_.string();
    port_ = start_server(options);
  }

  static void TearDownTestSuite() { tree_.reset(); }

  // Runs in the child; ends it with status 0 when the server survived and still answers.
  [[noreturn]] static void leave_during_file_copies() {
    constexpr int kClients = 3;
    const fs::path path = site_ / "leaving.bin";
    // Taken before the first client connects. The wait below compares against it to learn when the
    // server has let go of the connections and of the removed files.
    const std::size_t before = open_sockets_and_files();
    for (int i = 0; i < kClients; ++i) {
      write_file(path, byte_pattern(kChangingFileSize));
      RawClient client(port_);
      client.send(request("GET", "/leaving.bin"));
      // Reads the headers alone, so the 16 MiB body is still on its way when the client leaves.
      // The exit codes tell the failures apart: 2 for a wrong status here, 3 for descriptors that
      // stay open, 1 for a server that no longer answers properly.
      if (client.read_reply(true).status != 200) ::_exit(2);
      fs::remove(path);          // the server copies from its open file; nothing is left behind
      // A linger time of zero makes close() drop unsent data and send a reset instead of the usual
      // orderly end. The option just prepares this; the close itself comes when client goes out of
      // scope at the end of the pass.
      const linger reset{1, 0};  // close with a reset while the copy is under way
      ::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    // The copies have met the resets once the server has closed their sockets and files.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls, since the server meets the resets at its own pace. Asking for ten.txt before this
    // point could succeed while a copy was yet to fail.
    while (open_sockets_and_files() > before) {
      if (std::chrono::steady_clock::now() > deadline) ::_exit(3);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (int i = 0; i < kClients; ++i) {
      if (fetch(port_, request("GET", "/ten.txt")).body != "0123456789") ::_exit(1);
    }
    tree_.reset();  // _exit runs no destructors
    ::_exit(0);
  }

  static inline std::unique_ptr<TempTree> tree_;
  static fs::path site_;
  static std::uint16_t port_;
};
fs::path FileCopyDeathTest::site_;
std::uint16_t FileCopyDeathTest::port_ = 0;

TEST_F(FileCopyDeathTest, ClientThatLeavesDuringAFileCopyHarmsNoOne) {
  // In this style the child runs the test program afresh up to this statement, which repeats the
  // suite's set-up. A plain fork would copy just the calling thread and leave the child without
  // the server's threads. The pattern "^$" requires that the child writes nothing to standard
  // error.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(leave_during_file_copies(), testing::ExitedWithCode(0), "^$")
      << "the server must outlive clients that leave mid-copy and log nothing about them";
}

TEST_F(FilesTest, FileThatShrinksDuringTheCopyEndsTheConnectionEarly) {
  const fs::path path = site_ / "shrinking.bin";
  const std::string original = byte_pattern(kChangingFileSize);
  write_file(path, original);
  RawClient client(port_);
  client.send(request("GET", "/shrinking.bin"));
  HttpReply head = client.read_reply(true);  // headers only; the body is still coming
  ASSERT_EQ(head.status, 200);
  ASSERT_EQ(header_or_none(head, "Content-Length"), std::to_string(kChangingFileSize));
  // The length has already been announced and the file can no longer supply it. Closing the
  // connection is the one way left to tell the client that the body is incomplete.
  fs::resize_file(path, 0);
  std::string received = client.read_to_end();  // throws if the connection stays open
  EXPECT_LT(received.size(), kChangingFileSize);
  // What did arrive must be an unaltered start of the old content, with no padding up to the
  // announced length.
  EXPECT_TRUE(same_bytes(received, std::string_view(original).substr(0, received.size())));
  fs::remove(path);
}

TEST_F(FilesTest, FileThatGrowsDuringTheCopyIsCutAtItsLength) {
  const fs::path path = site_ / "growing.bin";
  const std::string original = byte_pattern(kChangingFileSize);
  write_file(path, original);
  RawClient client(port_);
  client.send(request("GET", "/growing.bin"));
  HttpReply head = client.read_reply(true);
  ASSERT_EQ(head.status, 200);
  ASSERT_EQ(header_or_none(head, "Content-Length"), std::to_string(kChangingFileSize));
  {
    std::ofstream append(path, std::ios::binary | std::ios::app);
    // Adds 1 MiB of a single letter past the announced end, so that any of it sent by mistake
    // would sit right where the next reply should begin.
    append << std::string(1024 * 1024, 'g');
  }
  // The next reply must follow the announced length exactly.
  client.send(request("GET", "/ten.txt", "Connection: close\r\n"));
  // Holds the rest of the first body followed by the whole second reply. "Connection: close" on
  // the second request is what lets this read come to an end.
  std::string rest = client.read_to_end();
  // An assertion, since the substr() at kChangingFileSize below throws if fewer bytes arrived.
  ASSERT_GE(rest.size(), kChangingFileSize);
  EXPECT_TRUE(same_bytes(std::string_view(rest).substr(0, kChangingFileSize), original));
  std::string next = rest.substr(kChangingFileSize);
  EXPECT_THAT(next, testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(next, testing::EndsWith("\r\n\r\n0123456789"));
  fs::remove(path);
}

TEST_F(FilesTest, MediaTypesOverTheWire) {
  struct Case {
    const char* target;
    const char* type;
  };
  // Shows where a type comes from. "PNG" matches in upper case too; "page" has no extension and is
  // recognised by its content; "blank" has neither extension nor content and counts as plain text.
  // The type file gives data.cst just "text/x-custom", and the charset is added to it.
  const std::vector<Case> cases = {
      {"/photo.PNG", "image/png"},
      {"/app.mjs", "text/javascript; charset=utf-8"},  // built-in entries win over the type file
      {"/page", kHtmlType},
      {"/blank", kTextType},
      {"/font.woff2", "font/woff2"},
      {"/data.cst", "text/x-custom; charset=utf-8"},
      {"/style.css", "text/css; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    HttpReply reply = fetch(port_, request("GET", c.target));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(header_or_none(reply, "Content-Type"), c.type);
    // The leading slash must go: joining a path with an absolute one discards the left side, so
    // site_ / "/page" would be just "/page".
    EXPECT_EQ(reply.body, read_file(site_ / std::string_view(c.target).substr(1)));
  }
  // Sniffing reads the start of the file; the body must still start at byte 0.
  EXPECT_EQ(fetch(port_, request("GET", "/page")).body, "<!DOCTYPE html><p>no extension</p>\n");
}

TEST_F(FilesTest, CurlFetchesTheSite) {
  struct Case {
    const char* path;
    const char* file;
    const char* type;
  };
  const std::vector<Case> cases = {
      {"/", "index.html", kHtmlType},
      {"/style.css", "style.css", "text/css; charset=utf-8"},
      {"/app.js", "app.js", "text/javascript; charset=utf-8"},
      {"/logo.png", "logo.png", "image/png"},
      {"/font.woff2", "font.woff2", "font/woff2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const fs::path out = downloads_ / c.file;
    // The body goes to the file named by -o, which leaves standard output with nothing but the
    // status and type that -w prints. The time limit keeps a stalled transfer from hanging the
    // test.
    std::string written = run_command("curl -s --max-time 10 -o '" + out.string() +
                                      "' -w '%{http_code} %{content_type}' '" + url(c.path) + "'");
    EXPECT_EQ(written, std::string("200 ") + c.type);
    EXPECT_EQ(read_file(out), read_file(site_ / c.file));
  }
}

TEST_F(FilesTest, PythonReadsTheChunkedListing) {
  // Two requests on one connection: the chunked body must end exactly where it says.
  const std::string script =
      "import http.client, sys\n"
      "c = http.client.HTTPConnection(\"127.0.0.1\", " +
      std::to_string(port_) +
      ", timeout=10)\n"
      "for _ in range(2):\n"
      "    c.request(\"GET\", \"/long/\")\n"
      "    r = c.getresponse()\n"
      "    sys.stdout.write(\"%d %s\\n\" % (r.status, r.getheader(\"Transfer-Encoding\")))\n"
      "    sys.stdout.flush()\n"
      "    sys.stdout.buffer.write(r.read())\n";
  std::string output = run_command("python3 -c '" + script + "'");
  const std::string one = "200 chunked\n" + long_listing();
  // Both rounds must give identical output. If the first body were read too short or too far, the
  // second status line would fail to parse.
  EXPECT_EQ(output, one + one);
}

}  // namespace
}  // namespace qm::test
