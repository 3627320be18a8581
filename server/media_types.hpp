// Media types of served files: the extension table filled from built-in entries and the
// system's type files.
#pragma once

#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qm {

// The types of the pages the server writes itself and of the text files it serves.
inline constexpr std::string_view kHtmlType = "text/html; charset=utf-8";
inline constexpr std::string_view kPlainTextType = "text/plain; charset=utf-8";

// The longest line, line feed not counted, that a type file may have.
inline constexpr std::size_t kMaxTypeFileLine = 65536;

// Extensions and their media types in two views: as written, and by lower-case extension.
class ExtensionMap {
 public:
  // Stores the type under the extension as written and under its lower-case form, replacing
  // what either held.
  void store(std::string_view extension, std::string_view media_type);
  bool has_exactly(std::string_view extension) const;
  // The type under the extension as written, else under its lower-case form; "" when none.
  std::string_view find(std::string_view extension) const;

 private:
  // Hashed by the extension's bytes; looked up by string_view without a copy.
  struct TransparentHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };
  using Entries = std::unordered_map<std::string, std::string, TransparentHash, std::equal_to<>>;
  Entries as_written_;
  Entries lower_case_;
};

// One line of a shared MIME-info glob file, "weight:type:*.ext[:more]", into `entries`, unless
// the extension is stored already, spelled exactly so. A line of another form, and a type that is
// not a media type, are skipped.
void add_glob_line(std::string_view line, ExtensionMap& entries);

// One line of a mime.types file, "type ext1 ext2 ... [# comment]", into `entries`, replacing what
// they held for those extensions. A line of another form, and a type that is not a media type,
// are skipped.
void add_mime_types_line(std::string_view line, ExtensionMap& entries);

// The system files the table is filled from, in the order they are tried.
struct MediaTypeFiles {
  // Shared MIME-info globs2 files; the first that opens is the only one read.
  std::vector<std::string> glob_files = {};
  // mime.types files, all read in turn, used only when no glob file opens.
  std::vector<std::string> mime_types_files = {};
};

// The shared MIME-info glob files, then the mime.types files, of this system.
MediaTypeFiles system_media_type_files();

// The entries every table starts with (extension, media type), before any type file.
std::span<const std::pair<std::string_view, std::string_view>> built_in_media_types();

// Extension -> media type, filled once at the first lookup (built-in entries, then the first glob
// file that opens, or else every mime.types file that opens) and read-only afterwards. Each entry
// is kept under its extension as written and under its lower-case form.
//
// A type from a file is used only when it is a media type by this grammar (RFC 9110):
//   media-type = token "/" token *( OWS ";" OWS [ token "=" ( token / quoted-string ) ] )
// with OWS = *( SP / HTAB ) and nothing before or after. A type whose type name is "text" (in
// any case) and that has no charset parameter is stored in lower case (type, subtype and
// parameter names; parameter values as written) with "; charset=utf-8" appended.
class MediaTypeTable {
 public:
  explicit MediaTypeTable(MediaTypeFiles files);
  MediaTypeTable(const MediaTypeTable&) = delete;
  MediaTypeTable& operator=(const MediaTypeTable&) = delete;

  // The type for an extension written with its dot (".html"); "" when none. Looks up the
  // extension as written, then its lower-case form. Thread-safe: a lookup arriving while the
  // first one fills the table waits for it. The call that fills the table throws
  // std::runtime_error when a type file cannot be read to its end or has a line longer than
  // kMaxTypeFileLine; the table keeps what it stored up to then and is never filled again.
  std::string_view lookup(std::string_view extension) const;

 private:
  MediaTypeFiles files_;
  mutable std::once_flag filled_;
  mutable ExtensionMap entries_;  // written only inside the once-call
};

// The process-wide table over system_media_type_files().
const MediaTypeTable& system_media_types();

// The extension of a file name: from its last "." to the end; "" when there is no ".".
std::string_view extension_of(std::string_view file_name);

}  // namespace qm
