// A server core for a test: started on an ephemeral port in the test process, shared by the
// tests of a suite, and the limits it keeps.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "content_server.hpp"
#include "media_types.hpp"
#include "temp_tree.hpp"

namespace qm::test {

// The rules the server keeps, written out here rather than taken from its own constants,
// so that a changed constant fails the tests.
inline constexpr std::size_t kHeaderSectionLimit = 1052672;  // 1 MiB + 4 KiB, request line included
inline constexpr std::size_t kReplyBufferBytes = 2048;       // a longer body has no length up front

// Starts serve() with `options` (host localhost, port 0) on a thread of its own and
// returns the port once it listens. The server runs until the test process ends. Throws
// the server's own reason as soon as it cannot listen.
std::uint16_t start_server(ServeOptions options);
inline constexpr std::chrono::seconds kServerStartLimit{10};

// Starts a file server (two event loops) over `content_directory`, with `media_types`, or
// the table over the system's type files when that is nullptr.
std::uint16_t start_file_server(const std::filesystem::path& content_directory,
                                const MediaTypeTable* media_types = nullptr);

// A media type table from `globs` (the lines of a globs2 file, written to `file`) and the
// built-in entries. Never deleted: a server uses it until the process ends, after static
// destructors.
const MediaTypeTable* media_types_from_globs(const std::filesystem::path& file,
                                             std::string_view globs);

// The base of a fixture whose tests share what `Fixture::set_up_suite()` makes once, such
// as a server. GoogleTest reports every test of a suite whose SetUpTestSuite failed as
// skipped; here the failure is kept and each test of the suite fails with it in SetUp.
template <typename Fixture>
class SuiteSetUpTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    failure().clear();
    try {
      Fixture::set_up_suite();
    } catch (const std::exception& error) {
      failure() = error.what();
    }
  }

 protected:
  void SetUp() override {
    if (!failure().empty()) FAIL() << "the suite's set-up failed: " << failure();
  }

 private:
  static std::string& failure() {
    static std::string reason;
    return reason;
  }
};

// The base of a suite whose tests share one file server over a fixture tree: root/site is
// served and root/downloads takes what real clients save. `Fixture::set_up_suite()` calls
// make_tree(), writes the site and starts the server into port_.
template <typename Fixture>
class FileServerSuite : public SuiteSetUpTest<Fixture> {
 public:
  static void TearDownTestSuite() { tree_.reset(); }

 protected:
  static void make_tree(std::string_view prefix) {
    tree_ = std::make_unique<TempTree>(prefix);
    root_ = tree_->root();
    site_ = root_ / "site";
    downloads_ = root_ / "downloads";
    std::filesystem::create_directories(site_);
    std::filesystem::create_directories(downloads_);
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  static inline std::unique_ptr<TempTree> tree_;
  static inline std::filesystem::path root_;
  static inline std::filesystem::path site_;
  static inline std::filesystem::path downloads_;
  static inline const MediaTypeTable* media_types_ = nullptr;
  static inline std::uint16_t port_ = 0;
};

// Runs a shell command (a real client such as curl) and returns its standard output.
std::string run_command(const std::string& command);

}  // namespace qm::test
