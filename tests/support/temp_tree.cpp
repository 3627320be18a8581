/*
 * Makes temporary directories, fills them with files and generates contents that can be computed
 * again from a size and a seed. A TempTree owns its directory from mkdtemp() until its destructor,
 * which reopens permissions before removing the tree. The free functions work on any path, and
 * TempTree::write_file() builds on one of them.
 */
#include "temp_tree.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace qm::test {

namespace fs = std::filesystem;

namespace {

// Each step can be undone, so different inputs give different outputs; the arithmetic wraps at 64
// bits.
std::uint64_t splitmix64(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace

TempTree::TempTree(std::string_view prefix, const fs::path& parent) {
  std::string pattern = (parent / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("cannot make a directory " + pattern + ": " + std::strerror(errno));
  // mkdtemp() has replaced the X's in place, so the pattern now holds the real name.
  root_ = pattern;
}

TempTree::~TempTree() {
  std::error_code ignored;
  fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ignored);
  // The root is opened up first, or it could not be listed. Each directory below gets its
  // permissions back before the iterator steps into it. Symbolic links are skipped because the
  // change would reach their targets, perhaps outside the tree.
  for (const auto& entry : fs::recursive_directory_iterator(root_, ignored)) {
    if (!entry.is_symlink(ignored))
      fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::remove_all(root_, ignored);
}

fs::path TempTree::write_file(std::string_view relative, std::string_view contents) const {
  fs::path file = path(relative);
  fs::create_directories(file.parent_path());
  test::write_file(file, contents);
  return file;
}

void TempTree::open_to_others() const {
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void set_mtime(const fs::path& path, std::time_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    throw std::runtime_error("cannot set the time of " + path.string());
}

std::string byte_pattern(std::size_t size) {
  std::string bytes(size, '\0');
  // The offset alone would repeat every 256 bytes. The other terms shift each block: offset 0
  // gives 0, offset 256 gives 7 and offset 65536 gives 13.
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>(i + 7 * (i >> 8) + 13 * (i >> 16));
  return bytes;
}

std::string known_contents(std::size_t size, std::uint64_t seed) {
  std::string out(size, '\0');
  // Mixing the seed first keeps neighbouring seeds apart: added in plain, seed 1 from offset 8
  // would equal seed 2 from offset 0.
  const std::uint64_t base = splitmix64(seed);
  for (std::size_t i = 0; i < size; i += 8) {
    std::uint64_t word = splitmix64(base + i / 8);
    // Writes the low byte first on any machine, and stops early in the last word: for size 10 it
    // gives two bytes.
    for (std::size_t b = 0; b < 8 && i + b < size; ++b)
      out[i + b] = static_cast<char>(word >> (8 * b));
  }
  return out;
}

}  // namespace qm::test
