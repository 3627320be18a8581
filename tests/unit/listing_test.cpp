/*
 * Checks directory listings at two levels: the page text built from entries held in memory, and
 * the whole reply built from an open descriptor of a real temporary directory. The first group
 * compares exact bytes, because sorting, link encoding and text escaping all show up there. The
 * second goes through make_listing_reply, whose reply arrives with a completion still to run;
 * status, headers and body mean something only once test::complete has run it.
 */
#include "listing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "rendering.hpp"
#include "reply_text.hpp"
#include "temp_tree.hpp"
#include "unique_fd.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::body_text;

// The whole page of these entries.
std::string listing_body(std::vector<DirectoryEntry> entries) {
  return test::listing_page(std::move(entries));
}

// One page covers three rules: names come out in byte order whatever the input order, a directory
// gets a slash in both link and text, and the link and the text are escaped differently, so a
// space is %20 in one and stays a space in the other.
TEST(ListingBody, SortsEscapesAndMarksDirectories) {
  std::string body = listing_body({{"read me.md", false}, {"css", true}, {"a&b.txt", false}});
  EXPECT_EQ(body,
            "<pre>\n"
            "<a href=\"a&amp;b.txt\">a&amp;b.txt</a>\n"
            "<a href=\"css/\">css/</a>\n"
            "<a href=\"read%20me.md\">read me.md</a>\n"
            "</pre>\n");
}

TEST(ListingBody, EmptyDirectoryHasOnlyThePreTags) {
  EXPECT_EQ(listing_body({}), "<pre>\n</pre>\n");
}

TEST(ListingBody, EncodesLinksAndEscapesTexts) {
  struct Case {
    DirectoryEntry entry;
    std::string line;
  };
  // A name with a colon gets "./" in front, since a browser would otherwise read "a:" in "a:b" as
  // a URL scheme. The same name can encode differently by kind: "*" stays as it is for a file but
  // becomes "%2A/" for a directory.
  const Case cases[] = {
      {{"a?b.txt", false}, "<a href=\"a%3Fb.txt\">a?b.txt</a>"},
      {{"x<y", false}, "<a href=\"x%3Cy\">x&lt;y</a>"},
      {{"a:b", true}, "<a href=\"./a:b/\">a:b/</a>"},
      {{"a:b", false}, "<a href=\"./a:b\">a:b</a>"},
      {{"*", false}, "<a href=\"*\">*</a>"},
      {{"*", true}, "<a href=\"%2A/\">*/</a>"},
      {{"say\"hi'", false}, "<a href=\"say%22hi%27\">say&#34;hi&#39;</a>"},
      {{"#1 100%", false}, "<a href=\"%231%20100%25\">#1 100%</a>"},
      {{"\xC3\xA9t\xC3\xA9", false}, "<a href=\"%C3%A9t%C3%A9\">\xC3\xA9t\xC3\xA9</a>"},
      {{".hidden", false}, "<a href=\".hidden\">.hidden</a>"},
      // "&" stays in the address, written as a character reference in the attribute.
      {{"x&copy;&", false}, "<a href=\"x&amp;copy;&amp;\">x&amp;copy;&amp;</a>"},
      {{"a:b&c", true}, "<a href=\"./a:b&amp;c/\">a:b&amp;c/</a>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry.name);
    EXPECT_EQ(listing_body({c.entry}), "<pre>\n" + c.line + "\n</pre>\n");
  }
}

TEST(ListingBody, SortsByBytes) {
  // The expected order follows the first byte: "." 0x2E, "B" 0x42, "_" 0x5F, "a" 0x61, "b" 0x62,
  // then 0xC3. Comparing signed chars would put 0xC3 first, and the directory "a" is not grouped
  // apart from the files.
  std::string body = listing_body(
      {{"b", false}, {"B", false}, {"\xC3\xA9", false}, {"a", true}, {".z", false}, {"_", false}});
  EXPECT_EQ(body,
            "<pre>\n"
            "<a href=\".z\">.z</a>\n"
            "<a href=\"B\">B</a>\n"
            "<a href=\"_\">_</a>\n"
            "<a href=\"a/\">a/</a>\n"
            "<a href=\"b\">b</a>\n"
            "<a href=\"%C3%A9\">\xC3\xA9</a>\n"
            "</pre>\n");
}

// Rendered a stretch at a time, whatever the stretch size, the page is the same bytes.
TEST(ListingBody, RendersTheSamePageInStretches) {
  std::vector<DirectoryEntry> entries;
  // 7919 and 300 share no factor, so the numbers 0 to 299 each occur once, in scrambled order: 0,
  // 119, 238, 57 and so on.
  for (int i = 0; i < 300; ++i)
    entries.push_back({"f&" + std::to_string(i * 7919 % 300), i % 5 == 0});
  const std::string whole = listing_body(entries);
  for (std::size_t stretch : {std::size_t{1}, std::size_t{100}, std::size_t{4096}}) {
    ListingPage listing(sorted_names(entries));
    std::string page;
    std::size_t renders = 0;
    while (!listing.complete()) {
      std::string part;
      listing.render(part, stretch);
      // Fatal, because a render that adds nothing would keep this loop running forever.
      ASSERT_FALSE(part.empty()) << "an incomplete page always has more to render";
      page += part;
      ++renders;
    }
    EXPECT_EQ(page, whole) << stretch;
    // Bounds how far a render may run past its stretch: the average part must be shorter than
    // stretch + 200 bytes. With a stretch of 1, that rules out giving the whole page at once.
    EXPECT_GT(renders, whole.size() / (stretch + 200)) << stretch;
  }
}

class DirectoryFixture : public ::testing::Test {
 protected:
  void write_file(const fs::path& path) { std::ofstream(root_ / path) << "x"; }

  // The listing of the content root, completed as the work pool completes it.
  Reply listing_of_root(std::string_view path_in_log, Reply reply = {},
                        int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC) {
    UniqueFd dir(::open(root_.c_str(), flags));
    EXPECT_TRUE(dir);
    make_listing_reply(reply, std::move(dir), std::string(path_in_log));
    // The checks in this helper are non-fatal because ASSERT macros work only in functions
    // returning void.
    EXPECT_TRUE(reply.completion) << "the directory is read off the event loop";
    EXPECT_EQ(body_text(reply), "(a reply still to be completed)");
    test::complete(reply);
    return reply;
  }

  // Must stay declared before root_, which is bound to a reference obtained from it during
  // construction.
  const test::TempTree tree_{"qm-listing"};
  const fs::path& root_ = tree_.root();
};

TEST_F(DirectoryFixture, ReadsEveryEntryAndMarksOnlyRealDirectories) {
  fs::create_directory(root_ / "css");
  write_file("index.js");
  write_file(".hidden");
  fs::create_directory_symlink("css", root_ / "link-to-dir");
  fs::create_symlink("missing", root_ / "dangling");

  Reply reply = listing_of_root(root_.string());
  EXPECT_EQ(reply.status, 200);
  ASSERT_TRUE(reply.find_header("Content-Type"));
  EXPECT_EQ(*reply.find_header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(body_text(reply),
            "<pre>\n"
            "<a href=\".hidden\">.hidden</a>\n"
            "<a href=\"css/\">css/</a>\n"
            "<a href=\"dangling\">dangling</a>\n"
            "<a href=\"index.js\">index.js</a>\n"
            "<a href=\"link-to-dir\">link-to-dir</a>\n"
            "</pre>\n");
}

// A page longer than the in-memory limit is left to be rendered while it is written.
TEST_F(DirectoryFixture, ALongListingIsRenderedLater) {
  // Starting at 1000 keeps every number four digits wide, so byte order equals numeric order. Each
  // line takes 44 bytes, which with the pre tags makes a page of 4413 bytes.
  for (int i = 0; i < 100; ++i) write_file("entry-" + std::to_string(1000 + i) + ".txt");
  Reply reply = listing_of_root(root_.string());
  EXPECT_EQ(reply.status, 200);
  ASSERT_TRUE(reply.source);
  EXPECT_EQ(reply.bytes, "");
  const std::string page = test::pulled_body(reply);
  EXPECT_GT(page.size(), kMaxLengthFramedBody);
  EXPECT_TRUE(page.starts_with("<pre>\n<a href=\"entry-1000.txt\">entry-1000.txt</a>\n"));
  EXPECT_TRUE(page.ends_with("<a href=\"entry-1099.txt\">entry-1099.txt</a>\n</pre>\n"));
}

TEST_F(DirectoryFixture, ReadFailureIsLoggedAndAnswered500KeepingLastModified) {
  Reply with_time;
  with_time.set_header("Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT");

  ::testing::internal::CaptureStderr();
  // A path-only descriptor cannot be read as a directory.
  Reply reply =
      listing_of_root("/some/dir", std::move(with_time), O_PATH | O_DIRECTORY | O_CLOEXEC);
  // The directory is read while the helper completes the reply, so the capture has to span that
  // whole call.
  std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(body_text(reply), "Error reading directory\n");
  EXPECT_EQ(*reply.find_header("Content-Type"), "text/plain; charset=utf-8");
  ASSERT_TRUE(reply.find_header("Last-Modified"));
  // The logged path is the one passed in for the log, not the real temporary directory. The
  // system's reason follows it and is not compared.
  EXPECT_NE(log.find("http: error reading directory: /some/dir: "), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("\n"));
  EXPECT_EQ(log.find('\n'), log.size() - 1) << "one line";
}

}  // namespace
}  // namespace qm
