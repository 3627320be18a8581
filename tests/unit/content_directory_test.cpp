// The content directory is the resolved executable's directory plus "/website".
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "content_directory.hpp"
#include "temp_tree.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

// Each test gets its own tree of real files and links, so paths are resolved by the file system
// itself.
class ContentDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "opt/app");
    fs::create_directories(root_ / "bin");
    std::ofstream(root_ / "opt/app/program") << "x";
    fs::create_symlink(root_ / "opt/app/program", root_ / "bin/absolute-link");
    // A relative target counts from the directory holding the link, so this one climbs out of bin
    // to reach the program.
    fs::create_symlink("../opt/app/program", root_ / "bin/relative-link");
    fs::create_symlink("absolute-link", root_ / "bin/chained-link");
    fs::create_directory_symlink(root_ / "opt/app", root_ / "applink");
    // A link may be made before its target exists, which lets the two point at each other and
    // never resolve.
    fs::create_symlink("loop-b", root_ / "bin/loop-a");
    fs::create_symlink("loop-a", root_ / "bin/loop-b");
    // Each link points at the one before, so linkN takes N steps to the program: link255 and
    // link256 sit on either side of the limit.
    fs::path chain = root_ / "opt/app/program";
    for (int i = 0; i < 256; ++i) {  // link256 -> ... -> link1 -> program
      fs::path link = root_ / ("bin/link" + std::to_string(i + 1));
      fs::create_symlink(chain, link);
      chain = link;
    }
  }
  std::string at(const std::string& relative) const { return (root_ / relative).string(); }

  // root_ is initialised from tree_, so tree_ must stay declared first.
  const test::TempTree tree_{"qm-exe"};
  const fs::path& root_ = tree_.root();
};

TEST_F(ContentDirectoryTest, ResolvesLinksAndTakesTheDirectoryPart) {
  // Results are compared as text, so the temporary root's own path must contain no links.
  const std::string app = at("opt/app") + "/website";
  struct Case {
    std::string exe;
    std::string expected;
  };
  // Linux adds " (deleted)" to /proc/self/exe once the running file is unlinked; no file here
  // bears that suffix, yet its directory must be found.
  const std::vector<Case> cases = {
      {at("opt/app/program"), app},
      {at("bin/absolute-link"), app},
      {at("bin/relative-link"), app},
      {at("bin/chained-link"), app},
      {at("applink/program"), app},
      {at("bin/../opt/./app//program"), app},
      {at("opt/app/program") + " (deleted)", app},
      {at("bin/link255"), app},  // 255 links are followed
      {at("bin/link256"), "./website"},
      {at("bin/loop-a"), "./website"},
      {at("opt/app/missing"), "./website"},
      {at("opt/app/program/below-a-file"), "./website"},
      {"", "./website"},
      {"/", "//website"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    EXPECT_EQ(content_directory_for_executable(c.exe), c.expected);
  }
}

TEST_F(ContentDirectoryTest, ExecutableDirectlyUnderTheRootGivesDoubleSlash) {
  // /proc itself is under the root and is no symbolic link.
  EXPECT_EQ(content_directory_for_executable("/proc"), "//website");
}

}  // namespace
}  // namespace qm
