// The two type-file parsers: add_glob_line and add_mime_types_line over the lines of the input,
// on top of the built-in entries; and, for some inputs, a MediaTypeTable filled from a temporary
// file holding the same bytes, which must come to the same entries.
//
// Input: one byte of flags (lowest bit: glob file or mime.types file; next bit: also fill a table
// from a file), then the file's bytes.
//
// Properties: every stored type is free of control bytes and a "text/" type always carries a
// charset; the built-in entries win over a glob file; an extension that is found is found in
// upper and lower case too; filling a table from the file fails exactly when a line is longer
// than the limit, and otherwise gives what the lines gave.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "media_types.hpp"

namespace qm {
namespace {

using fuzz::check;
using fuzz::printable;

constexpr std::size_t kMaxLookups = 64;

// The temporary type file, rewritten for every input.
class TypeFile {
 public:
  TypeFile() {
    // In memory when the system has it: the file is rewritten for every input.
    std::filesystem::path directory = std::filesystem::is_directory("/dev/shm")
                                          ? std::filesystem::path("/dev/shm")
                                          : std::filesystem::temp_directory_path();
    path_ = (directory / "qm_type_file_fuzz_XXXXXX").string();
    fd_ = ::mkstemp(path_.data());
    if (fd_ < 0) fuzz::fail("fixture", "mkstemp failed");
  }
  ~TypeFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }

  void write(std::string_view content) {
    bool ok = ::ftruncate(fd_, 0) == 0 && ::pwrite(fd_, content.data(), content.size(), 0) ==
                                              static_cast<ssize_t>(content.size());
    if (!ok) fuzz::fail("fixture", "cannot write the type file");
  }

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

TypeFile& type_file() {
  static TypeFile file;
  return file;
}

std::string with_case(std::string_view text, bool upper) {
  std::string out(text);
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string_view> lines_of(std::string_view content) {
  std::vector<std::string_view> lines;
  while (!content.empty()) {
    std::size_t end = content.find('\n');
    lines.push_back(content.substr(0, end));
    content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
  }
  return lines;
}

// Extensions the file may have stored, read roughly from its lines, then the built-in ones.
std::vector<std::string> candidate_extensions(std::string_view content, bool glob) {
  std::vector<std::string> out;
  for (std::string_view line : lines_of(content)) {
    if (out.size() >= kMaxLookups) break;
    if (glob) {
      std::size_t first = line.find(':');
      std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
      if (second == std::string_view::npos) continue;
      std::string_view pattern = line.substr(second + 1);
      pattern = pattern.substr(0, pattern.find(':'));
      if (pattern.starts_with('*')) out.emplace_back(pattern.substr(1));
    } else {
      constexpr std::string_view kSpace = " \t\n\v\f\r";
      std::size_t start = line.find_first_not_of(kSpace);
      bool type_field = true;
      while (start != std::string_view::npos && out.size() < kMaxLookups) {
        std::size_t end = line.find_first_of(kSpace, start);
        if (!type_field) out.push_back("." + std::string(line.substr(start, end - start)));
        type_field = false;
        start = end == std::string_view::npos ? end : line.find_first_not_of(kSpace, end);
      }
    }
  }
  for (const auto& [extension, type] : built_in_media_types()) out.emplace_back(extension);
  return out;
}

void check_stored_type(std::string_view extension, std::string_view type) {
  auto what = [&] { return printable(extension) + " -> " + printable(type); };
  for (unsigned char c : type) {
    check(c == '\t' || (c >= 0x20 && c != 0x7F), "a stored media type has no control byte", what);
  }
  std::size_t slash = type.find('/');
  check(slash != std::string_view::npos && slash > 0, "a stored media type has a type name", what);
  if (with_case(type.substr(0, slash), false) == "text") {
    check(with_case(type, false).find("charset") != std::string::npos,
          "a stored text type always carries a charset", what);
  }
}

}  // namespace
}  // namespace qm

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)qm::type_file();  // made now, removed at exit
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qm::fuzz::check;
  using qm::fuzz::printable;
  qm::fuzz::InputReader in(data, size);
  const std::uint8_t flags = in.byte();
  const bool glob = (flags & 1) != 0;
  const bool through_file = (flags & 2) != 0;
  const std::string_view content = in.rest();

  // What filling a table does, line by line.
  qm::ExtensionMap entries;
  for (const auto& [extension, type] : qm::built_in_media_types()) entries.store(extension, type);
  std::vector<std::string_view> lines = qm::lines_of(content);
  for (std::string_view line : lines) {
    if (glob) {
      qm::add_glob_line(line, entries);
    } else {
      qm::add_mime_types_line(line, entries);
    }
  }

  const std::vector<std::string> extensions = qm::candidate_extensions(content, glob);
  for (const std::string& extension : extensions) {
    std::string_view type = entries.find(extension);
    if (type.empty()) continue;
    qm::check_stored_type(extension, type);
    check(!entries.find(qm::with_case(extension, true)).empty() &&
              !entries.find(qm::with_case(extension, false)).empty(),
          "an extension that is found is found in upper and lower case too",
          [&] { return printable(extension); });
  }
  if (glob) {
    for (const auto& built_in : qm::built_in_media_types()) {
      std::string_view extension = built_in.first;
      check(entries.find(extension) == built_in.second, "the built-in entries win over a glob file",
            [&] { return std::string(extension) + " -> " + printable(entries.find(extension)); });
    }
  }
  if (!through_file) return 0;

  qm::type_file().write(content);
  qm::MediaTypeFiles files;
  (glob ? files.glob_files : files.mime_types_files).push_back(qm::type_file().path());
  qm::MediaTypeTable table(std::move(files));
  std::size_t longest = 0;
  for (std::string_view line : lines) longest = std::max(longest, line.size());
  bool filled = true;
  try {
    (void)table.lookup(".html");
  } catch (const std::runtime_error&) {
    filled = false;
  }
  check(filled == (longest <= qm::kMaxTypeFileLine),
        "filling fails exactly when a line is longer than the limit",
        "longest line " + std::to_string(longest));
  if (!filled) return 0;
  for (const std::string& candidate : extensions) {
    for (const std::string& extension : {candidate, qm::with_case(candidate, true)}) {
      check(table.lookup(extension) == entries.find(extension),
            "a table filled from the file holds what its lines give", [&] {
              return printable(extension) + ": table " + printable(table.lookup(extension)) +
                     ", lines " + printable(entries.find(extension));
            });
    }
  }
  return 0;
}
