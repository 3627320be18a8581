// Every connection gets its turn: on one event loop, a connection with much to do (a long
// download, a long pipeline, a listing being read) does not hold up the others. Shown by the
// order in which the loop takes the requests, never by a clock: a handler holds the loop at a
// known point until the test has sent the other connection's request.
#include <sys/socket.h>
#include <algorithm>
#include <chrono>
#include <condition_variable>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "listing.hpp"
#include "raw_client.hpp"
#include "router.hpp"
#include "test_server.hpp"
#include "work_pool.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::HttpReply;
using test::RawClient;

constexpr std::size_t kDownloadSize = 1024 * 1024;
constexpr int kPipelined = 100;
constexpr int kListedFiles = 300;  // a page longer than the in-memory limit

// Opened once by the test; until then, whoever waits on it waits.
class Gate {
 public:
  void open() { opened_.set_value(); }
  void wait() { opened_future_.wait(); }

 private:
  std::promise<void> opened_;
  std::shared_future<void> opened_future_ = opened_.get_future().share();
};

class TurnsTest : public test::FileServerSuite<TurnsTest> {
 public:
  static void set_up_suite() {
    make_tree("qm-turns");
    test::write_file(site_ / "ten.txt", "0123456789");
    {
      std::ofstream(site_ / "big.bin").close();
      fs::resize_file(site_ / "big.bin", kDownloadSize);  // sparse: read as zeros
    }
    fs::create_directories(site_ / "dir");
    for (int i = 0; i < kListedFiles; ++i) test::write_file(site_ / "dir" / std::to_string(i), "");
    // Both live until the process ends: the server's threads use them.
    const Router* router = new Router(site_.string(), *new MediaTypeTable(MediaTypeFiles{}));
    work_pool_ = new WorkPool(1);

    ServeOptions options;
    options.workers = 1;
    options.work_pool = work_pool_;
    options.handler = [router](const Request& request) {
      const bool holds = request.target.ends_with("?hold");
      {
        std::lock_guard lock(mutex_);
        taken_.push_back(request.target);
        if (holds) loop_held_.set_value();
      }
      request_taken_.notify_all();
      if (holds) release_->wait();
      return router->handle(request);
    };
    port_ = test::start_server(options);
  }

 protected:
  void SetUp() override {
    test::FileServerSuite<TurnsTest>::SetUp();
    std::lock_guard lock(mutex_);
    taken_.clear();
    loop_held_ = {};
    release_ = std::make_shared<Gate>();
  }

  // Waits until the loop is in the handler of a request ending in "?hold" and holds there.
  static void wait_for_held_loop() {
    std::future<void> held;
    {
      std::lock_guard lock(mutex_);
      held = loop_held_.get_future();
    }
    ASSERT_EQ(held.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the loop never took the held request";
  }

  // A connection the loop already serves: its next request is seen as soon as it arrives.
  RawClient& served_bystander() {
    bystander_.send(test::request("GET", "/ten.txt?warm-up"));
    EXPECT_EQ(bystander_.read_reply().body, "0123456789");
    return bystander_;
  }

  // Waits until the loop has taken a request for `target`.
  static void wait_until_taken(const std::string& target) {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(request_taken_.wait_for(
        lock, std::chrono::seconds(10),
        [&] { return std::find(taken_.begin(), taken_.end(), target) != taken_.end(); }))
        << target << " was never taken";
  }

  // The targets of the requests the loop took, in the order it took them.
  static std::vector<std::string> taken() {
    std::lock_guard lock(mutex_);
    return taken_;
  }
  // Where `target` came among them; nullopt when it was not taken.
  static std::optional<std::size_t> position_taken(std::string_view target) {
    const std::vector<std::string> all = taken();
    auto found = std::find(all.begin(), all.end(), target);
    if (found == all.end()) return std::nullopt;
    return static_cast<std::size_t>(found - all.begin());
  }

  static inline std::mutex mutex_;
  static inline std::condition_variable request_taken_;
  static inline std::vector<std::string> taken_;
  static inline std::promise<void> loop_held_;
  static inline std::shared_ptr<Gate> release_;
  static inline WorkPool* work_pool_ = nullptr;

  RawClient bystander_{port_};
};

// A's download is taken, then, pipelined behind it, a request that can only be taken once the
// download has been written whole. The bystander's request, sent while the download is on its
// way, is taken between the two. The server's end of A's connection is given room for the whole
// download, so the socket never refuses it: only the loop's own rule makes the download yield.
TEST_F(TurnsTest, ASmallRequestIsAnsweredWhileALongDownloadIsWritten) {
  RawClient& bystander = served_bystander();
  RawClient downloader(port_);
  downloader.send(test::request("GET", "/ten.txt?accepted"));
  ASSERT_EQ(downloader.read_reply().body, "0123456789");
  const int server_end = test::server_end_of(downloader);
  ASSERT_GE(server_end, 0);
  const int room = 4 * static_cast<int>(kDownloadSize);  // the system may give less
  ::setsockopt(server_end, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);

  downloader.send(test::request("GET", "/big.bin?hold") + test::request("GET", "/ten.txt?after"));
  wait_for_held_loop();
  bystander.send(test::request("GET", "/ten.txt?bystander"));
  release_->open();

  EXPECT_EQ(bystander.read_reply().body, "0123456789");
  EXPECT_EQ(downloader.read_reply().body.size(), kDownloadSize);
  EXPECT_EQ(downloader.read_reply().body, "0123456789");
  ASSERT_TRUE(position_taken("/ten.txt?bystander") && position_taken("/ten.txt?after"));
  EXPECT_LT(*position_taken("/ten.txt?bystander"), *position_taken("/ten.txt?after"))
      << "the bystander waited for the whole download";
}

// A's pipeline arrives in one read; the loop answers some of it, then lets the bystander in.
TEST_F(TurnsTest, ASecondConnectionIsAnsweredWhileAPipelineHasMostOfItsRepliesToCome) {
  RawClient& bystander = served_bystander();
  RawClient pipeliner(port_);
  std::string pipeline = test::request("GET", "/ten.txt?hold");
  for (int i = 1; i < kPipelined; ++i)
    pipeline += test::request("GET", "/ten.txt?" + std::to_string(i));
  pipeliner.send(pipeline);
  wait_for_held_loop();
  bystander.send(test::request("GET", "/ten.txt?bystander"));
  release_->open();

  EXPECT_EQ(bystander.read_reply().body, "0123456789");
  for (int i = 0; i < kPipelined; ++i) ASSERT_EQ(pipeliner.read_reply().body, "0123456789") << i;
  // The bystander's warm-up came first, then part of the pipeline.
  ASSERT_TRUE(position_taken("/ten.txt?bystander"));
  EXPECT_LT(*position_taken("/ten.txt?bystander") - 1, kPipelined / 2u);
  std::vector<std::string> pipeline_taken;
  for (const std::string& target : taken())
    if (!target.ends_with("?warm-up") && !target.ends_with("?bystander"))
      pipeline_taken.push_back(target);
  ASSERT_EQ(pipeline_taken.size(), static_cast<std::size_t>(kPipelined));
  for (int i = 1; i < kPipelined; ++i)
    EXPECT_EQ(pipeline_taken[i], "/ten.txt?" + std::to_string(i)) << "taken out of order";
}

// The listing's directory is read on the work pool, which the test holds busy: meanwhile the
// loop answers the bystander, and the request behind the listing waits for it.
TEST_F(TurnsTest, AListingReadOffTheLoopDelaysNoOtherConnection) {
  RawClient& bystander = served_bystander();
  auto pool_busy = std::make_shared<Gate>();
  work_pool_->submit([pool_busy] { pool_busy->wait(); });
  RawClient lister(port_);
  lister.send(test::request("GET", "/dir/") + test::request("GET", "/ten.txt?behind"));
  wait_until_taken("/dir/");
  bystander.send(test::request("GET", "/ten.txt?bystander"));
  EXPECT_EQ(bystander.read_reply().body, "0123456789");
  EXPECT_FALSE(position_taken("/ten.txt?behind")) << "nothing behind the listing is taken yet";
  char byte;
  EXPECT_EQ(::recv(lister.fd(), &byte, 1, MSG_DONTWAIT), -1) << "the listing is not ready yet";

  pool_busy->open();
  HttpReply listing = lister.read_reply();
  EXPECT_EQ(listing.status, 200);
  EXPECT_EQ(test::header_or_none(listing, "Transfer-Encoding"), "chunked");
  std::vector<DirectoryEntry> entries;
  for (int i = 0; i < kListedFiles; ++i) entries.push_back({std::to_string(i), false});
  EXPECT_EQ(listing.body, listing_body(entries));
  EXPECT_EQ(lister.read_reply().body, "0123456789");
}

}  // namespace
}  // namespace qm
