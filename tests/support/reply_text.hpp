// How unit tests look at a reply description's body.
#pragma once

#include <string>

#include "reply.hpp"

namespace qm::test {

// The in-memory body of `reply`, or a note of what it holds instead, so that a comparison
// with the expected text fails with a reason.
inline std::string body_text(const Reply& reply) {
  if (const std::string* bytes = reply.bytes()) return *bytes;
  return reply.file() ? "(a file body)" : "(a listing)";
}

}  // namespace qm::test
