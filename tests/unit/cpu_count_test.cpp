#include "cpu_count.hpp"

#include <gtest/gtest.h>

#include <string_view>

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
  };
  for (const LoopCountCase& c : cases) {
    EXPECT_EQ(event_loop_count(c.affinity, c.cpu_max), c.loops)
        << "affinity " << c.affinity << ", cpu.max \"" << c.cpu_max << '"';
  }
}

TEST(EventLoopCount, QuotaInCpus) {
  EXPECT_FALSE(cpus_in_quota("max 100000"));
  EXPECT_EQ(cpus_in_quota("300000 100000"), 3u);
  EXPECT_EQ(cpus_in_quota("1000 100000"), 1u);
}

}  // namespace
}  // namespace qm
