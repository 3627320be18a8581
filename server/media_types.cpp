#include "media_types.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "unique_fd.hpp"

namespace qm {
namespace {

using namespace std::string_view_literals;

constexpr std::pair<std::string_view, std::string_view> kBuiltInTypes[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

constexpr std::string_view kTextCharset = "; charset=utf-8";
constexpr std::size_t kReadChunk = 64 * 1024;

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string to_lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), ascii_lower);
  return lower;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

// --- Media type grammar -------------------------------------------------------------------------

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return "!#$%&'*+-.^_`|~"sv.find(c) != std::string_view::npos;
}

// Removes and returns the token at the front of text ("" when there is none).
std::string_view take_token(std::string_view& text) {
  std::size_t length = 0;
  while (length < text.size() && is_tchar(text[length])) ++length;
  std::string_view token = text.substr(0, length);
  text.remove_prefix(length);
  return token;
}

// Removes and returns the quoted-string at the front of text, quotes included ("" when the front
// is not a complete quoted-string).
std::string_view take_quoted_string(std::string_view& text) {
  auto is_text_byte = [](unsigned char c) {
    return c == '\t' || c == ' ' || (c >= 0x21 && c <= 0x7E) || c >= 0x80;
  };
  if (text.empty() || text[0] != '"') return {};
  for (std::size_t i = 1; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"') {
      std::string_view quoted = text.substr(0, i + 1);
      text.remove_prefix(i + 1);
      return quoted;
    }
    if (c == '\\') {
      if (++i == text.size() || !is_text_byte(static_cast<unsigned char>(text[i]))) return {};
    } else if (!is_text_byte(c)) {
      return {};
    }
  }
  return {};
}

void skip_optional_white_space(std::string_view& text) {
  while (!text.empty() && (text[0] == ' ' || text[0] == '\t')) text.remove_prefix(1);
}

struct MediaTypeParts {
  std::string_view type;
  std::string_view subtype;
  std::vector<std::pair<std::string_view, std::string_view>> parameters;  // name, value
};

std::optional<MediaTypeParts> parse_media_type(std::string_view text) {
  MediaTypeParts parts;
  parts.type = take_token(text);
  if (parts.type.empty() || !text.starts_with('/')) return std::nullopt;
  text.remove_prefix(1);
  parts.subtype = take_token(text);
  if (parts.subtype.empty()) return std::nullopt;
  while (!text.empty()) {
    skip_optional_white_space(text);
    if (!text.starts_with(';')) return std::nullopt;
    text.remove_prefix(1);
    skip_optional_white_space(text);
    std::string_view name = take_token(text);
    if (name.empty()) continue;  // an empty parameter
    if (!text.starts_with('=')) return std::nullopt;
    text.remove_prefix(1);
    std::string_view value = text.starts_with('"') ? take_quoted_string(text) : take_token(text);
    if (value.empty()) return std::nullopt;
    parts.parameters.emplace_back(name, value);
  }
  return parts;
}

// The type to store for a type read from a file, or nothing when it is not a media type. Text
// types without a charset get the UTF-8 one, so the web view does not guess.
std::optional<std::string> stored_media_type(std::string_view text) {
  std::optional<MediaTypeParts> parts = parse_media_type(text);
  if (!parts) return std::nullopt;
  bool has_charset =
      std::any_of(parts->parameters.begin(), parts->parameters.end(),
                  [](const auto& p) { return equals_ignoring_case(p.first, "charset"); });
  if (!equals_ignoring_case(parts->type, "text") || has_charset) return std::string(text);
  std::string stored = to_lower(parts->type) + "/" + to_lower(parts->subtype);
  for (const auto& [name, value] : parts->parameters) {
    stored += "; ";
    stored += to_lower(name);
    stored += '=';
    stored += value;
  }
  stored += kTextCharset;
  return stored;
}

// --- Type files ---------------------------------------------------------------------------------

UniqueFd open_type_file(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

// Calls on_line with each line of the file, line feed removed; the last line may lack one. Throws
// when the file cannot be read to its end or has a line longer than kMaxTypeFileLine.
template <typename OnLine>
void for_each_line(const UniqueFd& file, const std::string& path, OnLine on_line) {
  std::string chunk(kReadChunk, '\0');
  std::string line;
  for (;;) {
    ssize_t got = ::read(file.get(), chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(),
                              "cannot read media type file " + path);
    }
    if (got == 0) break;
    std::string_view data(chunk.data(), static_cast<std::size_t>(got));
    while (!data.empty()) {
      std::size_t end = data.find('\n');
      std::string_view piece = data.substr(0, end);
      if (line.size() + piece.size() > kMaxTypeFileLine) {
        throw std::runtime_error("media type file " + path + " has a line longer than " +
                                 std::to_string(kMaxTypeFileLine) + " bytes");
      }
      line.append(piece);
      if (end == std::string_view::npos) break;
      on_line(std::string_view(line));
      line.clear();
      data.remove_prefix(end + 1);
    }
  }
  if (!line.empty()) on_line(std::string_view(line));
}

}  // namespace

// Only simple "*.ext" patterns are used, and the first line for an extension wins, so the
// built-in entries stay.
void add_glob_line(std::string_view line, ExtensionMap& entries) {
  std::size_t first_colon = line.find(':');
  if (first_colon == std::string_view::npos) return;
  std::size_t second_colon = line.find(':', first_colon + 1);
  if (second_colon == std::string_view::npos) return;
  std::string_view weight = line.substr(0, first_colon);
  std::string_view type = line.substr(first_colon + 1, second_colon - first_colon - 1);
  std::string_view rest = line.substr(second_colon + 1);
  std::string_view pattern = rest.substr(0, rest.find(':'));
  if (weight.empty() || weight.starts_with('#')) return;
  if (pattern.size() < 3 || !pattern.starts_with("*.")) return;
  std::string_view extension = pattern.substr(1);
  if (extension.find_first_of("?*[") != std::string_view::npos) return;
  if (entries.has_exactly(extension)) return;
  if (std::optional<std::string> stored = stored_media_type(type))
    entries.store(extension, *stored);
}

// Later lines and files replace earlier entries.
void add_mime_types_line(std::string_view line, ExtensionMap& entries) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  std::vector<std::string_view> fields;
  for (std::size_t start = line.find_first_not_of(kSpace); start != std::string_view::npos;) {
    std::size_t end = line.find_first_of(kSpace, start);
    fields.push_back(line.substr(start, end - start));
    start = end == std::string_view::npos ? end : line.find_first_not_of(kSpace, end);
  }
  if (fields.size() < 2 || fields[0].starts_with('#')) return;
  std::optional<std::string> stored = stored_media_type(fields[0]);
  if (!stored) return;
  for (std::size_t i = 1; i < fields.size() && !fields[i].starts_with('#'); ++i) {
    entries.store("." + std::string(fields[i]), *stored);
  }
}

namespace {

void fill_table(const MediaTypeFiles& files, ExtensionMap& entries) {
  for (const auto& [extension, type] : built_in_media_types()) entries.store(extension, type);
  for (const std::string& path : files.glob_files) {
    UniqueFd file = open_type_file(path);
    if (!file) continue;
    for_each_line(file, path, [&](std::string_view line) { add_glob_line(line, entries); });
    return;  // one glob file is enough, even an empty one
  }
  for (const std::string& path : files.mime_types_files) {
    UniqueFd file = open_type_file(path);
    if (!file) continue;
    for_each_line(file, path, [&](std::string_view line) { add_mime_types_line(line, entries); });
  }
}

// --- Sniffing -----------------------------------------------------------------------------------

constexpr std::string_view kWhiteSpace = "\t\n\f\r ";

// Bytes at the start: leading, then gap bytes that are not looked at, then trailing.
struct Signature {
  std::string_view leading = {};
  std::size_t gap = 0;
  std::string_view trailing = {};
  bool after_white_space = false;
};
// An HTML tag or comment start after white space, letters in any case, ended by " " or ">".
struct HtmlTag {
  std::string_view upper_case;
};
struct Mp4Box {};
struct PlainText {};

struct SniffRule {
  std::variant<Signature, HtmlTag, Mp4Box, PlainText> matcher;
  std::string_view media_type;
};

constexpr std::string_view kHtml = "text/html; charset=utf-8";

constexpr SniffRule kSniffRules[] = {
    {HtmlTag{"<!DOCTYPE HTML"}, kHtml},
    {HtmlTag{"<HTML"}, kHtml},
    {HtmlTag{"<HEAD"}, kHtml},
    {HtmlTag{"<SCRIPT"}, kHtml},
    {HtmlTag{"<IFRAME"}, kHtml},
    {HtmlTag{"<H1"}, kHtml},
    {HtmlTag{"<DIV"}, kHtml},
    {HtmlTag{"<FONT"}, kHtml},
    {HtmlTag{"<TABLE"}, kHtml},
    {HtmlTag{"<A"}, kHtml},
    {HtmlTag{"<STYLE"}, kHtml},
    {HtmlTag{"<TITLE"}, kHtml},
    {HtmlTag{"<B"}, kHtml},
    {HtmlTag{"<BODY"}, kHtml},
    {HtmlTag{"<BR"}, kHtml},
    {HtmlTag{"<P"}, kHtml},
    {HtmlTag{"<!--"}, kHtml},
    {Signature{.leading = "<?xml", .after_white_space = true}, "text/xml; charset=utf-8"},
    {Signature{.leading = "%PDF-"}, "application/pdf"},
    {Signature{.leading = "%!PS-Adobe-"}, "application/postscript"},
    {Signature{.leading = "\xFE\xFF", .gap = 2}, "text/plain; charset=utf-16be"},
    {Signature{.leading = "\xFF\xFE", .gap = 2}, "text/plain; charset=utf-16le"},
    {Signature{.leading = "\xEF\xBB\xBF", .gap = 1}, "text/plain; charset=utf-8"},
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
    {PlainText{}, "text/plain; charset=utf-8"},
};

constexpr std::string_view kUnknownType = "application/octet-stream";

std::string_view skip_white_space(std::string_view data) {
  std::size_t start = data.find_first_not_of(kWhiteSpace);
  return start == std::string_view::npos ? std::string_view() : data.substr(start);
}

bool matches(const Signature& signature, std::string_view data) {
  if (signature.after_white_space) data = skip_white_space(data);
  std::size_t trailing_at = signature.leading.size() + signature.gap;
  return data.size() >= trailing_at + signature.trailing.size() &&
         data.starts_with(signature.leading) &&
         data.substr(trailing_at, signature.trailing.size()) == signature.trailing;
}

bool matches(const HtmlTag& tag, std::string_view data) {
  data = skip_white_space(data);
  std::string_view pattern = tag.upper_case;
  if (data.size() <= pattern.size()) return false;  // the terminating byte must be there too
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (ascii_upper(data[i]) != pattern[i]) return false;
  }
  char terminator = data[pattern.size()];
  return terminator == ' ' || terminator == '>';
}

// An ISO base media file whose "ftyp" box lists the "mp4" brand family, as major brand (offset 8)
// or as a compatible brand (offsets 16 on; offset 12 is the minor version).
bool matches(Mp4Box, std::string_view data) {
  if (data.size() < 12) return false;
  std::uint32_t box_size = 0;
  for (std::size_t i = 0; i < 4; ++i)
    box_size = box_size << 8 | static_cast<unsigned char>(data[i]);
  if (box_size % 4 != 0 || box_size > data.size() || data.substr(4, 4) != "ftyp") return false;
  for (std::size_t offset = 8; offset < box_size; offset += 4) {
    if (offset == 12) continue;
    if (data.substr(offset, 3) == "mp4") return true;
  }
  return false;
}

bool is_binary_byte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

bool matches(PlainText, std::string_view data) {
  data = skip_white_space(data);
  return std::none_of(data.begin(), data.end(),
                      [](char c) { return is_binary_byte(static_cast<unsigned char>(c)); });
}

}  // namespace

void ExtensionMap::store(std::string_view extension, std::string_view media_type) {
  as_written_.insert_or_assign(std::string(extension), std::string(media_type));
  lower_case_.insert_or_assign(to_lower(extension), std::string(media_type));
}

bool ExtensionMap::has_exactly(std::string_view extension) const {
  return as_written_.find(extension) != as_written_.end();
}

std::string_view ExtensionMap::find(std::string_view extension) const {
  if (auto found = as_written_.find(extension); found != as_written_.end()) return found->second;
  if (auto found = lower_case_.find(to_lower(extension)); found != lower_case_.end()) {
    return found->second;
  }
  return {};
}

std::span<const std::pair<std::string_view, std::string_view>> built_in_media_types() {
  return kBuiltInTypes;
}

MediaTypeFiles system_media_type_files() {
  return {
      .glob_files = {"/usr/local/share/mime/globs2", "/usr/share/mime/globs2"},
      .mime_types_files = {"/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types",
                           "/etc/httpd/conf/mime.types"},
  };
}

MediaTypeTable::MediaTypeTable(MediaTypeFiles files) : files_(std::move(files)) {}

std::string_view MediaTypeTable::lookup(std::string_view extension) const {
  // A failed fill still completes the once-call: the table keeps its partial entries and only
  // the lookup that filled it reports the failure.
  std::exception_ptr failure;
  std::call_once(filled_, [&] {
    try {
      fill_table(files_, entries_);
    } catch (...) {
      failure = std::current_exception();
    }
  });
  if (failure) std::rethrow_exception(failure);
  return entries_.find(extension);
}

const MediaTypeTable& system_media_types() {
  // Never destroyed: the server's threads are never joined and go on serving while the
  // process runs its exit-time destructors.
  static const MediaTypeTable& table = *new MediaTypeTable(system_media_type_files());
  return table;
}

std::string_view extension_of(std::string_view file_name) {
  std::size_t dot = file_name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : file_name.substr(dot);
}

std::string_view sniff_media_type(std::string_view first_bytes) {
  std::string_view data = first_bytes.substr(0, kSniffLength);
  for (const SniffRule& rule : kSniffRules) {
    if (std::visit([&](const auto& matcher) { return matches(matcher, data); }, rule.matcher)) {
      return rule.media_type;
    }
  }
  return kUnknownType;
}

}  // namespace qm
