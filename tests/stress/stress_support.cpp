/*
 * Measures what the test process holds and prepares files, limits and sockets for the tests that
 * load it. Memory comes from /proc or, in a sanitizer build, from the allocator's own count. The
 * descriptor waits poll one shared counter and differ in when they stop: at a steady count, or at
 * a target.
 */
#include "stress_support.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// From the sanitizers' public allocator interface (GCC ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <sys/resource.h>
#include <sys/socket.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace qm::stress {

namespace fs = std::filesystem;

namespace {

constexpr int kSmallReceiveBuffer = 64 * 1024;
constexpr auto kFdPollInterval = std::chrono::milliseconds(10);

}  // namespace

std::vector<FixtureFile> write_varied_files(const test::TempTree& tree, std::string_view directory,
                                            std::size_t count, std::size_t smallest,
                                            std::size_t largest) {
  std::vector<FixtureFile> files;
  const double ratio = static_cast<double>(largest) / static_cast<double>(smallest);
  for (std::size_t i = 0; i < count; ++i) {
    // The exponent runs from 0 to 1, so three files from 100 to 10000 bytes get 100, 1000 and
    // 10000. A single file takes the smallest size, which avoids dividing by zero; `smallest`
    // itself must not be 0.
    double step = count > 1 ? static_cast<double>(i) / static_cast<double>(count - 1) : 0.0;
    auto size = static_cast<std::size_t>(
        std::llround(static_cast<double>(smallest) * std::pow(ratio, step)));
    char name[32];
    std::snprintf(name, sizeof name, "f%02zu.bin", i);
    FixtureFile file{"/" + std::string(name), test::known_contents(size, 1000 + i)};
    tree.write_file(std::string(directory) + "/" + name, file.contents);
    files.push_back(std::move(file));
  }
  return files;
}

std::size_t held_bytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The label is six characters long; stoul skips the blanks after it and stops before the unit.
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;  // in kB
  }
  throw std::runtime_error("/proc/self/status has no VmRSS line");
#endif
}

std::size_t open_fd_count() {
  std::size_t count = 0;
  // The iterator's own descriptor is counted too, the same one extra in each call.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

std::size_t settled_fd_count() {
  constexpr int kStableSamples = 20;  // 200 ms without a change
  constexpr int kMaxSamples = 500;
  std::size_t count = open_fd_count();
  // Any change restarts the run of equal samples. After 500 samples, about 5 s, the last count is
  // returned even if still changing.
  for (int samples = 0, stable = 0; stable < kStableSamples && samples < kMaxSamples; ++samples) {
    std::this_thread::sleep_for(kFdPollInterval);
    std::size_t now = open_fd_count();
    stable = now == count ? stable + 1 : 0;
    count = now;
  }
  return count;
}

std::size_t wait_for_fd_count_at_most(std::size_t target, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t count = open_fd_count();
  while (count > target && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kFdPollInterval);
    count = open_fd_count();
  }
  return count;
}

bool raise_fd_limit(std::size_t needed) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= needed) return true;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed) {
    limit.rlim_max = needed;  // root (CAP_SYS_RESOURCE) may raise the hard limit too
  }
  // A finite hard limit is used in full: soft 1024, hard 4096 and `needed` 2000 give soft 4096.
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? needed : limit.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

void shrink_receive_buffer(int fd) {
  int size = kSmallReceiveBuffer;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

bool wait_for_first_bytes(int fd) {
  char byte;
  // Peeking leaves the byte queued for a later read. A closed connection (0) and an error or
  // time-out (-1) both give false.
  return ::recv(fd, &byte, 1, MSG_PEEK) == 1;
}

}  // namespace qm::stress
