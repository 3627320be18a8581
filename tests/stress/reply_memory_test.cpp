// What a reply holds while its client does not read: a request for as many ranges as the
// header limit allows, and listings of a large directory. The server runs in this process, so
// its resident memory is this process's.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "listing.hpp"
#include "raw_client.hpp"
#include "reply_text.hpp"
#include "request_reader.hpp"
#include "stress_support.hpp"
#include "test_server.hpp"

namespace qm::stress {
namespace {

namespace fs = std::filesystem;
using test::HttpReply;
using test::RawClient;

constexpr std::int64_t kMiB = 1024 * 1024;
// What the replies waiting below may add to the process, all together. Holding each reply
// whole costs several times more.
constexpr std::int64_t kHeldReplyBound = 64 * kMiB;

// Clients that send one request each and then stop reading once its first bytes have come.
std::vector<std::unique_ptr<RawClient>> stalled_clients(std::uint16_t port, int count,
                                                        const std::string& request) {
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < count; ++i) {
    clients.push_back(std::make_unique<RawClient>(port));
    shrink_receive_buffer(clients.back()->fd());
    clients.back()->send(request);
  }
  for (auto& client : clients) EXPECT_TRUE(wait_for_first_bytes(client->fd()));
  return clients;
}

// A Range header of "-1" parts filling the header section up to its limit, on a 1 GiB file
// whose last byte is known: each part is that byte after its own part headers.
TEST(HeldReplies, ManyRangesHoldTwoNumbersAPart) {
  constexpr std::int64_t kFileSize = 1024 * kMiB;
  constexpr int kClients = 4;
  test::TempTree tree;
  fs::create_directories(tree.path("www"));
  {
    std::ofstream file(tree.path("www/sparse.bin"), std::ios::binary);
    file.seekp(kFileSize - 1);
    file.put('Z');
  }
  ASSERT_EQ(static_cast<std::int64_t>(fs::file_size(tree.path("www/sparse.bin"))), kFileSize);
  const std::uint16_t port = test::start_file_server(tree.path("www"));

  const std::string start = "GET /sparse.bin HTTP/1.1\r\nHost: localhost\r\nRange: bytes=-1";
  const std::size_t parts = (kHeaderLimit - start.size() - 4) / 3;
  std::string request = start;
  for (std::size_t i = 1; i < parts; ++i) request += ",-1";
  request += "\r\n\r\n";
  ASSERT_LE(request.size(), kHeaderLimit);

  // Warm up both event loops and their buffers with one whole reply, checked byte for byte.
  HttpReply whole;
  for (int loop = 0; loop < 2; ++loop) whole = test::fetch(port, request);
  ASSERT_EQ(whole.status, 206);
  const std::string* type = whole.header("Content-Type");
  ASSERT_NE(type, nullptr);
  const std::string boundary = type->substr(type->find('=') + 1);
  const std::string part_head = "--" + boundary + "\r\nContent-Range: bytes " +
                                std::to_string(kFileSize - 1) + "-" +
                                std::to_string(kFileSize - 1) + "/" + std::to_string(kFileSize) +
                                "\r\nContent-Type: application/octet-stream\r\n\r\nZ";
  std::string expected;
  expected.reserve(whole.body.size());
  for (std::size_t i = 0; i < parts; ++i) expected += (i == 0 ? "" : "\r\n") + part_head;
  expected += "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(*whole.header("Content-Length"), std::to_string(expected.size()));
  EXPECT_TRUE(whole.body == expected) << "the parts are not the ranges asked, in order";
  whole = HttpReply();
  expected = std::string();

  const auto before = static_cast<std::int64_t>(held_bytes());
  auto clients = stalled_clients(port, kClients, request);
  const std::int64_t held = static_cast<std::int64_t>(held_bytes()) - before;
  std::printf("[ memory   ] %d stalled replies of %zu ranges hold %lld KiB\n", kClients, parts,
              static_cast<long long>(held / 1024));
  EXPECT_LT(held, kHeldReplyBound);
}

// A request of nearly 1 MiB grows its connection's read buffer to hold it. Once it has been
// taken the buffer goes: a connection waiting idle for its next request, or for its client to
// read a long reply, holds none.
TEST(HeldReplies, ConnectionsWaitingAfterALongRequestHoldNoReadBuffer) {
  constexpr int kClients = 64;
  constexpr std::size_t kRequestFill = 1000000;
  constexpr std::int64_t kBound = kClients * static_cast<std::int64_t>(kRequestFill) / 4;
  test::TempTree tree;
  tree.write_file("www/hello.txt", "hello\n");
  {
    std::ofstream(tree.path("www/large.bin")).close();
    fs::resize_file(tree.path("www/large.bin"), 16 * kMiB);  // far more than the sockets hold
  }
  const std::uint16_t port = test::start_file_server(tree.path("www"));
  for (bool idle : {true, false}) {
    SCOPED_TRACE(idle ? "idle after the reply" : "waiting for the client to read the reply");
    const std::string request = test::request("GET", idle ? "/hello.txt" : "/large.bin",
                                              "X-Fill: " + std::string(kRequestFill, 'f') + "\r\n");
    for (int loop = 0; loop < 2; ++loop)
      ASSERT_EQ(test::fetch(port, test::request("GET", "/hello.txt")).body, "hello\n");
    const auto before = static_cast<std::int64_t>(held_bytes());
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < kClients; ++i) {
      RawClient& client = *clients.emplace_back(std::make_unique<RawClient>(port));
      if (!idle) shrink_receive_buffer(client.fd());
      client.send(request);
      if (idle) {
        ASSERT_EQ(client.read_reply().body, "hello\n");
      } else {
        ASSERT_TRUE(wait_for_first_bytes(client.fd()));
      }
    }
    const std::int64_t held = static_cast<std::int64_t>(held_bytes()) - before;
    std::printf("[ memory   ] %d connections %s after requests of %zu bytes hold %lld KiB\n",
                kClients, idle ? "idle" : "waiting", kRequestFill,
                static_cast<long long>(held / 1024));
    EXPECT_LT(held, kBound);
  }
}

// Names that take ten times their length on the page: each "&" is "&amp;" in the link and in
// the text.
std::string escaped_name(int i) {
  char number[16];
  std::snprintf(number, sizeof number, "-%05d", i);
  return std::string(230, '&') + number;
}

TEST(HeldReplies, ListingsHoldTheNamesAndOneBuffer) {
  constexpr int kEntries = 4000;
  constexpr int kClients = 20;
  test::TempTree tree;
  fs::create_directories(tree.path("www/big"));
  std::vector<DirectoryEntry> entries;
  for (int i = 0; i < kEntries; ++i) {
    std::ofstream(tree.path("www/big") / escaped_name(i));
    entries.push_back({escaped_name(i), false});
  }
  const std::string page = test::listing_page(entries);
  const std::uint16_t port = test::start_file_server(tree.path("www"));

  // Both framings of a long page, over both event loops.
  for (int loop = 0; loop < 2; ++loop) {
    HttpReply chunked = test::fetch(port, test::request("GET", "/big/"));
    EXPECT_EQ(chunked.status, 200);
    ASSERT_NE(chunked.header("Transfer-Encoding"), nullptr);
    EXPECT_EQ(*chunked.header("Transfer-Encoding"), "chunked");
    EXPECT_TRUE(chunked.body == page) << "the chunked page differs";
    RawClient old_client(port);
    old_client.send("GET /big/ HTTP/1.0\r\n\r\n");
    HttpReply delimited = old_client.read_reply();
    EXPECT_FALSE(delimited.has_header("Content-Length"));
    EXPECT_TRUE(delimited.body == page) << "the close-delimited page differs";
  }

  const auto before = static_cast<std::int64_t>(held_bytes());
  auto clients = stalled_clients(port, kClients, test::request("GET", "/big/"));
  const std::int64_t held = static_cast<std::int64_t>(held_bytes()) - before;
  std::printf("[ memory   ] %d stalled listings of a %zu-byte page hold %lld KiB\n", kClients,
              page.size(), static_cast<long long>(held / 1024));
  EXPECT_LT(held, kHeldReplyBound);
  // A stalled client still gets the whole page once it reads.
  EXPECT_TRUE(clients.front()->read_reply().body == page);
}

}  // namespace
}  // namespace qm::stress
