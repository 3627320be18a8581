// What the page cache holds of a file, by every way of asking.
#include "page_cache.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "file_copy.hpp"
#include "temp_tree.hpp"
#include "unique_fd.hpp"

namespace qm {
namespace {

// Written pages are in the page cache; a hole's pages are in none until something reads them
// (on a memory file system, not even then); a stretch is cached only when all of its pages are.
TEST(PageCache, WrittenPagesAreCachedAHoleIsNotUntilItIsRead) {
  constexpr std::int64_t kWritten = 64 * 1024;
  constexpr std::int64_t kSize = 1024 * 1024;
  for (auto ask : {&is_cached, &is_cached_by_mincore, &is_ready}) {
    const test::TempTree tree("qm-page-cache");
    const auto path = tree.write_file("holed", std::string(kWritten, 'x'));
    std::filesystem::resize_file(path, kSize);
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file);
    EXPECT_TRUE(ask(file.get(), 0, kWritten));
    EXPECT_TRUE(ask(file.get(), 100, 5000)) << "pages need not be whole";
    EXPECT_FALSE(ask(file.get(), kWritten, 4096));
    EXPECT_FALSE(ask(file.get(), kWritten - 4096, 8192)) << "one page of two is not enough";
    EXPECT_FALSE(ask(file.get(), 0, kSize));
    EXPECT_TRUE(ask(file.get(), 0, 0));
    // A memory file system reads a hole as zeros and keeps no pages for it.
    struct statfs system {};
    ASSERT_EQ(::fstatfs(file.get(), &system), 0);
    if (system.f_type == TMPFS_MAGIC) continue;
    read_into_cache(file.get(), 300000, 200000, 0);
    EXPECT_TRUE(ask(file.get(), 300000, 200000));
    EXPECT_FALSE(ask(file.get(), 500000 + 4096, 4096)) << "no more than asked was read";
  }
}

}  // namespace
}  // namespace qm
