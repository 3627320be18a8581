// HTTP dates: the IMF-fixdate written in replies, and the three forms read in requests.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// "Sun, 06 Nov 1994 08:49:37 GMT" for the given Unix time (seconds).
std::string format_http_date(std::int64_t unix_seconds);

// Room for any formatted date, the far years of a time outside 0000 to 9999 included.
using HttpDateBuffer = std::array<char, 48>;
// The same, written into `buffer`: no allocation.
std::string_view format_http_date(std::int64_t unix_seconds, HttpDateBuffer& buffer);

// True when an IMF-fixdate can show the time: its year lies in 1 to 9999. A file time
// outside them counts as unknown.
bool has_imf_fixdate(std::int64_t unix_seconds);

// The current time as an IMF-fixdate, formatted at most once a second per thread.
std::string_view current_http_date();

// Reads a request date in any of its three forms: IMF-fixdate ("Sun, 06 Nov 1994 08:49:37
// GMT"), the obsolete RFC 850 form ("Sunday, 06-Nov-94 08:49:37 GMT") and the asctime form
// ("Sun Nov  6 08:49:37 1994"). Gives Unix seconds, or nullopt when the text is none of them
// or names a day or time that does not exist. A two-digit year is placed in the century
// window around the current year (at most 50 years ahead, else in the past).
std::optional<std::int64_t> parse_http_date(std::string_view text);

// The same, with the two-digit year placed relative to `now_unix_seconds`.
std::optional<std::int64_t> parse_http_date(std::string_view text, std::int64_t now_unix_seconds);

}  // namespace qm
