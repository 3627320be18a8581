// Properties of a reply that hold whatever request produced it: a file body plan that stays
// inside its file and adds up to the announced length, and a rendered header section into which
// no value can inject a line.
#pragma once

#include <sys/stat.h>

#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <optional>

#include "file_body.hpp"
#include "fuzz_support.hpp"
#include "multipart.hpp"
#include "ranges.hpp"
#include "rendering.hpp"
#include "reply.hpp"
#include "request.hpp"

namespace qm::fuzz {

// What a reply's file body plans to send, as its source holds it: the ranges of its file in
// order, and for a multipart body what the delimiters name.
struct FilePlan {
  int file = -1;
  MultipartBody body;
  bool multipart = false;

  // The bytes written before range `index`, or after the last: a multipart body's delimiter.
  std::string delimiter(std::size_t index) const {
    std::string text;
    if (multipart) append_delimiter(text, body, index);
    return text;
  }
  std::size_t delimiter_size(std::size_t index) const {
    return multipart ? qm::delimiter_size(body, index) : 0;
  }
};

// The plan of `reply`'s body; nullopt when it is not a file's.
inline std::optional<FilePlan> file_plan(const Reply& reply) {
  if (const auto* single = dynamic_cast<const FileBodySource*>(reply.source.get())) {
    FilePlan plan;
    plan.file = single->file();
    if (single->range()) plan.body.ranges.push_back(*single->range());
    return plan;
  }
  if (const auto* parts = dynamic_cast<const MultipartSource*>(reply.source.get()))
    return FilePlan{parts->file(), parts->body(), true};
  return std::nullopt;
}

// The bytes a file body plan produces: every delimiter as rendered, every range. Counted wider
// than any announced length can be, so that no plan overflows the count.
inline __int128 planned_body_bytes(const FilePlan& plan) {
  const ByteRanges& ranges = plan.body.ranges;
  __int128 total = 0;
  for (std::size_t i = 0; i <= ranges.size(); ++i) {
    total += plan.delimiter(i).size();
    if (i < ranges.size()) total += ranges[i].length;
  }
  return total;
}

inline std::string to_string(__int128 value) {
  if (value >= std::numeric_limits<std::int64_t>::min() &&
      value <= std::numeric_limits<std::int64_t>::max()) {
    return std::to_string(static_cast<std::int64_t>(value));
  }
  return value < 0 ? "(below -2^63)" : "(above 2^63 - 1)";
}

// Every range lies inside a file of `size` bytes, each delimiter is as long as its announced
// size, and the plan produces exactly the announced Content-Length. `what` makes the text that
// names the case in a failure message.
template <typename What>
void check_file_plan(const Reply& reply, std::int64_t size, const What& what) {
  const std::optional<FilePlan> plan = file_plan(reply);
  if (!plan) return;
  check(reply.content_length.has_value(), "a file reply announces its length", what);
  const ByteRanges& ranges = plan->body.ranges;
  for (const ByteRange& range : ranges) {
    check(range.first >= 0 && range.length > 0 && range.first <= size - range.length,
          "a body range lies inside the file", [&] {
            return what() + ": range " + std::to_string(range.first) + "+" +
                   std::to_string(range.length) + " of " + std::to_string(size) + " bytes";
          });
  }
  for (std::size_t i = 0; i <= ranges.size(); ++i) {
    const std::string delimiter = plan->delimiter(i);
    check(delimiter.size() == plan->delimiter_size(i),
          "a delimiter is as long as the size it announces for writing",
          [&] { return what() + ": delimiter " + std::to_string(i) + " " + printable(delimiter); });
  }
  check(planned_body_bytes(*plan) == *reply.content_length,
        "the announced Content-Length equals the bytes the body plan produces", [&] {
          return what() + ": announced " + std::to_string(*reply.content_length) + ", planned " +
                 to_string(planned_body_bytes(*plan));
        });
}

// check_file_plan with the size of the reply's own open file.
template <typename What>
void check_file_plan(const Reply& reply, const What& what) {
  const std::optional<FilePlan> plan = file_plan(reply);
  if (!plan) return;
  struct stat status {};
  check(::fstat(plan->file, &status) == 0, "a file reply holds an open file", what);
  check_file_plan(reply, status.st_size, what);
}

// Renders the reply and checks its header section line by line: the status line, one line per
// header the reply set (in order, under its own name), then only the lines the writer adds:
// framing, then Cache-Control: no-cache and Date. A CR or LF that reached a line would show as an
// extra or a broken line.
template <typename What>
void check_rendered_header(const Request& request, bool keep_alive, const Reply& reply,
                           const What& what) {
  constexpr std::string_view kDate = "Thu, 01 Jan 1970 00:00:00 GMT";
  std::string out;
  render_reply(request, keep_alive, reply, kDate, out);
  std::size_t end = out.find("\r\n\r\n");
  check(end != std::string::npos, "a rendered reply has a header section", what);

  std::vector<std::string_view> lines;
  std::string_view section(out.data(), end + 2);
  while (!section.empty()) {
    std::size_t crlf = section.find("\r\n");
    lines.push_back(section.substr(0, crlf));
    section.remove_prefix(crlf + 2);
  }
  auto shown = [&] { return what() + "\n" + printable(out.substr(0, end + 4)); };
  for (std::string_view line : lines) {
    check(line.find_first_of("\r\n") == std::string_view::npos,
          "no CR or LF inside a rendered header line", shown);
  }
  std::string status_line = std::string(request.at_least_http11() ? "HTTP/1.1 " : "HTTP/1.0 ") +
                            std::to_string(reply.status) + " " +
                            std::string(reason_phrase(reply.status));
  check(lines.front() == status_line, "the status line comes first", shown);

  const std::size_t set = reply.headers.size();
  check(lines.size() >= 3 + set,
        "every header set by the reply is rendered, then Cache-Control and Date", shown);
  for (std::size_t i = 0; i < set; ++i) {
    check(lines[1 + i].starts_with(std::string(reply.headers[i].name) + ": "),
          "each header the reply set is one line under its own name", shown);
  }
  for (std::size_t i = 1 + set; i + 2 < lines.size(); ++i) {
    std::string_view name = lines[i].substr(0, lines[i].find(':'));
    check(name == "Content-Length" || name == "Transfer-Encoding" || name == "Connection",
          "no header line is injected: only framing lines follow the reply's own", shown);
  }
  check(lines[lines.size() - 2] == "Cache-Control: no-cache",
        "Cache-Control: no-cache comes just before Date", shown);
  check(lines.back() == "Date: " + std::string(kDate), "Date is the last header line", shown);
}

}  // namespace qm::fuzz
