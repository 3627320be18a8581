// Every connection gets its turn: on one event loop, a connection with much to do (a long
// download, a long pipeline, a request of many reads, a listing being read) does not hold up
// the others, and its turn comes round again until it is done. Shown by the order in which the
// loop takes the requests, never by a clock: a handler holds the loop at a known point until
// the test has sent the other connection's request. Where a turn ends is shown the same way:
// by the runs of requests each connection has taken, and by the bytes written to a connection
// that the loop's other requests see. Then what the loop keeps between turns: nothing of a
// failed reply, nothing for a client that has gone, no CPU while connections wait.
#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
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

// What a turn may do before the others of its loop have theirs: one read of 16 KiB, 16 replies,
// 256 KiB written over all of them, one stretch of 32 KiB of a listing's page. Written out here
// rather than taken from the server's constants, so that a changed constant fails the tests.
constexpr std::size_t kReadBytes = 16384;
constexpr int kRepliesPerTurn = 16;
constexpr std::size_t kBytesPerTurn = 256 * 1024;
constexpr std::size_t kListingStretch = 32768;
constexpr std::size_t kDownloadSize = 4 * kBytesPerTurn;
constexpr int kPipelined = 100;
constexpr int kListedFiles = 300;  // a page longer than the in-memory limit
// Many turns' worth of each.
constexpr int kLongPipeline = 200;
constexpr std::size_t kLongDownload = 10 * 1024 * 1024;
constexpr int kManyListedFiles = 5000;  // a page of many stretches
constexpr int kStretchedFiles = 1000;   // a page of a few stretches

// A listed name of 50 bytes.
std::string many_name(int i) {
  std::string name = "entry-" + std::to_string(i) + "-";
  name.resize(50, 'n');
  return name;
}

// Replies that announce more than their file holds, as a file that shrank after its reply was
// made gives: writing fails at the file's end. A whole file is sent from the file; a short
// range is copied into the writer's buffer.
std::optional<Reply> reply_longer_than_its_file(const std::string& target, const fs::path& file) {
  const bool whole = target == "/longer-than-its-file";
  const bool short_range = target == "/short-range-beyond-its-file";
  if (!whole && !short_range && target != "/parts-beyond-its-file") return std::nullopt;
  UniqueFd opened(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  Reply reply;
  if (whole) {
    reply.content_length = 100000;
    reply.source =
        std::make_unique<FileBodySource>(std::move(opened), ByteRange{0, 100000}, 100000);
  } else if (short_range) {
    reply.status = 206;
    reply.set_header("Content-Range", "bytes 0-999/100000");
    reply.content_length = 1000;
    reply.source = std::make_unique<FileBodySource>(std::move(opened), ByteRange{0, 1000}, 100000);
  } else {
    MultipartBody body{{{0, 5}, {5000, 5}}, "boundary", "text/plain", 100000};
    reply.status = 206;
    reply.set_header("Content-Type", "multipart/byteranges; boundary=boundary");
    reply.content_length = multipart_length(body);
    reply.source = std::make_unique<MultipartSource>(std::move(opened), std::move(body));
  }
  return reply;
}

// "/ten.txt?NAME-I": request I of the pipeline NAME.
std::string pipeline_target(std::string_view name, int i) {
  return "/ten.txt?" + std::string(name) + "-" + std::to_string(i);
}

// Requests `from` to `to` (not included) of the pipeline NAME; the first holds the loop when
// `hold_first`.
std::string pipeline(std::string_view name, int from, int to, bool hold_first = false) {
  std::string requests;
  for (int i = from; i < to; ++i)
    requests +=
        test::request("GET", pipeline_target(name, i) + (hold_first && i == from ? "?hold" : ""));
  return requests;
}

// The pipeline a target belongs to, and its place there; nullopt for a target of none.
struct PipelineRequest {
  std::string name;
  int index = 0;
};
std::optional<PipelineRequest> pipeline_request(std::string_view target) {
  constexpr std::string_view kPrefix = "/ten.txt?";
  if (!target.starts_with(kPrefix)) return std::nullopt;
  target.remove_prefix(kPrefix.size());
  const std::size_t dash = target.find('-');
  if (dash == std::string_view::npos || dash + 1 == target.size() ||
      !std::isdigit(static_cast<unsigned char>(target[dash + 1])))
    return std::nullopt;
  return PipelineRequest{std::string(target.substr(0, dash)),
                         std::stoi(std::string(target.substr(dash + 1)))};
}

// The requests of pipelines in the order the loop took them, as runs of one pipeline each:
// "A16 B16 A16".
struct PipelineRun {
  std::string name;
  int requests = 0;
};
std::vector<PipelineRun> runs_taken(const std::vector<std::string>& targets) {
  std::vector<PipelineRun> runs;
  for (const std::string& target : targets) {
    const std::optional<PipelineRequest> request = pipeline_request(target);
    if (!request) continue;
    if (runs.empty() || runs.back().name != request->name) runs.push_back({request->name, 0});
    ++runs.back().requests;
  }
  return runs;
}
std::string runs_text(const std::vector<PipelineRun>& runs) {
  std::string text;
  for (const PipelineRun& run : runs)
    text += (text.empty() ? "" : " ") + run.name + std::to_string(run.requests);
  return text;
}

// The places of the requests of pipeline NAME taken, in the order taken.
std::vector<int> taken_of(const std::vector<std::string>& targets, std::string_view name) {
  std::vector<int> places;
  for (const std::string& target : targets)
    if (const auto request = pipeline_request(target); request && request->name == name)
      places.push_back(request->index);
  return places;
}
std::vector<int> first_places(int count) {
  std::vector<int> places(static_cast<std::size_t>(count));
  std::iota(places.begin(), places.end(), 0);
  return places;
}

// A GET of `target` exactly `size` bytes long, padded with a header of its own.
std::string request_of_size(const std::string& target, std::size_t size) {
  const std::string head = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nX-Fill: ";
  return head + std::string(size - head.size() - 4, 'f') + "\r\n\r\n";
}

// What the server has written to its end of a connection so far: sent, or still in its send
// queue (held back to leave with more, or beyond the client's window), each byte once. Read on
// the loop's thread while it serves another connection, it is what this one's turns wrote.
std::size_t written_to(int server_end) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(server_end, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return 0;
  return static_cast<std::size_t>(info.tcpi_bytes_sent - info.tcpi_bytes_retrans +
                                  info.tcpi_notsent_bytes);
}

// The values in `seen` with each repetition after the first left out: [5, 5, 7, 7, 7, 9] gives
// [5, 7, 9].
std::vector<std::size_t> changes(const std::vector<std::size_t>& seen) {
  std::vector<std::size_t> changed;
  for (std::size_t value : seen)
    if (changed.empty() || changed.back() != value) changed.push_back(value);
  return changed;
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
    fs::create_directories(site_ / "stretches");
    for (int i = 0; i < kStretchedFiles; ++i)
      test::write_file(site_ / "stretches" / many_name(i), "");
    // Written, so that its pages are in the page cache: the turns it takes are the loop's alone.
    test::write_file(site_ / "quarter.bin", test::patterned_bytes(kBytesPerTurn / 4, 4));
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
        if (watched_ >= 0) taken_watching_.push_back({request.target, written_to(watched_)});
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
    watched_ = -1;
    taken_watching_.clear();
  }

  // From now on each request taken notes what the server has written to `client`.
  static void watch(const RawClient& client) {
    const int server_end = test::server_end_of(client);
    ASSERT_GE(server_end, 0);
    std::lock_guard lock(mutex_);
    watched_ = server_end;
  }
  // What the server had written to the watched client as each request of pipeline NAME was
  // taken.
  static std::vector<std::size_t> written_when_taken(std::string_view name) {
    std::lock_guard lock(mutex_);
    std::vector<std::size_t> written;
    for (const auto& [target, bytes] : taken_watching_)
      if (const auto request = pipeline_request(target); request && request->name == name)
        written.push_back(bytes);
    return written;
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
  static inline int watched_ = -1;  // the server's end of the watched connection
  // The targets taken while a connection is watched, each with what it had been written.
  static inline std::vector<std::pair<std::string, std::size_t>> taken_watching_;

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
    ASSERT_GT(page.size(), 2 * kListingStretch);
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

// Two pipelines that arrive together take turns of exactly 16 replies each: a turn ends after
// its 16th reply, and the other connection's turn comes before the next.
TEST_F(TurnsTest, PipelinesTakeTurnsOfSixteenRepliesEach) {
  constexpr int kEach = 4 * kRepliesPerTurn;
  RawClient first(port_), second(port_);
  for (RawClient* client : {&first, &second}) {
    client->send(test::request("GET", "/ten.txt?warm-up"));
    ASSERT_EQ(client->read_reply().body, "0123456789");
  }
  RawClient holder(port_);
  holder.send(test::request("GET", "/ten.txt?hold"));
  wait_for_held_loop();
  first.send(pipeline("A", 0, kEach));
  second.send(pipeline("B", 0, kEach));
  release_->open();
  EXPECT_EQ(holder.read_reply().body, "0123456789");
  for (RawClient* client : {&first, &second})
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(client->read_reply().body, "0123456789") << i;

  const std::vector<PipelineRun> runs = runs_taken(taken());
  std::vector<int> lengths;
  for (const PipelineRun& run : runs) lengths.push_back(run.requests);
  EXPECT_EQ(lengths, std::vector<int>(2 * kEach / kRepliesPerTurn, kRepliesPerTurn))
      << runs_text(runs);
}

// A pipeline's own bytes arrive while its turn is due: it is served for their event and in its
// turn that round, and after that it is in the list of turns once, as the other pipeline is:
// one turn each a round, and nothing lost. (Listed twice, it would take two turns a round, or
// in a list whose links it shares, the other's turns too.) The loop is held in the pipeline's
// first turn while both clients send.
TEST_F(TurnsTest, AConnectionServedForItsBytesWhileItsTurnIsDueThenGetsOneTurnARound) {
  constexpr int kFirst = 100, kMore = 20, kOther = 100;
  RawClient other(port_);
  other.send(test::request("GET", "/ten.txt?warm-up"));
  ASSERT_EQ(other.read_reply().body, "0123456789");
  RawClient pipeliner(port_);
  pipeliner.send(pipeline("A", 0, kFirst, true));
  wait_for_held_loop();
  other.send(pipeline("B", 0, kOther));
  pipeliner.send(pipeline("A", kFirst, kFirst + kMore));
  release_->open();
  for (int i = 0; i < kFirst + kMore; ++i)
    ASSERT_EQ(pipeliner.read_reply().body, "0123456789") << i;
  for (int i = 0; i < kOther; ++i) ASSERT_EQ(other.read_reply().body, "0123456789") << i;

  const std::vector<std::string> all = taken();
  EXPECT_EQ(taken_of(all, "A"), first_places(kFirst + kMore));
  EXPECT_EQ(taken_of(all, "B"), first_places(kOther));
  // Two turns of A back to back once (its first turn or its due turn beside the one for its
  // event), then one a round: B's turns are whole, and A's between them at most one.
  const std::vector<PipelineRun> runs = runs_taken(all);
  int double_turns = 0;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const PipelineRun& run = runs[i];
    if (run.name == "B" && i + 1 < runs.size()) {
      EXPECT_EQ(run.requests, kRepliesPerTurn) << i;
    }
    if (run.name == "A" && run.requests > kRepliesPerTurn) {
      ++double_turns;
      EXPECT_EQ(run.requests, 2 * kRepliesPerTurn) << i;
    }
  }
  EXPECT_EQ(double_turns, 1) << runs_text(runs);
}

// A turn writes kBytesPerTurn over all its replies together, not each: a pipeline of downloads
// a quarter of that long is written kBytesPerTurn a turn, as the requests of a pipeline beside
// it see between its turns.
TEST_F(TurnsTest, ATurnWritesItsByteBudgetOverAllItsRepliesTogether) {
  constexpr int kDownloads = 5;  // a turn and a quarter of bytes, in fewer replies than a turn's
  constexpr int kClockRequests = 8 * kRepliesPerTurn;  // more turns than the downloads take
  RawClient downloader(port_);
  downloader.send(test::request("GET", "/ten.txt?warm-up"));
  ASSERT_EQ(downloader.read_reply().body, "0123456789");
  watch(downloader);
  RawClient clock(port_);
  clock.send(pipeline("P", 0, kClockRequests, true));
  wait_for_held_loop();
  std::string downloads;
  for (int i = 0; i < kDownloads; ++i) downloads += test::request("GET", "/quarter.bin");
  downloader.send(downloads);
  release_->open();
  for (int i = 0; i < kClockRequests; ++i) ASSERT_EQ(clock.read_reply().body, "0123456789") << i;
  std::size_t total = 0;
  for (int i = 0; i < kDownloads; ++i) {
    const HttpReply download = downloader.read_reply();
    ASSERT_EQ(download.body.size(), kBytesPerTurn / 4) << i;
    total += download.raw.size();
  }

  const std::vector<std::size_t> seen = changes(written_when_taken("P"));
  std::vector<std::size_t> per_turn;
  for (std::size_t i = 1; i < seen.size(); ++i) per_turn.push_back(seen[i] - seen[i - 1]);
  EXPECT_EQ(per_turn, (std::vector<std::size_t>{kBytesPerTurn, total - kBytesPerTurn}));
}

// A chunk of a chunked reply as it was sent: where it ends in the reply's bytes (the last one
// with the last chunk after it), and how many bytes of the body it holds.
struct SentChunk {
  std::size_t end = 0;
  std::size_t data = 0;
};
// Empty when the reply is not chunked as it should be.
std::vector<SentChunk> sent_chunks(std::string_view raw) {
  std::vector<SentChunk> chunks;
  std::size_t at = raw.find("\r\n\r\n");
  if (at == std::string_view::npos) return {};
  at += 4;
  for (;;) {
    const std::size_t line_end = raw.find("\r\n", at);
    if (line_end == std::string_view::npos) return {};
    const std::size_t size = std::stoul(std::string(raw.substr(at, line_end - at)), nullptr, 16);
    at = line_end + 2 + size + 2;
    if (size == 0) break;
    chunks.push_back({at, size});
  }
  if (chunks.empty() || at != raw.size()) return {};
  chunks.back().end = at;
  return chunks;
}

// A listing's page is made one stretch of 32 KiB a turn, however much of the write budget is
// left: each turn of the lister writes one chunk, the first with the reply's head, as the
// requests of a pipeline beside it see between its turns. The loop is held in the pipeline's
// first turn while the work pool reads the directory.
TEST_F(TurnsTest, AListingMakesOneStretchOfItsPageATurn) {
  constexpr int kClockRequests = 10 * kRepliesPerTurn;  // more turns than the page has stretches
  RawClient lister(port_);
  lister.send(test::request("GET", "/ten.txt?warm-up"));
  ASSERT_EQ(lister.read_reply().body, "0123456789");
  watch(lister);
  auto pool_busy = std::make_shared<Gate>();
  work_pool_->submit([pool_busy] { pool_busy->wait(); });
  lister.send(test::request("GET", "/stretches/"));
  wait_until_taken("/stretches/");
  RawClient clock(port_);
  clock.send(pipeline("P", 0, kClockRequests, true));
  wait_for_held_loop();
  std::promise<void> listing_done;
  work_pool_->submit([&] { listing_done.set_value(); });  // runs after the listing
  pool_busy->open();
  listing_done.get_future().wait();
  release_->open();
  for (int i = 0; i < kClockRequests; ++i) ASSERT_EQ(clock.read_reply().body, "0123456789") << i;
  const HttpReply listing = lister.read_reply();
  std::vector<DirectoryEntry> entries;
  for (int i = 0; i < kStretchedFiles; ++i) entries.push_back({many_name(i), false});
  const std::string page = test::listing_page(entries);
  ASSERT_TRUE(test::same_bytes(listing.body, page));
  const std::vector<SentChunk> chunks = sent_chunks(listing.raw);
  ASSERT_GE(chunks.size(), 3u) << "not chunked, or in fewer stretches than the page has";

  // Each stretch but the last ends with the first whole line past 32 KiB.
  std::size_t longest_line = 0;
  for (std::size_t start = 0, end; (end = page.find('\n', start)) != std::string::npos;
       start = end + 1)
    longest_line = std::max(longest_line, end + 1 - start);
  for (std::size_t i = 0; i + 1 < chunks.size(); ++i) {
    EXPECT_GE(chunks[i].data, kListingStretch) << "stretch " << i;
    EXPECT_LT(chunks[i].data, kListingStretch + longest_line) << "stretch " << i;
  }
  const std::vector<std::size_t> seen = changes(written_when_taken("P"));
  std::vector<std::size_t> written;
  for (std::size_t value : seen) written.push_back(value - seen.front());
  std::vector<std::size_t> chunk_ends = {0};
  for (const SentChunk& chunk : chunks) chunk_ends.push_back(chunk.end);
  EXPECT_EQ(written, chunk_ends) << "the bytes written by the end of each turn, against where "
                                    "the chunks end";
}

// Sixteen replies that use up exactly what one full read of 16 KiB brought end the turn with
// nothing left in the input, while the socket still holds the rest of the pipeline: the turn
// comes round again without an event, since none will come. Requests of 1024 bytes end every
// turn so; of 512 bytes, every other one.
TEST_F(TurnsTest, ATurnWhoseRepliesUseUpAFullReadComesRoundAgain) {
  struct Case {
    std::size_t request_bytes;
    int requests;
  };
  for (const Case c : {Case{kReadBytes / kRepliesPerTurn, 4 * kRepliesPerTurn},
                       Case{kReadBytes / (2 * kRepliesPerTurn), 8 * kRepliesPerTurn}}) {
    SCOPED_TRACE(std::to_string(c.requests) + " requests of " + std::to_string(c.request_bytes) +
                 " bytes");
    RawClient client(port_);
    std::string requests;
    for (int i = 0; i < c.requests; ++i)
      requests += request_of_size(pipeline_target("S", i), c.request_bytes);
    client.send(requests);
    int answered = 0;
    try {
      for (; answered < c.requests; ++answered)
        ASSERT_EQ(client.read_reply().body, "0123456789") << answered;
    } catch (const test::ReadTimedOut&) {
      ADD_FAILURE() << "the rest never came after " << answered << " replies";
    }
  }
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
  struct Failing {
    const char* target;
    const char* body;  // what arrives of the body: the file's bytes; nullptr: not checked
  };
  const Failing failing_replies[] = {
      {"/longer-than-its-file", "0123456789"},
      {"/short-range-beyond-its-file", "0123456789"},
      {"/parts-beyond-its-file", nullptr},
  };
  for (const Failing& failing : failing_replies) {
    for (const char* next : {"/nope", "/ten.txt"}) {
      SCOPED_TRACE(std::string(failing.target) + ", then " + next);
      RawClient client(port_);
      // Pipelined behind it, a request that must not be answered: its reply would make up the
      // length the failed one announced.
      client.send(test::request("GET", failing.target) +
                  test::request("GET", "/ten.txt", "Connection: close\r\n"));
      const std::string cut = client.read_to_end();
      EXPECT_TRUE(cut.starts_with("HTTP/1.1 20")) << cut.substr(0, 100);
      const std::size_t head_end = cut.find("\r\n\r\n");
      ASSERT_NE(head_end, std::string::npos);
      if (failing.body) {
        EXPECT_EQ(cut.substr(head_end + 4), failing.body) << "a prefix of the body, then the close";
      }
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
