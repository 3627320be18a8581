/*
 * Stores a reply's header fields and builds plain text replies. Each field is a slot that refers
 * to its value by offset and length in one shared buffer, which only grows: setting a field again
 * appends the new value and repoints the slot, and removing one drops just the slot. A view from
 * find() therefore lasts only until a later set() makes the buffer move.
 */
#include "reply.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "ascii.hpp"
#include "media_types.hpp"

namespace qm {

namespace {

bool is_value_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The bounds of `value` as it is sent: without surrounding white space.
std::string_view trimmed_value(std::string_view value) {
  const char* first = value.data();
  const char* last = first + value.size();
  while (first != last && is_value_space(*first)) ++first;
  while (last != first && is_value_space(last[-1])) --last;
  return {first, static_cast<std::size_t>(last - first)};
}

}  // namespace

HeaderFields::Slot* HeaderFields::slot_named(std::string_view name) {
  for (std::size_t i = 0; i < count_; ++i) {
    if (iequals(slots_[i].name, name)) return &slots_[i];
  }
  return nullptr;
}

void HeaderFields::set(std::string_view name, std::string_view value) {
  Slot* slot = slot_named(name);
  if (!slot) {
    // Only a new name can hit the limit, and the throw comes before anything is changed.
    if (count_ == kCapacity) throw std::length_error("a reply has too many header fields");
    slot = &slots_[count_++];
    slot->name = name;
  }
  // CR and LF count as the spaces they become, so trimming them first and then replacing the
  // inner ones gives the same bytes.
  value = trimmed_value(value);
  // An offset, because the insert may reallocate; the pointer below is taken afterwards for the
  // same reason.
  const std::size_t start = values_.size();
  values_.insert(values_.end(), value.begin(), value.end());
  char* copied = values_.data() + start;
  if (std::memchr(copied, '\r', value.size()) || std::memchr(copied, '\n', value.size())) {
    std::replace_if(
        copied, copied + value.size(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  }
  slot->start = static_cast<std::uint32_t>(start);
  slot->length = static_cast<std::uint32_t>(value.size());
}

void HeaderFields::remove(std::string_view name) {
  if (Slot* slot = slot_named(name)) {
    // Closes the gap so that the remaining fields keep their order.
    std::copy(slot + 1, slots_.data() + count_, slot);
    --count_;
  }
}

std::optional<std::string_view> HeaderFields::find(std::string_view name) const {
  for (std::size_t i = 0; i < count_; ++i) {
    if (iequals(slots_[i].name, name)) return (*this)[i].value;
  }
  return std::nullopt;
}

void make_text_reply(Reply& reply, int status, std::string_view text) {
  reply.status = status;
  reply.set_header("Content-Type", kPlainTextType);
  reply.set_header("X-Content-Type-Options", "nosniff");
  std::string body;
  body.reserve(text.size() + 1);
  body.append(text).push_back('\n');
  reply.bytes = std::move(body);
  // What an earlier file reply or listing left must go: a source would be sent in place of
  // `bytes`, and an old length would misstate the new body.
  reply.source.reset();
  reply.completion.reset();
  reply.content_length.reset();
}

Reply text_reply(int status, std::string_view text) {
  Reply reply;
  make_text_reply(reply, status, text);
  return reply;
}

}  // namespace qm
