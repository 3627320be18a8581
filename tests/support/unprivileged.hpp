// Checks that need an ordinary user. The test suites run as root on CI, where file
// permissions deny nothing, so such a check runs in a child process that gives up root.
#pragma once

#include <functional>

namespace qm::test {

// The user and group the child becomes when the tests run as root ("nobody" on Debian).
inline constexpr unsigned kUnprivilegedId = 65534;

// Runs `body` in a forked child that, when the test process is root, first drops to
// kUnprivilegedId (supplementary groups, group and user, real, effective and saved). The
// GoogleTest failures `body` records, and a failure to drop privileges, become failures of
// the calling test; the child ends with `body`. Whatever `body` opens must be reachable by
// that user.
void run_unprivileged(const std::function<void()>& body);

}  // namespace qm::test
