// Fixture trees: a temporary directory that is removed with everything in it, and the files
// written into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

namespace qm::test {

// A fresh directory, named `prefix` and six random characters, in `parent`. Removed with
// everything in it when the object goes, after giving the owner back any permission a test
// took away.
class TempTree {
 public:
  explicit TempTree(std::string_view prefix = "qm-test",
                    const std::filesystem::path& parent = std::filesystem::temp_directory_path());
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path path(std::string_view relative) const { return root_ / relative; }
  // Writes `contents` to `relative`, creating the directories on the way; returns its path.
  std::filesystem::path write_file(std::string_view relative, std::string_view contents) const;
  // Lets other users reach what lies below the root (a check run as an ordinary user reads
  // the tree), without letting them list or change the root itself.
  void open_to_others() const;

 private:
  std::filesystem::path root_;
};

// Times fixture files are given, and the HTTP dates that show them.
inline constexpr std::time_t kFileTime = 1700000000;
inline constexpr const char* kFileDate = "Tue, 14 Nov 2023 22:13:20 GMT";
inline constexpr std::time_t kDirectoryTime = 1600000000;
inline constexpr const char* kDirectoryDate = "Sun, 13 Sep 2020 12:26:40 GMT";

void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string read_file(const std::filesystem::path& path);
// Sets both times of `path` (not following a final symbolic link).
void set_mtime(const std::filesystem::path& path, std::time_t seconds);

// Fixture contents. Every byte of a byte_pattern depends on its offset at several scales, so
// a copy from a wrong offset shows.
std::string byte_pattern(std::size_t size);
// `size` bytes that differ from seed to seed and from offset to offset, so that a
// misplaced, repeated or foreign stretch of bytes shows in a comparison.
std::string known_contents(std::size_t size, std::uint64_t seed);

}  // namespace qm::test
