// HTTP dates: format_http_date and parse_http_date in their three forms.
//
// Input: eight bytes giving a time t, eight bytes giving a "now" for two-digit years, then a date
// text.
//
// Properties: any time formats without fault (none overflows, down to the edges of the calendar
// conversion); for t within the four-digit years, the IMF-fixdate,
// the RFC 850 and the asctime forms of t all parse back to t, and
// format_http_date(parse_http_date(format_http_date(t))) == format_http_date(t); any text that
// parses formats to a date that parses to the same time; a two-digit year lands in the window
// around "now".
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "http_date.hpp"

namespace qm {
namespace {

using fuzz::check;
using fuzz::printable;

// 0000-01-01 00:00:00 and 9999-12-31 23:59:59 UTC: the times an IMF-fixdate can write.
constexpr std::int64_t kFirstFourDigitTime = -62167219200;
constexpr std::int64_t kLastFourDigitTime = 253402300799;
constexpr std::uint64_t kFourDigitSpan =
    static_cast<std::uint64_t>(kLastFourDigitTime - kFirstFourDigitTime) + 1;
// The first and last seconds of the years a 32-bit tm_year can hold, and how far from them the
// edge cases are sought.
constexpr std::int64_t kEarliestBrokenDownTime = -67768040609740800;
constexpr std::int64_t kLatestBrokenDownTime = 67768036191676799;
constexpr std::uint64_t kEdgeSpan = std::uint64_t{1} << 40;
// "Now" stays far enough inside the four-digit years for its two-digit window.
constexpr std::int64_t kLatestNow = kLastFourDigitTime - std::int64_t{100} * 366 * 86400;

constexpr std::string_view kShortDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};

int year_of(std::int64_t unix_seconds) {
  using namespace std::chrono;
  auto day = floor<days>(sys_seconds{seconds{unix_seconds}});
  return static_cast<int>(year_month_day{day}.year());
}

bool has_imf_fixdate_shape(std::string_view date) {
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  return date.size() == 29 && date.substr(3, 2) == ", " && date[7] == ' ' && date[11] == ' ' &&
         date[16] == ' ' && date[19] == ':' && date[22] == ':' && date.ends_with(" GMT");
}

// The RFC 850 and asctime forms of the same moment as an IMF-fixdate.
std::string rfc850_form(std::string_view imf) {
  std::string_view long_day;
  for (std::size_t i = 0; i < 7; ++i) {
    if (imf.substr(0, 3) == kShortDays[i]) long_day = kLongDays[i];
  }
  return std::string(long_day) + ", " + std::string(imf.substr(5, 2)) + "-" +
         std::string(imf.substr(8, 3)) + "-" + std::string(imf.substr(14, 2)) + " " +
         std::string(imf.substr(17, 8)) + " GMT";
}

std::string asctime_form(std::string_view imf) {
  std::string day =
      imf[5] == '0' ? " " + std::string(imf.substr(6, 1)) : std::string(imf.substr(5, 2));
  return std::string(imf.substr(0, 3)) + " " + std::string(imf.substr(8, 3)) + " " + day + " " +
         std::string(imf.substr(17, 8)) + " " + std::string(imf.substr(12, 4));
}

void check_time_round_trip(std::int64_t t) {
  std::string formatted = format_http_date(t);
  auto what = [&] { return std::to_string(t) + " -> " + printable(formatted); };
  check(has_imf_fixdate_shape(formatted), "format_http_date writes an IMF-fixdate", what);
  std::optional<std::int64_t> parsed = parse_http_date(formatted);
  check(parsed == t, "an IMF-fixdate parses back to its time", what);
  check(format_http_date(*parsed) == formatted,
        "format_http_date(parse_http_date(format_http_date(t))) == format_http_date(t)", what);
  std::string asctime = asctime_form(formatted);
  check(parse_http_date(asctime) == t, "the asctime form parses to the same time",
        [&] { return what() + " / " + printable(asctime); });
  std::string rfc850 = rfc850_form(formatted);
  check(parse_http_date(rfc850, t) == t,
        "the RFC 850 form parses to the same time in its own century window",
        [&] { return what() + " / " + printable(rfc850); });
}

void check_text(std::string_view text, std::int64_t now) {
  auto what = [&] { return printable(text); };
  std::optional<std::int64_t> parsed = parse_http_date(text);
  // (A leap second on the last day of 9999 parses to a time past the four-digit years.)
  if (parsed && *parsed <= kLastFourDigitTime) {
    std::string formatted = format_http_date(*parsed);
    check(parse_http_date(formatted) == parsed,
          "a parsed date formats to a date that parses to the same time", [&] {
            return what() + " -> " + std::to_string(*parsed) + " -> " + printable(formatted);
          });
  }
  std::optional<std::int64_t> relative = parse_http_date(text, now);
  bool rfc850 = text.size() > 3 && text[3] != ',' && text[3] != ' ';
  if (!rfc850) {
    check(relative == parsed, "only the RFC 850 form depends on the current time", what);
  } else if (relative) {
    int year = year_of(*relative);
    int current = year_of(now);
    check(year >= current - 49 && year <= current + 50,
          "a two-digit year lies at most 50 years ahead and 49 back", [&] {
            return what() + " at " + std::to_string(now) + " -> year " + std::to_string(year);
          });
  }
}

}  // namespace
}  // namespace qm

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qm::fuzz::InputReader in(data, size);
  std::uint64_t raw_time = in.u64();
  std::uint64_t raw_now = in.u64();

  // Any time at all, however far out, is formatted without fault; the edges of what the
  // calendar conversion can hold get a closer look.
  (void)qm::format_http_date(static_cast<std::int64_t>(raw_time));
  const auto edge_offset = static_cast<std::int64_t>(raw_time % qm::kEdgeSpan);
  (void)qm::format_http_date(qm::kLatestBrokenDownTime - edge_offset);
  (void)qm::format_http_date(qm::kEarliestBrokenDownTime + edge_offset);
  qm::check_time_round_trip(qm::kFirstFourDigitTime +
                            static_cast<std::int64_t>(raw_time % qm::kFourDigitSpan));
  qm::check_text(in.rest(), static_cast<std::int64_t>(
                                raw_now % static_cast<std::uint64_t>(qm::kLatestNow + 1)));
  return 0;
}
