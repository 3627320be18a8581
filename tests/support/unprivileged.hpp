// Checks that need an ordinary user. The test suites run as root on CI, where file
// permissions deny nothing, so such a check runs in a child process that gives up root.
#pragma once

#include <functional>

namespace qm::test {

// The user and group the child becomes when the tests run as root ("nobody" on Debian).
inline constexpr unsigned kUnprivilegedId = 65534;

// Runs the calling test again in a fresh process of the test program (a fork of this
// multi-threaded process could inherit a lock that one of its other threads holds), where
// `body` runs after the process, when it is root, has dropped to kUnprivilegedId
// (supplementary groups, group and user, real, effective and saved). A failure in the
// child, a failure to drop privileges, or a child that did not run the test, fails the
// calling test with the child's output. Whatever `body` opens must be reachable by that
// user.
void run_unprivileged(const std::function<void()>& body);

}  // namespace qm::test
