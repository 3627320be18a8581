// The write path: replies of every body kind written by ReplyWriter into a socket pair with
// the smallest send buffer, at budgets from the input, while a reader in the same thread reads
// pieces of sizes from the input and pauses (tests/support/write_harness.hpp).
//
// Input: a byte choosing the shape (in-memory body, file reply planned by apply_ranges from a
// Range header, file body made directly, listing, refusal), a byte of request flags (bit 0 HEAD,
// bit 1 HTTP/1.0, bit 2 no keep-alive, bit 3 the handler closes the connection; bits 4 and 5: the
// writer has written a refusal, a chunked reply before), the shape's fields, then one byte per
// decision of the pace (a budget, a read size); once they run out, writes and reads are large.
//   in-memory: size class, size bytes, pattern seed, status, flags (bit 0: Content-Length set)
//   ranged file: the file, the shortening, the Range header up to "\n", then generated parts:
//     count / 4, step (2 bytes), short length, long-part spacing
//   direct file: the file, the shortening, flags (bit 0 multipart, bit 1 a random boundary),
//     the number of ranges, 5 bytes each (first, length)
//   listing: the number of entries (2 bytes), the names' stem up to "\n", a directory pattern
//   refusal: which
// A file is its size class, size bytes and pattern seed; the shortening is a mode (none, before
// writing, after a write), that write's number and the fraction of the file kept.
//
// Properties: the reader gets exactly the reply rendered whole by render_reply and the body
// made straight from the bytes, delimiters or listing page, framed as its header section says
// (Content-Length exact, valid chunks, or the close); write keeps its contract at every budget
// (a budget only falls, by what it wrote; yielded only after writing something; blocked only when
// the socket refused, and refused again until an event gives room; nothing after done; the
// connection closes after it as render_reply planned, also on a writer that wrote and was
// cleared before); it fails only on a file shortened below what the reply still had to send,
// and then leaves a prefix.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_body.hpp"
#include "fuzz_support.hpp"
#include "listing.hpp"
#include "media_types.hpp"
#include "multipart.hpp"
#include "ranges.hpp"
#include "reply_text.hpp"
#include "reply_writer.hpp"
#include "write_harness.hpp"

namespace qm {
namespace {

using fuzz::check;
using fuzz::InputReader;

constexpr int kMemoryStatuses[] = {200, 404, 204, 304, 500, 206, 301, 416};
constexpr std::string_view kFileType = "application/octet-stream";
constexpr std::size_t kMaxEntries = 1200;
constexpr std::size_t kMaxStem = 32;
// Writes and reads once the input's pace runs out.
constexpr std::size_t kLargeStep = 256 * 1024;

std::size_t u16(InputReader& in) {
  const std::size_t low = in.byte();
  return low | std::size_t{in.byte()} << 8;
}

std::size_t u24(InputReader& in) {
  const std::size_t low = u16(in);
  return low | std::size_t{in.byte()} << 16;
}

// Up to 128 KiB: a few times what the writer sends or copies at a time.
std::size_t file_size(InputReader& in) {
  switch (in.byte() % 4) {
    case 0:
      return 0;
    case 1:
      return in.byte();
    case 2:
      return u16(in);
    default:
      return u16(in) * 2 + in.byte() % 2;
  }
}

// Around the length-framing limit, and up to 128 KiB.
std::size_t memory_size(InputReader& in) {
  switch (in.byte() % 6) {
    case 0:
      return 0;
    case 1:
      return 1 + in.byte();
    case 2:
      return kMaxLengthFramedBody;
    case 3:
      return kMaxLengthFramedBody + 1;
    case 4:
      return u16(in);
    default:
      return 65536 + u16(in);
  }
}

enum class Shortening { none, before_writing, after_a_write };

// A file of patterned bytes, and when and how far it is made shorter.
struct FileCase {
  std::string contents;
  UniqueFd file;
  Shortening shortening = Shortening::none;
  std::size_t shortened_after = 0;  // that many write calls
  std::size_t kept = 0;             // bytes left

  explicit FileCase(InputReader& in) {
    const std::size_t size = file_size(in);
    contents = test::patterned_bytes(size, in.byte());
    file = test::file_holding(contents);
    check(static_cast<bool>(file), "the fixture file can be made");
    const std::uint8_t mode = in.byte();
    shortening = mode % 4 == 2   ? Shortening::before_writing
                 : mode % 4 == 3 ? Shortening::after_a_write
                                 : Shortening::none;
    shortened_after = in.byte();
    kept = size * in.byte() / 256;
  }

  std::int64_t size() const { return static_cast<std::int64_t>(contents.size()); }
  UniqueFd reply_file() const { return UniqueFd(::dup(file.get())); }
  void shorten() const {
    check(::ftruncate(file.get(), static_cast<off_t>(kept)) == 0, "ftruncate");
  }
};

// What the fuzzer built: the request, the reply, and what the model needs.
struct Shape {
  RequestHead head;
  Reply reply;
  std::optional<Refusal> refusal;
  std::optional<FileCase> file;
  std::optional<test::FileBodyModel> file_model;  // the file body the reply sends
  std::string payload;           // the body before any transfer framing, made without the writer
  unsigned earlier_replies = 0;  // bit 0 a refusal, bit 1 a chunked reply
  std::string description;
};

void build_memory(InputReader& in, Shape& shape) {
  const std::size_t size = memory_size(in);
  shape.reply.bytes = test::patterned_bytes(size, in.byte());
  shape.payload = shape.reply.bytes;
  shape.reply.status = kMemoryStatuses[in.byte() % std::size(kMemoryStatuses)];
  shape.reply.set_header("Content-Type", kPlainTextType);
  if (in.byte() & 1) shape.reply.content_length = static_cast<std::int64_t>(size);
  shape.description = "in-memory body of " + std::to_string(size) + " bytes, status " +
                      std::to_string(shape.reply.status);
}

// The Range header from the input, with generated parts after it: many short parts and every
// so often a long one.
std::string range_header(InputReader& in, std::int64_t size) {
  std::string header(in.until('\n'));
  const std::size_t count = std::size_t{in.byte()} * 4;
  const std::size_t step = std::max<std::size_t>(1, u16(in));
  const std::int64_t length = 1 + in.byte();
  const std::size_t long_every = 1 + in.byte();
  if (size == 0 || count == 0) return header;
  header += header.empty() ? "bytes=" : ",";
  for (std::size_t i = 0; i < count; ++i) {
    const std::int64_t first = static_cast<std::int64_t>(i * step % static_cast<std::size_t>(size));
    const std::int64_t part = (i + 1) % long_every == 0 ? length * 256 : length;
    if (i > 0) header += ',';
    header += std::to_string(first) + "-" + std::to_string(first + part - 1);
  }
  return header;
}

void build_ranged_file(InputReader& in, Shape& shape) {
  FileCase& file = shape.file.emplace(in);
  const std::string header = range_header(in, file.size());
  apply_ranges(shape.reply, parse_byte_ranges(header, file.size()), file.size(), kFileType,
               file.reply_file());
  shape.file_model = test::ranged_file_model(shape.reply, header, file.size(), kFileType);
  shape.payload =
      shape.file_model ? test::file_payload(file.contents, *shape.file_model) : shape.reply.bytes;
  shape.description = "file of " + std::to_string(file.size()) + " bytes, Range \"" +
                      fuzz::printable(header.substr(0, 200)) + "\"";
}

void build_direct_file(InputReader& in, Shape& shape) {
  FileCase& file = shape.file.emplace(in);
  const std::uint8_t flags = in.byte();
  const bool multipart = flags & 1;
  std::size_t count = in.byte();
  if (!multipart) count = std::min<std::size_t>(count, 1);
  test::FileBodyModel& model = shape.file_model.emplace();
  MultipartBody& body = model.body;
  model.multipart = multipart;
  for (std::size_t i = 0; i < count && file.size() > 0; ++i) {
    const std::int64_t first = static_cast<std::int64_t>(u24(in)) % file.size();
    const std::int64_t length =
        std::min(static_cast<std::int64_t>(1 + u16(in)), file.size() - first);
    body.ranges.push_back({first, length});
  }
  body.boundary = (flags & 2) ? random_boundary() : "b";
  body.media_type = kFileType;
  body.file_size = file.size();
  shape.reply.status = 206;
  shape.reply.set_header("Content-Type", kFileType);
  if (multipart) {
    shape.reply.content_length = multipart_length(body);
    shape.reply.source = std::make_unique<MultipartSource>(file.reply_file(), body);
  } else {
    std::optional<ByteRange> range;
    if (!body.ranges.empty()) range = body.ranges.front();
    shape.reply.content_length = range ? range->length : 0;
    shape.reply.source = std::make_unique<FileBodySource>(file.reply_file(), range, file.size());
  }
  shape.payload = test::file_payload(file.contents, model);
  shape.description = "direct file body of " + std::to_string(body.ranges.size()) +
                      (multipart ? " parts" : " ranges") + " of " + std::to_string(file.size()) +
                      " bytes";
}

void build_listing(InputReader& in, Shape& shape) {
  const std::size_t count = u16(in) % (kMaxEntries + 1);
  std::string stem(in.until('\n').substr(0, kMaxStem));
  std::replace(stem.begin(), stem.end(), '\0', '_');
  std::replace(stem.begin(), stem.end(), '/', '_');
  const std::uint8_t directories = in.byte();
  std::vector<DirectoryEntry> entries;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string number = std::to_string(i * 7919 % (count + 13));
    entries.push_back({i % 2 ? stem + number : number + stem, ((directories >> (i % 8)) & 1) != 0});
  }
  shape.reply.set_header("Content-Type", kHtmlType);
  shape.reply.source = std::make_unique<ListingSource>(ListingPage(sorted_names(entries)));
  shape.payload = test::listing_page(std::move(entries));
  shape.description = "listing of " + std::to_string(count) + " entries";
}

Shape build_shape(InputReader& in) {
  const std::uint8_t kind = in.byte() % 5;
  const std::uint8_t flags = in.byte();
  Shape shape;
  shape.head = test::request_head(flags & 1, flags & 2, !(flags & 4));
  shape.reply.close_connection = flags & 8;
  shape.earlier_replies = (flags >> 4) & 3;
  switch (kind) {
    case 0:
      build_memory(in, shape);
      break;
    case 1:
      build_ranged_file(in, shape);
      break;
    case 2:
      build_direct_file(in, shape);
      break;
    case 3:
      build_listing(in, shape);
      break;
    default:
      shape.refusal = static_cast<Refusal>(in.byte() % 9);
      shape.description = "refusal";
      break;
  }
  shape.description += std::string(", ") + shape.head.request.method +
                       (flags & 2 ? " HTTP/1.0" : " HTTP/1.1") + (flags & 4 ? "" : ", keep-alive") +
                       (flags & 8 ? ", closing" : "") +
                       (shape.earlier_replies ? ", on a writer used before" : "");
  return shape;
}

// Budgets and read sizes from the rest of the input: small ones, up to a few pages, up to
// 256 KiB, and (for budgets) near the largest a size can be.
class InputPace {
 public:
  InputPace(InputReader& in, const FileCase* file) : in_(in), file_(file) {}

  std::size_t budget() {
    return next([](std::size_t low) { return std::numeric_limits<std::size_t>::max() - low; });
  }
  std::size_t read_size() {
    return next([](std::size_t) { return kLargeStep; });
  }

  // The reader takes what was sent first: in the socket, sendfile's bytes are still the file's.
  void between_writes(std::size_t calls, const test::TakeAll& take_all) {
    if (file_ && file_->shortening == Shortening::after_a_write &&
        calls == file_->shortened_after) {
      take_all();
      file_->shorten();
    }
  }

 private:
  // One decision from a byte: its low six bits as bytes, as steps of 64 bytes or as 4 KiB
  // pages, or for the top quarter of its values `top(low)`.
  template <typename Top>
  std::size_t next(Top top) {
    if (in_.rest().empty()) return kLargeStep;
    const std::uint8_t b = in_.byte();
    const std::size_t low = b & 63;
    switch (b >> 6) {
      case 0:
        return low;
      case 1:
        return 64 + low * 64;
      case 2:
        return (1 + low) * 4096;
      default:
        return top(low);
    }
  }

  InputReader& in_;
  const FileCase* file_;
};

// Whether the reply still has bytes to send from the file past what is kept of it.
bool needs_bytes_past(const std::optional<test::FileBodyModel>& model, std::int64_t kept) {
  if (!model) return false;
  const ByteRanges& ranges = model->body.ranges;
  return std::any_of(ranges.begin(), ranges.end(),
                     [&](const ByteRange& range) { return range.first + range.length > kept; });
}

// What was wrong with writing `refusal` through `scratch`; empty when nothing.
template <test::WritePace Pace>
std::string write_refusal(ReplyWriter& scratch, Refusal refusal, Pace& pace) {
  scratch.start_refusal(refusal);
  const test::ExpectedReply expected = test::expected_refusal(refusal);
  return test::wire_fault(
      test::write_through_socket_pair(scratch, pace, test::wire_limit(expected)), expected);
}

// Replies the loop's scratch writer wrote before this one, each on a connection of its own.
void write_earlier_replies(ReplyWriter& scratch, unsigned which) {
  test::CyclingPace pace({kLargeStep}, {kLargeStep});
  if (which & 1) {
    const std::string fault = write_refusal(scratch, Refusal::malformed_host, pace);
    check(fault.empty(), "an earlier refusal is written whole", fault);
  }
  if (which & 2) {
    Reply reply;
    reply.bytes = test::patterned_bytes(3 * kMaxLengthFramedBody, 9);
    std::string payload = reply.bytes;
    const test::WrittenReply written =
        test::write_reply(scratch, test::request_head(false, false, true), std::move(reply),
                          std::move(payload), pace);
    check(written.fault.empty(), "an earlier chunked reply is written whole", written.fault);
  }
}

}  // namespace
}  // namespace qm

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qm::fuzz::check;
  qm::fuzz::InputReader in(data, size);
  qm::Shape shape = qm::build_shape(in);
  const qm::FileCase* file = shape.file ? &*shape.file : nullptr;
  auto what = [&] { return shape.description; };
  qm::ReplyWriter scratch;
  qm::write_earlier_replies(scratch, shape.earlier_replies);
  qm::InputPace pace(in, file);

  if (shape.refusal) {
    const std::string fault = qm::write_refusal(scratch, *shape.refusal, pace);
    check(fault.empty(), fault, what);
    return 0;
  }

  const bool shortened_first = file && file->shortening == qm::Shortening::before_writing;
  const bool must_fail =
      shortened_first && !shape.head.request.is_head() &&
      qm::needs_bytes_past(shape.file_model, static_cast<std::int64_t>(file->kept));
  if (shortened_first) file->shorten();
  const qm::test::WrittenReply written = qm::test::write_reply(
      scratch, shape.head, std::move(shape.reply), std::move(shape.payload), pace);
  check(written.fault.empty(), written.fault, what);
  const bool failed = written.run.end == qm::Progress::close;
  check(!failed || (file && file->shortening != qm::Shortening::none),
        "a write fails only when the file was made shorter", what);
  check(!shortened_first || must_fail == failed,
        "a file shortened before writing fails exactly when the reply needs bytes past its end",
        what);
  return 0;
}
