#include "reply_writer.hpp"

#include <algorithm>
#include <cstdint>

#include "listing.hpp"
#include "read_at.hpp"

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
// A range at most this long is read into the buffer after the header and sent with it in one
// call: measured on loopback, pread and one send cost less than a send and a sendfile up to about
// 6 KiB (a fifth less at 1 KiB), and more from 8 KiB on.
constexpr std::int64_t kCopiedRange = 4096;
// The most one sendfile call is asked for.
constexpr std::int64_t kLargestSendfile = 1 << 30;

// True when the kernel should hold back the buffer's bytes (MSG_MORE) to send them in one
// packet with what follows: the file stretch next, or the source's next bytes. Before a long
// stretch, holding the header back costs the kernel more than the packet it saves.
bool holds_back(const FileStretch& next, bool more) {
  if (next.length > 0)
    return next.length < kShortFileStretch || (next.offset == 0 && next.length < kHeldFileStart);
  return more;
}

}  // namespace

Refill FileRangeSource::refill(std::string& out) {
  if (body_.ranges.empty()) return {};
  const ByteRange& range = body_.ranges.front();
  if (range.length > kCopiedRange) return {{body_.file.get(), range.first, range.length}, false};
  const std::size_t start = out.size();
  out.resize(start + static_cast<std::size_t>(range.length));
  const ssize_t got = read_at(body_.file.get(), out.data() + start,
                              static_cast<std::size_t>(range.length), range.first);
  const std::size_t copied = got > 0 ? static_cast<std::size_t>(got) : 0;
  out.resize(start + copied);
  // A file that shrank gives fewer bytes: those go, then the connection closes.
  return {{}, false, copied < static_cast<std::size_t>(range.length)};
}

void OutgoingReply::start(const RequestHead& head, Reply&& reply, std::string_view date) {
  if (buffer_.capacity() < kReplyHeadReserve) buffer_.reserve(kReplyHeadReserve);
  const ReplyPlan plan = render_reply(head.request, head.keep_alive, reply, date, buffer_);
  close_after_ = plan.close_after;
  if (plan.send_body) take_body(std::move(reply), plan.framing);
}

void OutgoingReply::start_refusal(Refusal refusal) {
  buffer_ = refusal_reply(refusal);
  close_after_ = true;
}

// An in-memory body is already in the buffer, after the header section.
void OutgoingReply::take_body(Reply&& reply, Framing framing) {
  if (FileBody* file = reply.file()) {
    if (file->parts) {
      source_.emplace<MultipartSource>(std::move(*file));
    } else {
      source_.emplace<FileRangeSource>(std::move(*file));
    }
  } else if (ListingBody* listing = reply.listing()) {
    source_.emplace<ListingSource>(std::move(*listing), framing == Framing::chunked);
  } else {
    return;
  }
  refill();
}

void OutgoingReply::refill() {
  const Refill next = std::visit(
      [this](auto& source) -> Refill {
        if constexpr (std::is_same_v<std::decay_t<decltype(source)>, std::monostate>) {
          return {};
        } else {
          return source.refill(buffer_);
        }
      },
      source_);
  stretch_ = next.stretch;
  more_ = next.more;
  ending_early_ = next.failed;
}

WriteResult OutgoingReply::write(StreamSocket& socket, std::size_t& budget) {
  bool refilled = false;
  for (;;) {
    if (sent_ < buffer_.size()) {
      if (budget == 0) return WriteResult::yielded;
      if (!socket.writable()) return WriteResult::blocked;
      const std::string_view slice = std::string_view(buffer_).substr(sent_, budget);
      const bool cut = sent_ + slice.size() < buffer_.size();
      const IoResult sent = socket.send(slice, cut || holds_back(stretch_, more_));
      if (sent.status == IoStatus::wait) return WriteResult::blocked;
      if (sent.status == IoStatus::end) return WriteResult::failed;
      sent_ += sent.bytes;
      budget -= sent.bytes;
    } else if (stretch_.length > 0) {
      if (budget == 0) return WriteResult::yielded;
      if (!socket.writable()) return WriteResult::blocked;
      // The budget is not converted: one above the largest int64_t would turn negative.
      const std::size_t count =
          std::min(budget, static_cast<std::size_t>(std::min(stretch_.length, kLargestSendfile)));
      const IoResult sent = socket.send_file(stretch_.file, stretch_.offset, count);
      if (sent.status == IoStatus::wait) return WriteResult::blocked;
      if (sent.status == IoStatus::end) return WriteResult::failed;
      stretch_.offset += static_cast<std::int64_t>(sent.bytes);
      stretch_.length -= static_cast<std::int64_t>(sent.bytes);
      budget -= sent.bytes;
    } else if (more_) {
      // Making the body (a listing's page) costs CPU by the byte, far more than sending it:
      // one stretch a turn, and the next after the other connections have had theirs.
      if (refilled) return WriteResult::yielded;
      buffer_.clear();
      sent_ = 0;
      refill();
      refilled = true;
    } else {
      return ending_early_ ? WriteResult::failed : WriteResult::done;
    }
  }
}

void OutgoingReply::clear() {
  if (buffer_.capacity() > kKeptBuffer) std::string().swap(buffer_);
  buffer_.clear();
  sent_ = 0;
  stretch_ = {};
  source_.emplace<std::monostate>();
  more_ = false;
  ending_early_ = false;
  close_after_ = false;
}

}  // namespace qm
