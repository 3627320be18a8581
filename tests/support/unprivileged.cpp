#include "unprivileged.hpp"

#include <fcntl.h>
#include <grp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "temp_tree.hpp"

extern char** environ;

namespace qm::test {

namespace {

// Set in the environment of the re-run test program: that process is the child.
constexpr const char* kChildVariable = "QM_UNPRIVILEGED_CHILD";

// Empty when the process now runs as kUnprivilegedId with no way back, else what failed.
std::string drop_privileges() {
  const gid_t group = kUnprivilegedId;
  const uid_t user = kUnprivilegedId;
  if (::setgroups(0, nullptr) != 0) return std::string("setgroups: ") + std::strerror(errno);
  if (::setresgid(group, group, group) != 0)
    return std::string("setresgid: ") + std::strerror(errno);
  if (::setresuid(user, user, user) != 0) return std::string("setresuid: ") + std::strerror(errno);
  uid_t r, e, s;
  if (::getresuid(&r, &e, &s) != 0 || r != user || e != user || s != user)
    return "the user ids are not all " + std::to_string(user) + " after setresuid";
  if (::setuid(0) == 0) return "root could be taken back after dropping it";
  return {};
}

void run_as_child(const std::function<void()>& body) {
  if (::geteuid() == 0) {
    std::string error = drop_privileges();
    if (!error.empty()) {
      ADD_FAILURE() << "cannot drop root to uid/gid " << kUnprivilegedId << ": " << error;
      return;
    }
  }
  try {
    body();
  } catch (const std::exception& error) {
    ADD_FAILURE() << "exception as uid " << ::geteuid() << ": " << error.what();
  } catch (...) {
    ADD_FAILURE() << "unknown exception as uid " << ::geteuid();
  }
}

// Runs this test program on the current test alone, with kChildVariable set. Its exit
// status, and its standard output and error together.
std::pair<int, std::string> run_current_test_in_child() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(test->test_suite_name()) + "." + test->name();
  std::string filter = "--gtest_filter=" + name;
  std::string program = "/proc/self/exe";
  std::string no_color = "--gtest_color=no";
  std::vector<char*> argv = {program.data(), filter.data(), no_color.data(), nullptr};

  // The child's temporary trees go in a directory of this process, removed with it: once
  // its check has run the child is no longer root, and cannot remove what it made as root.
  const TempTree scratch("qm-unprivileged");
  namespace fs = std::filesystem;
  fs::permissions(scratch.root(), fs::perms::all | fs::perms::sticky_bit);
  std::string marker = std::string(kChildVariable) + "=1";
  std::string temp_directory = "TMPDIR=" + scratch.root().string();
  std::vector<char*> env = {marker.data(), temp_directory.data()};
  for (char** e = environ; *e; ++e) {
    if (!std::string_view(*e).starts_with("TMPDIR=")) env.push_back(*e);
  }
  env.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {-1, std::string("pipe: ") + std::strerror(errno)};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  pid_t child = 0;
  int spawned = ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return {-1, std::string("posix_spawn: ") + std::strerror(spawned)};
  }
  std::string output;
  char chunk[4096];
  for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    output.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status))
    return {-1, output + "\n(ended by signal " + std::to_string(WTERMSIG(status)) + ")"};
  // A filter that matched nothing would also exit 0: the child must have passed this test.
  if (WEXITSTATUS(status) == 0 && output.find("[       OK ] " + name) == std::string::npos)
    return {-1, output + "\n(the child did not run " + name + ")"};
  return {WEXITSTATUS(status), output};
}

}  // namespace

void run_unprivileged(const std::function<void()>& body) {
  if (std::getenv(kChildVariable)) return run_as_child(body);
  auto [status, output] = run_current_test_in_child();
  if (status != 0)
    ADD_FAILURE() << "the check as uid " << kUnprivilegedId << " failed:\n" << output;
}

}  // namespace qm::test
