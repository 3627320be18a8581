// Range parsing and the reply built from it: parse_byte_ranges for a file size taken from the
// input, then apply_ranges.
//
// Input: one byte choosing how the size is read (a small size from one byte, from two bytes, a
// large one from eight, or one just under the largest), those bytes, then the Range header.
//
// Properties: a parsed range lies inside the file; the reply is the one its parse calls for
// (416 texts, full 200, one range with its Content-Range, or multipart); a multipart body too
// long for any Content-Length is not sent as 206; a file body plan stays inside the file and
// produces exactly the announced Content-Length.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "multipart.hpp"
#include "ranges.hpp"
#include "reply_checks.hpp"

namespace qm {
namespace {

using fuzz::check;
using fuzz::printable;

constexpr std::int64_t kMaxSize = std::numeric_limits<std::int64_t>::max();
constexpr std::string_view kMediaType = "text/plain; charset=utf-8";
constexpr std::string_view kMultipartPrefix = "multipart/byteranges; boundary=";
// How close to the largest length a multipart body may come before the reply may fall back.
constexpr std::int64_t kLengthSlack = std::int64_t{1} << 20;

std::int64_t read_size(fuzz::InputReader& in) {
  switch (in.byte() % 4) {
    case 0:
      return in.byte();
    case 1: {
      std::int64_t low = in.byte();
      return low | std::int64_t{in.byte()} << 8;
    }
    case 2:
      return static_cast<std::int64_t>(in.u64() & static_cast<std::uint64_t>(kMaxSize));
    default:
      return kMaxSize - in.byte();
  }
}

std::string header_of(const Reply& reply, std::string_view name) {
  return std::string(reply.find_header(name).value_or("<none>"));
}

std::string content_range(const ByteRange& range, std::int64_t size) {
  return "bytes " + std::to_string(range.first) + "-" +
         std::to_string(range.first + range.length - 1) + "/" + std::to_string(size);
}

template <typename What>
void check_text_reply(const Reply& reply, std::string_view text, const What& what) {
  check(reply.status == 416 && !reply.source && reply.bytes == std::string(text) + "\n",
        "a refused range gets its 416 text reply", what);
}

template <typename What>
void check_full_reply(const Reply& reply, std::int64_t size, const What& what) {
  const std::optional<fuzz::FilePlan> plan = fuzz::file_plan(reply);
  check(reply.status == 200 && plan && !plan->multipart && reply.content_length == size,
        "the full reply sends the whole file", what);
  const auto& ranges = plan->body.ranges;
  check(size == 0 ? ranges.empty() : ranges.size() == 1 && ranges[0].first == 0,
        "the full reply is one range from the start (none for an empty file)", what);
}

// The exact length of the multipart body for these ranges, counted wider than 64 bits.
__int128 multipart_length(const RangeSet& set, std::int64_t size) {
  constexpr std::size_t kBoundary = 60;
  __int128 total = 2 + 2 + kBoundary + 2 + 2;  // CR LF "--" boundary "--" CR LF
  for (std::size_t i = 0; i < set.ranges.size(); ++i) {
    std::size_t prefix = (i == 0 ? 0 : 2) + 2 + kBoundary + 2 +
                         std::string_view("Content-Range: ").size() +
                         content_range(set.ranges[i], size).size() + 2 +
                         std::string_view("Content-Type: ").size() + kMediaType.size() + 4;
    total += static_cast<__int128>(prefix) + set.ranges[i].length;
  }
  return total;
}

template <typename What>
void check_ranges_reply(const Reply& reply, const RangeSet& set, std::int64_t size,
                        const What& what) {
  std::int64_t requested = 0;
  bool exceeds = false;
  for (const ByteRange& range : set.ranges) {
    if (range.length > size - requested) exceeds = true;
    if (!exceeds) requested += range.length;
  }
  if (exceeds) return check_full_reply(reply, size, what);
  if (set.ranges.size() > 1 && multipart_length(set, size) > kMaxSize - kLengthSlack) {
    // No Content-Length can announce a longer body, so it must not be sent; one just short of
    // that may be given up as well.
    check(multipart_length(set, size) <= kMaxSize || reply.status != 206,
          "a multipart body too long to announce is not sent", what);
    if (reply.status != 206) return;
  }
  const std::optional<fuzz::FilePlan> plan = fuzz::file_plan(reply);
  check(reply.status == 206 && plan, "ranges within the file give 206", what);
  const ByteRanges& ranges = plan->body.ranges;
  check(ranges.size() == set.ranges.size(), "one body range per range, none merged", what);
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    check(ranges[i].first == set.ranges[i].first && ranges[i].length == set.ranges[i].length,
          "the body ranges are the ranges in the order requested", what);
  }
  auto delimiter = [&](std::size_t index) { return plan->delimiter(index); };
  if (set.ranges.size() == 1) {
    check(header_of(reply, "Content-Range") == content_range(set.ranges[0], size),
          "a single range names itself in Content-Range", what);
    check(delimiter(0).empty() && delimiter(1).empty(), "a single range is sent bare", what);
    return;
  }
  std::string type = header_of(reply, "Content-Type");
  check(type.starts_with(kMultipartPrefix), "several ranges give multipart/byteranges", what);
  std::string boundary = type.substr(kMultipartPrefix.size());
  check(
      boundary.size() == 60 && boundary.find_first_not_of("0123456789abcdef") == std::string::npos,
      "the boundary is 60 lower-case hex digits", what);
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    std::string expected = (i == 0 ? "--" : "\r\n--") + boundary +
                           "\r\nContent-Range: " + content_range(set.ranges[i], size) +
                           "\r\nContent-Type: " + std::string(kMediaType) + "\r\n\r\n";
    std::string got = delimiter(i);
    check(got == expected, "each part starts with its delimiter and headers",
          [&] { return what() + "\npart " + std::to_string(i) + ": " + printable(got); });
  }
  check(delimiter(ranges.size()) == "\r\n--" + boundary + "--\r\n",
        "the body ends with the close delimiter", what);
}

}  // namespace
}  // namespace qm

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qm::fuzz::check;
  qm::fuzz::InputReader in(data, size);
  const std::int64_t file_size = qm::read_size(in);
  const std::string_view header = in.rest();
  auto what = [&] {
    return "\"" + qm::fuzz::printable(header) + "\" on " + std::to_string(file_size) + " bytes";
  };

  qm::RangeSet set = qm::parse_byte_ranges(header, file_size);
  check(!header.empty() || set.kind == qm::RangeParse::none, "no Range header means no ranges",
        what);
  check((set.kind == qm::RangeParse::ranges) == !set.ranges.empty(),
        "only a parse with ranges holds any, and it holds at least one", what);
  for (const qm::ByteRange& range : set.ranges) {
    check(range.first >= 0 && range.length > 0 && range.first <= file_size - range.length,
          "a parsed range lies inside the file (first >= 0, length > 0, first + length <= size)",
          [&] {
            return what() + ": " + std::to_string(range.first) + "+" + std::to_string(range.length);
          });
  }

  qm::Reply reply;
  qm::apply_ranges(reply, set, file_size, qm::kMediaType, qm::UniqueFd());
  switch (set.kind) {
    case qm::RangeParse::none:
      qm::check_full_reply(reply, file_size, what);
      break;
    case qm::RangeParse::syntax_error:
      qm::check_text_reply(reply, "invalid range", what);
      break;
    case qm::RangeParse::no_overlap:
      if (file_size == 0) {
        qm::check_full_reply(reply, file_size, what);
      } else {
        qm::check_text_reply(reply, "invalid range: failed to overlap", what);
        check(qm::header_of(reply, "Content-Range") == "bytes */" + std::to_string(file_size),
              "a range that fails to overlap names the size in Content-Range", what);
      }
      break;
    case qm::RangeParse::ranges:
      qm::check_ranges_reply(reply, set, file_size, what);
      break;
  }
  qm::fuzz::check_file_plan(reply, file_size, what);
  return 0;
}
