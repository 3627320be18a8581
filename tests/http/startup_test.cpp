// What the server core takes from the process it starts in: event loops by the CPUs the
// process may run on, and the soft descriptor limit raised to the hard one. Each case
// runs the server in a child process given a narrow affinity mask and a low soft limit.
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "content_server.hpp"

namespace qm {
namespace {

constexpr rlim_t kLowSoftLimit = 64;

struct ChildReport {
  unsigned event_loops = 0;
  rlim_t soft_limit = 0;
  rlim_t hard_limit = 0;
};

unsigned thread_count() {
  auto tasks = std::filesystem::directory_iterator("/proc/self/task");
  return static_cast<unsigned>(std::distance(begin(tasks), end(tasks)));
}

// The first `count` CPUs this process may run on.
std::vector<int> allowed_cpus(unsigned count) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < count; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

// Forks; the child confines itself to `cpus`, lowers its soft descriptor limit, starts
// the server core with the default loop count and reports once it listens: the threads
// that serving added besides the serving thread, and the limits then.
ChildReport serve_in_child(const std::vector<int>& cpus) {
  int channel[2];
  if (::pipe(channel) != 0) throw std::runtime_error("pipe failed");
  pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    ::close(channel[0]);
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) CPU_SET(cpu, &set);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min(limit.rlim_max, kLowSoftLimit);
    if (::sched_setaffinity(0, sizeof set, &set) != 0 || ::setrlimit(RLIMIT_NOFILE, &limit) != 0)
      std::_Exit(3);
    // A sanitizer may start a helper thread along with the first thread: let it come now.
    std::thread([] {}).join();
    const unsigned before = thread_count();
    ServeOptions options;
    options.host = "127.0.0.1";
    options.port = 0;
    options.handler = [](const Request&) { return Reply{}; };
    options.on_listening = [&](std::uint16_t) {
      ChildReport report;
      report.event_loops = thread_count() - before - 1;  // less the serving thread
      rlimit now{};
      ::getrlimit(RLIMIT_NOFILE, &now);
      report.soft_limit = now.rlim_cur;
      report.hard_limit = now.rlim_max;
      bool sent = ::write(channel[1], &report, sizeof report) == sizeof report;
      std::_Exit(sent ? 0 : 4);
    };
    std::thread([&] { serve(options); }).join();
    std::_Exit(5);  // serve returned: the listener could not be opened
  }
  ::close(channel[1]);
  ChildReport report;
  ssize_t got = ::read(channel[0], &report, sizeof report);
  ::close(channel[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (got != sizeof report)
    throw std::runtime_error("the child reported nothing; exit status " +
                             std::to_string(WEXITSTATUS(status)));
  return report;
}

TEST(Startup, EventLoopsFollowTheAffinityMask) {
  const std::vector<int> available = allowed_cpus(3);
  ASSERT_GE(available.size(), 2u) << "needs two CPUs to tell a narrowed mask from the default";
  for (std::size_t count : {std::size_t{1}, available.size()}) {
    std::vector<int> cpus(available.begin(), available.begin() + count);
    EXPECT_EQ(serve_in_child(cpus).event_loops, count) << "on " << count << " CPUs";
  }
}

TEST(Startup, SoftDescriptorLimitRaisedToHard) {
  const ChildReport report = serve_in_child(allowed_cpus(1));
  EXPECT_GT(report.hard_limit, kLowSoftLimit) << "the hard limit leaves nothing to raise";
  EXPECT_EQ(report.soft_limit, report.hard_limit);
}

}  // namespace
}  // namespace qm
