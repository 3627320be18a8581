#include "cpu_count.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace qm {

namespace {

constexpr std::string_view kNoQuota = "max";
constexpr std::string_view kUnifiedHierarchyPrefix = "0::";
constexpr std::string_view kCgroup2Type = "cgroup2";

std::optional<unsigned long long> parse_unsigned(std::string_view text) {
  unsigned long long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

unsigned affinity_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0)
    return std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(CPU_COUNT(&set));
}

// Where the cgroup v2 hierarchy is mounted ("/sys/fs/cgroup" on most systems,
// "/sys/fs/cgroup/unified" beside a v1 hierarchy), read from a mountinfo file; empty when it
// is not.
std::string cgroup2_mount_point(const std::string& mountinfo) {
  std::ifstream mounts(mountinfo);
  std::string line;
  while (std::getline(mounts, line)) {
    // ID PARENT MAJOR:MINOR ROOT MOUNT_POINT OPTIONS... - TYPE SOURCE SUPER_OPTIONS
    std::size_t separator = line.find(" - ");
    if (separator == std::string::npos) continue;
    std::istringstream after(line.substr(separator + 3));
    std::string type;
    if (!(after >> type) || type != kCgroup2Type) continue;
    std::istringstream before(line.substr(0, separator));
    std::string id, parent, device, root, mount_point;
    if (before >> id >> parent >> device >> root >> mount_point) return mount_point;
  }
  return {};
}

// The process's cgroup in the v2 hierarchy, as "/a/b", read from its cgroup file; empty when
// it has none.
std::string own_cgroup(const std::string& cgroup) {
  std::ifstream file(cgroup);
  std::string line;
  while (std::getline(file, line)) {
    if (line.starts_with(kUnifiedHierarchyPrefix))
      return line.substr(kUnifiedHierarchyPrefix.size());
  }
  return {};
}

std::string read_first_line(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

}  // namespace

std::optional<unsigned> cpus_in_quota(std::string_view cpu_max) {
  while (cpu_max.ends_with('\n') || cpu_max.ends_with(' ')) cpu_max.remove_suffix(1);
  std::size_t space = cpu_max.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view quota_text = cpu_max.substr(0, space);
  if (quota_text == kNoQuota) return std::nullopt;
  auto quota = parse_unsigned(quota_text);
  auto period = parse_unsigned(cpu_max.substr(space + 1));
  if (!quota || !period || *quota == 0 || *period == 0) return std::nullopt;
  // Rounded up without adding to the quota, which may be as large as its type holds.
  unsigned long long cpus = *quota / *period + (*quota % *period != 0);
  return static_cast<unsigned>(std::min<unsigned long long>(cpus, ~0u));
}

unsigned event_loop_count(unsigned affinity_count, std::string_view cpu_max) {
  unsigned count = std::max(1u, affinity_count);
  if (auto allowed = cpus_in_quota(cpu_max)) count = std::min(count, *allowed);
  return std::max(1u, count);
}

unsigned usable_cpu_count(unsigned affinity_count, const std::string& system_root) {
  std::string mount_point = cgroup2_mount_point(system_root + "/proc/self/mountinfo");
  std::string group = own_cgroup(system_root + "/proc/self/cgroup");
  if (mount_point.empty() || !group.starts_with('/')) return event_loop_count(affinity_count, "");
  // From the process's own cgroup up to the root; a missing cpu.max (the root's, or where the
  // cpu controller is not enabled) reads empty.
  unsigned count = affinity_count;
  for (;;) {
    count =
        event_loop_count(count, read_first_line(system_root + mount_point + group + "/cpu.max"));
    if (group.empty() || group == "/") break;
    group.erase(group.rfind('/'));
  }
  return count;
}

unsigned usable_cpu_count() {
  return usable_cpu_count(affinity_count(), "");
}

}  // namespace qm
