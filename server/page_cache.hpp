// What the page cache holds of a file, asked without waiting. An event loop sends a file stretch
// with sendfile only once its pages are known to be in the page cache; otherwise the work pool
// reads them in first (read_into_cache, file_copy.hpp), so that the loop never waits for the disk.
// Nothing is kept by the server: this decides only where the kernel's read happens.
#pragma once

#include <cstdint>

namespace qm {

// Whether all pages of `length` bytes of `file` from `offset` are in the page cache. Asked with
// cachestat(2) where the kernel has it (Linux 6.5 on), else with mincore(2) on a mapping of the
// stretch. True when the system cannot say (nothing better can be done than to read).
bool is_cached(int file, std::int64_t offset, std::int64_t length);

// The same asked with mincore(2) alone: what a kernel without cachestat gives.
bool is_cached_by_mincore(int file, std::int64_t offset, std::int64_t length);

// Whether the stretch can be sent now without waiting for the disk: all of its pages are in the
// page cache, and the last of them has been read. Pages still being read, as those the kernel
// reads ahead, count as cached in its answer; it reads a stretch's pages in order, so the last
// one read means all are.
bool is_ready(int file, std::int64_t offset, std::int64_t length);

}  // namespace qm
