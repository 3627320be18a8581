// The Expect field. No handler reads a request body, so the one expectation the server meets is
// 100-continue, and that without ever sending 100 Continue: the reply comes instead, and the
// connection closes after it when a body was on its way. Any other expectation gets the 417
// reply, and no handler runs.
#pragma once

#include <string_view>

#include "reply.hpp"

namespace qm {

enum class Expectation {
  none,           // no Expect field
  continue_only,  // exactly the token 100-continue
  unmet,          // anything else
};

// The expectation once one more Expect field line, of value `line_value`, has been read. The
// lines of a field are one value, joined with ", ": so only a single line that is exactly the
// token 100-continue (in any case, surrounding white space aside) is 100-continue.
Expectation add_expect_line(Expectation so_far, std::string_view line_value);

// The request is answered 417 (expectation_failed_reply) instead of by its handler.
inline bool expectation_unmet(Expectation expectation) {
  return expectation == Expectation::unmet;
}

// The request's body is left unread and the connection closes after the reply: its expectation
// failed, or the client waits for a 100 Continue that never comes before it sends its body.
inline bool body_stays_unread(Expectation expectation, bool has_body) {
  return expectation == Expectation::unmet ||
         (expectation == Expectation::continue_only && has_body);
}

// 417, with no body; the connection closes after it, as the request's body is never read.
Reply expectation_failed_reply();

}  // namespace qm
