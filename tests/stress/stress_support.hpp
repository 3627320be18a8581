// Helpers shared by the load and fault tests: fixture files of varied sizes, and
// the memory and file descriptors this process holds (the server
// runs in the test process, so its sockets and open files are counted there too).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "temp_tree.hpp"

namespace qm::stress {

struct FixtureFile {
  std::string target;  // the request path, such as "/f07.bin"
  std::string contents;
};

// Writes `count` files of sizes spread evenly on a log scale from `smallest` to `largest`
// bytes into `directory` of `tree`, and returns them.
std::vector<FixtureFile> write_varied_files(const test::TempTree& tree, std::string_view directory,
                                            std::size_t count, std::size_t smallest,
                                            std::size_t largest);

// The memory this process holds, in bytes: its resident memory (VmRSS). Under a sanitizer,
// whose allocator keeps freed blocks and whose shadow memory grows with every block, the
// bytes allocated and not yet freed instead.
std::size_t held_bytes();

// The number of entries in /proc/self/fd.
std::size_t open_fd_count();

// The count once it has stopped changing for a moment (connections that were just closed
// on the client side are closed by the server soon after), within a few seconds.
std::size_t settled_fd_count();

// Polls until at most `target` descriptors are open or `limit` has passed; returns the
// last count.
std::size_t wait_for_fd_count_at_most(std::size_t target, std::chrono::milliseconds limit);

// Raises the soft RLIMIT_NOFILE to at least `needed`, and the hard limit with it when the
// process may (root may); false when it may not.
bool raise_fd_limit(std::size_t needed);

// Limits the kernel's receive buffer of a connected socket, so that a server writing a
// large file meets a full connection after a few hundred KiB instead of many MiB.
void shrink_receive_buffer(int fd);

// Blocks (within the socket's receive time-out) until the first bytes of a reply have
// arrived, without taking them.
bool wait_for_first_bytes(int fd);

}  // namespace qm::stress
