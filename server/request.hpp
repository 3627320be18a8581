// A request as the handlers see it: what the server and its handlers look at, once the server's
// own checks have passed (request_reader.hpp reads it from the wire).
#pragma once

#include <optional>
#include <string>

#include "url.hpp"

namespace qm {

struct Request {
  std::string method;
  std::string target;  // the request target exactly as sent
  // The target split into its parts, filled by the reader once the header section has
  // parsed; empty when the target has no known form. The router answers 400 without it.
  std::optional<RequestTarget> target_parts;
  int version_major = 1;
  int version_minor = 1;

  // Header fields that change a reply. The first field of each name counts; an empty
  // value counts as absent, as does a missing field.
  std::string if_match;
  std::string if_none_match;
  std::string if_modified_since;
  std::string if_unmodified_since;
  std::string range;
  std::string if_range;

  bool is_head() const { return method == "HEAD"; }
  bool is_get_or_head() const { return method == "GET" || method == "HEAD"; }
  bool at_least_http11() const {
    return version_major > 1 || (version_major == 1 && version_minor >= 1);
  }
};

}  // namespace qm
