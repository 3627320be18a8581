// The reply writer byte for byte: each body kind written at budgets of a byte or a few to a
// reader that takes odd pieces and pauses, over a socket pair with the smallest send buffer
// (the harness write_fuzzer runs too).
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "listing.hpp"
#include "media_types.hpp"
#include "ranges.hpp"
#include "rendering.hpp"
#include "reply.hpp"
#include "reply_text.hpp"
#include "write_harness.hpp"

namespace qm {
namespace {

using test::request_head;

const std::vector<std::size_t> kTinyBudgets = {1, 3, 2, 64, 1, 5000, 7, 30000};
const std::vector<std::size_t> kSlowReads = {0, 1, 0, 5, 700, 0, 3, 9000};

struct Shape {
  std::string name;
  RequestHead head;
  Reply reply;
  std::string payload;  // the body the reply sends, before any transfer framing
  UniqueFd file;        // the reply's file, to shorten
  bool has_hole = false;
};

Shape named(std::string name, RequestHead head) {
  Shape shape;
  shape.name = std::move(name);
  shape.head = std::move(head);
  return shape;
}

Shape in_memory(std::string name, RequestHead head, std::size_t size) {
  Shape shape = named(std::move(name), std::move(head));
  shape.reply.set_header("Content-Type", kPlainTextType);
  shape.reply.bytes = test::patterned_bytes(size, 1);
  shape.payload = shape.reply.bytes;
  return shape;
}

// A file reply planned from a Range header, as the file handler plans it.
// With `hole` bytes of a hole after its written ones: pages that no page cache holds, which the
// writer leaves to be read off the loop.
Shape ranged_file(std::string name, RequestHead head, std::size_t size, const std::string& range,
                  std::size_t hole = 0) {
  Shape shape = named(std::move(name), std::move(head));
  std::string contents = test::patterned_bytes(size - hole, 2);
  shape.file = test::file_holding(contents);
  EXPECT_EQ(::ftruncate(shape.file.get(), static_cast<off_t>(size)), 0);
  contents.resize(size, '\0');
  shape.has_hole = hole > 0;
  const auto file_size = static_cast<std::int64_t>(size);
  constexpr std::string_view kType = "application/octet-stream";
  apply_ranges(shape.reply, parse_byte_ranges(range, file_size), file_size, kType,
               UniqueFd(::dup(shape.file.get())));
  const std::optional<test::FileBodyModel> model =
      test::ranged_file_model(shape.reply, range, file_size, kType);
  EXPECT_TRUE(model) << shape.name;
  if (model) shape.payload = test::file_payload(contents, *model);
  return shape;
}

// Longer than a page the writer renders at a time.
Shape long_listing(std::string name, RequestHead head) {
  Shape shape = named(std::move(name), std::move(head));
  std::vector<DirectoryEntry> entries;
  for (int i = 0; i < 1500; ++i)
    entries.push_back({"entry <" + std::to_string(i * 37 % 1500) + "> & more", i % 3 == 0});
  shape.reply.set_header("Content-Type", kHtmlType);
  shape.reply.source = std::make_unique<ListingSource>(ListingPage(sorted_names(entries)));
  shape.payload = test::listing_page(entries);
  return shape;
}

// Many parts of ten bytes, and long ones among them: one just short enough to be copied with
// the delimiters, one just too long, and one longer than the writer copies at a time.
std::string many_parts() {
  std::string header = "bytes=100-1123,200-1224,50000-89999";
  for (int i = 0; i < 300; ++i)
    header += "," + std::to_string(i * 97) + "-" + std::to_string(i * 97 + 9);
  return header;
}

test::WrittenReply write_slowly(ReplyWriter& writer, Shape& shape) {
  test::CyclingPace pace(kTinyBudgets, kSlowReads);
  return test::write_reply(writer, shape.head, std::move(shape.reply), std::move(shape.payload),
                           pace);
}

TEST(ReplyWriterTest, EveryBodyKindArrivesExactlyThroughTinyBudgetsAndASlowReader) {
  const RequestHead get11 = request_head(false, false, true);
  const RequestHead get10 = request_head(false, true, true);
  const RequestHead head11 = request_head(true, false, true);
  std::vector<Shape> shapes;
  shapes.push_back(in_memory("empty", get11, 0));
  shapes.push_back(in_memory("short", get11, 10));
  shapes.push_back(in_memory("the longest with a length", get11, kMaxLengthFramedBody));
  shapes.push_back(in_memory("chunked", get11, 70000));
  shapes.push_back(in_memory("delimited by the close", get10, 70000));
  shapes.push_back(in_memory("HEAD of a long body", head11, 70000));
  shapes.push_back(ranged_file("whole file", get11, 100000, ""));
  shapes.push_back(ranged_file("single range", get10, 100000, "bytes=100-60099"));
  shapes.push_back(ranged_file("multipart", get11, 100000, many_parts()));
  shapes.push_back(ranged_file("HEAD of a file", head11, 100000, ""));
  shapes.push_back(ranged_file("a file with a hole", get11, 200000, "", 100000));
  shapes.push_back(
      ranged_file("a short range in a hole", get11, 200000, "bytes=150000-150999", 100000));
  shapes.push_back(ranged_file("multipart across a hole", get11, 200000,
                               "bytes=10-19,99990-100009,150000-150009,99000-160000", 100000));
  shapes.push_back(long_listing("chunked listing", get11));
  shapes.push_back(long_listing("listing delimited by the close", get10));
  // One writer for them all, as a loop's scratch writer serves one reply after another.
  ReplyWriter writer;
  for (Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const test::WrittenReply written = write_slowly(writer, shape);
    EXPECT_EQ(written.fault, "");
    EXPECT_EQ(written.run.end, Progress::done);
    if (shape.has_hole) {
      EXPECT_GT(written.run.worked, 0u) << "the hole's pages were read on the loop";
    }
    // The reader held the writer up: the socket really filled.
    if (written.run.received.size() > 65536) {
      EXPECT_GT(written.run.blocked, 0u);
    }
  }
}

TEST(ReplyWriterTest, AFileShortenedAfterPlanningFailsAfterAPrefixOnlyWhenBytesAreMissing) {
  struct Case {
    std::string name;
    std::string range;
    off_t kept;
    Progress end;
  };
  const Case cases[] = {
      {"whole file", "", 30000, Progress::close},
      {"multipart, copied parts", many_parts(), 5000, Progress::close},
      {"multipart, a long part", many_parts(), 60000, Progress::close},
      {"single range before the cut", "bytes=100-999", 30000, Progress::done},
      // Short enough to be copied into the writer's buffer: what the copy found goes, and no
      // byte in place of those it did not.
      {"short single range across the cut", "bytes=29000-31999", 30000, Progress::close},
      {"short single range past the end", "bytes=40000-40999", 30000, Progress::close},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shape shape = ranged_file(c.name, request_head(false, false, true), 100000, c.range);
    ASSERT_EQ(::ftruncate(shape.file.get(), c.kept), 0);
    ReplyWriter writer;
    const test::WrittenReply written = write_slowly(writer, shape);
    EXPECT_EQ(written.fault, "");
    EXPECT_EQ(written.run.end, c.end);
  }
}

}  // namespace
}  // namespace qm
