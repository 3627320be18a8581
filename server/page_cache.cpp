#include "page_cache.hpp"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>

namespace qm {

namespace {

// cachestat(2), which the C library of Debian 12 does not declare: its number is the same on
// every architecture.
#ifdef __NR_cachestat
constexpr long kCachestat = __NR_cachestat;
#else
constexpr long kCachestat = 451;
#endif
struct CachestatRange {
  std::uint64_t offset;
  std::uint64_t length;
};
struct Cachestat {
  std::uint64_t cached;
  std::uint64_t dirty;
  std::uint64_t writeback;
  std::uint64_t evicted;
  std::uint64_t recently_evicted;
};

// Set once a kernel has said it has no cachestat.
std::atomic<bool> no_cachestat{false};

std::int64_t page_size() {
  static const std::int64_t size = ::sysconf(_SC_PAGESIZE);
  return size;
}

// The pages that hold `length` bytes from `offset` (at least one).
struct Pages {
  std::int64_t first;
  std::int64_t count;
};
Pages pages_of(std::int64_t offset, std::int64_t length) {
  const std::int64_t page = page_size();
  const std::int64_t first = offset / page;
  return {first, (offset + length - 1) / page - first + 1};
}

// With mincore(2), on a mapping of these pages, a batch of pages at a time.
bool pages_in_core(int file, std::int64_t first_page, std::int64_t pages) {
  constexpr std::int64_t kBatch = 1024;
  unsigned char resident[kBatch];
  const std::int64_t page = page_size();
  while (pages > 0) {
    const std::int64_t batch = std::min(pages, kBatch);
    const auto length = static_cast<std::size_t>(batch * page);
    void* mapped =
        ::mmap(nullptr, length, PROT_READ, MAP_SHARED, file, static_cast<off_t>(first_page * page));
    if (mapped == MAP_FAILED) return true;
    const int asked = ::mincore(mapped, length, resident);
    ::munmap(mapped, length);
    if (asked != 0) return true;
    if (!std::all_of(resident, resident + batch, [](unsigned char r) { return r & 1; }))
      return false;
    first_page += batch;
    pages -= batch;
  }
  return true;
}

}  // namespace

bool is_cached(int file, std::int64_t offset, std::int64_t length) {
  if (length <= 0) return true;
  if (!no_cachestat.load(std::memory_order_relaxed)) {
    CachestatRange range{static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(length)};
    Cachestat status{};
    if (::syscall(kCachestat, file, &range, &status, 0) == 0)
      return status.cached >= static_cast<std::uint64_t>(pages_of(offset, length).count);
    if (errno != ENOSYS) return true;
    no_cachestat.store(true, std::memory_order_relaxed);
  }
  return is_cached_by_mincore(file, offset, length);
}

bool is_ready(int file, std::int64_t offset, std::int64_t length) {
  if (length <= 0) return true;
  if (!is_cached(file, offset, length)) return false;
  char last;
  iovec into{&last, 1};
  for (;;) {
    const ssize_t got =
        ::preadv2(file, &into, 1, static_cast<off_t>(offset + length - 1), RWF_NOWAIT);
    if (got >= 0) return got == 1;
    if (errno == EINTR) continue;
    return errno != EAGAIN;  // a file system that cannot say has nothing to wait for
  }
}

bool is_cached_by_mincore(int file, std::int64_t offset, std::int64_t length) {
  if (length <= 0) return true;
  const Pages pages = pages_of(offset, length);
  return pages_in_core(file, pages.first, pages.count);
}

}  // namespace qm
