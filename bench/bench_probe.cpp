// Small clients for the benchmarks that wrk cannot play. Not part of the shipped program.
//   bench_probe idle PORT COUNT PATH
//     Opens COUNT connections to 127.0.0.1:PORT, sends one keep-alive GET of PATH on each and
//     reads its reply, prints "ready", keeps them all idle until standard input ends, then
//     prints "still_open N" (how many the server kept) and closes them.
//   bench_probe ranges PORT COUNT PATH
//     Opens COUNT connections with a small receive buffer and sends on each a GET of PATH whose
//     Range header fills the server's header limit with "-1" parts; once every reply has begun,
//     prints "ready", waits until standard input ends, then reads every reply to its end and
//     prints "complete N" (the replies that came whole as 206).
//   bench_probe launch PORT TIMEOUT_SECONDS PROGRAM [ARGUMENTS...]
//     Runs PROGRAM in a process group of its own and asks 127.0.0.1:PORT for / until a reply
//     arrives; prints "first_answer_ms M rss_kib R status S", then ends the process group.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "request.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kLaunchPollInterval = std::chrono::milliseconds(1);
constexpr auto kExitGrace = std::chrono::seconds(3);
// A receive buffer that makes a server meet a full connection after a few tens of KiB.
constexpr int kSmallReceiveBuffer = 64 * 1024;

template <typename Number>
std::optional<Number> parse_number(std::string_view text) {
  Number value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// A connected socket to 127.0.0.1:port, or -1.
int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool send_text(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads one reply framed by Content-Length (or without a body). The status code, or 0 when
// the connection ended first or the reply is not one this probe can frame.
int read_reply(int fd) {
  std::string input;
  char chunk[4096];
  std::size_t header_end = std::string::npos;
  while (header_end == std::string::npos) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    input.append(chunk, static_cast<std::size_t>(n));
    header_end = input.find("\r\n\r\n");
  }
  if (!input.starts_with("HTTP/1.") || input.size() < 12) return 0;
  int status = parse_number<int>(std::string_view(input).substr(9, 3)).value_or(0);
  std::size_t length = 0;
  for (std::size_t line = input.find("\r\n"); line < header_end;) {
    std::size_t next = input.find("\r\n", line + 2);
    std::string_view field = std::string_view(input).substr(line + 2, next - line - 2);
    constexpr std::string_view kLength = "content-length:";
    if (field.size() > kLength.size() &&
        strncasecmp(field.data(), kLength.data(), kLength.size()) == 0) {
      std::string_view value = field.substr(kLength.size());
      while (value.starts_with(' ')) value.remove_prefix(1);
      length = parse_number<std::size_t>(value).value_or(0);
    }
    line = next;
  }
  std::size_t have = input.size() - header_end - 4;
  while (have < length) {
    ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, length - have), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    have += static_cast<std::size_t>(n);
  }
  return status;
}

std::string get_request(std::string_view path, std::uint16_t port) {
  std::string request = "GET ";
  request += path;
  request += " HTTP/1.1\r\nHost: 127.0.0.1:";
  request += std::to_string(port);
  request += "\r\n\r\n";
  return request;
}

// True when the peer has closed the connection (or reset it).
bool peer_closed(int fd) {
  pollfd entry{fd, POLLIN, 0};
  if (::poll(&entry, 1, 0) <= 0) return false;
  if (entry.revents & (POLLHUP | POLLERR)) return true;
  char byte;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

// Closes with a reset, so that thousands of closes leave no TIME_WAIT behind on loopback.
void close_abortively(int fd) {
  linger option{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
  ::close(fd);
}

int run_idle(std::uint16_t port, std::size_t count, std::string_view path) {
  raise_descriptor_limit();
  const std::string request = get_request(path, port);
  std::vector<int> connections;
  connections.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    int fd = connect_loopback(port);
    if (fd < 0) {
      std::fprintf(stderr, "bench_probe: connection %zu: %s\n", i, std::strerror(errno));
      break;
    }
    connections.push_back(fd);
    if (!send_text(fd, request) || read_reply(fd) != 200) {
      std::fprintf(stderr, "bench_probe: connection %zu got no 200 reply\n", i);
      break;
    }
  }
  bool complete = connections.size() == count;
  std::printf(complete ? "ready\n" : "failed\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  std::size_t open = 0;
  for (int fd : connections) open += peer_closed(fd) ? 0 : 1;
  std::printf("still_open %zu\n", open);
  std::fflush(stdout);
  for (int fd : connections) close_abortively(fd);
  return complete ? 0 : 1;
}

// A GET of `path` with a Range header of "-1" parts, as long as the header limit allows.
std::string many_ranges_request(std::string_view path, std::uint16_t port) {
  std::string request = get_request(path, port);
  request.resize(request.size() - 2);  // before the blank line
  request += "Range: bytes=-1";
  while (request.size() + 3 + 4 <= qm::kHeaderLimit) request += ",-1";
  return request + "\r\n\r\n";
}

int run_ranges(std::uint16_t port, std::size_t count, std::string_view path) {
  raise_descriptor_limit();
  const std::string request = many_ranges_request(path, port);
  std::vector<int> connections;
  for (std::size_t i = 0; i < count; ++i) {
    int fd = connect_loopback(port);
    if (fd < 0) break;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSmallReceiveBuffer, sizeof kSmallReceiveBuffer);
    connections.push_back(fd);
    if (!send_text(fd, request)) break;
  }
  bool begun = connections.size() == count;
  for (int fd : connections) {
    char byte;
    begun = begun && ::recv(fd, &byte, 1, MSG_PEEK) == 1;
  }
  std::printf(begun ? "ready\n" : "failed\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  std::size_t complete = 0;
  for (int fd : connections) complete += read_reply(fd) == 206 ? 1 : 0;
  std::printf("complete %zu\n", complete);
  std::fflush(stdout);
  for (int fd : connections) close_abortively(fd);
  return complete == count ? 0 : 1;
}

std::optional<long> resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) {
      std::string_view value(line);
      value.remove_prefix(6);
      while (value.starts_with(' ') || value.starts_with('\t')) value.remove_prefix(1);
      return parse_number<long>(value.substr(0, value.find(' ')));
    }
  }
  return std::nullopt;
}

void end_process_group(pid_t pid) {
  ::kill(-pid, SIGTERM);
  auto deadline = Clock::now() + kExitGrace;
  while (Clock::now() < deadline) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      ::kill(-pid, SIGKILL);  // helpers the program left behind
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

int run_launch(std::uint16_t port, double timeout_seconds, char** program) {
  int busy = connect_loopback(port);
  if (busy >= 0) {
    ::close(busy);
    std::printf("port_busy\n");
    return 1;
  }
  const std::string request = get_request("/", port);
  const auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    ::setpgid(0, 0);
    ::execv(program[0], program);
    std::_Exit(127);
  }
  ::setpgid(pid, pid);
  const auto deadline = start + std::chrono::duration<double>(timeout_seconds);
  int status = 0;
  while (status == 0 && Clock::now() < deadline) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      std::printf("exited\n");
      return 1;
    }
    int fd = connect_loopback(port);
    if (fd >= 0) {
      if (send_text(fd, request)) status = read_reply(fd);
      ::close(fd);
    }
    if (status == 0) std::this_thread::sleep_for(kLaunchPollInterval);
  }
  const auto answered = Clock::now();
  std::optional<long> rss = resident_kib(pid);
  end_process_group(pid);
  if (status == 0) {
    std::printf("timeout\n");
    return 1;
  }
  double ms = std::chrono::duration<double, std::milli>(answered - start).count();
  std::printf("first_answer_ms %.1f rss_kib %ld status %d\n", ms, rss.value_or(0), status);
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: bench_probe idle PORT COUNT PATH\n"
               "       bench_probe ranges PORT COUNT PATH\n"
               "       bench_probe launch PORT TIMEOUT_SECONDS PROGRAM [ARGUMENTS...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string_view command = argv[1];
  if (command == "idle" && argc == 5) {
    auto port = parse_number<std::uint16_t>(argv[2]);
    auto count = parse_number<std::size_t>(argv[3]);
    if (!port || !count) return usage();
    return run_idle(*port, *count, argv[4]);
  }
  if (command == "ranges" && argc == 5) {
    auto port = parse_number<std::uint16_t>(argv[2]);
    auto count = parse_number<std::size_t>(argv[3]);
    if (!port || !count) return usage();
    return run_ranges(*port, *count, argv[4]);
  }
  if (command == "launch" && argc >= 5) {
    auto port = parse_number<std::uint16_t>(argv[2]);
    char* end = nullptr;
    double timeout = std::strtod(argv[3], &end);
    if (!port || end == argv[3] || *end != '\0' || timeout <= 0) return usage();
    return run_launch(*port, timeout, argv + 4);
  }
  return usage();
}
