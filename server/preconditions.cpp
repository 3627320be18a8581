#include "preconditions.hpp"

#include "http_date.hpp"

namespace qm {

namespace {

constexpr std::string_view kListSpace = " \t\r\n";

// A modification time that date comparisons may use: the epoch means "unknown" there.
std::optional<std::int64_t> comparable_time(std::optional<std::int64_t> modified) {
  if (!modified || *modified == 0) return std::nullopt;
  return modified;
}

bool is_etagc(unsigned char c) {
  return c == 0x21 || (c >= 0x23 && c != 0x7f);
}

// Consumes one entity-tag (W/ optional, then a quoted run of etagc characters) from the
// front of `text`; false when the text does not begin with one.
bool consume_entity_tag(std::string_view& text) {
  std::string_view rest = text;
  if (rest.starts_with("W/")) rest.remove_prefix(2);
  if (!rest.starts_with('"')) return false;
  rest.remove_prefix(1);
  std::size_t i = 0;
  while (i < rest.size() && is_etagc(static_cast<unsigned char>(rest[i]))) ++i;
  if (i == rest.size() || rest[i] != '"') return false;
  text = rest.substr(i + 1);
  return true;
}

// Reads an If-Match / If-None-Match list from the left and tells whether it holds "*"
// before its first malformed element. No entity tag can match, so only "*" matters.
bool list_has_star(std::string_view list) {
  while (true) {
    std::size_t start = list.find_first_not_of(kListSpace);
    if (start == std::string_view::npos) return false;
    list.remove_prefix(start);
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return true;
    if (!consume_entity_tag(list)) return false;
  }
}

// If-Unmodified-Since: fails when the file changed after the given date.
bool unmodified_since_fails(const Request& request, std::optional<std::int64_t> modified) {
  auto time = comparable_time(modified);
  auto date = parse_http_date(request.if_unmodified_since);
  return time && date && *time > *date;
}

// If-Modified-Since: true when a GET or HEAD may be answered 304.
bool not_modified_since(const Request& request, std::optional<std::int64_t> modified) {
  if (request.if_modified_since.empty() || !request.is_get_or_head()) return false;
  auto time = comparable_time(modified);
  auto date = parse_http_date(request.if_modified_since);
  return time && date && *time <= *date;
}

// If-Range: the Range stays only when the header is a date equal to the file's time. Here
// an epoch time is a time like any other; only a file with no time refuses every date.
bool if_range_keeps_range(const Request& request, std::optional<std::int64_t> modified) {
  if (request.if_range.empty() || !request.is_get_or_head()) return true;
  auto date = parse_http_date(request.if_range);
  return modified && date && *modified == *date;
}

}  // namespace

PreconditionOutcome evaluate_preconditions(const Request& request,
                                           std::optional<std::int64_t> modified) {
  PreconditionOutcome outcome;
  if (!request.if_match.empty()) {
    if (!list_has_star(request.if_match)) {
      outcome.result = PreconditionResult::precondition_failed;
      return outcome;
    }
  } else if (!request.if_unmodified_since.empty() && unmodified_since_fails(request, modified)) {
    outcome.result = PreconditionResult::precondition_failed;
    return outcome;
  }

  if (!request.if_none_match.empty()) {
    if (list_has_star(request.if_none_match)) {
      outcome.result = request.is_get_or_head() ? PreconditionResult::not_modified
                                                : PreconditionResult::precondition_failed;
      return outcome;
    }
  } else if (not_modified_since(request, modified)) {
    outcome.result = PreconditionResult::not_modified;
    return outcome;
  }

  if (!request.range.empty() && if_range_keeps_range(request, modified)) {
    outcome.range = request.range;
  }
  return outcome;
}

void make_precondition_reply(Reply& reply, PreconditionResult result) {
  switch (result) {
    case PreconditionResult::proceed:
      return;
    case PreconditionResult::not_modified:
      reply.status = 304;
      break;
    case PreconditionResult::precondition_failed:
      reply.status = 412;
      break;
  }
  reply.remove_header("Content-Type");
  reply.remove_header("Content-Length");
  reply.remove_header("Content-Encoding");
  reply.bytes.clear();
  reply.source.reset();
  reply.content_length.reset();
}

bool listing_not_modified(const Request& request, std::optional<std::int64_t> modified) {
  return not_modified_since(request, modified);
}

}  // namespace qm
