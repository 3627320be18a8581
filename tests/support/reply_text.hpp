// How unit tests look at a reply description's body.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include "listing.hpp"
#include "reply.hpp"

namespace qm::test {

// The in-memory body of `reply`, or a note that it comes from a source instead, so that a
// comparison with the expected text fails with a reason.
inline std::string body_text(const Reply& reply) {
  if (reply.completion) return "(a reply still to be completed)";
  return reply.source ? "(a body from a source)" : reply.bytes;
}

// Everything the body source of `reply` gives, pulled to its end, with the file stretches it
// names read from their files: the body as it would be sent, before any transfer framing. The
// in-memory body when it has no source. "(ended early)" follows the bytes of a body whose file
// ended before it did.
inline std::string pulled_body(Reply& reply) {
  if (!reply.source) return reply.bytes;
  std::string body;
  for (;;) {
    // As the writer does, each pull starts with an empty buffer.
    std::string pulled;
    const Pull pull = reply.source->pull(pulled, DiskWait::yes);
    body += pulled;
    const FileStretch& stretch = pull.stretch;
    if (stretch.length > 0) {
      std::string bytes(static_cast<std::size_t>(stretch.length), '\0');
      const ssize_t got = ::pread(stretch.file, bytes.data(), bytes.size(), stretch.offset);
      body.append(bytes.data(), got < 0 ? 0 : static_cast<std::size_t>(got));
    }
    if (pull.then == Pull::Then::ended_early) return body + "(ended early)";
    if (pull.then == Pull::Then::last) return body;
  }
}

// Completes a reply made off the event loop, as the connection has it done on the work pool.
inline void complete(Reply& reply) {
  if (!reply.completion) return;
  const std::unique_ptr<ReplyCompletion> completion = std::move(reply.completion);
  completion->complete(reply);
}

// The whole page of a listing of `entries`, made a line at a time.
inline std::string listing_page(std::vector<DirectoryEntry> entries) {
  ListingPage page(sorted_names(std::move(entries)));
  std::string body;
  while (!page.complete()) page.render(body, body.size() + 1);
  return body;
}

// Entries whose listing page is exactly `size` bytes (a few hundred or more): short names, then
// one whose length makes up the rest. A "<" in it, which the page's text writes in more bytes
// than its link does, reaches the sizes of the other parity. Empty when none is found.
inline std::vector<DirectoryEntry> entries_for_page_of(std::size_t size) {
  std::vector<DirectoryEntry> entries;
  while (listing_page(entries).size() + 300 < size)
    entries.push_back({"entry-" + std::to_string(1000 + entries.size()), false});
  for (const char* start : {"z", "z<"}) {
    for (std::size_t fill = 0; fill < 150; ++fill) {
      std::vector<DirectoryEntry> trial = entries;
      trial.push_back({start + std::string(fill, 'x'), false});
      if (listing_page(trial).size() == size) return trial;
    }
  }
  return {};
}

}  // namespace qm::test
