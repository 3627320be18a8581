// How many event loops the content server runs: one per CPU the process may actually use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm {

// The CPUs a cgroup v2 "cpu.max" text allows ("QUOTA PERIOD" in microseconds: the quota
// divided by the period, rounded up). Empty for "max" (no quota) and for text that is not
// in that format.
std::optional<unsigned> cpus_in_quota(std::string_view cpu_max);

// The number of CPUs in the affinity mask, lowered to what `cpu_max` allows; at least one.
unsigned event_loop_count(unsigned affinity_count, std::string_view cpu_max);

// event_loop_count over the calling thread's affinity mask and the cpu.max of its cgroup
// and of every cgroup above it (the tightest quota wins).
unsigned usable_cpu_count();

// The same for `affinity_count` CPUs and the system files under `system_root` ("" for the
// real ones): system_root + "/proc/self/mountinfo" names where the cgroup v2 tree is mounted,
// system_root + "/proc/self/cgroup" the process's group, and the tree is read under
// system_root too.
unsigned usable_cpu_count(unsigned affinity_count, const std::string& system_root);

}  // namespace qm
