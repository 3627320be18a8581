#include "http_date.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace qm {

namespace {
// Spelled out here rather than taken from strftime: GTK sets the process locale, and
// HTTP dates are always English.
constexpr const char* kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kLongDayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                         "Thursday", "Friday", "Saturday"};

// How far ahead of the current year a two-digit year may lie before it is read as a past one.
constexpr int kTwoDigitYearsAhead = 50;

struct DateFields {
  int year = 0;
  int month = 0;  // 1 to 12
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// Reads a date text from the left; every step consumes its part or fails.
class DateReader {
 public:
  explicit DateReader(std::string_view text) : rest_(text) {}

  bool literal(std::string_view expected) {
    if (!rest_.starts_with(expected)) return false;
    rest_.remove_prefix(expected.size());
    return true;
  }

  // Exactly `count` ASCII digits.
  bool digits(std::size_t count, int& value) {
    if (rest_.size() < count) return false;
    int result = 0;
    for (std::size_t i = 0; i < count; ++i) {
      char c = rest_[i];
      if (c < '0' || c > '9') return false;
      result = result * 10 + (c - '0');
    }
    rest_.remove_prefix(count);
    value = result;
    return true;
  }

  // One of `names`, matched case-sensitively; gives its index.
  template <std::size_t N>
  bool name(const char* const (&names)[N], int& index) {
    for (std::size_t i = 0; i < N; ++i) {
      if (literal(names[i])) {
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }

  bool month(int& value) {
    int index = 0;
    if (!name(kMonthNames, index)) return false;
    value = index + 1;
    return true;
  }

  // hour ":" minute ":" second, allowing the leap second 60.
  bool time_of_day(DateFields& fields) {
    return digits(2, fields.hour) && literal(":") && digits(2, fields.minute) && literal(":") &&
           digits(2, fields.second) && fields.hour <= 23 && fields.minute <= 59 &&
           fields.second <= 60;
  }

  bool at_end() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// The index of the three-letter `name` in `names`; -1 when it is none of them.
template <std::size_t N>
int three_letter_index(const char* const (&names)[N], std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (name == std::string_view(names[i], 3)) return static_cast<int>(i);
  }
  return -1;
}

// The value of the `count` ASCII digits at `at`; -1 when one is not a digit.
int digits_at(std::string_view text, std::size_t at, std::size_t count) {
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// "Sun, 06 Nov 1994 08:49:37 GMT": every part at its fixed place. Read on every conditional
// request, so by position rather than step by step.
std::optional<DateFields> read_imf_fixdate(std::string_view text) {
  constexpr std::string_view kPattern = "Ddd, DD Mmm YYYY HH:MM:SS GMT";
  if (text.size() != kPattern.size()) return std::nullopt;
  for (std::size_t i : {3u, 4u, 7u, 11u, 16u, 19u, 22u, 25u, 26u, 27u, 28u}) {
    if (text[i] != kPattern[i]) return std::nullopt;
  }
  DateFields f;
  f.day = digits_at(text, 5, 2);
  f.month = three_letter_index(kMonthNames, text.substr(8, 3)) + 1;
  f.year = digits_at(text, 12, 4);
  f.hour = digits_at(text, 17, 2);
  f.minute = digits_at(text, 20, 2);
  f.second = digits_at(text, 23, 2);
  if (three_letter_index(kDayNames, text.substr(0, 3)) < 0 || f.day < 0 || f.month == 0 ||
      f.year < 0 || f.hour < 0 || f.hour > 23 || f.minute < 0 || f.minute > 59 || f.second < 0 ||
      f.second > 60)
    return std::nullopt;
  return f;
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; the year is left as its two digits.
std::optional<DateFields> read_rfc850_date(std::string_view text) {
  DateReader in(text);
  DateFields f;
  int weekday = 0;
  if (in.name(kLongDayNames, weekday) && in.literal(", ") && in.digits(2, f.day) &&
      in.literal("-") && in.month(f.month) && in.literal("-") && in.digits(2, f.year) &&
      in.literal(" ") && in.time_of_day(f) && in.literal(" GMT") && in.at_end()) {
    return f;
  }
  return std::nullopt;
}

// "Sun Nov  6 08:49:37 1994"; the day is two digits or a space and one digit.
std::optional<DateFields> read_asctime_date(std::string_view text) {
  DateReader in(text);
  DateFields f;
  int weekday = 0;
  if (!(in.name(kDayNames, weekday) && in.literal(" ") && in.month(f.month) && in.literal(" "))) {
    return std::nullopt;
  }
  bool day_read = in.literal(" ") ? in.digits(1, f.day) : in.digits(2, f.day);
  if (day_read && in.literal(" ") && in.time_of_day(f) && in.literal(" ") && in.digits(4, f.year) &&
      in.at_end()) {
    return f;
  }
  return std::nullopt;
}

// The year ending in `two_digits` within [current - 49, current + 50].
int place_two_digit_year(int two_digits, std::int64_t now_unix_seconds) {
  using namespace std::chrono;
  auto today = floor<days>(sys_seconds{seconds{now_unix_seconds}});
  int current = static_cast<int>(year_month_day{today}.year());
  int first = current + kTwoDigitYearsAhead - 99;
  return first + ((two_digits - first) % 100 + 100) % 100;
}

std::optional<std::int64_t> to_unix_seconds(const DateFields& f) {
  using namespace std::chrono;
  year_month_day date{year{f.year}, month{static_cast<unsigned>(f.month)},
                      day{static_cast<unsigned>(f.day)}};
  if (!date.ok()) return std::nullopt;
  std::int64_t day_number = sys_days{date}.time_since_epoch().count();
  return day_number * 86400 + f.hour * 3600 + f.minute * 60 + f.second;
}

// Four-digit years, 0000 to 9999: the range an IMF-fixdate can hold.
constexpr std::int64_t kFirstFourDigitYearSecond = -62167219200;  // 0000-01-01 00:00:00
constexpr std::int64_t kLastFourDigitYearSecond = 253402300799;   // 9999-12-31 23:59:59
constexpr std::int64_t kFirstYearOneSecond = -62135596800;        // 0001-01-01 00:00:00

void put_digits(char* at, unsigned value, int count) {
  for (int i = count - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// Times outside four-digit years, through the C library's calendar.
std::string_view format_far_http_date(std::int64_t unix_seconds, HttpDateBuffer& buffer) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  int n = std::snprintf(buffer.data(), buffer.size(), "%s, %02d %s %04lld %02d:%02d:%02d GMT",
                        kDayNames[tm.tm_wday], tm.tm_mday, kMonthNames[tm.tm_mon],
                        tm.tm_year + 1900LL, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return {buffer.data(), n > 0 ? std::min(static_cast<std::size_t>(n), buffer.size() - 1) : 0};
}

}  // namespace

// Written by hand from the civil calendar: gmtime_r takes glibc's time-zone lock and
// snprintf is slow, and a file reply formats its Last-Modified every time.
std::string_view format_http_date(std::int64_t unix_seconds, HttpDateBuffer& buffer) {
  if (unix_seconds < kFirstFourDigitYearSecond || unix_seconds > kLastFourDigitYearSecond)
    return format_far_http_date(unix_seconds, buffer);
  using namespace std::chrono;
  const sys_seconds time{seconds{unix_seconds}};
  const sys_days day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{time - day};

  constexpr std::string_view kPattern = "Ddd, DD Mmm YYYY HH:MM:SS GMT";
  char* text = buffer.data();
  std::memcpy(text, kPattern.data(), kPattern.size());
  std::memcpy(text, kDayNames[weekday{day}.c_encoding()], 3);
  put_digits(&text[5], static_cast<unsigned>(date.day()), 2);
  std::memcpy(text + 8, kMonthNames[static_cast<unsigned>(date.month()) - 1], 3);
  put_digits(&text[12], static_cast<unsigned>(static_cast<int>(date.year())), 4);
  put_digits(&text[17], static_cast<unsigned>(clock.hours().count()), 2);
  put_digits(&text[20], static_cast<unsigned>(clock.minutes().count()), 2);
  put_digits(&text[23], static_cast<unsigned>(clock.seconds().count()), 2);
  return {text, kPattern.size()};
}

std::string format_http_date(std::int64_t unix_seconds) {
  HttpDateBuffer buffer;
  return std::string(format_http_date(unix_seconds, buffer));
}

bool has_imf_fixdate(std::int64_t unix_seconds) {
  return unix_seconds >= kFirstYearOneSecond && unix_seconds <= kLastFourDigitYearSecond;
}

std::string_view current_http_date() {
  thread_local std::int64_t formatted_second = -1;
  thread_local HttpDateBuffer buffer;
  thread_local std::string_view formatted;
  std::int64_t now = std::time(nullptr);
  if (now != formatted_second) {
    formatted = format_http_date(now, buffer);
    formatted_second = now;
  }
  return formatted;
}

std::optional<std::int64_t> parse_http_date(std::string_view text) {
  // Only a two-digit year needs the current time.
  if (auto fields = read_imf_fixdate(text)) return to_unix_seconds(*fields);
  return parse_http_date(text, static_cast<std::int64_t>(std::time(nullptr)));
}

std::optional<std::int64_t> parse_http_date(std::string_view text, std::int64_t now_unix_seconds) {
  if (auto fields = read_imf_fixdate(text)) return to_unix_seconds(*fields);
  if (auto fields = read_rfc850_date(text)) {
    fields->year = place_two_digit_year(fields->year, now_unix_seconds);
    return to_unix_seconds(*fields);
  }
  if (auto fields = read_asctime_date(text)) return to_unix_seconds(*fields);
  return std::nullopt;
}

}  // namespace qm
