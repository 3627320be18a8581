// Conditional requests: whether a file or directory reply becomes 304 or 412, and whether
// the request's Range still applies. The server has no entity tags, so a tag never matches.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "reply.hpp"
#include "request.hpp"

namespace qm {

enum class PreconditionResult { proceed, not_modified, precondition_failed };

struct PreconditionOutcome {
  PreconditionResult result = PreconditionResult::proceed;
  std::string_view range;  // the Range header still to apply ("" = none; a view into the request)
};

// `modified` is the file's modification time in whole Unix seconds; nullopt when the file
// system gave none. A time of exactly the epoch counts as unknown for the date checks.

// If-Match, If-Unmodified-Since, If-None-Match and If-Modified-Since in that order, then
// If-Range deciding whether the Range header is kept.
PreconditionOutcome evaluate_preconditions(const Request& request,
                                           std::optional<std::int64_t> modified);

// Turns `reply` into the 304 or 412 reply: no body, no Content-Type, no fixed length, so
// the writer adds Content-Length 0 to a 412 (except for HEAD) and nothing to a 304. Headers
// set earlier, such as Last-Modified, stay. Does nothing for `proceed`.
void make_precondition_reply(Reply& reply, PreconditionResult result);

// The If-Modified-Since check in front of a directory listing: true when the reply is 304.
bool listing_not_modified(const Request& request, std::optional<std::int64_t> modified);

}  // namespace qm
