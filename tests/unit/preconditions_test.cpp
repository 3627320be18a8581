/*
 * Checks what conditional request headers do to a reply. A table of cases goes through
 * evaluate_preconditions, which gives a result and the range still to be honoured;
 * make_precondition_reply is then tested separately on turning such a result into a 304 or 412
 * reply. Directory listings have their own narrower rule in listing_not_modified, tested last. All
 * dates are placed around one fixed modification time, so "earlier", "same" and "later" can differ
 * by a single second.
 */
#include "preconditions.hpp"
#include "file_body.hpp"
#include "reply_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "reply.hpp"
#include "request.hpp"

namespace qm {
namespace {

using R = PreconditionResult;

// The same instant as kAtT and kAtTAsctime, in seconds since the epoch. The date constants here
// have to be changed together, or the cases that rely on equality lose their meaning.
constexpr std::int64_t kT = 784111777;
constexpr std::string_view kAtT = "Sun, 06 Nov 1994 08:49:37 GMT";
// One second earlier is the smallest step an HTTP date can express, so it tests the exact edge of
// each comparison.
constexpr std::string_view kBeforeT = "Sun, 06 Nov 1994 08:49:36 GMT";
// The older asctime form, with the day padded by a space. It must be accepted as equal to kAtT.
constexpr std::string_view kAtTAsctime = "Sun Nov  6 08:49:37 1994";
constexpr std::string_view kEpoch = "Thu, 01 Jan 1970 00:00:00 GMT";
constexpr std::string_view kRange = "bytes=0-1";
// The file's time is unknown, which is a different state from a time of 0: with the epoch as
// If-Range date, a file of time 0 keeps its range and one without a time loses it.
constexpr std::optional<std::int64_t> kNoTime = std::nullopt;

// The defaults describe a plain GET of a file modified at kT that goes ahead without a range, so a
// case names only what differs. Designated initializers must follow the order of declaration, so
// moving a member here breaks the table below.
struct PreconditionCase {
  std::string_view name;
  std::string_view method = "GET";
  // A time of 0 does not take part in the If-Unmodified-Since and If-Modified-Since comparisons: a
  // file of time 0 passes an If-Unmodified-Since date of 1969, although it is later than that
  // date.
  std::optional<std::int64_t> modified = kT;
  std::string_view if_match = "";
  std::string_view if_unmodified_since = "";
  std::string_view if_none_match = "";
  std::string_view if_modified_since = "";
  std::string_view range = "";
  std::string_view if_range = "";
  R expected = R::proceed;
  std::string_view expected_range = "";
};

// GoogleTest finds this through the namespace of its argument and prints the case's name in
// failure messages instead of the raw bytes of the struct. It must stay in the same namespace as
// the type.
void PrintTo(const PreconditionCase& c, std::ostream* os) {
  *os << c.name;
}

// Carries over what a client would send. The modification time is left out because it belongs to
// the file and is passed to the evaluation separately.
Request make_request(const PreconditionCase& c) {
  Request request;
  request.method = c.method;
  request.target = "/file";
  request.if_match = c.if_match;
  request.if_unmodified_since = c.if_unmodified_since;
  request.if_none_match = c.if_none_match;
  request.if_modified_since = c.if_modified_since;
  request.range = c.range;
  request.if_range = c.if_range;
  return request;
}

class EvaluatePreconditions : public testing::TestWithParam<PreconditionCase> {};

// The table fixes the order of the checks. If-Match hides If-Unmodified-Since, and If-None-Match
// hides If-Modified-Since even when it is malformed; the range is considered only if these let the
// request proceed. No entity tag ever matches, so a tag fails If-Match with 412 but passes
// If-None-Match. A star in If-None-Match gives 304 for GET and HEAD and 412 for POST.
TEST_P(EvaluatePreconditions, GivesResultAndRange) {
  const PreconditionCase& c = GetParam();
  Request request = make_request(c);
  // The request is a named local because the outcome's range points into it and must not outlive
  // it.
  PreconditionOutcome outcome = evaluate_preconditions(request, c.modified);
  EXPECT_EQ(outcome.result, c.expected);
  EXPECT_EQ(outcome.range, c.expected_range);
  // Equal text would not reveal a copy, so the addresses are compared. An empty range is left out,
  // as it need not point anywhere in particular.
  if (!outcome.range.empty()) {
    EXPECT_EQ(outcome.range.data(), request.range.data()) << "a view into the request";
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, EvaluatePreconditions, testing::Values(
    PreconditionCase{.name = "no headers"},
    // If-Match: only "*" holds, read up to the first malformed element.
    PreconditionCase{.name = "if-match tag", .if_match = R"("abc")", .expected = R::precondition_failed},
    PreconditionCase{.name = "if-match weak tag", .if_match = R"(W/"abc")", .expected = R::precondition_failed},
    PreconditionCase{.name = "if-match star", .if_match = "*"},
    PreconditionCase{.name = "if-match star prefix", .if_match = "*junk"},
    PreconditionCase{.name = "if-match star after tags", .if_match = " \"a\" ,\t, W/\"b\",\r\n *"},
    PreconditionCase{.name = "if-match star after malformed", .if_match = R"("a", b, *)", .expected = R::precondition_failed},
    PreconditionCase{.name = "if-match star after unclosed tag", .if_match = R"("a, *)", .expected = R::precondition_failed},
    PreconditionCase{.name = "if-match star after tag without comma", .if_match = R"("a"*)"},
    PreconditionCase{.name = "if-match star after bad etagc", .if_match = "\"a b\", *", .expected = R::precondition_failed},
    PreconditionCase{.name = "if-match only commas", .if_match = " , ,", .expected = R::precondition_failed},
    PreconditionCase{.name = "if-match hides if-unmodified-since", .if_match = "*", .if_unmodified_since = kBeforeT},
    // If-Unmodified-Since.
    PreconditionCase{.name = "ius before T", .if_unmodified_since = kBeforeT, .expected = R::precondition_failed},
    PreconditionCase{.name = "ius before T for POST", .method = "POST", .if_unmodified_since = kBeforeT, .expected = R::precondition_failed},
    PreconditionCase{.name = "ius at T", .if_unmodified_since = kAtT},
    PreconditionCase{.name = "ius unparsable", .if_unmodified_since = "yesterday"},
    PreconditionCase{.name = "ius epoch file", .modified = 0, .if_unmodified_since = kEpoch},
    PreconditionCase{.name = "ius epoch file earlier date", .modified = 0, .if_unmodified_since = "Wed, 31 Dec 1969 23:59:59 GMT"},
    PreconditionCase{.name = "ius no time", .modified = kNoTime, .if_unmodified_since = kBeforeT},
    // If-None-Match.
    PreconditionCase{.name = "inm star GET", .if_none_match = "*", .expected = R::not_modified},
    PreconditionCase{.name = "inm star HEAD", .method = "HEAD", .if_none_match = "*", .expected = R::not_modified},
    PreconditionCase{.name = "inm star POST", .method = "POST", .if_none_match = "*", .expected = R::precondition_failed},
    PreconditionCase{.name = "inm star no time", .modified = kNoTime, .if_none_match = "*", .expected = R::not_modified},
    PreconditionCase{.name = "inm tag hides ims", .if_none_match = R"("abc")", .if_modified_since = kAtT},
    PreconditionCase{.name = "inm malformed hides ims", .if_none_match = "garbage", .if_modified_since = kAtT},
    PreconditionCase{.name = "inm star after malformed", .if_none_match = "x, *"},
    PreconditionCase{.name = "if-match star then inm star", .if_match = "*", .if_none_match = "*", .expected = R::not_modified},
    // If-Modified-Since: GET and HEAD only, T not later than the date.
    PreconditionCase{.name = "ims at T", .if_modified_since = kAtT, .expected = R::not_modified},
    PreconditionCase{.name = "ims at T asctime", .if_modified_since = kAtTAsctime, .expected = R::not_modified},
    PreconditionCase{.name = "ims at T HEAD", .method = "HEAD", .if_modified_since = kAtT, .expected = R::not_modified},
    PreconditionCase{.name = "ims a second before T", .if_modified_since = kBeforeT},
    PreconditionCase{.name = "ims at T POST", .method = "POST", .if_modified_since = kAtT},
    PreconditionCase{.name = "ims unparsable", .if_modified_since = "Sun, 06 Nov 1994"},
    PreconditionCase{.name = "ims epoch file", .modified = 0, .if_modified_since = kEpoch},
    PreconditionCase{.name = "ims no time", .modified = kNoTime, .if_modified_since = kAtT},
    PreconditionCase{.name = "ius passes then ims", .if_unmodified_since = kAtT, .if_modified_since = kAtT, .expected = R::not_modified},
    // Range and If-Range.
    PreconditionCase{.name = "range alone", .range = kRange, .expected_range = kRange},
    PreconditionCase{.name = "range on POST", .method = "POST", .range = kRange, .expected_range = kRange},
    PreconditionCase{.name = "if-range at T", .range = kRange, .if_range = kAtT, .expected_range = kRange},
    PreconditionCase{.name = "if-range at T asctime", .range = kRange, .if_range = kAtTAsctime, .expected_range = kRange},
    PreconditionCase{.name = "if-range earlier", .range = kRange, .if_range = kBeforeT},
    PreconditionCase{.name = "if-range later", .range = kRange, .if_range = "Sun, 06 Nov 1994 08:49:38 GMT"},
    PreconditionCase{.name = "if-range entity tag", .range = kRange, .if_range = R"("abc")"},
    PreconditionCase{.name = "if-range unparsable", .range = kRange, .if_range = "soon"},
    PreconditionCase{.name = "if-range epoch file epoch date", .modified = 0, .range = kRange, .if_range = kEpoch, .expected_range = kRange},
    PreconditionCase{.name = "if-range epoch file other date", .modified = 0, .range = kRange, .if_range = kAtT},
    PreconditionCase{.name = "if-range no time epoch date", .modified = kNoTime, .range = kRange, .if_range = kEpoch},
    PreconditionCase{.name = "if-range ignored for POST", .method = "POST", .range = kRange, .if_range = R"("abc")", .expected_range = kRange},
    PreconditionCase{.name = "if-range without range", .if_range = kAtT},
    PreconditionCase{.name = "304 wins over range", .if_modified_since = kAtT, .range = kRange, .expected = R::not_modified}
));
// clang-format on

TEST(MakePreconditionReply, LeavesNoBodyTypeOrLengthButKeepsLastModified) {
  for (R result : {R::not_modified, R::precondition_failed}) {
    // A body can sit in the reply's bytes or in a source that reads a file. Both forms are tried
    // because clearing one does not clear the other.
    for (bool from_file : {false, true}) {
      Reply reply;
      reply.set_header("Last-Modified", kAtT);
      reply.set_header("Content-Type", "text/html; charset=utf-8");
      // Matches the five bytes of either body, so the reply starts out consistent and the length
      // has to be removed on purpose.
      reply.content_length = 5;
      if (from_file) {
        // The source gets an empty descriptor, which is enough because it is meant to be discarded
        // without being read.
        reply.source = std::make_unique<FileBodySource>(UniqueFd(), ByteRange{0, 5}, 5);
      } else {
        reply.bytes = "stale";
      }
      make_precondition_reply(reply, result);
      EXPECT_EQ(reply.status, result == R::not_modified ? 304 : 412);
      EXPECT_FALSE(reply.find_header("Content-Type"));
      ASSERT_TRUE(reply.find_header("Last-Modified"));
      EXPECT_EQ(*reply.find_header("Last-Modified"), kAtT);
      EXPECT_EQ(test::body_text(reply), "") << from_file;
      // The length must be absent, not 0: in a 304 reply, a length of 0 would describe the file
      // itself as empty.
      EXPECT_FALSE(reply.content_length.has_value());
    }
  }
}

TEST(MakePreconditionReply, ProceedChangesNothing) {
  Reply reply;
  reply.set_header("Content-Type", "image/png");
  reply.content_length = 7;
  make_precondition_reply(reply, R::proceed);
  // The test never sets a status, so 200 is what a new Reply starts with.
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(reply.find_header("Content-Type"));
  EXPECT_EQ(reply.content_length, 7);
}

TEST(ListingNotModified, OnlyIfModifiedSinceForGetAndHead) {
  struct Case {
    std::string_view method;
    std::string_view if_modified_since;
    std::optional<std::int64_t> modified;
    bool expected;
  };
  // The rule is the one used for files: the date must not be earlier than the modification time,
  // so 09:00:00 on the same day counts as not modified and one second before kT does not. A time
  // of 0 never gives a match, even against the epoch date itself.
  for (const Case& c : {
           Case{"GET", kAtT, kT, true},
           Case{"HEAD", "Sun, 06 Nov 1994 09:00:00 GMT", kT, true},
           Case{"GET", kBeforeT, kT, false},
           Case{"POST", kAtT, kT, false},
           Case{"GET", "", kT, false},
           Case{"GET", "garbage", kT, false},
           Case{"GET", kEpoch, 0, false},
           Case{"GET", kAtT, kNoTime, false},
       }) {
    Request request;
    request.method = c.method;
    request.if_modified_since = c.if_modified_since;
    EXPECT_EQ(listing_not_modified(request, c.modified), c.expected)
        << c.method << " " << c.if_modified_since;
  }
  // Other conditional headers do not apply to a listing.
  Request request;
  request.method = "GET";
  // For a file, this star would give 304 on a GET and the If-Match tag below would give 412. A
  // listing must ignore both, and without an If-Modified-Since date the answer is false.
  request.if_none_match = "*";
  request.if_match = "\"x\"";
  EXPECT_FALSE(listing_not_modified(request, kT));
}

}  // namespace
}  // namespace qm
