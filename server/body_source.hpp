// A reply body that the reply writer pulls from as the socket drains: a file or a range of it,
// the parts of a multipart reply, a listing's page. (A body held in memory is written with the
// reply's head and has no source.)
//
// The pull contract:
// - The writer pulls when it has sent everything it holds. The first pull comes right after the
//   reply's head is rendered, before any of it is sent: its bytes go beside the head, so that a
//   short body leaves with its head in one send. So `out` holds the head at the first pull and
//   nothing at every later one; a pull only appends to it.
// - A pull appends the body's next bytes to `out` and may name a stretch of an open file to be
//   sent after them. `then` says whether another pull follows once both are sent.
// - The writer makes at most one pull of a reply a turn (turn_budget.hpp): making a body may cost
//   CPU by the byte, so a pull appends a bounded stretch (a few tens of KiB).
// - A body whose length is open (no Content-Length) is framed by the writer, which turns each
//   pull's bytes into one chunk of a chunked body and ends it after the last pull; such a body
//   gives bytes only, never a file stretch. A source never frames its bytes.
// - `ended_early`: the file ended before the body did (it shrank since its size was read). What
//   the pull appended is still right; once it is sent, the connection closes.
// - A pull on an event loop (DiskWait::no) reads only what the page cache holds. When the next
//   bytes are not there, it stops before them and says `more_from_disk`: what it appended is
//   right, and the writer makes the next pull on the work pool, where it may wait (DiskWait::yes).
//   The stretches it names are the writer's to check (page_cache.hpp).
#pragma once

#include <cstdint>
#include <string>

#include "file_copy.hpp"

namespace qm {

// `length` bytes of the open file `file` from `offset`; none when `length` is 0.
struct FileStretch {
  int file = -1;
  std::int64_t offset = 0;
  std::int64_t length = 0;
};

struct Pull {
  enum class Then { last, more, more_from_disk, ended_early };
  FileStretch stretch;  // sent after the bytes appended
  Then then = Then::last;
};

class BodySource {
 public:
  virtual ~BodySource() = default;

  virtual Pull pull(std::string& out, DiskWait wait) = 0;
};

}  // namespace qm
