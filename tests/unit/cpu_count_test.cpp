#include "cpu_count.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string_view>
#include <utility>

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

}  // namespace
}  // namespace qm
