/*
 * Checks the conversion between HTTP date texts and Unix seconds in both directions, and the range
 * of times that have such a text. The tables of DateCase all run through one parameterised test,
 * which passes a fixed present moment so that two-digit years do not depend on the day of the run.
 * Separate tests then move that moment, read back formatted times and probe the range's two ends.
 */
#include "http_date.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace qm {
namespace {

constexpr std::int64_t kNov6_1994 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
constexpr std::int64_t kJune2025 = 1748736000;  // 2025-06-01 00:00:00 UTC
constexpr std::int64_t kJune2090 = 3799958400;  // 2090-06-01 00:00:00 UTC

// An empty expected value means the text must be refused. A number such as -1 could not stand for
// that, because it is a real time, one second before the epoch.
struct DateCase {
  std::string_view text;
  std::optional<std::int64_t> expected;
};

class ParseHttpDate : public testing::TestWithParam<DateCase> {};

TEST_P(ParseHttpDate, GivesUnixSecondsOrNothing) {
  const DateCase& c = GetParam();
  // The second argument is the moment taken as now. It matters only for the form with a two-digit
  // year.
  EXPECT_EQ(parse_http_date(c.text, kJune2025), c.expected) << '"' << c.text << '"';
}

// The same instant is written in the three forms HTTP accepts: the fixed-length one, the
// hyphenated one with a full weekday name, and that of asctime. In the last, a day below 10 may be
// padded with a space or a zero. Times before 1970 give negative seconds.
INSTANTIATE_TEST_SUITE_P(ThreeForms, ParseHttpDate,
                         testing::Values(DateCase{"Sun, 06 Nov 1994 08:49:37 GMT", kNov6_1994},
                                         DateCase{"Sunday, 06-Nov-94 08:49:37 GMT", kNov6_1994},
                                         DateCase{"Sun Nov  6 08:49:37 1994", kNov6_1994},
                                         DateCase{"Sun Nov 06 08:49:37 1994", kNov6_1994},
                                         DateCase{"Sun Nov 16 08:49:37 1994",
                                                  kNov6_1994 + 10 * 86400},
                                         DateCase{"Thu, 01 Jan 1970 00:00:00 GMT", 0},
                                         DateCase{"Wed, 31 Dec 1969 23:59:59 GMT", -1},
                                         DateCase{"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
                                         // The weekday is not checked against the date.
                                         DateCase{"Mon, 06 Nov 1994 08:49:37 GMT", kNov6_1994}));

// 2000 is a leap year because 400 divides it, and 1900 is not because only 100 does. In 2023, 28
// February and 1 March are 86400 seconds apart, so no day lies between them. Second 60 is
// accepted: 23:59:60 on 6 November gives the same number as midnight on the 7th.
INSTANTIATE_TEST_SUITE_P(LeapDaysAndSeconds, ParseHttpDate,
                         testing::Values(DateCase{"Thu, 29 Feb 2024 12:00:00 GMT", 1709208000},
                                         DateCase{"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
                                         DateCase{"Thursday, 29-Feb-24 12:00:00 GMT", 1709208000},
                                         DateCase{"Thu Feb 29 12:00:00 2024", 1709208000},
                                         DateCase{"Wed, 28 Feb 2023 00:00:00 GMT", 1677542400},
                                         DateCase{"Wed, 01 Mar 2023 00:00:00 GMT", 1677628800},
                                         DateCase{"Mon, 29 Feb 2023 00:00:00 GMT", std::nullopt},
                                         DateCase{"Thu, 29 Feb 1900 00:00:00 GMT", std::nullopt},
                                         // A leap second is the next second's start.
                                         DateCase{"Sun, 06 Nov 1994 23:59:60 GMT", 784166400}));

// A field out of range makes the whole date invalid and never rolls over into the next unit. The
// day's limit depends on the month, so 31 is refused for November and April, and the seconds stop
// at 60.
INSTANTIATE_TEST_SUITE_P(OutOfRangeFields, ParseHttpDate,
                         testing::Values(DateCase{"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
                                         DateCase{"Sun, 32 Nov 1994 08:49:37 GMT", std::nullopt},
                                         DateCase{"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
                                         DateCase{"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
                                         DateCase{"Sun, 06 Nov 1994 08:60:37 GMT", std::nullopt},
                                         DateCase{"Sun, 06 Nov 1994 08:49:61 GMT", std::nullopt},
                                         DateCase{"Sunday, 31-Apr-94 08:49:37 GMT", std::nullopt},
                                         DateCase{"Sun Nov  0 08:49:37 1994", std::nullopt}));

// Matching is exact in letter case, digit counts, spacing and zone, with nothing allowed before or
// after. Parts of different forms do not mix: a full weekday name needs the hyphenated date, which
// needs a two-digit year. The weekday must be a real name even though it need not fit the date.
INSTANTIATE_TEST_SUITE_P(
    Malformed, ParseHttpDate,
    testing::Values(DateCase{"", std::nullopt}, DateCase{"784111777", std::nullopt},
                    DateCase{"sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
                    DateCase{"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
                    DateCase{"Sun, 06 Nov 1994 08:49:37 gmt", std::nullopt},
                    DateCase{"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
                    DateCase{"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
                    DateCase{"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
                    DateCase{"Sun, 06 Nov 1994 8:49:37 GMT", std::nullopt},
                    DateCase{"Sun,06 Nov 1994 08:49:37 GMT", std::nullopt},
                    DateCase{" Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
                    DateCase{"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
                    DateCase{"Sun, 06 Nov 1994 08:49:37", std::nullopt},
                    DateCase{"Sun, 06 Nov 1994", std::nullopt},
                    DateCase{"Xyz, 06 Nov 1994 08:49:37 GMT", std::nullopt},
                    DateCase{"Sunday, 06 Nov 1994 08:49:37 GMT", std::nullopt},
                    DateCase{"Sun, 06-Nov-94 08:49:37 GMT", std::nullopt},
                    DateCase{"Sunday, 06-Nov-1994 08:49:37 GMT", std::nullopt},
                    DateCase{"Sun Nov 6 08:49:37 1994", std::nullopt},
                    DateCase{"Sun Nov  6 08:49:37 94", std::nullopt},
                    DateCase{"Sun Nov  6 08:49:37 1994 GMT", std::nullopt},
                    DateCase{"Sun, 06 Nov 1994 08:49:37 GMT\r\n", std::nullopt}));

// The limit goes by calendar year. Seen from June 2025, "75" becomes 2075, since 2075 - 2025 is
// 50, although that November lies a few months beyond fifty full years. "76" would be 51 years
// ahead and so becomes 1976.
TEST(ParseHttpDateTwoDigitYear, AtMostFiftyYearsAheadElsePast) {
  EXPECT_EQ(parse_http_date("Wednesday, 06-Nov-75 08:49:37 GMT", kJune2025), 3340255777);
  EXPECT_EQ(parse_http_date("Saturday, 06-Nov-76 08:49:37 GMT", kJune2025), 216118177);
  EXPECT_EQ(parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT", kJune2025), kNov6_1994);
  // Seen from 2090, "10" is 2110 rather than 2010.
  EXPECT_EQ(parse_http_date("Wednesday, 01-Jan-10 00:00:00 GMT", kJune2090), 4417977600);
  // The one-argument form uses the clock; a 1994 date is in the past for decades to come.
  EXPECT_EQ(parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT"), kNov6_1994);
}

TEST(ParseHttpDate, ReadsBackWhatFormatWrites) {
  // The sample has the epoch, a leap day, the last second of 2099 and a day before 1970. The
  // written year has four digits, so reading it back does not depend on the clock.
  for (std::int64_t t : {std::int64_t{0}, kNov6_1994, std::int64_t{951782400},
                         std::int64_t{4102444799}, std::int64_t{-86400}}) {
    EXPECT_EQ(parse_http_date(format_http_date(t)), t) << format_http_date(t);
  }
}

// Only years 1 to 9999 have an IMF-fixdate; a file time outside them is no date.
TEST(HasImfFixdate, HoldsForTheYearsOneTo9999) {
  EXPECT_TRUE(has_imf_fixdate(0));
  // Both limits are inclusive, and each is paired with the second just outside it.
  EXPECT_TRUE(has_imf_fixdate(-62135596800));  // 0001-01-01 00:00:00
  EXPECT_FALSE(has_imf_fixdate(-62135596801));
  EXPECT_TRUE(has_imf_fixdate(253402300799));  // 9999-12-31 23:59:59
  EXPECT_FALSE(has_imf_fixdate(253402300800));
  // The extremes of the type lie hundreds of billions of years away and must still get a plain no.
  EXPECT_FALSE(has_imf_fixdate(INT64_MAX));
  EXPECT_FALSE(has_imf_fixdate(INT64_MIN));
  // A year below 1000 is padded with zeros to four digits, as the fixed-length form requires.
  EXPECT_EQ(format_http_date(-62135596800), "Mon, 01 Jan 0001 00:00:00 GMT");
}

}  // namespace
}  // namespace qm
