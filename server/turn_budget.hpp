// What one turn of a connection may do before the other connections of its loop get theirs. A
// connection whose budget is spent while it has more to do yields: the loop gives it its next
// turn after the events of its next wait, so that one busy client cannot hold up the others.
#pragma once

#include <cstddef>

namespace qm {

struct TurnBudget {
  // One read of at most this much.
  static constexpr std::size_t kReadBytes = 16384;
  // At most this many replies finished,
  static constexpr unsigned kReplies = 16;
  // and this much written over all of them: a slice of writing (about a tenth of a millisecond
  // of sendfile on loopback).
  static constexpr std::size_t kBytes = 256 * 1024;
  // A reply makes at most one stretch of its body (one pull, body_source.hpp): making a body,
  // such as a listing's page, costs CPU by the byte, far more than sending it.

  std::size_t bytes = kBytes;   // still to write
  unsigned replies = kReplies;  // still to finish
  bool read = false;            // the turn has read
  bool pulled = false;          // the reply being written has made a stretch of its body

  bool spent() const { return replies == 0 || bytes == 0; }
  void finish_reply() {
    --replies;
    pulled = false;
  }
};

}  // namespace qm
