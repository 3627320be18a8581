/*
 * Checks how a Range header value becomes byte ranges, and how those ranges turn a reply into a
 * whole, partial, multipart or 416 answer. Tables of header and file size drive parse_byte_ranges
 * alone, with no file involved. The ApplyRanges tests pass the parser's result on to apply_ranges,
 * mostly through reply_for_range, which backs the reply with a file of known content so that the
 * body can be compared byte for byte. Both calls must be given the same size, since the first
 * clips against it and the second reports it in Content-Range.
 */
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

#include "reply.hpp"
#include "reply_text.hpp"
#include "unique_fd.hpp"
#include "write_harness.hpp"

namespace qm {
namespace {

// The largest size the interface can express, used to show that clipping and adding up lengths
// stay within the type.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// Handed to apply_ranges as the file's type. It must come back as Content-Type on whole and
// single-range replies, and inside each part of a multipart one.
constexpr std::string_view kMediaType = "text/plain; charset=utf-8";

// One row of the parser tables. Ranges are written as first offset and length, not first and last:
// "bytes=5-100" on 10 bytes is {5, 5}, meaning offsets 5 to 9. The list stays empty for each kind
// other than RangeParse::ranges.
struct RangeCase {
  std::string_view header;
  std::int64_t size;
  RangeParse kind;
  std::vector<ByteRange> ranges;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// RangeCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const RangeCase& c, std::ostream* os) {
  *os << '"' << c.header << "\" on " << c.size << " bytes";
}

class ParseByteRanges : public testing::TestWithParam<RangeCase> {};

TEST_P(ParseByteRanges, GivesKindAndRanges) {
  const RangeCase& c = GetParam();
  RangeSet set = parse_byte_ranges(c.header, c.size);
  EXPECT_EQ(set.kind, c.kind);
  // This has to stop the test on a mismatch, because the loop indexes set.ranges by the expected
  // count and would read past the end of a shorter result.
  ASSERT_EQ(set.ranges.size(), c.ranges.size());
  for (std::size_t i = 0; i < c.ranges.size(); ++i) {
    EXPECT_EQ(set.ranges[i].first, c.ranges[i].first) << "range " << i;
    EXPECT_EQ(set.ranges[i].length, c.ranges[i].length) << "range " << i;
  }
}

using K = RangeParse;

// A suffix counts back from the end, so "-3" starts at 10 - 3 = 7, and one longer than the file is
// cut to the whole of it. Order and duplicates are kept as asked. A range that covers nothing is
// dropped while the others survive, and no_overlap results only when none is left. Dropping one
// does not end the parse: in "20-x,5-2" the later reversed range still makes the whole header a
// syntax error.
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

// With size 0 even offset 0 lies past the end, so no range can overlap, suffixes included. The
// start is still parsed first, which is why "x-0" is a syntax error while the bad end in "0-x"
// goes unnoticed.
INSTANTIATE_TEST_SUITE_P(EmptyFile, ParseByteRanges,
                         testing::Values(RangeCase{"bytes=5-", 0, K::no_overlap, {}},
                                         RangeCase{"bytes=-5", 0, K::no_overlap, {}},
                                         RangeCase{"bytes=0-0", 0, K::no_overlap, {}},
                                         RangeCase{"bytes=0-x", 0, K::no_overlap, {}},
                                         RangeCase{"bytes=x-0", 0, K::syntax_error, {}}));

// The unit must be exactly "bytes" in lower case with the equals sign right behind it. Blanks
// around numbers and empty list elements are skipped, so a list of nothing but commas counts as no
// range at all rather than as an error. An element without a dash, or with anything left over
// after its second number, spoils the whole header.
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

// One leading plus is accepted before a number, so "+3-+4" means 3-4, but a second sign or a sign
// without digits is not. Numbers up to 9223372036854775807 are read and then clipped to the file;
// one higher is a syntax error, not a very large value. The end must be clipped before the length
// is worked out, since last - first + 1 for "0-9223372036854775807" would overflow.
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

// Each byte is the digit of its own offset, so a pulled body spells out which offsets were sent.
constexpr std::string_view kTen = "0123456789";

// A missing header and an empty one both come back as "", so tests for absence call find_header
// directly.
std::string header_or_empty(const Reply& reply, std::string_view name) {
  return std::string(reply.find_header(name).value_or(""));
}

// The reply apply_ranges makes for `header` on a file holding `content`.
Reply reply_for_range(std::string_view header, std::string_view content) {
  Reply reply;
  // Set before apply_ranges runs, so that a test can tell whether headers already on the reply
  // survive, even when it turns into an error.
  reply.set_header("Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT");
  const auto size = static_cast<std::int64_t>(content.size());
  apply_ranges(reply, parse_byte_ranges(header, size), size, kMediaType,
               test::file_holding(content));
  return reply;
}

TEST(ApplyRanges, SingleRangeIsPartialContent) {
  Reply reply = reply_for_range("bytes=-3", kTen);
  EXPECT_EQ(reply.status, 206);
  EXPECT_EQ(header_or_empty(reply, "Content-Range"), "bytes 7-9/10");
  EXPECT_EQ(header_or_empty(reply, "Content-Type"), kMediaType);
  EXPECT_EQ(reply.content_length, 3);
  EXPECT_EQ(test::pulled_body(reply), "789");
}

// The first two headers ask for no range. The other two add up to 20 and to 6 + 5 = 11 bytes, more
// than the 10 in the file, so sending the file once is cheaper than honouring them.
TEST(ApplyRanges, FullReplyWhenNoRangeOrTooMuchAsked) {
  for (std::string_view header : {"", "bytes=", "bytes=0-9,0-9", "bytes=0-5,5-9"}) {
    Reply reply = reply_for_range(header, kTen);
    EXPECT_EQ(reply.status, 200) << header;
    EXPECT_FALSE(reply.find_header("Content-Range")) << header;
    EXPECT_EQ(header_or_empty(reply, "Content-Type"), kMediaType) << header;
    EXPECT_EQ(reply.content_length, 10) << header;
    ASSERT_TRUE(reply.source) << header;
    EXPECT_EQ(test::pulled_body(reply), kTen) << header;
  }
}

// The two lengths are kMax and kMax - 1, whose plain sum does not fit in 64 signed bits. A total
// that wrapped to a negative number would look smaller than the file and lead to a multipart
// reply. Only status and length are checked, so an empty descriptor will do.
TEST(ApplyRanges, HugeRangesAddUpWithoutOverflow) {
  Reply reply;
  apply_ranges(reply, parse_byte_ranges("bytes=0-,1-", kMax), kMax, kMediaType, UniqueFd());
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.content_length, kMax);
}

// The size decides before the parse result does: the last three headers parse as no_overlap on an
// empty file, yet the answer is 200 and not 416. The reply still carries a source, one that yields
// no bytes.
TEST(ApplyRanges, EmptyFileIsSentWholeWhateverTheRange) {
  for (std::string_view header : {"", "bytes=5-", "bytes=-5", "bytes=0-x"}) {
    Reply reply = reply_for_range(header, "");
    EXPECT_EQ(reply.status, 200) << header;
    EXPECT_EQ(reply.content_length, 0) << header;
    ASSERT_TRUE(reply.source) << header;
    EXPECT_EQ(test::pulled_body(reply), "") << header;
    EXPECT_FALSE(reply.find_header("Content-Range")) << header;
  }
}

// The star form of Content-Range tells the client the real size, so it can ask again within it.
// The file's source and length must both be gone, or the error text would be framed with the
// length of the file.
TEST(ApplyRanges, NoOverlapIs416WithContentRange) {
  for (std::string_view header : {"bytes=20-", "bytes=-0", "bytes=20-x"}) {
    Reply reply = reply_for_range(header, kTen);
    EXPECT_EQ(reply.status, 416) << header;
    EXPECT_EQ(header_or_empty(reply, "Content-Range"), "bytes */10") << header;
    EXPECT_EQ(header_or_empty(reply, "Content-Type"), "text/plain; charset=utf-8") << header;
    EXPECT_EQ(header_or_empty(reply, "X-Content-Type-Options"), "nosniff") << header;
    EXPECT_EQ(header_or_empty(reply, "Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(test::body_text(reply), "invalid range: failed to overlap\n") << header;
    EXPECT_FALSE(reply.source) << header;
    EXPECT_FALSE(reply.content_length.has_value()) << header;
  }
}

// A header that could not be understood gets the same status but no Content-Range and a shorter
// message, which is how the two failures differ for a client.
TEST(ApplyRanges, SyntaxErrorIs416WithoutContentRange) {
  for (std::string_view header : {"bytes=5-2", "items=0-1", "bytes=1"}) {
    Reply reply = reply_for_range(header, kTen);
    EXPECT_EQ(reply.status, 416) << header;
    EXPECT_FALSE(reply.find_header("Content-Range")) << header;
    EXPECT_EQ(header_or_empty(reply, "Content-Type"), "text/plain; charset=utf-8") << header;
    EXPECT_EQ(test::body_text(reply), "invalid range\n") << header;
    EXPECT_FALSE(reply.source) << header;
  }
}

TEST(ApplyRanges, SeveralRangesAreMultipart) {
  Reply reply = reply_for_range("bytes=0-1,4-5", kTen);
  EXPECT_EQ(reply.status, 206);
  EXPECT_FALSE(reply.find_header("Content-Range"));
  const std::string type = header_or_empty(reply, "Content-Type");
  constexpr std::string_view kPrefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(type.starts_with(kPrefix)) << type;
  // The boundary is not known beforehand, so it is read out of the reply and the expected body is
  // built around it.
  const std::string boundary = type.substr(kPrefix.size());
  EXPECT_EQ(boundary.size(), 60u);

  // The line break before each later delimiter belongs to the delimiter, not to the part, and the
  // closing one ends in two more dashes.
  const std::string expected = "--" + boundary +
                               "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: "
                               "text/plain; charset=utf-8\r\n\r\n01\r\n--" +
                               boundary +
                               "\r\nContent-Range: bytes 4-5/10\r\nContent-Type: "
                               "text/plain; charset=utf-8\r\n\r\n45\r\n--" +
                               boundary + "--\r\n";
  // The announced length covers delimiters and part headers too: here 346 bytes for 4 bytes of
  // file data.
  EXPECT_EQ(reply.content_length, static_cast<std::int64_t>(expected.size()));
  EXPECT_EQ(test::pulled_body(reply), expected);
}

}  // namespace
}  // namespace qm
