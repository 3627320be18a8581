#include "cpu_count.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "temp_tree.hpp"

namespace qm {
namespace {

struct LoopCountCase {
  unsigned affinity;
  std::string_view cpu_max;
  unsigned loops;
};

TEST(EventLoopCount, AffinityLoweredByQuotaAtLeastOne) {
  const LoopCountCase cases[] = {
      {15, "", 15},                // no cgroup file
      {15, "max 100000\n", 15},    // no quota
      {15, "max", 15},             // no period: not a quota
      {15, "200000 100000\n", 2},  // two CPUs' worth
      {15, "150000 100000", 2},    // a part CPU counts whole
      {15, "50000 100000", 1},     // half a CPU
      {15, "100001 100000", 2},    // just over one
      {2, "800000 100000", 2},     // the mask is tighter than the quota
      {1, "max 100000", 1},        // taskset -c 0
      {0, "", 1},                  // an unreadable mask still gives one loop
      {4, "0 100000", 4},          // a zero quota is not one cgroup v2 writes
      {4, "100000 0", 4},          // nor a zero period
      {4, "-1 100000", 4},         // nor a negative quota
      {4, "abc 100000", 4},        // garbage
      {4, "100000 100000 7", 4},   // trailing fields
      {4, "18446744073709551615 1", 4},
      {4, "18446744073709551615 100000", 4},  // rounding up must not wrap to no CPU
  };
  for (const LoopCountCase& c : cases) {
    EXPECT_EQ(event_loop_count(c.affinity, c.cpu_max), c.loops)
        << "affinity " << c.affinity << ", cpu.max \"" << c.cpu_max << '"';
  }
}

TEST(EventLoopCount, QuotaInCpus) {
  constexpr unsigned kMost = std::numeric_limits<unsigned>::max();
  const std::pair<std::string_view, std::optional<unsigned>> cases[] = {
      {"max 100000", std::nullopt},
      {"300000 100000", 3},
      {"1000 100000", 1},
      // Quotas near the largest 64-bit value: rounded up without wrapping, capped.
      {"18446744073709551615 100000", kMost},
      {"18446744073709551615 18446744073709551615", 1},
      {"18446744073709551615 18446744073709551614", 2},
      {"18446744073709551616 100000", std::nullopt},  // past 64 bits: not a quota
  };
  for (const auto& [cpu_max, cpus] : cases) EXPECT_EQ(cpus_in_quota(cpu_max), cpus) << cpu_max;
}

// Mount tables as /proc/self/mountinfo gives them: the cgroup v2 tree alone, a hybrid system
// (v1 hierarchies on a tmpfs, v2 beside them), v1 hierarchies only, and no cgroup at all.
constexpr std::string_view kPlainMounts =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n"
    "23 22 0:5 / /proc rw,nosuid,nodev,noexec,relatime shared:12 - proc proc rw\n";
constexpr std::string_view kUnifiedMount =
    "30 25 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
    "rw,nsdelegate,memory_recursiveprot\n";
constexpr std::string_view kV1Mounts =
    "26 25 0:22 / /sys/fs/cgroup ro,nosuid,nodev,noexec shared:4 - tmpfs tmpfs ro,mode=755\n"
    "31 26 0:27 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid,nodev,noexec,relatime shared:10 - "
    "cgroup cgroup rw,cpu,cpuacct\n"
    "32 26 0:28 / /sys/fs/cgroup/systemd rw,nosuid,nodev,noexec,relatime shared:11 - cgroup "
    "cgroup rw,xattr,name=systemd\n";
constexpr std::string_view kHybridUnifiedMount =
    "27 26 0:23 / /sys/fs/cgroup/unified rw,nosuid,nodev,noexec,relatime shared:5 - cgroup2 "
    "cgroup2 rw,nsdelegate\n";

constexpr std::string_view kOwnGroup = "0::/user.slice/app.slice/app.scope\n";
constexpr std::string_view kOwnGroupBesideV1 =
    "12:cpu,cpuacct:/user.slice\n1:name=systemd:/user.slice/app.scope\n0::/user.slice/app.scope\n";

constexpr std::string_view kTwoCpus = "200000 100000\n";
constexpr std::string_view kOneCpu = "100000 100000\n";
constexpr std::string_view kNoQuota = "max 100000\n";

struct CgroupFile {
  std::string_view path;  // under the system root
  std::string_view contents;
};

struct SystemCase {
  std::string_view name;
  std::string mountinfo;  // none written when empty
  std::string_view cgroup;
  std::vector<CgroupFile> cpu_max;
  unsigned loops;
};

// Each case lays out /proc/self/mountinfo, /proc/self/cgroup and the cgroup tree's cpu.max
// files in a directory of its own; the process may use 8 CPUs by its affinity mask.
TEST(UsableCpuCount, QuotasOfTheOwnCgroupAndItsAncestorsInAFakeSystem) {
  const std::string v2 = std::string(kPlainMounts) + std::string(kUnifiedMount);
  const std::string hybrid =
      std::string(kPlainMounts) + std::string(kV1Mounts) + std::string(kHybridUnifiedMount);
  const std::string v1_only = std::string(kPlainMounts) + std::string(kV1Mounts);
  const SystemCase cases[] = {
      {"a quota on an ancestor only: its own group has none, its parent no cpu.max",
       v2,
       kOwnGroup,
       {{"sys/fs/cgroup/user.slice/cpu.max", kTwoCpus},
        {"sys/fs/cgroup/user.slice/app.slice/app.scope/cpu.max", kNoQuota}},
       2},
      {"the ancestor's quota is tighter than the own group's",
       v2,
       kOwnGroup,
       {{"sys/fs/cgroup/user.slice/app.slice/cpu.max", kTwoCpus},
        {"sys/fs/cgroup/user.slice/app.slice/app.scope/cpu.max", "300000 100000\n"}},
       2},
      {"the own group's quota is tighter than the ancestor's",
       v2,
       kOwnGroup,
       {{"sys/fs/cgroup/user.slice/cpu.max", "400000 100000\n"},
        {"sys/fs/cgroup/user.slice/app.slice/app.scope/cpu.max", "50000 100000\n"}},
       1},
      // The v1 hierarchies hold no cpu.max: the ones placed there show a reading in the
      // wrong tree.
      {"beside v1 hierarchies, the tree at the v2 mount point mountinfo names",
       hybrid,
       kOwnGroupBesideV1,
       {{"sys/fs/cgroup/unified/user.slice/cpu.max", kTwoCpus},
        {"sys/fs/cgroup/user.slice/app.scope/cpu.max", kOneCpu},
        {"sys/fs/cgroup/cpu,cpuacct/user.slice/app.scope/cpu.max", kOneCpu}},
       2},
      {"v1 hierarchies only, though the cgroup file names a v2 group",
       v1_only,
       kOwnGroupBesideV1,
       {{"sys/fs/cgroup/cpu,cpuacct/user.slice/app.scope/cpu.max", kOneCpu},
        {"sys/fs/cgroup/user.slice/app.scope/cpu.max", kOneCpu}},
       8},
      {"no cgroup mounted at all",
       std::string(kPlainMounts),
       "0::/app\n",
       {{"sys/fs/cgroup/app/cpu.max", kOneCpu}},
       8},
      {"the v2 group is the root, v1 lines name others",
       v2,
       "1:name=systemd:/user.slice\n0::/\n",
       {{"sys/fs/cgroup/user.slice/cpu.max", kOneCpu}},
       8},
      {"no mountinfo and no cgroup file", "", "", {}, 8},
  };
  for (const SystemCase& c : cases) {
    SCOPED_TRACE(c.name);
    const test::TempTree system("qm-cgroup");
    if (!c.mountinfo.empty()) system.write_file("proc/self/mountinfo", c.mountinfo);
    if (!c.cgroup.empty()) system.write_file("proc/self/cgroup", c.cgroup);
    for (const CgroupFile& file : c.cpu_max) system.write_file(file.path, file.contents);
    EXPECT_EQ(usable_cpu_count(8, system.root().string()), c.loops);
  }
}

}  // namespace
}  // namespace qm
