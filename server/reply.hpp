// A reply description that handlers fill in and the connection writes out.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "unique_fd.hpp"

namespace qm {

struct Request;
enum class Refusal;

// The header fields a handler sets, in the order they are written. A name is one of the
// server's own, spelled out in its code: the field keeps a view of it. Values are copied into
// one buffer, written as they will be sent: CR and LF turned into spaces and surrounding white
// space dropped, so that no value taken from a request can split or add a header line.
class HeaderFields {
 public:
  struct Field {
    std::string_view name;
    std::string_view value;
  };

  // Replaces the value of the field set earlier under `name` (in any case), or adds the field.
  // Throws std::length_error past kCapacity fields, which no reply of the server's has.
  void set(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  // The value of the field named `name` (in any case), or nullopt.
  std::optional<std::string_view> find(std::string_view name) const;

  std::size_t size() const { return count_; }
  Field operator[](std::size_t index) const {
    const Slot& slot = slots_[index];
    return {slot.name, std::string_view(values_.data() + slot.start, slot.length)};
  }

 private:
  static constexpr std::size_t kCapacity = 8;
  // Room for the values of a file reply in place: a date, a media type, a range.
  static constexpr std::size_t kValuesInPlace = 104;
  struct Slot {
    std::string_view name;
    std::uint32_t start = 0;
    std::uint32_t length = 0;
  };

  Slot* slot_named(std::string_view name);

  std::array<Slot, kCapacity> slots_{};
  std::size_t count_ = 0;
  // A value replaced stays here unused until the reply goes.
  boost::container::small_vector<char, kValuesInPlace> values_;
};

// `length` bytes starting at `first`; always within the file.
struct ByteRange {
  std::int64_t first = 0;
  std::int64_t length = 0;
};

// The ranges of a file body: the one range of a whole or partial file is kept in place.
using ByteRanges = boost::container::small_vector<ByteRange, 1>;

// What the part delimiters of a multipart/byteranges body are made from. They are rendered
// as the body is written, so that a reply of many parts holds two numbers for each.
struct MultipartParts {
  std::string boundary;
  std::string media_type;
  std::int64_t file_size = 0;
};

// A body copied from an open file: its ranges in the order they are sent. With `parts`
// (multipart ranges) each range follows its part's delimiter and headers, and the close
// delimiter follows the last.
struct FileBody {
  UniqueFd file;
  ByteRanges ranges;
  std::optional<MultipartParts> parts;
};

// A directory listing page. The handler leaves the directory open; reading and sorting its
// entries may take long, so it happens off the event loop (read_listing), which leaves the
// sorted names here when the page is longer than kMaxLengthFramedBody. The page is rendered
// from them as it is written: a connection whose client stops reading holds the names and one
// buffer of the page.
struct ListingBody {
  UniqueFd directory;          // open until the entries are read
  std::string directory_path;  // for the log line when reading fails
  std::string names;           // sorted; each ends with '\0', a directory's name with "/" before it
};

// In memory (the default: empty), copied from an open file, or a directory's listing.
using ReplyBody = std::variant<std::string, FileBody, ListingBody>;

struct Reply {
  int status = 200;
  HeaderFields headers;
  ReplyBody body;
  // Set when the handler fixes the body length itself (file replies, some empty
  // replies); otherwise the writer frames the body by its size.
  std::optional<std::int64_t> content_length;
  bool close_connection = false;

  // The body when it is of that kind, else nullptr.
  std::string* bytes() { return std::get_if<std::string>(&body); }
  const std::string* bytes() const { return std::get_if<std::string>(&body); }
  FileBody* file() { return std::get_if<FileBody>(&body); }
  const FileBody* file() const { return std::get_if<FileBody>(&body); }
  ListingBody* listing() { return std::get_if<ListingBody>(&body); }
  const ListingBody* listing() const { return std::get_if<ListingBody>(&body); }

  void set_header(std::string_view name, std::string_view value) { headers.set(name, value); }
  void remove_header(std::string_view name) { headers.remove(name); }
  std::optional<std::string_view> find_header(std::string_view name) const {
    return headers.find(name);
  }
};

// Turns `reply` into the text reply: Content-Type kPlainTextType,
// X-Content-Type-Options "nosniff" and `text` followed by a line feed. Headers set
// earlier (Last-Modified, Content-Range) stay.
void make_text_reply(Reply& reply, int status, std::string_view text);
Reply text_reply(int status, std::string_view text);

// The text of the 404 reply for a path that names nothing served.
inline constexpr std::string_view kNotFoundText = "404 page not found";

std::string_view reason_phrase(int status);

// The last chunk and the empty trailer section that end a chunked body.
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

// Turns the bytes of `out` from `data_start` on into one chunk of a chunked body.
void frame_as_chunk(std::string& out, std::size_t data_start);

// An in-memory body up to this size is sent with Content-Length; a longer one is sent
// chunked to HTTP/1.1 clients and delimited by closing the connection to HTTP/1.0 ones.
inline constexpr std::size_t kMaxLengthFramedBody = 2048;

// How a reply's body is delimited on the wire.
enum class Framing { no_body, content_length, chunked, until_close };

struct ReplyPlan {
  Framing framing = Framing::no_body;
  bool send_body = false;    // false for HEAD and for statuses without a body
  bool close_after = false;  // the connection closes once the reply is written
};

// Decides the framing and persistence of `reply` to `request` and appends the status
// line and the header section to `out`; then, for an in-memory body, the framed body.
// `keep_alive` is what the request asked for. After the reply's own fields come the framing
// fields, Cache-Control: no-cache and Date. Header values are written with CR and LF turned
// into spaces and surrounding white space dropped.
ReplyPlan render_reply(const Request& request, bool keep_alive, const Reply& reply,
                       std::string_view date, std::string& out);

// The reply to a request whose Expect the server cannot meet (see expectation_failed): no
// handler runs, and the connection closes after it, as its body is never read.
Reply expectation_failed_reply();

// The exact bytes written for a refused request (no Date, no Content-Length, and the
// connection closes after them).
std::string refusal_reply(Refusal refusal);

}  // namespace qm
