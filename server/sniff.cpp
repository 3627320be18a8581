/*
 * Picks a media type by trying an ordered table of rules on a file's first bytes and taking the
 * first that matches. sniff_file reads those bytes at offset 0 and passes them to
 * sniff_media_type, which visits each rule's variant so that overload resolution selects the right
 * matches function. Table order therefore decides between rules that fit the same data, and a
 * generic binary type is the answer when none fits. Nothing is kept between calls, and the
 * returned views point at constants that outlive them.
 */
#include "sniff.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <variant>

#include "ascii.hpp"
#include "file_copy.hpp"
#include "media_types.hpp"

namespace qm {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kWhiteSpace = "\t\n\f\r ";

// Bytes at the start: leading, then gap bytes that are not looked at, then trailing.
struct Signature {
  // Empty leading or trailing bytes match anything, so a rule may test only what follows its gap.
  std::string_view leading = {};
  // Gap bytes are not compared but must be present: "\xFE\xFF" with a gap of 2 needs 4 bytes of
  // data.
  std::size_t gap = 0;
  std::string_view trailing = {};
  bool after_white_space = false;
};
// An HTML tag or comment start after white space, letters in any case, ended by " " or ">".
struct HtmlTag {
  std::string_view upper_case;
};
// Carries no data; its type alone selects the overload of matches.
struct Mp4Box {};
struct PlainText {};

struct SniffRule {
  std::variant<Signature, HtmlTag, Mp4Box, PlainText> matcher;
  std::string_view media_type;
};

// Order matters: text starting with "BM" is typed image/bmp because that rule comes before
// PlainText, which has to stay last. Patterns holding a zero byte need the sv suffix, since a
// plain literal would end at the first zero, and one that starts with zero would become empty and
// match every file. The wasm literal is split because "\x00a" would be read as one hex escape.
constexpr SniffRule kSniffRules[] = {
    {HtmlTag{"<!DOCTYPE HTML"}, kHtmlType},
    {HtmlTag{"<HTML"}, kHtmlType},
    {HtmlTag{"<HEAD"}, kHtmlType},
    {HtmlTag{"<SCRIPT"}, kHtmlType},
    {HtmlTag{"<IFRAME"}, kHtmlType},
    {HtmlTag{"<H1"}, kHtmlType},
    {HtmlTag{"<DIV"}, kHtmlType},
    {HtmlTag{"<FONT"}, kHtmlType},
    {HtmlTag{"<TABLE"}, kHtmlType},
    {HtmlTag{"<A"}, kHtmlType},
    {HtmlTag{"<STYLE"}, kHtmlType},
    {HtmlTag{"<TITLE"}, kHtmlType},
    {HtmlTag{"<B"}, kHtmlType},
    {HtmlTag{"<BODY"}, kHtmlType},
    {HtmlTag{"<BR"}, kHtmlType},
    {HtmlTag{"<P"}, kHtmlType},
    {HtmlTag{"<!--"}, kHtmlType},
    {Signature{.leading = "<?xml", .after_white_space = true}, "text/xml; charset=utf-8"},
    {Signature{.leading = "%PDF-"}, "application/pdf"},
    {Signature{.leading = "%!PS-Adobe-"}, "application/postscript"},
    {Signature{.leading = "\xFE\xFF", .gap = 2}, "text/plain; charset=utf-16be"},
    {Signature{.leading = "\xFF\xFE", .gap = 2}, "text/plain; charset=utf-16le"},
    {Signature{.leading = "\xEF\xBB\xBF", .gap = 1}, kPlainTextType},
    {Signature{.leading = "\x00\x00\x01\x00"sv}, "image/x-icon"},
    {Signature{.leading = "\x00\x00\x02\x00"sv}, "image/x-icon"},
    {Signature{.leading = "BM"}, "image/bmp"},
    {Signature{.leading = "GIF87a"}, "image/gif"},
    {Signature{.leading = "GIF89a"}, "image/gif"},
    {Signature{.leading = "RIFF", .gap = 4, .trailing = "WEBPVP"}, "image/webp"},
    {Signature{.leading = "\x89PNG\r\n\x1A\n"}, "image/png"},
    {Signature{.leading = "\xFF\xD8\xFF"}, "image/jpeg"},
    {Signature{.leading = "FORM", .gap = 4, .trailing = "AIFF"}, "audio/aiff"},
    {Signature{.leading = "ID3"}, "audio/mpeg"},
    {Signature{.leading = "OggS\x00"sv}, "application/ogg"},
    {Signature{.leading = "MThd\x00\x00\x00\x06"sv}, "audio/midi"},
    {Signature{.leading = "RIFF", .gap = 4, .trailing = "AVI "}, "video/avi"},
    {Signature{.leading = "RIFF", .gap = 4, .trailing = "WAVE"}, "audio/wave"},
    {Mp4Box{}, "video/mp4"},
    {Signature{.leading = "\x1A\x45\xDF\xA3"}, "video/webm"},
    {Signature{.gap = 34, .trailing = "LP"}, "application/vnd.ms-fontobject"},
    {Signature{.leading = "\x00\x01\x00\x00"sv}, "font/ttf"},
    {Signature{.leading = "OTTO"}, "font/otf"},
    {Signature{.leading = "ttcf"}, "font/collection"},
    {Signature{.leading = "wOFF"}, "font/woff"},
    {Signature{.leading = "wOF2"}, "font/woff2"},
    {Signature{.leading = "\x1F\x8B\x08"}, "application/x-gzip"},
    {Signature{.leading = "PK\x03\x04"}, "application/zip"},
    {Signature{.leading = "Rar!\x1A\x07\x00"sv}, "application/x-rar-compressed"},
    {Signature{.leading = "Rar!\x1A\x07\x01\x00"sv}, "application/x-rar-compressed"},
    {Signature{.leading = "\x00"
                          "asm"sv},
     "application/wasm"},
    {PlainText{}, kPlainTextType},
};

constexpr std::string_view kUnknownType = "application/octet-stream";

std::string_view skip_white_space(std::string_view data) {
  std::size_t start = data.find_first_not_of(kWhiteSpace);
  // Data of white space alone gives an empty view; substr(npos) would throw.
  return start == std::string_view::npos ? std::string_view() : data.substr(start);
}

bool matches(const Signature& signature, std::string_view data) {
  if (signature.after_white_space) data = skip_white_space(data);
  std::size_t trailing_at = signature.leading.size() + signature.gap;
  // The size test must come first, as substr throws when trailing_at lies past the end. For
  // "RIFF", gap 4, "WEBPVP", trailing_at is 8 and 14 bytes are needed.
  return data.size() >= trailing_at + signature.trailing.size() &&
         data.starts_with(signature.leading) &&
         data.substr(trailing_at, signature.trailing.size()) == signature.trailing;
}

// Only the data is folded to upper case, so a pattern written in lower case could not match.
bool matches(const HtmlTag& tag, std::string_view data) {
  data = skip_white_space(data);
  std::string_view pattern = tag.upper_case;
  if (data.size() <= pattern.size()) return false;  // the terminating byte must be there too
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (ascii_upper(data[i]) != pattern[i]) return false;
  }
  // The terminator keeps "<B" from matching "<body>", where the next byte is "o"; hence the
  // separate rule for BODY. "<br/>" matches no tag rule, since "/" ends none.
  char terminator = data[pattern.size()];
  return terminator == ' ' || terminator == '>';
}

// An ISO base media file whose "ftyp" box lists the "mp4" brand family, as major brand (offset 8)
// or as a compatible brand (offsets 16 on; offset 12 is the minor version).
bool matches(Mp4Box, std::string_view data) {
  // Twelve bytes cover the box size, "ftyp" and the major brand, which the reads below rely on.
  if (data.size() < 12) return false;
  std::uint32_t box_size = 0;
  // The size is big-endian: 00 00 00 18 gives 24, so the loop below checks the brands at offsets
  // 8, 16 and 20.
  for (std::size_t i = 0; i < 4; ++i)
    box_size = box_size << 8 | static_cast<unsigned char>(data[i]);
  // The whole box must lie within the sniffed bytes, which keeps every offset below in range. A
  // size of 0, 4 or 8 passes here but leaves the loop nothing to check, so the result is false.
  if (box_size % 4 != 0 || box_size > data.size() || data.substr(4, 4) != "ftyp") return false;
  for (std::size_t offset = 8; offset < box_size; offset += 4) {
    if (offset == 12) continue;
    // Three bytes are compared, so both "mp41" and "mp42" count.
    if (data.substr(offset, 3) == "mp4") return true;
  }
  return false;
}

bool is_binary_byte(unsigned char c) {
  // The control bytes left out are tab, line feed, form feed, carriage return and escape (0x1B).
  // Bytes from 0x7F up are not binary either, so UTF-8 text passes.
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

bool matches(PlainText, std::string_view data) {
  data = skip_white_space(data);
  // none_of is true for an empty range, so an empty or all-white file is plain text.
  return std::none_of(data.begin(), data.end(),
                      [](char c) { return is_binary_byte(static_cast<unsigned char>(c)); });
}

}  // namespace

std::string_view sniff_media_type(std::string_view first_bytes) {
  std::string_view data = first_bytes.substr(0, kSniffLength);
  for (const SniffRule& rule : kSniffRules) {
    if (std::visit([&](const auto& matcher) { return matches(matcher, data); }, rule.matcher)) {
      return rule.media_type;
    }
  }
  // Reached only when the data holds a binary byte and no earlier rule matched.
  return kUnknownType;
}

SniffedFile sniff_file(int fd, std::int64_t size, DiskWait wait) {
  using Outcome = SniffedFile::Outcome;
  char first_bytes[kSniffLength];
  // A size of 100 asks for 100 bytes, 10000 for 512, and zero or a negative size for none.
  const auto wanted =
      static_cast<std::size_t>(std::clamp<std::int64_t>(size, 0, sizeof first_bytes));
  // The buffer starts uninitialised, so only its first got.bytes bytes may be looked at.
  const ReadBytes got = read_at(fd, first_bytes, wanted, 0, size, wait);
  if (got.outcome == ReadBytes::Outcome::would_wait) return {Outcome::would_wait, {}};
  // ESPIPE is the error for reading at an offset from something that cannot seek, such as a pipe;
  // it gets its own outcome so the caller can tell it from a typed file.
  if (got.outcome == ReadBytes::Outcome::failed && got.error == ESPIPE)
    return {Outcome::cannot_seek, {}};
  // A regular file reads short only at its end; an error here, the copy meets again.
  return {Outcome::typed, sniff_media_type(std::string_view(first_bytes, got.bytes))};
}

}  // namespace qm
