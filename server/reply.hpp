// A reply description that handlers fill in: status, header fields and body. How it goes on the
// wire is rendering's and the reply writer's.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/container/small_vector.hpp>

#include "body_source.hpp"

namespace qm {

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

struct Reply;

// The rest of making a reply when it may take long, such as reading and sorting a directory for
// its listing: the connection runs it on the work pool, off the event loop, and then writes the
// reply it leaves. It may throw, as a handler may.
class ReplyCompletion {
 public:
  virtual ~ReplyCompletion() = default;
  virtual void complete(Reply& reply) = 0;
};

struct Reply {
  int status = 200;
  HeaderFields headers;
  // The body: held in memory (the default, empty), or pulled from a source as the socket drains
  // (a file, its ranges, a listing's page), which then takes the place of `bytes`.
  std::string bytes;
  std::unique_ptr<BodySource> source;
  // Set when the reply is completed off the event loop; the rest of it is not final until then.
  std::unique_ptr<ReplyCompletion> completion;
  // Set when the handler fixes the body length itself (file replies, some empty replies);
  // otherwise the body is framed by its size, or as one of open length.
  std::optional<std::int64_t> content_length;
  bool close_connection = false;

  void set_header(std::string_view name, std::string_view value) { headers.set(name, value); }
  void remove_header(std::string_view name) { headers.remove(name); }
  std::optional<std::string_view> find_header(std::string_view name) const {
    return headers.find(name);
  }
};

// Turns `reply` into the text reply: Content-Type kPlainTextType,
// X-Content-Type-Options "nosniff" and `text` followed by a line feed, in place of any other
// body. Headers set earlier (Last-Modified, Content-Range) stay.
void make_text_reply(Reply& reply, int status, std::string_view text);
Reply text_reply(int status, std::string_view text);

// The text of the 404 reply for a path that names nothing served.
inline constexpr std::string_view kNotFoundText = "404 page not found";

}  // namespace qm
