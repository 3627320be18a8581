// The server's setup: the listening socket's options and backlog, connections handed to the
// event loops in turn, and the work pool's threads, started once. One server in this process,
// with four loops and a pool of its own; its handler notes the thread each request is taken on.
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "listener.hpp"
#include "media_types.hpp"
#include "raw_client.hpp"
#include "router.hpp"
#include "temp_tree.hpp"
#include "test_server.hpp"
#include "unique_fd.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::fetch;
using test::request;

constexpr unsigned kLoops = 4;

// The socket of this process listening on `port`; -1 when there is none.
int listener_on(std::uint16_t port) {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    int listening = 0;
    socklen_t size = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening == 1 &&
        local_port(fd) == port)
      return fd;
  }
  return -1;
}

// The backlog of the TCP socket listening on `port`, as the kernel's socket diagnostics report
// it (what `ss -lt` shows as Send-Q); nullopt when they report none.
std::optional<std::uint32_t> listen_backlog_on(std::uint16_t port) {
  const UniqueFd diagnostics(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diagnostics) return std::nullopt;
  std::optional<std::uint32_t> backlog;
  for (const int family : {AF_INET, AF_INET6}) {
    struct {
      nlmsghdr header;
      inet_diag_req_v2 request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    query.request.sdiag_family = static_cast<std::uint8_t>(family);
    query.request.sdiag_protocol = IPPROTO_TCP;
    query.request.idiag_states = 1u << TCP_LISTEN;
    if (::send(diagnostics.get(), &query, sizeof query, 0) != sizeof query) return std::nullopt;
    for (bool done = false; !done;) {
      alignas(nlmsghdr) char answer[32768];
      const ssize_t got = ::recv(diagnostics.get(), answer, sizeof answer, 0);
      if (got <= 0) return std::nullopt;
      int left = static_cast<int>(got);
      for (auto* message = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(message, left);
           message = NLMSG_NEXT(message, left)) {
        if (message->nlmsg_type == NLMSG_ERROR) return std::nullopt;
        if (message->nlmsg_type == NLMSG_DONE) {
          done = true;
          break;
        }
        const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
        if (ntohs(socket->id.idiag_sport) == port) backlog = socket->idiag_wqueue;
      }
    }
  }
  return backlog;
}

unsigned thread_count() {
  auto tasks = fs::directory_iterator("/proc/self/task");
  return static_cast<unsigned>(std::distance(begin(tasks), end(tasks)));
}

class SetupTest : public test::SuiteSetUpTest<SetupTest> {
 public:
  static void set_up_suite() {
    tree_ = std::make_unique<test::TempTree>("qm-setup");
    tree_->write_file("ten.txt", "0123456789");
    for (int i = 0; i < 10; ++i) tree_->write_file("dir/" + std::to_string(i), "");
    // Both live until the process ends: the server's threads use them.
    const Router* router =
        new Router(tree_->root().string(), *new MediaTypeTable(MediaTypeFiles{}));
    ServeOptions options;
    options.event_loops = kLoops;
    options.handler = [router](const Request& request) {
      {
        std::lock_guard lock(mutex_);
        taken_on_[request.target] = ::gettid();
      }
      return router->handle(request);
    };
    port_ = test::start_server(options);
  }
  static void TearDownTestSuite() { tree_.reset(); }

 protected:
  // The thread that took the request for `target`; 0 when none did.
  static pid_t taken_on(const std::string& target) {
    std::lock_guard lock(mutex_);
    const auto found = taken_on_.find(target);
    return found == taken_on_.end() ? 0 : found->second;
  }

  static inline std::unique_ptr<test::TempTree> tree_;
  static inline std::mutex mutex_;
  static inline std::map<std::string, pid_t> taken_on_;
  static inline std::uint16_t port_ = 0;
};

// Each connection goes to the next loop: the first of them all to the first loop would put every
// client on one thread.
TEST_F(SetupTest, ConnectionsAreHandedToTheLoopsInTurn) {
  std::vector<pid_t> loops;
  for (unsigned i = 0; i < 2 * kLoops; ++i) {
    const std::string target = "/ten.txt?connection-" + std::to_string(i);
    ASSERT_EQ(fetch(port_, request("GET", target)).body, "0123456789");
    loops.push_back(taken_on(target));
  }
  EXPECT_EQ(std::set<pid_t>(loops.begin(), loops.begin() + kLoops).size(), kLoops)
      << "four connections in a row, not on four loops";
  for (unsigned i = kLoops; i < loops.size(); ++i)
    EXPECT_EQ(loops[i], loops[i - kLoops])
        << "connection " << i << " is not on the loop of " << i - kLoops;
}

// The pool's threads start with the first listing and serve every one after it.
TEST_F(SetupTest, TheWorkPoolsThreadsStartOnce) {
  constexpr int kListings = 20;
  ASSERT_EQ(fetch(port_, request("GET", "/dir/")).status, 200);
  const unsigned started = thread_count();
  for (int i = 0; i < kListings; ++i)
    ASSERT_EQ(fetch(port_, request("GET", "/dir/")).status, 200) << i;
  EXPECT_EQ(thread_count(), started) << "threads started for listings after the first";
}

// The listener reuses its address, so that the server starts again at once after it stopped
// while its closed connections wait out their time; and it takes the system's largest backlog,
// so that a burst of connections during a stall waits in the queue rather than for a SYN sent
// again. (Where the system's value is 128, a backlog of 128 shows no difference.)
TEST_F(SetupTest, TheListenerReusesItsAddressAndTakesTheSystemsLargestBacklog) {
  const int listener = listener_on(port_);
  ASSERT_GE(listener, 0) << "no socket of this process listens on the server's port";
  int reuse = 0;
  socklen_t size = sizeof reuse;
  ASSERT_EQ(::getsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, &size), 0);
  EXPECT_EQ(reuse, 1) << "SO_REUSEADDR";

  std::uint32_t largest = 0;
  ASSERT_TRUE(std::ifstream("/proc/sys/net/core/somaxconn") >> largest);
  EXPECT_EQ(listen_backlog_on(port_), largest) << "the backlog, against net.core.somaxconn";
}

}  // namespace
}  // namespace qm
