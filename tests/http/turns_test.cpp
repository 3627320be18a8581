// Every connection gets its turn: on one event loop, a connection with much to do (a long
// download, a long pipeline, a request of many reads, a listing being read) does not hold up
// the others, and its turn comes round again until it is done. Shown by the order in which the
// loop takes the requests, never by a clock: a handler holds the loop at a known point until
// the test has sent the other connection's request. Then what the loop keeps between turns:
// nothing of a failed reply, nothing for a client that has gone, no CPU while connections wait.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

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

#include "file_body.hpp"
#include "listing.hpp"
#include "multipart.hpp"
#include "raw_client.hpp"
#include "reply_text.hpp"
#include "router.hpp"
#include "same_bytes.hpp"
#include "test_server.hpp"
#include "work_pool.hpp"
#include "write_harness.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::HttpReply;
using test::RawClient;

constexpr std::size_t kDownloadSize = 1024 * 1024;
constexpr int kPipelined = 100;
constexpr int kListedFiles = 300;  // a page longer than the in-memory limit
// What a turn may do before the others of its loop have theirs: 16 replies, 256 KiB written.
constexpr int kRepliesPerTurn = 16;
constexpr std::size_t kBytesPerTurn = 256 * 1024;
// Many turns' worth of each.
constexpr int kLongPipeline = 200;
constexpr std::size_t kLongDownload = 10 * 1024 * 1024;
constexpr int kManyListedFiles = 5000;  // a page of many turns' bytes

// A listed name of 50 bytes.
std::string many_name(int i) {
  std::string name = "entry-" + std::to_string(i) + "-";
  name.resize(50, 'n');
  return name;
}

// Replies that announce more than their file holds, as a file that shrank after its reply was
// made gives: writing fails at the file's end.
std::optional<Reply> reply_longer_than_its_file(const std::string& target, const fs::path& file) {
  const bool whole = target == "/longer-than-its-file";
  if (!whole && target != "/parts-beyond-its-file") return std::nullopt;
  UniqueFd opened(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  Reply reply;
  if (whole) {
    reply.content_length = 100000;
    reply.source =
        std::make_unique<FileBodySource>(std::move(opened), ByteRange{0, 100000}, 100000);
  } else {
    MultipartBody body{{{0, 5}, {5000, 5}}, "boundary", "text/plain", 100000};
    reply.status = 206;
    reply.set_header("Content-Type", "multipart/byteranges; boundary=boundary");
    reply.content_length = multipart_length(body);
    reply.source = std::make_unique<MultipartSource>(std::move(opened), std::move(body));
  }
  return reply;
}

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
    {
      std::ofstream(site_ / "long.bin").close();
      fs::resize_file(site_ / "long.bin", kLongDownload);
    }
    fs::create_directories(site_ / "dir");
    for (int i = 0; i < kListedFiles; ++i) test::write_file(site_ / "dir" / std::to_string(i), "");
    fs::create_directories(site_ / "many");
    for (int i = 0; i < kManyListedFiles; ++i) test::write_file(site_ / "many" / many_name(i), "");
    // Both live until the process ends: the server's threads use them.
    const Router* router = new Router(site_.string(), *new MediaTypeTable(MediaTypeFiles{}));
    work_pool_ = new WorkPool(1);

    ServeOptions options;
    options.event_loops = 1;
    options.work_pool = work_pool_;
    options.handler = [router, ten = site_ / "ten.txt"](const Request& request) {
      const bool holds = request.target.ends_with("?hold");
      {
        std::lock_guard lock(mutex_);
        taken_.push_back(request.target);
        if (holds) loop_held_.set_value();
      }
      request_taken_.notify_all();
      if (holds) release_->wait();
      if (auto longer = reply_longer_than_its_file(request.target, ten)) return std::move(*longer);
      return router->handle(request);
    };
    port_ = test::start_server(options);
  }

 protected:
  void SetUp() override {
    test::FileServerSuite<TurnsTest>::SetUp();
    start_over();
  }

  // Forgets the requests taken, and makes the next "?hold" request hold the loop again.
  static void start_over() {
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
  // What arrives meanwhile waits too.
  lister.send(test::request("GET", "/ten.txt?meanwhile"));
  bystander.send(test::request("GET", "/ten.txt?bystander"));
  EXPECT_EQ(bystander.read_reply().body, "0123456789");
  EXPECT_FALSE(position_taken("/ten.txt?behind")) << "nothing behind the listing is taken yet";
  EXPECT_FALSE(position_taken("/ten.txt?meanwhile")) << "nothing behind the listing is taken yet";
  char byte;
  EXPECT_EQ(::recv(lister.fd(), &byte, 1, MSG_DONTWAIT), -1) << "the listing is not ready yet";

  pool_busy->open();
  HttpReply listing = lister.read_reply();
  EXPECT_EQ(listing.status, 200);
  EXPECT_EQ(test::header_or_none(listing, "Transfer-Encoding"), "chunked");
  std::vector<DirectoryEntry> entries;
  for (int i = 0; i < kListedFiles; ++i) entries.push_back({std::to_string(i), false});
  EXPECT_EQ(listing.body, test::listing_page(entries));
  EXPECT_EQ(lister.read_reply().body, "0123456789");
  EXPECT_EQ(lister.read_reply().body, "0123456789");
}

// A turn that ends with its budget spent comes round again after the other connections' events,
// without an event of its own: these clients have sent all they will and only read.
TEST_F(TurnsTest, ATurnThatSpentItsBudgetComesRoundAgainWithoutAnEvent) {
  {
    SCOPED_TRACE("a pipeline of many turns' replies");
    RawClient client(port_);
    std::string pipeline;
    for (int i = 0; i < kLongPipeline; ++i)
      pipeline += test::request("GET", "/ten.txt?" + std::to_string(i));
    client.send(pipeline);
    for (int i = 0; i < kLongPipeline; ++i) ASSERT_EQ(client.read_reply().body, "0123456789") << i;
  }
  {
    SCOPED_TRACE("a download of many turns' bytes");
    EXPECT_EQ(test::fetch(port_, test::request("GET", "/long.bin")).body.size(), kLongDownload);
  }
  {
    SCOPED_TRACE("a listing of many turns' bytes");
    std::vector<DirectoryEntry> entries;
    for (int i = 0; i < kManyListedFiles; ++i) entries.push_back({many_name(i), false});
    const std::string page = test::listing_page(entries);
    ASSERT_GT(page.size(), 2 * kBytesPerTurn);
    EXPECT_TRUE(test::same_bytes(test::fetch(port_, test::request("GET", "/many/")).body, page));
  }
}

// The pipeline's turn is due again (its budget spent) when bytes of its own arrive: the
// connection is served for the event and in its turn, once in the list of turns, and loses
// nothing. The loop is held in the pipeline's own handler while the client sends more.
TEST_F(TurnsTest, AConnectionWhoseTurnIsDueWhenItsBytesArriveLosesNothing) {
  constexpr int kFirst = 40, kHeldAt = kRepliesPerTurn + 4, kMore = 20;
  RawClient pipeliner(port_);
  std::string pipeline;
  for (int i = 0; i < kFirst; ++i)
    pipeline +=
        test::request("GET", "/ten.txt?" + std::to_string(i) + (i == kHeldAt ? "?hold" : ""));
  pipeliner.send(pipeline);
  wait_for_held_loop();
  std::string more;
  for (int i = kFirst; i < kFirst + kMore; ++i)
    more += test::request("GET", "/ten.txt?" + std::to_string(i));
  pipeliner.send(more);
  release_->open();
  for (int i = 0; i < kFirst + kMore; ++i)
    ASSERT_EQ(pipeliner.read_reply().body, "0123456789") << i;
  const std::vector<std::string> all = taken();
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kFirst + kMore));
  for (int i = 0; i < kFirst + kMore; ++i)
    EXPECT_TRUE(all[i].starts_with("/ten.txt?" + std::to_string(i) + (i == kHeldAt ? "?" : "")))
        << all[i] << " taken as request " << i;
}

// A request whose bytes take several reads: each turn makes one, and the bystander, whose
// request arrived after all of them, is answered before it.
TEST_F(TurnsTest, ARequestThatTakesManyReadsLetsTheOthersInBetween) {
  constexpr std::size_t kRequestBytes = 40000;  // three reads of 16 KiB
  RawClient& bystander = served_bystander();
  RawClient reader(port_);
  reader.send(test::request("GET", "/ten.txt?warm-up"));
  ASSERT_EQ(reader.read_reply().body, "0123456789");
  RawClient holder(port_);
  holder.send(test::request("GET", "/ten.txt?hold"));
  wait_for_held_loop();
  reader.send(
      test::request("GET", "/ten.txt?long", "X-Fill: " + std::string(kRequestBytes, 'f') + "\r\n"));
  bystander.send(test::request("GET", "/ten.txt?bystander"));
  release_->open();
  EXPECT_EQ(holder.read_reply().body, "0123456789");
  EXPECT_EQ(bystander.read_reply().body, "0123456789");
  EXPECT_EQ(reader.read_reply().body, "0123456789");
  ASSERT_TRUE(position_taken("/ten.txt?bystander") && position_taken("/ten.txt?long"));
  EXPECT_LT(*position_taken("/ten.txt?bystander"), *position_taken("/ten.txt?long"))
      << "the long request was read whole in one turn";
}

// Waits until the server's end of `client`'s connection reports that the client has reset it.
bool wait_for_reset_at_server(int server_end) {
  pollfd reset{server_end, POLLIN, 0};
  return ::poll(&reset, 1, 5000) == 1 && (reset.revents & (POLLERR | POLLHUP));
}

// The listing's client resets the connection while the pool reads the directory: the
// connection is dropped once the listing is done, whichever the loop learns of first, and the
// loop serves the others as before. The loop is held meanwhile, so that it learns of both at
// once, in the order given.
TEST_F(TurnsTest, AListingWhoseClientHasGoneIsDroppedAndTheOthersAreServed) {
  for (bool reset_first : {true, false}) {
    SCOPED_TRACE(reset_first ? "the reset arrives first" : "the listing is done first");
    start_over();
    RawClient& bystander = served_bystander();
    auto pool_busy = std::make_shared<Gate>();
    work_pool_->submit([pool_busy] { pool_busy->wait(); });
    auto lister = std::make_unique<RawClient>(port_);
    lister->send(test::request("GET", "/dir/"));
    wait_until_taken("/dir/");
    RawClient holder(port_);
    holder.send(test::request("GET", "/ten.txt?hold"));
    wait_for_held_loop();

    const int server_end = test::server_end_of(*lister);
    ASSERT_GE(server_end, 0);
    auto reset_lister = [&] {
      const linger reset{1, 0};
      ::setsockopt(lister->fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      lister.reset();
      ASSERT_TRUE(wait_for_reset_at_server(server_end));
    };
    auto finish_listing = [&] {
      std::promise<void> listing_done;
      work_pool_->submit([&] { listing_done.set_value(); });  // runs after the listing
      pool_busy->open();
      listing_done.get_future().wait();
    };
    if (reset_first) {
      reset_lister();
      finish_listing();
    } else {
      finish_listing();
      reset_lister();
    }
    release_->open();

    EXPECT_EQ(holder.read_reply().body, "0123456789");
    bystander.send(test::request("GET", "/ten.txt?bystander"));
    EXPECT_EQ(bystander.read_reply().body, "0123456789");
    HttpReply listing = test::fetch(port_, test::request("GET", "/dir/"));
    EXPECT_EQ(listing.status, 200);
    EXPECT_EQ(test::header_or_none(listing, "Transfer-Encoding"), "chunked");
  }
}

// A reply whose file ends before the length it announced fails while it is written from the
// loop's scratch writer: that connection closes, and the next reply on another connection of
// the loop, from memory or from a file, has its own bytes and nothing of the failed one.
TEST_F(TurnsTest, AFailedWriteLeavesNothingInTheLoopsScratchWriter) {
  HttpReply not_found_before = test::fetch(port_, test::request("GET", "/nope"));
  for (const char* failing : {"/longer-than-its-file", "/parts-beyond-its-file"}) {
    for (const char* next : {"/nope", "/ten.txt"}) {
      SCOPED_TRACE(std::string(failing) + ", then " + next);
      RawClient client(port_);
      client.send(test::request("GET", failing));
      const std::string cut = client.read_to_end();
      EXPECT_TRUE(cut.starts_with("HTTP/1.1 20")) << cut.substr(0, 100);
      EXPECT_NE(cut.find("\r\n\r\n"), std::string::npos);
      RawClient other(port_);
      other.send(test::request("GET", next));
      HttpReply reply = other.read_reply();
      if (std::string_view(next) == "/nope") {
        EXPECT_EQ(reply.status_line, not_found_before.status_line);
        EXPECT_EQ(test::headers_but(reply, {"Date"}),
                  test::headers_but(not_found_before, {"Date"}));
        EXPECT_EQ(reply.body, not_found_before.body);
      } else {
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, "0123456789");
      }
      EXPECT_TRUE(test::still_usable(other)) << "bytes followed the reply";
    }
  }
}

// A new file of `size` bytes whose first `written` bytes are patterned and the rest a hole: the
// hole's pages are in no page cache until something reads them, on any file system. Returns
// what the file holds.
std::string file_with_a_hole(const fs::path& path, std::size_t written, std::size_t size) {
  std::string contents = test::patterned_bytes(written, static_cast<std::uint32_t>(size));
  test::write_file(path, contents);
  fs::resize_file(path, size);
  contents.resize(size, '\0');
  return contents;
}

// What the server has sent on `client`'s connection so far, left for the reads that follow.
std::string arrived_so_far(const RawClient& client) {
  std::string arrived(1 << 20, '\0');
  const ssize_t n = ::recv(client.fd(), arrived.data(), arrived.size(), MSG_PEEK | MSG_DONTWAIT);
  arrived.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return arrived;
}

// Where the reply body begins in what has arrived; npos before the head is whole.
std::size_t body_start(const std::string& arrived) {
  const std::size_t end = arrived.find("\r\n\r\n");
  return end == std::string::npos ? end : end + 4;
}

// A reply whose bytes are not in the page cache waits for the work pool, which the test holds
// busy, to read them: the loop answers the bystander meanwhile, and neither the body nor the
// request behind it comes before the pool has read it. Then the body is the file's bytes. Each
// read from the disk: a file stretch sent with sendfile; a range short enough to be copied; the
// first bytes of a file whose type is sniffed.
TEST_F(TurnsTest, BytesNotInThePageCacheAreReadOffTheLoopWhileOthersAreServed) {
  struct Case {
    std::string name;
    std::string path;
    std::size_t written;
    std::string range;
    std::size_t first, length;  // what the reply sends of the file
    bool head_waits;            // the type comes from the bytes: no head before they are read
  };
  const Case cases[] = {
      {"a file stretch", "/cold-stretch.bin", 1000, "", 0, 3 * kDownloadSize, false},
      {"a short range", "/cold-range.bin", 8192, "Range: bytes=6000-9999\r\n", 6000, 4000, false},
      {"sniffed first bytes", "/cold-sniffed", 0, "", 0, 600000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    const std::size_t size = c.range.empty() ? c.length : kDownloadSize;
    const std::string contents = file_with_a_hole(site_ / c.path.substr(1), c.written, size);
    RawClient& bystander = served_bystander();
    auto pool_busy = std::make_shared<Gate>();
    work_pool_->submit([pool_busy] { pool_busy->wait(); });
    RawClient reader(port_);
    reader.send(test::request("GET", c.path, c.range) + test::request("GET", "/ten.txt?behind"));
    wait_until_taken(c.path);
    bystander.send(test::request("GET", "/ten.txt?bystander"));
    EXPECT_EQ(bystander.read_reply().body, "0123456789");
    EXPECT_FALSE(position_taken("/ten.txt?behind")) << "nothing behind the waiting reply is taken";
    const std::string arrived = arrived_so_far(reader);
    EXPECT_TRUE(body_start(arrived) == std::string::npos || body_start(arrived) == arrived.size())
        << "the body came while the pool was held: " << arrived.size() << " bytes";
    if (c.head_waits) EXPECT_EQ(arrived, "") << "the head came before the type was known";

    pool_busy->open();
    HttpReply reply = reader.read_reply();
    EXPECT_EQ(reply.status, c.range.empty() ? 200 : 206);
    EXPECT_TRUE(test::same_bytes(reply.body, contents.substr(c.first, c.length)));
    if (c.written == 0) {
      EXPECT_EQ(test::header_or_none(reply, "Content-Type"), "application/octet-stream");
    }
    EXPECT_EQ(reader.read_reply().body, "0123456789");
  }
}

// A client that leaves while its reply's bytes are being read on the work pool: its connection
// waits for the read, then finds the client gone and closes, and the loop goes on serving.
TEST_F(TurnsTest, AClientThatLeavesWhileItsReadIsOffTheLoopIsDropped) {
  file_with_a_hole(site_ / "cold-left.bin", 1000, 3 * kDownloadSize);
  RawClient& bystander = served_bystander();
  auto pool_busy = std::make_shared<Gate>();
  work_pool_->submit([pool_busy] { pool_busy->wait(); });
  auto leaving = std::make_unique<RawClient>(port_);
  leaving->send(test::request("GET", "/cold-left.bin"));
  wait_until_taken("/cold-left.bin");
  const int server_end = test::server_end_of(*leaving);
  ASSERT_GE(server_end, 0);
  // The server's end is that socket while it is open. It is looked at through /proc, not with a
  // call on the descriptor, which the server closes meanwhile.
  const std::string descriptor = "/proc/self/fd/" + std::to_string(server_end);
  auto target = [&] {
    std::error_code error;
    return fs::read_symlink(descriptor, error).string();
  };
  const std::string server_socket = target();
  ASSERT_TRUE(server_socket.starts_with("socket:")) << server_socket;
  auto still_open = [&] { return target() == server_socket; };
  leaving.reset();

  bystander.send(test::request("GET", "/ten.txt?bystander"));
  EXPECT_EQ(bystander.read_reply().body, "0123456789");
  EXPECT_TRUE(still_open()) << "the connection closed before its read off the loop was done";
  pool_busy->open();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (still_open() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(still_open()) << "the connection of a client that left is never closed";
  bystander.send(test::request("GET", "/ten.txt?after"));
  EXPECT_EQ(bystander.read_reply().body, "0123456789");
}

// CPU time of the whole process: the server runs in it.
std::chrono::nanoseconds process_cpu_time() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Connections that wait, each for something else, cost the loop nothing while they wait: a
// loop woken again and again by a socket that stays ready (level-triggered, or re-armed) or by
// its own wake would spin through the whole interval.
TEST_F(TurnsTest, WaitingConnectionsCostTheLoopNoCpu) {
  constexpr auto kInterval = std::chrono::milliseconds(500);
  constexpr auto kFarAboveIdle = std::chrono::milliseconds(50);
  std::vector<std::unique_ptr<RawClient>> clients;
  auto connect = [&] { return clients.emplace_back(std::make_unique<RawClient>(port_)).get(); };
  for (int i = 0; i < 4; ++i) {  // kept alive after a reply
    RawClient* kept = connect();
    kept->send(test::request("GET", "/ten.txt"));
    ASSERT_EQ(kept->read_reply().body, "0123456789");
  }
  for (int i = 0; i < 2; ++i) connect();           // nothing sent yet
  connect()->send("GET /ten.txt HTTP/1.1\r\nHo");  // a request half sent
  RawClient* stalled = connect();                  // a reply waiting for room
  stalled->send(test::request("GET", "/ten.txt"));
  ASSERT_EQ(stalled->read_reply().body, "0123456789");
  ASSERT_TRUE(test::shrink_buffers_towards(*stalled));
  stalled->send(test::request("GET", "/big.bin"));
  stalled->read_slowly(1, 1, std::chrono::milliseconds(0));
  RawClient* lingering = connect();  // after a closing reply, for the client's end
  lingering->send(test::request("GET", "/ten.txt", "Connection: close\r\n"));
  ASSERT_EQ(lingering->read_reply().body, "0123456789");
  auto pool_busy = std::make_shared<Gate>();  // a listing waiting for the pool
  work_pool_->submit([pool_busy] { pool_busy->wait(); });
  RawClient* lister = connect();
  lister->send(test::request("GET", "/dir/"));
  wait_until_taken("/dir/");

  const auto before = process_cpu_time();
  std::this_thread::sleep_for(kInterval);
  const auto used = process_cpu_time() - before;
  EXPECT_LT(used, kFarAboveIdle)
      << std::chrono::duration_cast<std::chrono::milliseconds>(used).count() << " ms of CPU in "
      << kInterval.count() << " ms";
  pool_busy->open();
  EXPECT_EQ(lister->read_reply().status, 200);
}

}  // namespace
}  // namespace qm
