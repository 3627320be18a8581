#include "ranges.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "multipart.hpp"
#include "reply.hpp"
#include "reply_text.hpp"
#include "unique_fd.hpp"

namespace qm {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::string_view kMediaType = "text/plain; charset=utf-8";

struct RangeCase {
  std::string_view header;
  std::int64_t size;
  RangeParse kind;
  std::vector<ByteRange> ranges;
};

void PrintTo(const RangeCase& c, std::ostream* os) {
  *os << '"' << c.header << "\" on " << c.size << " bytes";
}

class ParseByteRanges : public testing::TestWithParam<RangeCase> {};

TEST_P(ParseByteRanges, GivesKindAndRanges) {
  const RangeCase& c = GetParam();
  RangeSet set = parse_byte_ranges(c.header, c.size);
  EXPECT_EQ(set.kind, c.kind);
  ASSERT_EQ(set.ranges.size(), c.ranges.size());
  for (std::size_t i = 0; i < c.ranges.size(); ++i) {
    EXPECT_EQ(set.ranges[i].first, c.ranges[i].first) << "range " << i;
    EXPECT_EQ(set.ranges[i].length, c.ranges[i].length) << "range " << i;
  }
}

using K = RangeParse;

INSTANTIATE_TEST_SUITE_P(
    TenBytes, ParseByteRanges,
    testing::Values(RangeCase{"", 10, K::none, {}}, RangeCase{"bytes=0-0", 10, K::ranges, {{0, 1}}},
                    RangeCase{"bytes=-3", 10, K::ranges, {{7, 3}}},
                    RangeCase{"bytes=5-", 10, K::ranges, {{5, 5}}},
                    RangeCase{"bytes=5-100", 10, K::ranges, {{5, 5}}},
                    RangeCase{"bytes=-100", 10, K::ranges, {{0, 10}}},
                    RangeCase{"bytes=9-9", 10, K::ranges, {{9, 1}}},
                    RangeCase{"bytes=5-2", 10, K::syntax_error, {}},
                    RangeCase{"bytes=20-", 10, K::no_overlap, {}},
                    RangeCase{"bytes=10-10", 10, K::no_overlap, {}},
                    RangeCase{"bytes=-0", 10, K::no_overlap, {}},
                    RangeCase{"bytes=0-9,0-9", 10, K::ranges, {{0, 10}, {0, 10}}},
                    RangeCase{"bytes=4-5,0-1", 10, K::ranges, {{4, 2}, {0, 2}}},
                    RangeCase{"bytes=0-1,-0", 10, K::ranges, {{0, 2}}},
                    RangeCase{"bytes=20-,-0", 10, K::no_overlap, {}},
                    // The end is not looked at once the start lies past the file.
                    RangeCase{"bytes=20-x", 10, K::no_overlap, {}},
                    RangeCase{"bytes=20-x,1-2", 10, K::ranges, {{1, 2}}},
                    RangeCase{"bytes=20-x,5-2", 10, K::syntax_error, {}}));

INSTANTIATE_TEST_SUITE_P(EmptyFile, ParseByteRanges,
                         testing::Values(RangeCase{"bytes=5-", 0, K::no_overlap, {}},
                                         RangeCase{"bytes=-5", 0, K::no_overlap, {}},
                                         RangeCase{"bytes=0-0", 0, K::no_overlap, {}},
                                         RangeCase{"bytes=0-x", 0, K::no_overlap, {}},
                                         RangeCase{"bytes=x-0", 0, K::syntax_error, {}}));

INSTANTIATE_TEST_SUITE_P(
    UnitAndSpelling, ParseByteRanges,
    testing::Values(RangeCase{"items=0-1", 10, K::syntax_error, {}},
                    RangeCase{"Bytes=0-1", 10, K::syntax_error, {}},
                    RangeCase{"bytes =0-1", 10, K::syntax_error, {}},
                    RangeCase{"bytes", 10, K::syntax_error, {}},
                    RangeCase{"bytes=", 10, K::none, {}},
                    RangeCase{"bytes=, ,\t,", 10, K::none, {}},
                    RangeCase{"bytes= 1 - 2 ,\t3-4\r\n", 10, K::ranges, {{1, 2}, {3, 2}}},
                    RangeCase{"bytes=1-2,,3-4", 10, K::ranges, {{1, 2}, {3, 2}}},
                    RangeCase{"bytes=3", 10, K::syntax_error, {}},
                    RangeCase{"bytes=0-1,3", 10, K::syntax_error, {}},
                    RangeCase{"bytes=-", 10, K::syntax_error, {}},
                    RangeCase{"bytes=0x1-2", 10, K::syntax_error, {}},
                    RangeCase{"bytes=1.5-2", 10, K::syntax_error, {}},
                    RangeCase{"bytes=1-2 3", 10, K::syntax_error, {}},
                    RangeCase{"bytes=1-2-3", 10, K::syntax_error, {}}));

INSTANTIATE_TEST_SUITE_P(
    SignsAndOverflow, ParseByteRanges,
    testing::Values(RangeCase{"bytes=+3-+4", 10, K::ranges, {{3, 2}}},
                    RangeCase{"bytes=-+3", 10, K::ranges, {{7, 3}}},
                    RangeCase{"bytes=+3-", 10, K::ranges, {{3, 7}}},
                    RangeCase{"bytes=--3", 10, K::syntax_error, {}},
                    RangeCase{"bytes=++3-", 10, K::syntax_error, {}},
                    RangeCase{"bytes=+-3", 10, K::syntax_error, {}},
                    RangeCase{"bytes=-+", 10, K::syntax_error, {}},
                    RangeCase{"bytes=1-+", 10, K::syntax_error, {}},
                    RangeCase{"bytes=9223372036854775807-", 10, K::no_overlap, {}},
                    RangeCase{"bytes=9223372036854775808-", 10, K::syntax_error, {}},
                    RangeCase{"bytes=99999999999999999999-", 10, K::syntax_error, {}},
                    RangeCase{"bytes=-9223372036854775807", 10, K::ranges, {{0, 10}}},
                    RangeCase{"bytes=-9223372036854775808", 10, K::syntax_error, {}},
                    RangeCase{"bytes=0-9223372036854775807", 10, K::ranges, {{0, 10}}},
                    RangeCase{"bytes=0-9223372036854775808", 10, K::syntax_error, {}},
                    RangeCase{"bytes=0-", kMax, K::ranges, {{0, kMax}}}));

UniqueFd open_dev_null() {
  return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

std::string header_or_empty(const Reply& reply, std::string_view name) {
  return std::string(reply.find_header(name).value_or(""));
}

// What the connection would send for `body` over a file holding `content`. Each delimiter's
// announced size is checked against its rendering on the way.
std::string render(const FileBody& body, std::string_view content) {
  std::string out;
  auto delimiter = [&](std::size_t index) {
    const std::size_t before = out.size();
    append_delimiter(out, body, index);
    EXPECT_EQ(out.size() - before, delimiter_size(body, index)) << "delimiter " << index;
  };
  for (std::size_t i = 0; i < body.ranges.size(); ++i) {
    delimiter(i);
    out += content.substr(static_cast<std::size_t>(body.ranges[i].first),
                          static_cast<std::size_t>(body.ranges[i].length));
  }
  delimiter(body.ranges.size());
  return out;
}

Reply reply_for_range(std::string_view header, std::int64_t size, UniqueFd file = {}) {
  Reply reply;
  reply.set_header("Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT");
  apply_ranges(reply, parse_byte_ranges(header, size), size, kMediaType, std::move(file));
  return reply;
}

TEST(ApplyRanges, SingleRangeIsPartialContent) {
  UniqueFd file = open_dev_null();
  ASSERT_TRUE(file);
  int fd = file.get();
  Reply reply = reply_for_range("bytes=-3", 10, std::move(file));
  EXPECT_EQ(reply.status, 206);
  EXPECT_EQ(header_or_empty(reply, "Content-Range"), "bytes 7-9/10");
  EXPECT_EQ(header_or_empty(reply, "Content-Type"), kMediaType);
  EXPECT_EQ(reply.content_length, 3);
  ASSERT_NE(reply.file(), nullptr);
  EXPECT_EQ(reply.file()->file.get(), fd);
  EXPECT_EQ(render(*reply.file(), "0123456789"), "789");
}

TEST(ApplyRanges, FullReplyWhenNoRangeOrTooMuchAsked) {
  for (std::string_view header : {"", "bytes=", "bytes=0-9,0-9", "bytes=0-5,5-9"}) {
    Reply reply = reply_for_range(header, 10);
    EXPECT_EQ(reply.status, 200) << header;
    EXPECT_FALSE(reply.find_header("Content-Range")) << header;
    EXPECT_EQ(header_or_empty(reply, "Content-Type"), kMediaType) << header;
    EXPECT_EQ(reply.content_length, 10) << header;
    ASSERT_NE(reply.file(), nullptr) << header;
    EXPECT_EQ(render(*reply.file(), "0123456789"), "0123456789") << header;
  }
}

TEST(ApplyRanges, HugeRangesAddUpWithoutOverflow) {
  Reply reply = reply_for_range("bytes=0-,1-", kMax);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.content_length, kMax);
}

TEST(ApplyRanges, EmptyFileIsSentWholeWhateverTheRange) {
  for (std::string_view header : {"", "bytes=5-", "bytes=-5", "bytes=0-x"}) {
    Reply reply = reply_for_range(header, 0);
    EXPECT_EQ(reply.status, 200) << header;
    EXPECT_EQ(reply.content_length, 0) << header;
    ASSERT_NE(reply.file(), nullptr) << header;
    EXPECT_TRUE(reply.file()->ranges.empty()) << header;
    EXPECT_FALSE(reply.find_header("Content-Range")) << header;
  }
}

TEST(ApplyRanges, NoOverlapIs416WithContentRange) {
  for (std::string_view header : {"bytes=20-", "bytes=-0", "bytes=20-x"}) {
    Reply reply = reply_for_range(header, 10, open_dev_null());
    EXPECT_EQ(reply.status, 416) << header;
    EXPECT_EQ(header_or_empty(reply, "Content-Range"), "bytes */10") << header;
    EXPECT_EQ(header_or_empty(reply, "Content-Type"), "text/plain; charset=utf-8") << header;
    EXPECT_EQ(header_or_empty(reply, "X-Content-Type-Options"), "nosniff") << header;
    EXPECT_EQ(header_or_empty(reply, "Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(test::body_text(reply), "invalid range: failed to overlap\n") << header;
    EXPECT_EQ(reply.file(), nullptr) << header;
    EXPECT_FALSE(reply.content_length.has_value()) << header;
  }
}

TEST(ApplyRanges, SyntaxErrorIs416WithoutContentRange) {
  for (std::string_view header : {"bytes=5-2", "items=0-1", "bytes=1"}) {
    Reply reply = reply_for_range(header, 10, open_dev_null());
    EXPECT_EQ(reply.status, 416) << header;
    EXPECT_FALSE(reply.find_header("Content-Range")) << header;
    EXPECT_EQ(header_or_empty(reply, "Content-Type"), "text/plain; charset=utf-8") << header;
    EXPECT_EQ(test::body_text(reply), "invalid range\n") << header;
    EXPECT_EQ(reply.file(), nullptr) << header;
  }
}

TEST(MultipartBody, IsByteExact) {
  FileBody body{UniqueFd(), {{0, 2}, {4, 2}, {1, 3}}, MultipartParts{"b0b0", "image/png", 10}};
  const std::string expected =
      "--b0b0\r\n"
      "Content-Range: bytes 0-1/10\r\n"
      "Content-Type: image/png\r\n"
      "\r\n"
      "01"
      "\r\n--b0b0\r\n"
      "Content-Range: bytes 4-5/10\r\n"
      "Content-Type: image/png\r\n"
      "\r\n"
      "45"
      "\r\n--b0b0\r\n"
      "Content-Range: bytes 1-3/10\r\n"
      "Content-Type: image/png\r\n"
      "\r\n"
      "123"
      "\r\n--b0b0--\r\n";
  EXPECT_EQ(render(body, "0123456789"), expected);
  EXPECT_EQ(file_body_length(body), static_cast<std::int64_t>(expected.size()));
}

// Positions of every width, up to the largest, are counted as they are written.
TEST(MultipartBody, DelimiterSizesMatchTheirBytes) {
  FileBody body{UniqueFd(),
                {{0, 1}, {9, 1}, {10, 90}, {99999, 1}, {kMax - 2, 1}, {kMax - 1, 1}},
                MultipartParts{"b", "x/y", kMax}};
  std::string content;
  for (std::size_t i = 0; i <= body.ranges.size(); ++i) {
    std::string out;
    append_delimiter(out, body, i);
    EXPECT_EQ(out.size(), delimiter_size(body, i)) << i << ": " << out;
  }
  EXPECT_EQ(file_body_length(FileBody{UniqueFd(), {{0, kMax - 10}, {0, 5}}, body.parts}),
            std::nullopt);
}

// A file in memory holding `content`.
UniqueFd file_holding(std::string_view content) {
  UniqueFd file(::memfd_create("qm-ranges", MFD_CLOEXEC));
  EXPECT_TRUE(file);
  EXPECT_EQ(::write(file.get(), content.data(), content.size()),
            static_cast<ssize_t>(content.size()));
  return file;
}

// What the source gives over the file `content` until it has no more: each refill's bytes,
// then the bytes of the stretch it names. Stops at a refill that failed.
struct Drained {
  std::string bytes;
  bool failed = false;
};
Drained drain(MultipartSource& source, std::string_view content) {
  Drained drained;
  for (;;) {
    // The writer empties its buffer before each refill.
    std::string buffer;
    Refill refill = source.refill(buffer);
    drained.bytes += buffer;
    if (refill.failed) {
      drained.failed = true;
      return drained;
    }
    const FileStretch& stretch = refill.stretch;
    drained.bytes += content.substr(static_cast<std::size_t>(stretch.offset),
                                    static_cast<std::size_t>(stretch.length));
    if (!refill.more) return drained;
  }
}

// Short parts are copied into the delimiters' buffer, long ones named as stretches of the file:
// either way the body is the same bytes.
TEST(MultipartSource, WritesTheBodyOfShortAndLongParts) {
  std::string content;
  for (int i = 0; i < 5000; ++i) content.push_back(static_cast<char>('a' + i % 26));
  FileBody model{UniqueFd(),
                 {{0, 2}, {4, 2}, {1, 3}, {0, 3000}, {4999, 1}, {4999, 1}},
                 MultipartParts{"b0b0", "text/plain", 5000}};
  // Enough short parts to fill more than one batch, and one part just over the copied size.
  for (int i = 0; i < 100; ++i) model.ranges.push_back({i * 37 % 4500, 500});
  model.ranges.push_back({100, 1025});
  FileBody body{file_holding(content), model.ranges, model.parts};
  MultipartSource source(std::move(body));
  const Drained drained = drain(source, content);
  EXPECT_FALSE(drained.failed);
  EXPECT_EQ(drained.bytes, render(model, content));
}

// A file that shrank after its reply was planned: the source stops at the first part the file
// no longer holds, and what it gave is the body's beginning, never other bytes as a part.
TEST(MultipartSource, StopsAtAPartTheFileNoLongerHolds) {
  const std::string content(5000, 'x');
  FileBody model{UniqueFd(),
                 {{0, 10}, {1500, 10}, {4000, 10}, {100, 10}},
                 MultipartParts{"b0b0", "text/plain", 5000}};
  UniqueFd file = file_holding(content);
  ASSERT_EQ(::ftruncate(file.get(), 2000), 0);
  MultipartSource source(FileBody{std::move(file), model.ranges, model.parts});
  const Drained drained = drain(source, content);
  EXPECT_TRUE(drained.failed);
  // Where part 2's bytes begin in the whole body, and where part 1's end.
  std::size_t part_2_start = 0;
  for (std::size_t i = 0; i < 2; ++i)
    part_2_start += delimiter_size(model, i) + static_cast<std::size_t>(model.ranges[i].length);
  const std::size_t part_1_end = part_2_start;
  part_2_start += delimiter_size(model, 2);
  const std::string whole = render(model, content);
  EXPECT_TRUE(whole.substr(0, part_2_start).starts_with(drained.bytes)) << drained.bytes;
  EXPECT_GE(drained.bytes.size(), part_1_end) << "the parts the file still holds";
}

TEST(ApplyRanges, SeveralRangesAreMultipart) {
  UniqueFd file = open_dev_null();
  ASSERT_TRUE(file);
  int fd = file.get();
  Reply reply = reply_for_range("bytes=0-1,4-5", 10, std::move(file));
  EXPECT_EQ(reply.status, 206);
  EXPECT_FALSE(reply.find_header("Content-Range"));
  const std::string type = header_or_empty(reply, "Content-Type");
  constexpr std::string_view kPrefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(type.starts_with(kPrefix)) << type;
  const std::string boundary = type.substr(kPrefix.size());
  EXPECT_EQ(boundary.size(), 60u);

  FileBody expected{
      UniqueFd(), {{0, 2}, {4, 2}}, MultipartParts{boundary, std::string(kMediaType), 10}};
  ASSERT_NE(reply.file(), nullptr);
  EXPECT_EQ(reply.file()->file.get(), fd);
  EXPECT_EQ(render(*reply.file(), "0123456789"), render(expected, "0123456789"));
  EXPECT_EQ(reply.content_length, file_body_length(expected));
}

TEST(RandomBoundary, IsSixtyLowerHexDigitsAndFreshEachTime) {
  const std::string a = random_boundary();
  const std::string b = random_boundary();
  for (const std::string& boundary : {a, b}) {
    EXPECT_EQ(boundary.size(), 60u);
    EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos) << boundary;
  }
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace qm
