#include "content_directory.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <vector>

#include "url.hpp"

namespace qm {
namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";
constexpr int kMaxLinks = 255;

// Lexical cleaning of a file-system path: repeated "/" collapsed, "." dropped, ".."
// folded (never above the root of an absolute path). The empty path becomes ".".
std::string clean_file_path(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> kept = fold_dot_segments(path, rooted);
  std::string result = rooted ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) result += '/';
    result += kept[i];
  }
  return result.empty() ? "." : result;
}

std::string join_file_path(std::string_view directory, std::string_view name) {
  if (directory.empty()) return std::string(name);
  std::string joined(directory);
  if (!joined.ends_with('/')) joined += '/';
  joined += name;
  return joined;
}

// Resolves every symbolic link in `path`, one component at a time from the left, as
// the kernel would, but following at most kMaxLinks links. Empty when a component
// is missing, is not a directory where one is needed, or a link cannot be read.
std::string resolve_symlinks(std::string_view path) {
  if (path.empty()) return ".";
  std::string resolved = path.starts_with('/') ? "/" : "";
  std::string rest(path);
  int links = 0;
  while (!rest.empty()) {
    std::size_t start = rest.find_first_not_of('/');
    if (start == std::string::npos) break;
    std::size_t end = rest.find('/', start);
    std::string component =
        rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
    rest.erase(0, end == std::string::npos ? rest.size() : end);
    const bool last = rest.find_first_not_of('/') == std::string::npos;

    if (component == ".") continue;
    if (component == "..") {
      resolved = clean_file_path(join_file_path(resolved, ".."));
      if (resolved == ".") resolved.clear();
      continue;
    }
    std::string candidate = join_file_path(resolved, component);
    struct stat info {};
    if (::lstat(candidate.c_str(), &info) != 0) return {};
    if (!S_ISLNK(info.st_mode)) {
      if (!last && !S_ISDIR(info.st_mode)) return {};
      resolved = std::move(candidate);
      continue;
    }
    if (++links > kMaxLinks) return {};
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlink(candidate.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return {};
    target.resize(static_cast<std::size_t>(n));
    if (target.starts_with('/')) resolved = "/";
    rest = target + rest;
  }
  return clean_file_path(resolved);
}

// Everything before the last "/", cleaned: "." when there is none, "/" directly under
// the root.
std::string directory_part(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return clean_file_path(path.substr(0, slash + 1));
}

std::string read_exe_link() {
  std::string target(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", target.data(), target.size());
  if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return {};
  target.resize(static_cast<std::size_t>(n));
  return target;
}

}  // namespace

std::string content_directory_for_executable(std::string_view exe_link_target) {
  if (exe_link_target.ends_with(kDeletedSuffix))
    exe_link_target.remove_suffix(kDeletedSuffix.size());
  std::string resolved = exe_link_target.empty() ? "" : resolve_symlinks(exe_link_target);
  if (resolved.empty()) resolved = ".";
  // Plain concatenation: an executable directly under the root gives "//website".
  return directory_part(resolved) + "/website";
}

std::string content_directory_of_running_executable() {
  return content_directory_for_executable(read_exe_link());
}

}  // namespace qm
