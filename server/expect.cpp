/*
 * Folds Expect lines one by one into a verdict, each call taking the previous result, and builds
 * the 417 reply.
 */
#include "expect.hpp"

#include "ascii.hpp"

namespace qm {

namespace {

constexpr std::string_view kContinueToken = "100-continue";

}  // namespace

Expectation add_expect_line(Expectation so_far, std::string_view line_value) {
  // Two 100-continue lines end unmet: the second finds so_far already continue_only.
  if (so_far != Expectation::none) return Expectation::unmet;  // joined: "100-continue, ..."
  return iequals(trim(line_value), kContinueToken) ? Expectation::continue_only
                                                   : Expectation::unmet;
}

Reply expectation_failed_reply() {
  Reply reply;
  reply.status = 417;
  reply.close_connection = true;
  return reply;
}

}  // namespace qm
