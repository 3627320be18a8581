#include "reply_writer.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "page_cache.hpp"
#include "rendering.hpp"

namespace qm {

namespace {

// Room for a reply's status line and headers, so that they are written without regrowing.
constexpr std::size_t kReplyHeadReserve = 512;
// The most a writer keeps of its buffer between replies.
constexpr std::size_t kKeptBuffer = 65536;
// A file stretch shorter than this goes out in one packet with the bytes before it
// (measured on loopback: shorter bodies gain from it, 64 KiB ranges inside a file lose).
constexpr std::int64_t kShortFileStretch = 32768;
// A file from its first byte is held back for up to this long too: measured on loopback,
// whole files of 40 to 300 KiB cost a quarter less CPU with their header in front, 512 KiB
// ones the same, and from 768 KiB on they cost more.
constexpr std::int64_t kHeldFileStart = 512 * 1024;
// The most one sendfile call is asked for.
constexpr std::int64_t kLargestSendfile = 1 << 30;
// When a file stretch is read into the page cache off the loop, the kernel is asked to read on
// this far ahead without waiting, so that the disk reads while the loop sends: a few turns'
// writing.
constexpr std::int64_t kReadAhead = 8 * 1024 * 1024;

// True when the kernel should hold back the buffer's bytes (MSG_MORE) to send them in one
// packet with what follows: the file stretch next, or the source's next bytes. Before a long
// stretch, holding the header back costs the kernel more than the packet it saves.
bool holds_back(const FileStretch& next, bool more) {
  if (next.length > 0)
    return next.length < kShortFileStretch || (next.offset == 0 && next.length < kHeldFileStart);
  return more;
}

}  // namespace

void ReplyWriter::start(const RequestHead& head, Reply&& reply, std::string_view date) {
  if (buffer_.capacity() < kReplyHeadReserve) buffer_.reserve(kReplyHeadReserve);
  const ReplyPlan plan = render_reply(head.request, head.keep_alive, reply, date, buffer_);
  close_after_ = plan.close_after;
  if (plan.send_body && reply.source) {
    source_ = std::move(reply.source);
    chunked_ = plan.framing == Framing::chunked;
    pull_due_ = true;
  }
}

void ReplyWriter::start_refusal(Refusal refusal) {
  buffer_ = refusal_reply(refusal);
  close_after_ = true;
}

// Appends the source's next bytes to the buffer, framed as a chunk when the length is open.
void ReplyWriter::pull(DiskWait wait) {
  const std::size_t start = buffer_.size();
  const Pull next = source_->pull(buffer_, wait);
  const bool last = next.then == Pull::Then::last || next.then == Pull::Then::ended_early;
  if (chunked_) {
    if (buffer_.size() > start) frame_as_chunk(buffer_, start);
    if (last) buffer_.append(kLastChunk);
  }
  stretch_ = next.stretch;
  cached_until_ = stretch_.offset;
  pull_due_ = !last;
  pull_from_disk_ = next.then == Pull::Then::more_from_disk;
  ending_early_ = next.then == Pull::Then::ended_early;
  pulled_ = true;
}

void ReplyWriter::work() {
  switch (std::exchange(awaited_, Awaited::nothing)) {
    case Awaited::pull:
      pull(DiskWait::yes);
      break;
    case Awaited::read_in:
      read_into_cache(stretch_.file, stretch_.offset, read_in_length_,
                      std::min(kReadAhead, stretch_.length - read_in_length_));
      cached_until_ = stretch_.offset + read_in_length_;
      break;
    case Awaited::nothing:
      break;
  }
}

Progress ReplyWriter::write(StreamSocket& socket, TurnBudget& budget) {
  for (;;) {
    // The first pull goes beside the head; each later one once all before it is sent.
    if (pull_due_ && stretch_.length == 0 && (!pulled_ || sent_ == buffer_.size())) {
      if (pulled_) {
        buffer_.clear();
        sent_ = 0;
      }
      if (pull_from_disk_) {
        awaited_ = Awaited::pull;
        return Progress::wait;
      }
      if (budget.pulled) return Progress::yield;
      pull(DiskWait::no);
      budget.pulled = true;
    } else if (sent_ < buffer_.size()) {
      if (budget.bytes == 0) return Progress::yield;
      if (!socket.writable()) return Progress::wait;
      const std::string_view slice = std::string_view(buffer_).substr(sent_, budget.bytes);
      const bool cut = sent_ + slice.size() < buffer_.size();
      const IoResult sent = socket.send(slice, cut || holds_back(stretch_, pull_due_));
      if (sent.status != Progress::done) return sent.status;
      sent_ += sent.bytes;
      budget.bytes -= sent.bytes;
    } else if (stretch_.length > 0) {
      if (budget.bytes == 0) return Progress::yield;
      if (!socket.writable()) return Progress::wait;
      // The budget is not converted: one above the largest int64_t would turn negative.
      const std::size_t count = std::min(
          budget.bytes, static_cast<std::size_t>(std::min(stretch_.length, kLargestSendfile)));
      const std::int64_t end = stretch_.offset + static_cast<std::int64_t>(count);
      if (end > cached_until_) {
        const std::int64_t unknown_from = std::max(stretch_.offset, cached_until_);
        if (!is_ready(stretch_.file, unknown_from, end - unknown_from)) {
          awaited_ = Awaited::read_in;
          read_in_length_ = end - stretch_.offset;
          return Progress::wait;
        }
        cached_until_ = end;
      }
      const IoResult sent = socket.send_file(stretch_.file, stretch_.offset, count);
      if (sent.status != Progress::done) return sent.status;
      stretch_.offset += static_cast<std::int64_t>(sent.bytes);
      stretch_.length -= static_cast<std::int64_t>(sent.bytes);
      budget.bytes -= sent.bytes;
    } else {
      return ending_early_ ? Progress::close : Progress::done;
    }
  }
}

void ReplyWriter::clear() {
  if (buffer_.capacity() > kKeptBuffer) std::string().swap(buffer_);
  buffer_.clear();
  sent_ = 0;
  stretch_ = {};
  cached_until_ = 0;
  awaited_ = Awaited::nothing;
  read_in_length_ = 0;
  source_.reset();
  pulled_ = false;
  pull_due_ = false;
  pull_from_disk_ = false;
  chunked_ = false;
  ending_early_ = false;
  close_after_ = false;
}

}  // namespace qm
