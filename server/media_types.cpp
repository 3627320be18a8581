#include "media_types.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "ascii.hpp"
#include "unique_fd.hpp"

namespace qm {
namespace {

using namespace std::string_view_literals;

constexpr std::pair<std::string_view, std::string_view> kBuiltInTypes[] = {
    {".avif", "image/avif"},       {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},         {".htm", kHtmlType},
    {".html", kHtmlType},          {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},        {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"}, {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},   {".png", "image/png"},
    {".svg", "image/svg+xml"},     {".wasm", "application/wasm"},
    {".webp", "image/webp"},       {".xml", "text/xml; charset=utf-8"},
};

constexpr std::string_view kTextCharset = "; charset=utf-8";
constexpr std::size_t kReadChunk = 64 * 1024;

// --- Media type grammar -------------------------------------------------------------------------

bool is_tchar(char c) {
  if (is_ascii_alpha(c) || is_ascii_digit(c)) return true;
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
  bool has_charset = std::any_of(parts->parameters.begin(), parts->parameters.end(),
                                 [](const auto& p) { return iequals(p.first, "charset"); });
  if (!iequals(parts->type, "text") || has_charset) return std::string(text);
  std::string stored = ascii_lowercase(parts->type) + "/" + ascii_lowercase(parts->subtype);
  for (const auto& [name, value] : parts->parameters) {
    stored += "; ";
    stored += ascii_lowercase(name);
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

void ExtensionMap::store(std::string_view extension, std::string_view media_type) {
  as_written_.insert_or_assign(std::string(extension), std::string(media_type));
  lower_case_.insert_or_assign(ascii_lowercase(extension), std::string(media_type));
}

bool ExtensionMap::has_exactly(std::string_view extension) const {
  return as_written_.find(extension) != as_written_.end();
}

std::string_view ExtensionMap::find(std::string_view extension) const {
  if (auto found = as_written_.find(extension); found != as_written_.end()) return found->second;
  if (auto found = lower_case_.find(ascii_lowercase(extension)); found != lower_case_.end()) {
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

}  // namespace qm
