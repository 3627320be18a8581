// How far a step of serving got, in one vocabulary from the socket up to the event loop: a call
// on the socket, the writing of a reply, a connection's turn.
#pragma once

namespace qm {

enum class Progress {
  done,   // the step is complete
  wait,   // it goes on once the socket is ready, or once work handed off the loop is done
  yield,  // the turn's budget is spent and there is more to do now: after the loop's others
  close,  // the connection ends: the peer has gone, the socket failed, or a reply cannot go on
};

}  // namespace qm
