// The reply writer over real sockets: every shape of reply leaves whole as soon as it is written,
// with nothing held back for bytes that never follow, and a reply that waits for a slow reader
// keeps the requests pipelined behind it.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "raw_client.hpp"
#include "same_bytes.hpp"
#include "temp_tree.hpp"
#include "test_server.hpp"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using steady_clock = std::chrono::steady_clock;

// Bytes sent with MSG_MORE wait in the kernel for what follows them, for up to 200 ms: a reply
// whose last bytes are held back arrives that much late. Whole replies take far less than this.
constexpr auto kWithoutHoldBack = std::chrono::milliseconds(100);
constexpr std::size_t kKiB = 1024;
constexpr int kLongListingEntries = 300;

class WriterTest : public FileServerSuite<WriterTest> {
 public:
  static void set_up_suite() {
    make_tree("qm-writer");
    write_file(site_ / "empty.txt", "");
    write_file(site_ / "ten.txt", kProbeBody);
    set_mtime(site_ / "ten.txt", kFileTime);
    write_file(site_ / "100k.bin", byte_pattern(100 * kKiB));
    write_file(site_ / "600k.bin", byte_pattern(600 * kKiB));
    fs::create_directories(site_ / "short");
    write_file(site_ / "short" / "only.txt", "");
    fs::create_directories(site_ / "long");
    for (int i = 0; i < kLongListingEntries; ++i)
      write_file(site_ / "long" / ("entry-" + std::to_string(i) + ".txt"), "");
    media_types_ = media_types_from_globs(
        root_ / "globs2", "50:text/plain:*.txt\n50:application/octet-stream:*.bin\n");
    port_ = start_file_server(site_, media_types_);
  }
};

// Each shape by GET and by HEAD: the complete reply arrives well before anything held back
// would. A HEAD reply, a 304 and a listing's page are all in the writer's buffer; a file's
// header may wait for the file's first bytes, which follow at once.
TEST_F(WriterTest, EveryReplyLeavesWholeWithoutWaitingForMoreInput) {
  struct Shape {
    const char* name;
    const char* target;
    std::string headers;
    int status;
    const char* version = "HTTP/1.1";
  };
  const std::vector<Shape> shapes = {
      {"an empty file", "/empty.txt", "", 200},
      {"a small file", "/ten.txt", "", 200},
      {"a whole file of 100 KiB", "/100k.bin", "", 200},
      {"a whole file of 600 KiB", "/600k.bin", "", 200},
      {"a short single range", "/600k.bin", "Range: bytes=1000-1999\r\n", 206},
      {"a multipart body of short parts", "/600k.bin", "Range: bytes=0-9,5000-5099,-10\r\n", 206},
      {"a multipart body with a long part", "/600k.bin",
       "Range: bytes=0-9,1000-200999,300000-300009\r\n", 206},
      {"a short listing", "/short/", "", 200},
      {"a long chunked listing", "/long/", "", 200},
      {"a close-delimited listing", "/long/", "", 200, "HTTP/1.0"},
      {"a 304", "/ten.txt", std::string("If-Modified-Since: ") + kFileDate + "\r\n", 304},
  };
  for (const Shape& shape : shapes) {
    for (const char* method : {"GET", "HEAD"}) {
      SCOPED_TRACE(std::string(method) + " of " + shape.name);
      const bool head = std::string_view(method) == "HEAD";
      RawClient client(port_);
      const auto start = steady_clock::now();
      client.send(std::string(method) + " " + shape.target + " " + shape.version +
                  "\r\nHost: localhost\r\n" + shape.headers + "\r\n");
      HttpReply reply = client.read_reply(head);
      const auto took = steady_clock::now() - start;
      EXPECT_EQ(reply.status, shape.status);
      EXPECT_LT(took, kWithoutHoldBack) << "the reply's last bytes waited";
    }
  }
  // A refusal is written whole and the connection closed after it.
  RawClient refused(port_);
  const auto start = steady_clock::now();
  refused.send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(refused.read_reply().status, 400);
  EXPECT_LT(steady_clock::now() - start, kWithoutHoldBack);
}

// The reply waits for room on the socket again and again, parked on its connection while the
// loop serves others; the request that arrived with it is answered once its last byte is
// written.
TEST_F(WriterTest, ARequestBehindAReplyToASlowReaderIsAnsweredOnceTheReaderCatchesUp) {
  RawClient client(port_);
  client.send(request("GET", "/ten.txt"));
  ASSERT_EQ(client.read_reply().body, kProbeBody);
  ASSERT_TRUE(shrink_buffers_towards(client));
  client.send(request("GET", "/600k.bin") + request("GET", "/ten.txt"));
  client.read_slowly(100 * kKiB, 4 * kKiB, std::chrono::milliseconds(1));
  // Connections go to the two loops in turn: one of these is served beside the waiting reply.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(fetch(port_, request("GET", "/100k.bin")).status, 200);
  client.read_slowly(200 * kKiB, 4 * kKiB, std::chrono::milliseconds(1));
  HttpReply large = client.read_reply();
  EXPECT_EQ(large.status, 200);
  EXPECT_TRUE(same_bytes(large.body, byte_pattern(600 * kKiB)));
  EXPECT_EQ(client.read_reply().body, kProbeBody);
}

}  // namespace
}  // namespace qm::test
