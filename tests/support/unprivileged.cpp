#include "unprivileged.hpp"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qm::test {

namespace {

// One failure as the child sends it: "<line> <file size> <message size>\n<file><message>".
std::string encode_failure(const char* file, int line, const std::string& message) {
  std::string f = file ? file : "";
  return std::to_string(line) + " " + std::to_string(f.size()) + " " +
         std::to_string(message.size()) + "\n" + f + message;
}

void report_decoded_failures(const std::string& stream) {
  std::size_t pos = 0;
  while (pos < stream.size()) {
    std::size_t newline = stream.find('\n', pos);
    int line = 0;
    std::size_t file_size = 0, message_size = 0;
    if (newline == std::string::npos ||
        std::sscanf(stream.c_str() + pos, "%d %zu %zu", &line, &file_size, &message_size) != 3 ||
        newline + 1 + file_size + message_size > stream.size()) {
      ADD_FAILURE() << "garbled report from the unprivileged child: " << stream.substr(pos);
      return;
    }
    std::string file = stream.substr(newline + 1, file_size);
    std::string message = stream.substr(newline + 1 + file_size, message_size);
    pos = newline + 1 + file_size + message_size;
    if (file.empty()) {
      ADD_FAILURE() << message;
    } else {
      ADD_FAILURE_AT(file.c_str(), line) << message;
    }
  }
}

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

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

[[noreturn]] void run_child(int report, const std::function<void()>& body) {
  if (::geteuid() == 0) {
    std::string error = drop_privileges();
    if (!error.empty()) {
      write_all(report, encode_failure(nullptr, 0,
                                       "cannot drop root to uid/gid " +
                                           std::to_string(kUnprivilegedId) + ": " + error));
      ::_exit(0);
    }
  }
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter intercept(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
    try {
      body();
    } catch (const std::exception& error) {
      ADD_FAILURE() << "exception as uid " << ::geteuid() << ": " << error.what();
    } catch (...) {
      ADD_FAILURE() << "unknown exception as uid " << ::geteuid();
    }
  }
  std::string stream;
  for (int i = 0; i < results.size(); ++i) {
    const ::testing::TestPartResult& result = results.GetTestPartResult(i);
    if (!result.failed()) continue;
    stream += encode_failure(
        result.file_name(), result.line_number(),
        std::string(result.message()) + " (as uid " + std::to_string(::geteuid()) + ")");
  }
  write_all(report, stream);
  ::_exit(0);
}

}  // namespace

void run_unprivileged(const std::function<void()>& body) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0) << std::strerror(errno);
  std::fflush(nullptr);  // nothing buffered is written twice
  pid_t child = ::fork();
  ASSERT_GE(child, 0) << "fork: " << std::strerror(errno);
  if (child == 0) {
    ::close(pipe_ends[0]);
    run_child(pipe_ends[1], body);
  }
  ::close(pipe_ends[1]);
  std::string stream;
  char chunk[4096];
  for (ssize_t n; (n = ::read(pipe_ends[0], chunk, sizeof chunk)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    stream.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(pipe_ends[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  report_decoded_failures(stream);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "the unprivileged child did not end normally ("
                  << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                          : "status " + std::to_string(WEXITSTATUS(status)))
                  << ")";
  }
}

}  // namespace qm::test

#if defined(__SANITIZE_THREAD__)
// The unprivileged child of a test that serves starts the server's threads after a fork of
// the multi-threaded test process, which ThreadSanitizer refuses by default. The child runs
// only the check and its own server, so it is let through.
extern "C" const char* __tsan_default_options() {
  return "die_after_fork=0";
}
#endif
