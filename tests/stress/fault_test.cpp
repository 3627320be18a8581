// Faults around the file server: clients that vanish, files that change under a transfer,
// header sections at the size limit, the address the listener takes, and a process that
// runs out of file descriptors.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "raw_client.hpp"
#include "request.hpp"
#include "stress_support.hpp"
#include "test_server.hpp"

namespace qm::stress {
namespace {

namespace fs = std::filesystem;
using test::HttpReply;
using test::RawClient;

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;
// Larger than what the kernel buffers on a connection whose receive buffer is shrunk, so
// the server is still copying it when the test acts.
constexpr std::size_t kLargeFile = 16 * kMiB;
constexpr auto kFdSettleLimit = std::chrono::seconds(10);
constexpr std::string_view kHello = "hello, world\n";

// A small content tree: hello.txt and one large file.
struct FileServer {
  test::TempTree tree;
  std::string large = test::known_contents(kLargeFile, 42);
  std::uint16_t port = 0;

  FileServer() {
    tree.write_file("www/hello.txt", kHello);
    tree.write_file("www/large.bin", large);
    port = test::start_file_server(tree.path("www"));
  }
  bool hello_is_served() const {
    try {
      return test::fetch(port, test::request("GET", "/hello.txt")).body == kHello;
    } catch (const std::exception&) {
      return false;
    }
  }
};

// The header section and the body of a reply read up to the end of the connection.
std::pair<std::string, std::string> split_reply(const std::string& raw) {
  std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return {raw, ""};
  return {raw.substr(0, end + 4), raw.substr(end + 4)};
}

TEST(Faults, ClientsThatVanishMidRequestOrMidBodyHarmNoOne) {
  constexpr int kRounds = 20;
  struct Case {
    const char* name;
    std::string request;
    std::size_t read_before_leaving;  // reply bytes read before the client goes
    bool reset;                       // leave with a reset (SO_LINGER 0) instead of a close
  };
  const std::vector<Case> cases = {
      {"partial request line, then close", "GE", 0, false},
      {"partial header, then close", "GET /large.bin HTTP/1.1\r\nHost: loc", 0, false},
      {"partial header, then reset", "GET /large.bin HTTP/1.1\r\nHost: loc", 0, true},
      {"request body cut short, then close",
       "POST /hello.txt HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100000\r\n\r\n" +
           std::string(100, 'b'),
       0, false},
      {"mid-body, then close with the rest unread", test::request("GET", "/large.bin"), 8 * kKiB,
       false},
      {"mid-body, then reset", test::request("GET", "/large.bin"), 8 * kKiB, true},
  };
  FileServer server;
  ASSERT_TRUE(server.hello_is_served());
  ASSERT_TRUE(server.hello_is_served());  // both event loops are in use now
  const std::size_t baseline = settled_fd_count();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Named before it runs: a fault that ends the process shows which case it was.
    std::printf("[ case     ] %s\n", c.name);
    std::fflush(stdout);
    for (int round = 0; round < kRounds; ++round) {
      RawClient client(server.port);
      shrink_receive_buffer(client.fd());
      client.send(c.request);
      std::size_t got = 0;
      char chunk[4096];
      while (got < c.read_before_leaving) {
        ssize_t n = ::recv(client.fd(), chunk, sizeof chunk, 0);
        ASSERT_GT(n, 0) << "the reply stopped after " << got << " bytes";
        got += static_cast<std::size_t>(n);
      }
      if (c.reset) {
        linger abort{1, 0};
        ::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      }
    }  // the client's socket closes here
    EXPECT_TRUE(server.hello_is_served());
    EXPECT_LE(wait_for_fd_count_at_most(baseline, kFdSettleLimit), baseline)
        << "descriptors of vanished clients stay open";
  }
}

TEST(Faults, FileThatShrinksDuringItsTransferEndsTheConnectionEarly) {
  constexpr std::size_t kShrunkSize = 1 * kMiB;
  FileServer server;
  RawClient client(server.port);
  shrink_receive_buffer(client.fd());
  client.send(test::request("GET", "/large.bin"));
  ASSERT_TRUE(wait_for_first_bytes(client.fd()));
  fs::resize_file(server.tree.path("www/large.bin"), kShrunkSize);

  // The server must end the connection: a reply left hanging times the read out.
  auto [head, body] = split_reply(client.read_to_end());
  EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(kLargeFile) + "\r\n"),
            std::string::npos)
      << head;
  EXPECT_LT(body.size(), kLargeFile);
  EXPECT_GE(body.size(), kShrunkSize) << "the copy stopped before the end of the shrunk file";
  // Bytes that were queued on the connection before the file shrank may come from pages the
  // kernel has dropped since (the copy is zero-copy, and they may read as zeros); the bytes
  // still in the file must be the file's.
  EXPECT_TRUE(server.large.compare(0, kShrunkSize, body, 0, kShrunkSize) == 0)
      << "the bytes sent are not the file's";
  EXPECT_TRUE(server.hello_is_served());
}

TEST(Faults, FileThatGrowsDuringItsTransferIsCutAtItsContentLength) {
  FileServer server;
  RawClient client(server.port);
  shrink_receive_buffer(client.fd());
  client.send(test::request("GET", "/large.bin"));
  ASSERT_TRUE(wait_for_first_bytes(client.fd()));
  {
    std::ofstream grow(server.tree.path("www/large.bin"), std::ios::binary | std::ios::app);
    const std::string more = test::known_contents(1 * kMiB, 43);
    grow.write(more.data(), static_cast<std::streamsize>(more.size()));
  }

  HttpReply reply = client.read_reply();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(*reply.header("Content-Length"), std::to_string(kLargeFile));
  EXPECT_TRUE(reply.body == server.large) << "the body is not the file as it was announced";
  // No byte of the growth comes after the body: the next reply follows at once.
  client.send(test::request("GET", "/hello.txt"));
  HttpReply next = client.read_reply();
  EXPECT_EQ(next.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(next.body, kHello);
}

// A GET of /hello.txt whose request line and header fields take exactly `size` bytes,
// padded with many fields of about 1 KiB each.
std::string request_of_size(std::size_t size) {
  const std::string start = "GET /hello.txt HTTP/1.1\r\nHost: localhost\r\n";
  const std::string end = "\r\n";
  std::string request = start;
  std::size_t field = 0;
  for (;;) {
    char name[32];
    std::snprintf(name, sizeof name, "X-Pad-%05zu: ", field++);
    std::size_t room = size - end.size() - request.size();
    std::size_t line = std::string_view(name).size() + 2;
    if (room < line + 1024 + line + 1) {  // the last field takes what is left
      request += name + std::string(room - line, 'p') + "\r\n";
      break;
    }
    request += name + std::string(1024, 'p') + "\r\n";
  }
  return request + end;
}

TEST(Faults, HeaderSectionJustUnderTheLimitIsServedAndJustOverIsRefused) {
  const std::string refusal =
      "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\n\r\n431 Request Header Fields Too Large";
  FileServer server;
  for (std::size_t size : {test::kHeaderSectionLimit - 1, test::kHeaderSectionLimit}) {
    SCOPED_TRACE(size);
    std::string request = request_of_size(size);
    ASSERT_EQ(request.size(), size);
    RawClient client(server.port);
    client.send(request);
    HttpReply reply = client.read_reply();
    EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(reply.body, kHello);
  }
  std::string over = request_of_size(test::kHeaderSectionLimit + 1);
  ASSERT_EQ(over.size(), test::kHeaderSectionLimit + 1);
  RawClient client(server.port);
  client.send(over);
  EXPECT_EQ(client.read_to_end(), refusal);
  EXPECT_TRUE(server.hello_is_served());
}

bool has_ipv6_loopback() {
  int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (probe < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  bool ok = ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(probe);
  return ok;
}

TEST(Faults, ListenerOnLocalhostTakesNoConnectionsOnTheIpv6Loopback) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback address (::1)";
  FileServer server;                      // host "localhost"
  ASSERT_TRUE(server.hello_is_served());  // on 127.0.0.1

  int v6 = ::socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(v6, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  address.sin6_port = htons(server.port);
  int rc = ::connect(v6, reinterpret_cast<sockaddr*>(&address), sizeof address);
  int error = errno;
  ::close(v6);
  EXPECT_EQ(rc, -1) << "[::1]:" << server.port << " accepted a connection";
  EXPECT_EQ(error, ECONNREFUSED) << std::strerror(error);
}

// ---- running out of file descriptors --------------------------------------------------

// Reads the server's log lines from a pipe that stands in for standard error.
class LogPipe {
 public:
  explicit LogPipe(int read_end) : fd_(read_end) {}
  // Waits up to `limit` for one more complete line.
  std::optional<std::string> next_line(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd readable{fd_, POLLIN, 0};
      int ready = ::poll(&readable, 1, static_cast<int>(std::max<long>(0, left.count())));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      pending_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string pending_;
};

// The child's side of the test: it writes what it saw to `report` and exits 0 when the
// server came back after running out of descriptors, 1 otherwise.
class ExhaustionScenario {
 public:
  ExhaustionScenario(int report, int log_read_end) : report_(report), log_(log_read_end) {}

  [[noreturn]] void run() {
    ServeOptions options;
    options.handler = [](const Request&) { return text_reply(200, "ok"); };
    port_ = test::start_server(options);
    if (!served_fresh() || !served_fresh()) fail("not served before running out of descriptors");
    baseline_ = settled_fd_count();
    lower_fd_limit();

    // Round one lets the wait grow to its cap; round two shows that a successful accept
    // in between started it over.
    std::string first = exhaust_and_recover(kWaitsToCap);
    std::string second = exhaust_and_recover(2);
    say("waits: " + first + " | " + second + "; served again\n");
    ::_exit(0);
  }

 private:
  static constexpr std::size_t kWaitsToCap = 10;  // 5ms ... 640ms, 1s, 1s
  static constexpr int kSpareDescriptors = 64;
  static constexpr int kMaxClients = 16;
  static constexpr auto kLineWait = std::chrono::milliseconds(3000);

  void say(const std::string& text) {
    ssize_t ignored = ::write(report_, text.data(), text.size());
    (void)ignored;
  }
  [[noreturn]] void fail(const std::string& why) {
    say("descriptor exhaustion: " + why + "\n");
    ::_exit(1);
  }

  bool served_fresh() {
    try {
      return test::fetch(port_, test::request("GET", "/")).body == "ok\n";
    } catch (const std::exception&) {
      return false;
    }
  }

  // Lowers the soft limit to a little above the highest descriptor in use, so that filling
  // the table takes few calls.
  void lower_fd_limit() {
    int highest = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur =
        std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(highest + 1 + kSpareDescriptors));
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) fail("cannot lower RLIMIT_NOFILE");
  }

  // Fills the descriptor table, connects clients into it until the server's accept
  // fails, collects `waits` accept-error lines, frees the table and checks that every
  // client and a fresh connection are served. Returns the waits the lines named.
  std::string exhaust_and_recover(std::size_t waits) {
    if (wait_for_fd_count_at_most(baseline_, kFdSettleLimit) > baseline_)
      fail("descriptors of earlier connections stay open");
    std::vector<int> filler;
    for (int fd; filler.size() < 4096 && (fd = ::dup(report_)) >= 0;) filler.push_back(fd);
    if (errno != EMFILE)
      fail(std::string("filling the table stopped with ") + std::strerror(errno));

    std::vector<std::unique_ptr<RawClient>> clients;
    std::vector<std::string> lines;
    for (int attempt = 0; attempt < kMaxClients && lines.empty() && !filler.empty(); ++attempt) {
      ::close(filler.back());  // room for one client socket
      filler.pop_back();
      try {
        clients.push_back(std::make_unique<RawClient>(port_));
        clients.back()->send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
      } catch (const std::exception&) {
        continue;  // the server's accept took the free descriptor first
      }
      if (auto line = log_.next_line(std::chrono::milliseconds(500))) lines.push_back(*line);
    }
    if (lines.empty())
      fail("accept never failed with " + std::to_string(clients.size()) + " clients");
    while (lines.size() < waits) {
      auto line = log_.next_line(kLineWait);
      if (!line) fail("only " + std::to_string(lines.size()) + " accept-error lines arrived");
      lines.push_back(*line);
    }

    for (int fd : filler) ::close(fd);
    for (auto& client : clients) {
      try {
        if (client->read_reply().body != "ok\n") fail("a client got a wrong reply");
      } catch (const std::exception& failure) {
        fail(std::string("a client held in the queue was not served: ") + failure.what());
      }
    }
    if (!served_fresh()) fail("a new connection is not served after descriptors were freed");
    // Lines written before the successful accept are all in the pipe by now.
    while (auto line = log_.next_line(std::chrono::milliseconds(0))) lines.push_back(*line);
    return waits_named_by(lines);
  }

  // The wait named by an accept-error line ("5ms", "1s"), or "" when the line has another
  // form than "YYYY/MM/DD HH:MM:SS http: Accept error: <error>; retrying in <wait>".
  static std::string wait_named_by(std::string_view line) {
    constexpr std::string_view kStamp = "dddd/dd/dd dd:dd:dd ";
    constexpr std::string_view kMessage = "http: Accept error: ";
    constexpr std::string_view kRetry = "; retrying in ";
    if (line.size() < kStamp.size() + kMessage.size()) return {};
    for (std::size_t i = 0; i < kStamp.size(); ++i) {
      bool digit = line[i] >= '0' && line[i] <= '9';
      if (kStamp[i] == 'd' ? !digit : line[i] != kStamp[i]) return {};
    }
    line.remove_prefix(kStamp.size());
    std::size_t retry = line.rfind(kRetry);
    if (!line.starts_with(kMessage) || retry == std::string_view::npos) return {};
    std::string_view error = line.substr(kMessage.size(), retry - kMessage.size());
    if (error.find("open files") == std::string_view::npos) return {};  // EMFILE's message
    std::string_view wait = line.substr(retry + kRetry.size());
    std::string_view unit = wait.ends_with("ms") ? "ms" : "s";
    std::string_view number = wait.substr(0, wait.size() - std::min(wait.size(), unit.size()));
    if (!wait.ends_with(unit) || number.empty() ||
        number.find_first_not_of("0123456789") != std::string_view::npos)
      return {};
    return std::string(wait);
  }

  std::string waits_named_by(const std::vector<std::string>& lines) {
    std::string waits;
    for (const auto& line : lines) {
      say("log: " + line + "\n");
      std::string wait = wait_named_by(line);
      if (wait.empty()) fail("unexpected log line: " + line);
      waits += (waits.empty() ? "" : " ") + wait;
    }
    return waits;
  }

  int report_;
  LogPipe log_;
  std::uint16_t port_ = 0;
  std::size_t baseline_ = 0;
};

// Runs in a child process: lowering its descriptor limit cannot disturb other tests.
[[noreturn]] void run_out_of_descriptors_in_child() {
  constexpr unsigned kChildSeconds = 30;  // a child that hangs is killed
  ::alarm(kChildSeconds);
  int report = ::dup(STDERR_FILENO);
  int log_pipe[2];
  if (report < 0 || ::pipe2(log_pipe, O_CLOEXEC) != 0) ::_exit(2);
  ::dup2(log_pipe[1], STDERR_FILENO);  // the server's log now comes to this process
  ::close(log_pipe[1]);
  ExhaustionScenario(report, log_pipe[0]).run();
}

TEST(FaultsDeathTest, RunningOutOfDescriptorsLogsGrowingWaitsAndServingResumes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // 5 ms doubling up to the cap of 1 s; after descriptors are freed and a connection is
  // accepted, the next failure waits 5 ms again.
  EXPECT_EXIT(
      run_out_of_descriptors_in_child(), testing::ExitedWithCode(0),
      "waits: 5ms 10ms 20ms 40ms 80ms 160ms 320ms 640ms 1s 1s( 1s)* \\| 5ms 10ms( 20ms( 40ms)?)?; "
      "served again");
}

}  // namespace
}  // namespace qm::stress
