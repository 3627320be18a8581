// What the router and file handler tests share: a content tree in a temporary directory,
// requests sent through the router, and readers of the reply.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "listing.hpp"
#include "multipart.hpp"
#include "ranges.hpp"
#include "reply_text.hpp"
#include "router.hpp"
#include "temp_tree.hpp"
#include "url.hpp"

namespace qm::test {

// A content directory and, beside it, a directory outside the served tree:
//   site/index.html  site/app.js  site/.hidden  site/noext  site/docs/{a.txt,sub/}
//   site/blog/index.html  site/nested/index.html/  site/a?b/  site/100%.txt
//   site/dirlink -> docs  site/outlink -> ../outside/secret.txt  site/loop -> loop
//   outside/secret.txt
class ContentTreeTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kHtml = "text/html; charset=utf-8";
  static constexpr std::string_view kIndexPage = "<!DOCTYPE html><title>home</title>\n";

  static Request make_request(std::string method, std::string target) {
    Request request;
    request.method = std::move(method);
    request.target = std::move(target);
    request.target_parts = parse_request_target(request.target, request.method == "CONNECT");
    return request;
  }

  static std::string header(const Reply& reply, std::string_view name) {
    return std::string(reply.find_header(name).value_or("<none>"));
  }

  // The bytes a file reply would send, with a multipart body's delimiters.
  static std::string file_bytes(Reply& reply) {
    if (!reply.source) return "<no file>";
    return test::pulled_body(reply);
  }
  static std::string file_bytes(Reply&& reply) { return file_bytes(reply); }

  static void expect_text_reply(const Reply& reply, int status, std::string_view text) {
    EXPECT_EQ(reply.status, status);
    EXPECT_EQ(test::body_text(reply), std::string(text) + "\n");
    EXPECT_EQ(header(reply, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(header(reply, "X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(reply.source);
  }

  void SetUp() override {
    namespace fs = std::filesystem;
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

  // The router's reply, completed as the server completes it before writing (a listing is
  // read then).
  Reply get(std::string target, std::string method = "GET") const {
    Router router(site_.string(), media_types_);
    Reply reply = router.handle(make_request(std::move(method), std::move(target)));
    test::complete(reply);
    return reply;
  }

  MediaTypeTable media_types_{MediaTypeFiles{}};  // built-in entries only
  const TempTree tree_{"qm-content"};
  const std::filesystem::path& base_ = tree_.root();
  std::filesystem::path site_;
};

}  // namespace qm::test
