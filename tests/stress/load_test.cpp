// The file server under load: thousands of keep-alive connections at once, a long
// pipeline on one connection, and a slow reader beside connections served at full speed.
// Every reply body is compared byte for byte with the file it came from.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without it
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "raw_client.hpp"
#include "stress_support.hpp"
#include "test_server.hpp"

namespace qm::stress {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using test::RawClient;

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;
constexpr std::size_t kFixtureFiles = 20;
constexpr std::size_t kSmallestFile = 1 * kKiB;
constexpr std::size_t kLargestFile = 200 * kKiB;
constexpr std::size_t kMaxReportedFailures = 5;
constexpr std::size_t kClientReadBuffer = 16 * kKiB;
// No run of clients may take longer than this; past it the run fails with what it has.
constexpr auto kLoadDeadline = std::chrono::seconds(120);

// What the clients of one run found. Clients run on one thread, so no lock is needed.
struct LoadTally {
  std::size_t clients_done = 0;
  std::size_t replies_checked = 0;
  std::size_t failures = 0;
  std::vector<std::string> first_failures;

  void fail(std::string what) {
    if (++failures <= kMaxReportedFailures) first_failures.push_back(std::move(what));
  }
  std::string failure_text() const {
    std::string text;
    for (const auto& f : first_failures) text += "\n  " + f;
    return text;
  }
};

// Holds coroutines of one thread until `expected` of them have arrived; the last one
// runs `on_open` and lets all of them go on.
class Gate {
 public:
  Gate(asio::io_context& context, std::size_t expected, std::function<void()> on_open)
      : timer_(context, asio::steady_timer::time_point::max()),
        left_(expected),
        on_open_(std::move(on_open)) {}

  asio::awaitable<void> arrive() {
    if (count_arrival()) co_return;
    boost::system::error_code ec;  // the gate opens by cancelling the wait
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // For a client that gave up before reaching the gate.
  void arrive_without_waiting() { count_arrival(); }

 private:
  bool count_arrival() {
    if (left_ == 0 || --left_ > 0) return false;
    if (on_open_) on_open_();
    timer_.cancel();
    return true;
  }

  asio::steady_timer timer_;
  std::size_t left_;
  std::function<void()> on_open_;
};

// The problem with a reply to a GET of `file`, or "" when it is the whole file.
std::string check_file_reply(const http::response<http::string_body>& reply,
                             const FixtureFile& file) {
  if (reply.result_int() != 200)
    return file.target + ": status " + std::to_string(reply.result_int());
  auto length = reply.find(http::field::content_length);
  if (length == reply.end() || length->value() != std::to_string(file.contents.size()))
    return file.target + ": Content-Length is not " + std::to_string(file.contents.size());
  if (!reply.keep_alive()) return file.target + ": the reply closes the connection";
  if (reply.body() != file.contents) {
    std::size_t at = 0;
    while (at < reply.body().size() && at < file.contents.size() &&
           reply.body()[at] == file.contents[at])
      ++at;
    return file.target + ": body differs from the file at byte " + std::to_string(at);
  }
  return {};
}

// One keep-alive connection fetching `requests` files, starting at file `first`. With a
// gate, it waits there after its first reply until every client has had one.
asio::awaitable<void> run_client(tcp::endpoint server, std::size_t first, std::size_t requests,
                                 const std::vector<FixtureFile>& files, Gate* gate,
                                 LoadTally& tally) {
  bool arrived = false;
  try {
    tcp::socket socket(co_await asio::this_coro::executor, server.protocol());
    test::allow_rebinding_after_close(socket.native_handle());
    co_await socket.async_connect(server, asio::use_awaitable);
    beast::flat_buffer buffer;
    // Beast reads as much as the buffer has room for, and an empty one takes 512 bytes.
    buffer.reserve(kClientReadBuffer);
    for (std::size_t k = 0; k < requests; ++k) {
      const FixtureFile& file = files[(first + k) % files.size()];
      std::string request = test::request("GET", file.target);
      co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
      http::response_parser<http::string_body> parser;
      parser.body_limit(kLargestFile + 1);
      co_await http::async_read(socket, buffer, parser, asio::use_awaitable);
      std::string problem = check_file_reply(parser.get(), file);
      if (problem.empty()) {
        ++tally.replies_checked;
      } else {
        tally.fail(problem);
      }
      if (k == 0 && gate) {
        arrived = true;
        co_await gate->arrive();
      }
    }
  } catch (const std::exception& failure) {
    tally.fail("client " + std::to_string(first) + ": " + failure.what());
  }
  if (gate && !arrived) gate->arrive_without_waiting();
  ++tally.clients_done;
}

struct LoadRun {
  std::size_t clients = 0;
  std::size_t requests_per_client = 0;
  // When set, every client holds its connection open until all have had a first reply;
  // this runs at that moment.
  std::function<void()> when_all_held;
};

// Runs the clients on one thread of the test's own until they are done or the deadline.
LoadTally run_load(std::uint16_t port, const std::vector<FixtureFile>& files, const LoadRun& run) {
  asio::io_context context(1);
  LoadTally tally;
  std::optional<Gate> gate;
  if (run.when_all_held) gate.emplace(context, run.clients, run.when_all_held);
  const tcp::endpoint server(asio::ip::address_v4::loopback(), port);
  for (std::size_t i = 0; i < run.clients; ++i) {
    asio::co_spawn(
        context,
        run_client(server, i, run.requests_per_client, files, gate ? &*gate : nullptr, tally),
        asio::detached);
  }
  context.run_for(kLoadDeadline);
  if (tally.clients_done < run.clients) {
    tally.fail("deadline passed with " + std::to_string(tally.clients_done) + " of " +
               std::to_string(run.clients) + " clients done");
  }
  return tally;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(Load, TwoThousandKeepAliveConnectionsEachFetchTwentyFiles) {
  constexpr std::size_t kConnections = 2000;
  constexpr std::size_t kRequestsPerConnection = kFixtureFiles;
  // Each connection takes a descriptor on either side, and both sides are this process.
  if (!raise_fd_limit(2 * kConnections + 256))
    GTEST_SKIP() << "RLIMIT_NOFILE's hard limit is below " << 2 * kConnections + 256
                 << " and this process may not raise it";

  test::TempTree tree;
  const auto files = write_varied_files(tree, "www", kFixtureFiles, kSmallestFile, kLargestFile);
  const std::uint16_t port = test::start_file_server(tree.path("www"));
  // Both event loops have served a connection, so their own descriptors exist.
  for (std::size_t i = 0; i < 2; ++i)
    ASSERT_EQ(test::fetch(port, test::request("GET", files[i].target)).body, files[i].contents);
  const std::size_t baseline = settled_fd_count();

  const auto start = std::chrono::steady_clock::now();
  std::size_t held = 0;
  LoadRun run{kConnections, kRequestsPerConnection, [&] { held = open_fd_count() - baseline; }};
  LoadTally tally = run_load(port, files, run);

  EXPECT_EQ(tally.failures, 0u) << tally.failure_text();
  EXPECT_EQ(tally.replies_checked, kConnections * kRequestsPerConnection);
  // Every client has its connection and the server has accepted each of them.
  EXPECT_GE(held, 2 * kConnections);
  EXPECT_LE(wait_for_fd_count_at_most(baseline, std::chrono::seconds(10)), baseline)
      << "the server kept descriptors of closed connections";
  std::printf(
      "[ figures  ] %zu connections held at once (%zu descriptors), %zu replies checked, %.2f s\n",
      kConnections, held, tally.replies_checked, seconds_since(start));
}

TEST(Load, ThousandPipelinedRequestsOnOneConnectionAreAnsweredInOrder) {
  constexpr std::size_t kRequests = 1000;
  test::TempTree tree;
  std::vector<FixtureFile> files;
  std::string batch;
  for (std::size_t i = 0; i < kRequests; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "p/%04zu.txt", i);
    // The body names its file, and the sizes vary so that a framing slip shows too.
    FixtureFile file{"/" + std::string(name),
                     "/" + std::string(name) + "\n" + test::known_contents(i % 700, i)};
    tree.write_file(std::string("www/") + name, file.contents);
    batch += test::request("GET", file.target);
    files.push_back(std::move(file));
  }
  const std::uint16_t port = test::start_file_server(tree.path("www"));

  const auto start = std::chrono::steady_clock::now();
  RawClient client(port);
  std::atomic<bool> sent{false};
  // The replies are read while the burst goes out, so that neither side's buffers can
  // fill up and stall the other.
  std::jthread sender([&] {
    try {
      client.send(batch);
      sent = true;
    } catch (const std::exception&) {
    }
  });
  std::size_t in_order = 0;
  for (; in_order < kRequests; ++in_order) {
    test::HttpReply reply = client.read_reply();
    if (reply.status != 200 || reply.body != files[in_order].contents) {
      ADD_FAILURE() << "reply " << in_order << " (status " << reply.status << ") is not the file "
                    << files[in_order].target << "; it begins: " << reply.body.substr(0, 16);
      break;
    }
  }
  sender.join();
  EXPECT_TRUE(sent) << "the burst of requests could not be sent";
  EXPECT_EQ(in_order, kRequests);
  // Nothing follows the last reply, and the connection is still open for more.
  client.send(test::request("GET", files[0].target));
  EXPECT_EQ(client.read_reply().body, files[0].contents);
  std::printf("[ figures  ] %zu pipelined replies checked in order on one connection, %.2f s\n",
              in_order, seconds_since(start));
}

TEST(Load, SlowReaderOfALargeFileDoesNotHoldBackOtherConnections) {
  constexpr std::size_t kBigFile = 64 * kMiB;
  constexpr std::size_t kSlowReadSize = 4 * kKiB;
  constexpr auto kSlowPause = std::chrono::milliseconds(5);
  // At its pace the slow reader would need over a minute for the whole file; it stops
  // well before, once the others are through, and then takes the rest at full speed.
  constexpr std::size_t kMaxSlowReads = 20000;
  constexpr std::size_t kOtherConnections = 50;

  test::TempTree tree;
  const std::string big = test::known_contents(kBigFile, 7);
  tree.write_file("www/big.bin", big);
  const auto files = write_varied_files(tree, "www", kFixtureFiles, kSmallestFile, kLargestFile);
  const std::uint16_t port = test::start_file_server(tree.path("www"));

  RawClient slow(port);
  shrink_receive_buffer(slow.fd());
  slow.send(test::request("GET", "/big.bin"));
  std::atomic<std::size_t> slow_received{0};
  std::string slow_bytes;  // read by the test only after the reader has been joined
  std::jthread slow_reader([&](std::stop_token stop) {
    char chunk[kSlowReadSize];
    for (std::size_t reads = 0; reads < kMaxSlowReads && !stop.stop_requested(); ++reads) {
      ssize_t n = ::recv(slow.fd(), chunk, sizeof chunk, 0);
      if (n <= 0) break;
      slow_bytes.append(chunk, static_cast<std::size_t>(n));
      slow_received += static_cast<std::size_t>(n);
      std::this_thread::sleep_for(kSlowPause);
    }
  });
  // The server is in the middle of the big file, held up by the slow reader's pace.
  for (int i = 0; i < 1000 && slow_received < 64 * kKiB; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(slow_received, 64 * kKiB) << "the slow reader got no data";

  const auto start = std::chrono::steady_clock::now();
  LoadTally tally = run_load(port, files, LoadRun{kOtherConnections, kFixtureFiles, nullptr});
  const std::size_t slow_when_others_done = slow_received;
  slow_reader.request_stop();
  slow_reader.join();

  EXPECT_EQ(tally.failures, 0u) << tally.failure_text();
  EXPECT_EQ(tally.replies_checked, kOtherConnections * kFixtureFiles);
  EXPECT_LT(slow_when_others_done, kBigFile) << "the slow reader was done before the others";

  // The slow reader now takes the rest at full speed: the whole reply is the file.
  std::size_t head_end = std::string::npos;
  char chunk[256 * kKiB];
  for (;;) {
    head_end = slow_bytes.find("\r\n\r\n");
    if (head_end != std::string::npos && slow_bytes.size() >= head_end + 4 + kBigFile) break;
    ssize_t n = ::recv(slow.fd(), chunk, sizeof chunk, 0);
    ASSERT_GT(n, 0) << "the big reply ended after " << slow_bytes.size() << " bytes";
    slow_bytes.append(chunk, static_cast<std::size_t>(n));
  }
  const std::string_view head = std::string_view(slow_bytes).substr(0, head_end + 4);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(kBigFile) + "\r\n"),
            std::string::npos)
      << head;
  EXPECT_EQ(slow_bytes.size(), head.size() + kBigFile) << "bytes after the end of the reply";
  EXPECT_TRUE(std::string_view(slow_bytes).substr(head.size()) == big)
      << "the slow reader's bytes differ from the file";
  std::printf(
      "[ figures  ] %zu replies checked on %zu connections while a slow reader had %zu of %zu "
      "bytes, %.2f s\n",
      tally.replies_checked, kOtherConnections, slow_when_others_done, kBigFile,
      seconds_since(start));
}

}  // namespace
}  // namespace qm::stress
