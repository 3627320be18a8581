// A server core for a test: started on an ephemeral port in the test process, shared by the
// tests of a suite, and the limits it keeps.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include <gtest/gtest.h>

#include "content_server.hpp"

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

// Runs a shell command (a real client such as curl) and returns its standard output.
std::string run_command(const std::string& command);

}  // namespace qm::test
