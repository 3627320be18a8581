// Hostile requests over the socket against a tree with a secret file beside the content
// directory: no spelling of a path climbs out of it, links inside it are followed, and
// nothing taken from a request can add a line to a reply's header section.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "raw_client.hpp"
#include "stress_support.hpp"
#include "test_server.hpp"

namespace qm::stress {
namespace {

namespace fs = std::filesystem;
using test::HttpReply;
using test::RawClient;

constexpr std::string_view kSecret =
    "SECRET-3b1f0c: this file lies outside the content directory\n";
constexpr std::string_view kShared = "shared through a link from outside the content directory\n";
constexpr int kMaxRedirects = 5;
constexpr std::size_t kOverlongPath = 100 * 1024;

// root/secret.txt and root/outside/shared.txt lie outside the content directory
// root/www, which links to the second one; a few names in it hold CR and LF.
class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.write_file("secret.txt", kSecret);
    tree_.write_file("outside/shared.txt", kShared);
    tree_.write_file("www/index.html", "<p>index</p>\n");
    tree_.write_file("www/docs/readme.txt", "read me\n");
    fs::create_symlink("../outside/shared.txt", tree_.path("www/shared-link.txt"));
    fs::create_directory_symlink(tree_.path("outside"), tree_.path("www/outside-dir"));
    for (const char* name : {"a\r\nX-Injected: yes", "b\nX-Injected: yes", "c\rX-Injected: yes"})
      fs::create_directory(tree_.path("www") / name);
    tree_.write_file("www/f\r\nX-Injected: yes", "f\n");
    port_ = test::start_file_server(tree_.path("www"));
  }

  HttpReply send(const std::string& method, const std::string& target) {
    RawClient client(port_);
    client.send(method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    return client.read_reply(method == "HEAD");
  }

  test::TempTree tree_;
  std::uint16_t port_ = 0;
};

// The path part of an origin-form or absolute-form target, without its query.
std::string path_of(const std::string& target) {
  std::string path = target;
  if (std::size_t scheme = path.find("://"); scheme != std::string::npos) {
    std::size_t slash = path.find('/', scheme + 3);
    path = slash == std::string::npos ? "/" : path.substr(slash);
  }
  return path.substr(0, path.find('?'));
}

// Where a redirect from `target` to `location` leads, as a request target: relative
// references are taken from the target's directory; bytes a request line cannot carry
// are percent-encoded.
std::string follow(const std::string& target, const std::string& location) {
  std::string next = location;
  if (!location.starts_with('/')) {
    std::string path = path_of(target);
    next = path.substr(0, path.rfind('/') + 1) + location;
  }
  std::string encoded;
  for (unsigned char c : next) {
    if (c > 0x20 && c < 0x7f) {
      encoded += static_cast<char>(c);
    } else {
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", c);
      encoded += escape;
    }
  }
  return encoded;
}

std::string repeated(std::string_view piece, std::size_t total_size) {
  std::string out;
  while (out.size() + piece.size() <= total_size) out += piece;
  return out;
}

TEST_F(Hostile, NoSpellingOfAPathReachesAFileOutsideTheContentDirectory) {
  struct Case {
    std::string method;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"GET", "/../secret.txt"},
      {"GET", "/%2e%2e/secret.txt"},
      {"GET", "/%2E%2E/secret.txt"},
      {"GET", "/..%2fsecret.txt"},
      {"GET", "/%2e%2e%2fsecret.txt"},
      {"GET", "/%2e%2e%2f%2e%2e%2fsecret.txt"},
      {"GET", "/docs/../../secret.txt"},
      {"GET", "/docs/%2e%2e/%2e%2e/secret.txt"},
      {"GET", "//../secret.txt"},
      {"GET", "/./../secret.txt"},
      {"GET", "/%252e%252e/secret.txt"},
      {"GET", "/..\\secret.txt"},
      {"GET", "/..%5csecret.txt"},
      {"GET", "/%2e%2e%5csecret.txt"},
      {"GET", "/docs\\..\\..\\secret.txt"},
      {"GET", "/..%00/secret.txt"},
      {"GET", "/%00/../secret.txt"},
      {"GET", "/../secret.txt%00"},
      {"GET", "/../secret.txt%00.html"},
      {"GET", "/outside-dir/../secret.txt"},
      {"GET", "/outside-dir/%2e%2e/secret.txt"},
      {"GET", "/outside-dir/..%2fsecret.txt"},
      {"GET", "/" + repeated("../", kOverlongPath) + "secret.txt"},
      {"GET", "/" + repeated("%2e%2e%2f", kOverlongPath) + "secret.txt"},
      {"GET", "/" + repeated("docs/", kOverlongPath) + "../secret.txt"},
      {"GET", "http://x/../secret.txt"},
      {"GET", "http://x/%2e%2e/secret.txt"},
      {"GET", "http://localhost/..%2fsecret.txt"},
      {"HEAD", "/../secret.txt"},
      {"POST", "/..%2fsecret.txt"},
      {"CONNECT", "/../secret.txt"},
      {"CONNECT", "/%2e%2e/secret.txt"},
      {"CONNECT", "/..%2fsecret.txt"},
      {"CONNECT", "/docs/../../secret.txt"},
      {"CONNECT", "/outside-dir/../secret.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target.substr(0, 80));
    std::string method = c.method;
    std::string target = c.target;
    HttpReply reply = send(method, target);
    // Redirects are followed as a browser would, with GET.
    for (int hop = 0; hop < kMaxRedirects && reply.status == 301 && reply.has_header("Location");
         ++hop) {
      EXPECT_EQ(reply.raw.find(kSecret), std::string::npos);
      target = follow(target, *reply.header("Location"));
      method = "GET";
      reply = send(method, target);
    }
    EXPECT_EQ(reply.raw.find(kSecret), std::string::npos) << "the secret was served";
    EXPECT_TRUE(reply.status == 400 || reply.status == 404 || reply.status == 500)
        << "ended with " << reply.status_line << " for " << target.substr(0, 80);
  }
}

TEST_F(Hostile, LinksInsideTheContentDirectoryAreFollowedOutOfIt) {
  for (const char* target : {"/shared-link.txt", "/outside-dir/shared.txt"}) {
    SCOPED_TRACE(target);
    HttpReply reply = send("GET", target);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, kShared);
  }
}

// The header section of a reply, one entry per CRLF-ended line, status line first.
std::vector<std::string> header_lines(const std::string& raw) {
  std::vector<std::string> lines;
  std::size_t end = raw.find("\r\n\r\n");
  for (std::size_t pos = 0; end != std::string::npos && pos < end + 2;) {
    std::size_t eol = raw.find("\r\n", pos);
    lines.push_back(raw.substr(pos, eol - pos));
    pos = eol + 2;
  }
  return lines;
}

TEST_F(Hostile, NothingFromTheRequestSplitsAHeaderLine) {
  struct Case {
    std::string method;
    std::string target;
  };
  // Each is answered with a redirect whose Location is built from the request's path or
  // query, where the request carried CR, LF or both.
  const std::vector<Case> cases = {
      // The file handler's canonical-form redirects, from names that hold CR and LF.
      {"GET", "/a%0d%0aX-Injected:%20yes"},
      {"GET", "/b%0aX-Injected:%20yes"},
      {"GET", "/c%0dX-Injected:%20yes"},
      {"GET", "/f%0d%0aX-Injected:%20yes/"},
      {"HEAD", "/a%0d%0aX-Injected:%20yes"},
      {"CONNECT", "/a%0d%0aX-Injected:%20yes"},
      // The router's redirect to the cleaned path, and the index.html redirect with a query.
      {"GET", "/x%0d%0aX-Injected:%20yes//y"},
      {"GET", "/index.html?%0d%0aX-Injected:%20yes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    HttpReply reply = send(c.method, c.target);
    EXPECT_EQ(reply.status, 301);
    EXPECT_TRUE(reply.has_header("Location"));
    for (const std::string& line : header_lines(reply.raw)) {
      EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << "a bare CR or LF in: " << line;
    }
    EXPECT_FALSE(reply.has_header("X-Injected"));
  }
}

}  // namespace
}  // namespace qm::stress
