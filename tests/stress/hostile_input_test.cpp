// What hostile clients cost the server: the memory the process holds (the server runs in
// it) before and after, against generous bounds, the CPU time its threads spend on a
// request sent a byte at a time, and the sockets it leaves to child processes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "listener.hpp"
#include "raw_client.hpp"
#include "request_reader.hpp"
#include "stress_support.hpp"
#include "test_server.hpp"

namespace qm::stress {
namespace {

namespace fs = std::filesystem;
using test::RawClient;

constexpr std::size_t kMiB = 1024 * 1024;
// The growth every hostile request here must stay under.
constexpr std::size_t kMemoryBound = 64 * kMiB;
// What a hostile client offers when nothing stops it.
constexpr std::size_t kHostileUpload = 256 * kMiB;
// The read buffer of a connection, which an unfinished request may hold beside its bytes.
constexpr std::size_t kReadBuffer = 16384;
constexpr auto kReadLimit = std::chrono::seconds(30);
// How far held memory may exceed what unfinished requests hold: malloc's bookkeeping and
// the test's own buffers. Under a sanitizer the bytes allocated count, and a buffer grown by
// doubling may have allocated up to twice what it holds; the resident memory of the normal
// build counts only the pages written.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kSlack = 2.1;
#else
constexpr double kSlack = 1.15;
#endif

struct HelloServer {
  test::TempTree tree;
  std::uint16_t port = 0;
  HelloServer() {
    tree.write_file("www/hello.txt", "hello\n");
    port = test::start_file_server(tree.path("www"));
  }
};

std::size_t grown_since(std::size_t before) {
  std::size_t now = held_bytes();
  return now > before ? now - before : 0;
}

// Bytes that have arrived on the server's connections at `port` and wait there unread,
// from the kernel's table of IPv4 and IPv6 TCP sockets.
std::size_t unread_bytes_at(std::uint16_t port) {
  char local_port[8];
  std::snprintf(local_port, sizeof local_port, ":%04X", port);
  std::size_t unread = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      char local[64], remote[64];
      unsigned state = 0, tx = 0, rx = 0;
      if (std::sscanf(line.c_str(), " %*d: %63s %63s %x %x:%x", local, remote, &state, &tx, &rx) !=
          5)
        continue;
      if (std::string_view(local).ends_with(local_port)) unread += rx;
    }
  }
  return unread;
}

// Sends `bytes` over and over until `total` bytes have gone or the server ends the
// connection; gives what was sent.
std::size_t send_until_refused(int fd, const std::string& bytes, std::size_t total) {
  std::size_t sent = 0;
  while (sent < total) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  return sent;
}

// A chunk-size line, its extensions or a trailer section that never ends: the server
// stops reading it at its limit and closes, instead of keeping what arrives.
TEST(HostileInput, UnfinishedChunkedFramingHoldsBoundedMemory) {
  HelloServer server;
  const std::string block(kMiB, 'e');
  for (const char* start : {"1;ext=", "0;ext=", "1\r\ne\r\n1", "0\r\nX-Trailer: "}) {
    SCOPED_TRACE(start);
    RawClient client(server.port);
    client.send(std::string("POST /hello.txt HTTP/1.1\r\nHost: localhost\r\n") +
                "Transfer-Encoding: chunked\r\n\r\n" + start);
    const std::size_t before = held_bytes();
    std::size_t sent = send_until_refused(client.fd(), block, kHostileUpload);
    EXPECT_LT(grown_since(before), kMemoryBound) << "after " << sent << " bytes";
    EXPECT_LT(sent, kHostileUpload) << "the server read on";
  }
}

// Unfinished header sections hold their bytes and at most one read buffer beside them:
// no growth by doubling, no copies left behind.
TEST(HostileInput, UnfinishedHeaderSectionsHoldAboutTheirBytes) {
  constexpr std::size_t kConnections = 200;
  constexpr std::size_t kSectionBytes = 1052000;  // under the header limit
  static_assert(kSectionBytes < kHeaderLimit);
  ASSERT_TRUE(raise_fd_limit(2 * kConnections + 256));
  HelloServer server;
  std::string section = "GET /hello.txt HTTP/1.1\r\nHost: localhost\r\nX-Fill: ";
  section.resize(kSectionBytes, 'f');

  const std::size_t before = held_bytes();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (std::size_t i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.port));
    clients.back()->send(section);
  }
  auto deadline = std::chrono::steady_clock::now() + kReadLimit;
  while (unread_bytes_at(server.port) > 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the server did not read everything";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::size_t grown = grown_since(before);
  const double held = static_cast<double>(kConnections * (kSectionBytes + kReadBuffer));
  EXPECT_LT(static_cast<double>(grown), kSlack * held)
      << "per connection: " << grown / kConnections << " bytes for " << kSectionBytes
      << " received";
}

// The CPU time every thread of this process but the calling one has spent (the server's event
// loops and pool), from the scheduler's account of each thread.
std::chrono::nanoseconds cpu_of_other_threads() {
  const std::string self = std::to_string(::gettid());
  std::chrono::nanoseconds total{0};
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    if (task.path().filename() == self) continue;
    std::ifstream schedstat(task.path() / "schedstat");
    long long on_cpu = 0;
    if (schedstat >> on_cpu) total += std::chrono::nanoseconds(on_cpu);
  }
  return total;
}

// Sends `opening`, then `count` single bytes, each once the server has read the one before,
// so that the server reads each on its own; gives the server's CPU time per single byte.
std::chrono::nanoseconds cpu_per_trickled_byte(std::uint16_t port, const std::string& opening,
                                               int count) {
  RawClient client(port);
  client.send(opening);
  EXPECT_TRUE(test::wait_until_read_by_server(client, kReadLimit)) << "the opening stays unread";
  const int server_end = test::server_end_of(client);
  EXPECT_GE(server_end, 0);
  auto read_by_server = [server_end] {
    int unread = 0;
    return ::ioctl(server_end, FIONREAD, &unread) == 0 && unread == 0;
  };
  const auto deadline = std::chrono::steady_clock::now() + kReadLimit;
  const auto before = cpu_of_other_threads();
  for (int i = 0; i < count; ++i) {
    client.send("x");
    while (!read_by_server()) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the server stopped reading after " << i << " single bytes";
        return std::chrono::nanoseconds::max();
      }
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the last byte's parsing
  return (cpu_of_other_threads() - before) / count;
}

// A line that arrives a byte at a time after a long unfinished start costs the server about
// what a byte after a short start costs: what is buffered is not searched, parsed or copied
// again for each read (at 1 MiB, any of these costs several times a whole read).
TEST(HostileInput, ByteByByteAfterALongUnfinishedLineCostsNoMoreThanAfterAShortOne) {
  constexpr int kSingleBytes = 700;
  constexpr int kAlternations = 3;  // the least of each counts: other work only adds to it
  constexpr std::size_t kLongStart = kMiB - 20000;  // under the header limit, with room to grow
  constexpr double kTimesShortStart = 2.0;
  HelloServer server;
  struct Case {
    const char* name;
    std::string opening;
  };
  const std::vector<Case> cases = {
      {"a request line Beast refuses, waiting for its end", "GET / HTTP/1.1X"},
      {"a header field", "GET / HTTP/1.1\r\nHost: a\r\nX-Field: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string long_opening = c.opening;
    long_opening.resize(kLongStart, 'x');
    auto after_short = std::chrono::nanoseconds::max();
    auto after_long = std::chrono::nanoseconds::max();
    for (int i = 0; i < kAlternations; ++i) {
      after_short =
          std::min(after_short, cpu_per_trickled_byte(server.port, c.opening, kSingleBytes));
      after_long =
          std::min(after_long, cpu_per_trickled_byte(server.port, long_opening, kSingleBytes));
    }
    EXPECT_LT(after_long.count(), kTimesShortStart * after_short.count())
        << "server CPU per byte: " << after_long.count() << " ns after " << kLongStart << " bytes, "
        << after_short.count() << " ns after " << c.opening.size();
  }
}

// Child processes (the web engine's helpers) inherit no socket of the server: the
// listener and every accepted connection are closed on exec.
TEST(HostileInput, ServerSocketsAreClosedOnExec) {
  HelloServer server;
  RawClient first(server.port), second(server.port);
  for (RawClient* client : {&first, &second}) {
    client->send(test::request("GET", "/hello.txt"));
    EXPECT_EQ(client->read_reply().status, 200);
  }
  std::size_t server_sockets = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    if (local_port(fd) != server.port) continue;
    int flags = ::fcntl(fd, F_GETFD);
    ++server_sockets;  // a client's socket is bound to a port of its own
    EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC)) << "descriptor " << fd << " is inherited";
  }
  EXPECT_EQ(server_sockets, 3u) << "the listener and two accepted connections";
}

}  // namespace
}  // namespace qm::stress
