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
//   bench_probe window TIMEOUT_SECONDS PROGRAM [ARGUMENTS...]
//     On the X display of $DISPLAY (no window manager), runs PROGRAM in a process group of
//     its own and times, from just before the exec: the first top-level window mapped (an X
//     event), and the first grab of that window's top rows that shows the sample page's
//     header colour. A moment later it sums the proportional set size of PROGRAM and every
//     process under it; prints "mapped_ms A painted_ms B pss_kib C processes N poll_ms P"
//     (P: the median time between two grabs, the resolution of B), then ends them all.
//   bench_probe neighbour PORT SECONDS PROBE_PATH [download|listing|head PATH | cold PATH FILE]
//     Beside one other client on connections of its own (none; PATH downloaded again and
//     again, each reply read at full speed; PATH, a listing, fetched again and again; about
//     16 KiB of pipelined HEAD requests for PATH kept in flight; PATH downloaded again and
//     again as download does, after dropping the pages of FILE, the file the server reads
//     for PATH, from the page cache before each download), fetches PROBE_PATH every 20 ms
//     on a keep-alive connection of its own for SECONDS and times each wait. Prints
//     "waits_ms W..." and "probe_failed N neighbour_replies R neighbour_failed F
//     neighbour_bytes B neighbour_cached_pct C" (C: the most of FILE still in the page
//     cache just after a drop, in percent; 0 for the other clients).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "raw_client.hpp"
#include "request_reader.hpp"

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

using qm::test::RawClient;

// A keep-alive connection to 127.0.0.1:port that sends each request at once, or nullptr.
std::unique_ptr<RawClient> connect_loopback(std::uint16_t port) {
  try {
    auto client = std::make_unique<RawClient>(port);
    int one = 1;
    ::setsockopt(client->fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return client;
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The status of the reply to one request on `client`, or 0 when none came whole.
int ask(RawClient& client, std::string_view request) {
  try {
    client.send(request);
    return client.read_reply().status;
  } catch (const std::exception&) {
    return 0;
  }
}

// True when the peer has closed the connection (or reset it).
bool peer_closed(int fd) {
  pollfd entry{fd, POLLIN, 0};
  if (::poll(&entry, 1, 0) <= 0) return false;
  if (entry.revents & (POLLHUP | POLLERR)) return true;
  char byte;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

// Makes the close of `fd` a reset, so that thousands of closes leave no TIME_WAIT behind on
// loopback.
void reset_on_close(int fd) {
  linger option{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
}

int run_idle(std::uint16_t port, std::size_t count, std::string_view path) {
  raise_descriptor_limit();
  const std::string request = qm::test::request("GET", path);
  std::vector<std::unique_ptr<RawClient>> connections;
  connections.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto client = connect_loopback(port);
    if (!client) {
      std::fprintf(stderr, "bench_probe: connection %zu: %s\n", i, std::strerror(errno));
      break;
    }
    if (ask(*client, request) != 200) {
      std::fprintf(stderr, "bench_probe: connection %zu got no 200 reply\n", i);
      break;
    }
    connections.push_back(std::move(client));
  }
  bool complete = connections.size() == count;
  std::printf(complete ? "ready\n" : "failed\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  std::size_t open = 0;
  for (const auto& client : connections) open += peer_closed(client->fd()) ? 0 : 1;
  std::printf("still_open %zu\n", open);
  std::fflush(stdout);
  for (const auto& client : connections) reset_on_close(client->fd());
  return complete ? 0 : 1;
}

// A GET of `path` with a Range header of "-1" parts, as long as the header limit allows.
std::string many_ranges_request(std::string_view path) {
  const std::size_t rest = qm::test::request("GET", path).size() + 2;  // and the field's CRLF
  std::string range = "Range: bytes=-1";
  while (rest + range.size() + 3 <= qm::kHeaderLimit) range += ",-1";
  return qm::test::request("GET", path, range + "\r\n");
}

int run_ranges(std::uint16_t port, std::size_t count, std::string_view path) {
  raise_descriptor_limit();
  const std::string request = many_ranges_request(path);
  std::vector<std::unique_ptr<RawClient>> connections;
  for (std::size_t i = 0; i < count; ++i) {
    auto client = connect_loopback(port);
    if (!client) break;
    ::setsockopt(client->fd(), SOL_SOCKET, SO_RCVBUF, &kSmallReceiveBuffer,
                 sizeof kSmallReceiveBuffer);
    try {
      client->send(request);
    } catch (const std::exception&) {
      break;
    }
    connections.push_back(std::move(client));
  }
  bool begun = connections.size() == count;
  for (const auto& client : connections) {
    char byte;
    begun = begun && ::recv(client->fd(), &byte, 1, MSG_PEEK) == 1;
  }
  std::printf(begun ? "ready\n" : "failed\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  std::size_t complete = 0;
  for (const auto& client : connections) {
    try {
      complete += client->read_reply().status == 206 ? 1 : 0;
    } catch (const std::exception&) {
    }
  }
  std::printf("complete %zu\n", complete);
  std::fflush(stdout);
  for (const auto& client : connections) reset_on_close(client->fd());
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

// The process group of the program that launch or window runs, ended with the probe: by the
// harness (SIGTERM) or by the terminal (SIGINT, SIGHUP), which cannot reach that group.
volatile sig_atomic_t program_group = 0;

void end_program_group_and_exit(int signal_number) {
  if (program_group > 0) ::kill(-program_group, SIGKILL);
  ::_exit(128 + signal_number);
}

// Runs `program` in a process group of its own; its pid, or -1.
pid_t start_in_own_group(char** program) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::execvp(program[0], program);
    std::_Exit(127);
  }
  if (pid < 0) return -1;
  ::setpgid(pid, pid);
  program_group = pid;
  struct sigaction action {};
  action.sa_handler = end_program_group_and_exit;
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal_number, &action, nullptr);
  return pid;
}

int run_launch(std::uint16_t port, double timeout_seconds, char** program) {
  if (connect_loopback(port)) {
    std::printf("port_busy\n");
    return 1;
  }
  const std::string request = qm::test::request("GET", "/");
  const auto start = Clock::now();
  pid_t pid = start_in_own_group(program);
  if (pid < 0) return 1;
  const auto deadline = start + std::chrono::duration<double>(timeout_seconds);
  int status = 0;
  while (status == 0 && Clock::now() < deadline) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      std::printf("exited\n");
      return 1;
    }
    if (auto client = connect_loopback(port)) status = ask(*client, request);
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

// ---- window: exec to window mapped, to first paint, and the footprint then ----------------

// The sample page's header is a gradient from #4b2f73 to #7b4fa6 (website/style.css): a
// pixel counts as header when each channel lies between the two ends, with a little slack.
struct ColourRange {
  int low, high;
};
constexpr ColourRange kHeaderRed{0x46, 0x80};
constexpr ColourRange kHeaderGreen{0x2a, 0x54};
constexpr ColourRange kHeaderBlue{0x6e, 0xab};
constexpr int kHeaderPixelsShown = 5000;  // of 800 x 112 in the page's header
constexpr int kGrabbedRows = 320;         // the header sits at the top, below any toolbar
constexpr auto kGrabPause = std::chrono::milliseconds(1);
constexpr auto kSettleAfterPaint = std::chrono::seconds(1);

bool in_range(int value, ColourRange range) {
  return value >= range.low && value <= range.high;
}

// An X error (a window gone, a grab outside the screen) fails that one request; the
// default handler would end the probe.
int ignore_x_error(Display*, XErrorEvent*) {
  return 0;
}

// How many pixels of the window's top rows have the header's colour, or -1 when the screen
// keeps pixels in a format other than 32-bit 0xRRGGBB (Xvfb's 24-bit screens do). Reads the
// root window: with no window manager and no compositor, it holds what every window shows.
int header_pixels(Display* display, Window window) {
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display, window, &attributes)) return 0;
  int x = 0, y = 0;
  Window child = 0;
  XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
  const int width = attributes.width;
  const int height = std::min(attributes.height, kGrabbedRows);
  XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (image == nullptr) return 0;
  if (image->bits_per_pixel != 32 || image->byte_order != LSBFirst || image->red_mask != 0xff0000 ||
      image->green_mask != 0xff00 || image->blue_mask != 0xff) {
    XDestroyImage(image);
    return -1;
  }
  int count = 0;
  for (int row = 0; row < height; ++row) {
    for (int column = 0; column < width; ++column) {
      const std::uint32_t pixel =
          reinterpret_cast<const std::uint32_t*>(image->data + row * image->bytes_per_line)[column];
      int red = static_cast<int>(pixel >> 16 & 0xff);
      int green = static_cast<int>(pixel >> 8 & 0xff);
      int blue = static_cast<int>(pixel & 0xff);
      count +=
          in_range(red, kHeaderRed) && in_range(green, kHeaderGreen) && in_range(blue, kHeaderBlue);
    }
  }
  XDestroyImage(image);
  return count;
}

// Waits for the next X event until `deadline`; false when none came.
bool next_event(Display* display, XEvent& event, Clock::time_point deadline) {
  while (XPending(display) == 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{ConnectionNumber(display), POLLIN, 0};
    ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), 50)));
  }
  XNextEvent(display, &event);
  return true;
}

// The process and everything under it, by the parent links in /proc.
std::vector<pid_t> process_tree(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> links;  // (pid, parent)
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    auto pid = parse_number<pid_t>(entry.path().filename().string());
    if (!pid) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    std::getline(stat, text);
    std::size_t name_end = text.rfind(')');
    if (name_end == std::string::npos) continue;
    std::istringstream fields(text.substr(name_end + 2));
    std::string state;
    pid_t parent = 0;
    if (fields >> state >> parent) links.emplace_back(*pid, parent);
  }
  std::vector<pid_t> tree{root};
  std::set<pid_t> seen{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (auto [pid, parent] : links) {
      if (parent == tree[i] && seen.insert(pid).second) tree.push_back(pid);
    }
  }
  return tree;
}

long proportional_kib(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long value = 0;
  while (rollup >> key) {
    if (key == "Pss:" && rollup >> value) return value;
    rollup.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

int run_window(double timeout_seconds, char** program) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::printf("no_display\n");
    return 1;
  }
  XSetErrorHandler(ignore_x_error);
  const Window root = DefaultRootWindow(display);
  XSelectInput(display, root, SubstructureNotifyMask);
  XSync(display, False);

  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(timeout_seconds));
  pid_t pid = start_in_own_group(program);
  if (pid < 0) return 1;
  auto milliseconds = [start](Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(t - start).count();
  };
  auto fail = [&](const char* what) {
    for (pid_t p : process_tree(pid)) ::kill(p, SIGKILL);
    end_process_group(pid);
    XCloseDisplay(display);
    std::printf("%s\n", what);
    return 1;
  };

  Window window = 0;
  XEvent event{};
  while (window == 0) {
    if (!next_event(display, event, deadline)) return fail("no_window");
    if (event.type == MapNotify && event.xmap.event == root && !event.xmap.override_redirect)
      window = event.xmap.window;
  }
  const auto mapped = Clock::now();

  std::vector<double> intervals;
  auto last_grab = Clock::now();
  for (int shown = header_pixels(display, window); shown < kHeaderPixelsShown;
       shown = header_pixels(display, window)) {
    if (shown < 0) return fail("unsupported_screen_format");
    if (Clock::now() > deadline) return fail("no_paint");
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return fail("exited");
    std::this_thread::sleep_for(kGrabPause);
    auto now = Clock::now();
    intervals.push_back(std::chrono::duration<double, std::milli>(now - last_grab).count());
    last_grab = now;
  }
  const auto painted = Clock::now();

  std::this_thread::sleep_for(kSettleAfterPaint);
  const std::vector<pid_t> tree = process_tree(pid);
  long pss = 0;
  for (pid_t p : tree) pss += proportional_kib(p);

  for (pid_t p : tree) ::kill(p, SIGTERM);
  end_process_group(pid);
  for (pid_t p : tree) ::kill(p, SIGKILL);  // any that left the group
  XCloseDisplay(display);

  double poll_ms = 0;
  if (!intervals.empty()) {
    std::nth_element(intervals.begin(), intervals.begin() + intervals.size() / 2, intervals.end());
    poll_ms = intervals[intervals.size() / 2];
  }
  std::printf("mapped_ms %.1f painted_ms %.1f pss_kib %ld processes %zu poll_ms %.1f\n",
              milliseconds(mapped), milliseconds(painted), pss, tree.size(), poll_ms);
  return 0;
}

// ---- neighbours: the wait of a small request beside another client ---------------------

constexpr auto kProbeInterval = std::chrono::milliseconds(20);
constexpr auto kNeighbourHeadStart = std::chrono::milliseconds(500);
constexpr std::size_t kPipelinedBytes = 16 * 1024;

// What the client beside the probe did: whole replies, the bytes they held, failures, and
// the most of a dropped file still cached just after its drop (in percent).
struct NeighbourCounts {
  std::atomic<long> replies{0}, failed{0}, bytes{0}, cached_pct{0};
};

// Drops the pages of `file` from the page cache (the server reads it from the disk next);
// the share of its pages still cached then, in percent, or -1 when it cannot be dropped.
long drop_from_page_cache(const std::string& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  long cached_pct = -1;
  if (::fstat(fd, &st) == 0 && st.st_size > 0 &&
      ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0) {
    const std::size_t length = static_cast<std::size_t>(st.st_size);
    void* map = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
    if (map != MAP_FAILED) {
      const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
      std::vector<unsigned char> resident((length + page - 1) / page);
      if (::mincore(map, length, resident.data()) == 0) {
        std::size_t in_cache = 0;
        for (unsigned char r : resident) in_cache += r & 1;
        cached_pct = static_cast<long>(in_cache * 100 / resident.size());
      }
      ::munmap(map, length);
    }
  }
  ::close(fd);
  return cached_pct;
}

// Downloads `path` again and again, each on a connection the server closes after the reply,
// reading as fast as the socket gives; counts the bytes of each reply that began with a 200.
// With a `cold_file`, drops that file's pages from the page cache before each download.
void download_again_and_again(std::uint16_t port, const std::string& path,
                              const std::string& cold_file, const std::atomic<bool>& stop,
                              NeighbourCounts& counts) {
  const std::string request = qm::test::request("GET", path, "Connection: close\r\n");
  std::vector<char> buffer(1 << 20);
  while (!stop) {
    if (!cold_file.empty()) {
      long cached_pct = drop_from_page_cache(cold_file);
      if (cached_pct < 0) {
        ++counts.failed;
        std::this_thread::sleep_for(kProbeInterval);
        continue;
      }
      counts.cached_pct = std::max(counts.cached_pct.load(), cached_pct);
    }
    auto client = connect_loopback(port);
    if (!client) {
      ++counts.failed;
      std::this_thread::sleep_for(kProbeInterval);
      continue;
    }
    long received = 0;
    bool began_200 = false;
    try {
      client->send(request);
      for (ssize_t n; (n = ::recv(client->fd(), buffer.data(), buffer.size(), 0)) > 0;) {
        if (received == 0)
          began_200 = std::string_view(buffer.data(), n).starts_with("HTTP/1.1 200 ");
        received += n;
      }
    } catch (const std::exception&) {
    }
    if (began_200) {
      ++counts.replies;
      counts.bytes += received;
    } else if (!stop) {
      ++counts.failed;
    }
  }
}

// GETs `path` (a large listing) again and again on one keep-alive connection, reading each
// reply whole.
void list_again_and_again(std::uint16_t port, const std::string& path,
                          const std::atomic<bool>& stop, NeighbourCounts& counts) {
  const std::string request = qm::test::request("GET", path);
  auto client = connect_loopback(port);
  while (!stop) {
    try {
      if (!client) throw std::runtime_error("no connection");
      client->send(request);
      qm::test::HttpReply reply = client->read_reply();
      if (reply.status != 200 || reply.body.empty()) throw std::runtime_error("not a listing");
      ++counts.replies;
      counts.bytes += static_cast<long>(reply.body.size());
    } catch (const std::exception&) {
      ++counts.failed;
      client = connect_loopback(port);
    }
  }
}

// Keeps about kPipelinedBytes of pipelined HEAD requests for `path` in flight on one
// connection: a writer sends as many as fit whenever replies make room, and this thread reads
// the replies. Ends, counting a failure, when the connection does.
void pipeline_heads(std::uint16_t port, const std::string& path, const std::atomic<bool>& stop,
                    NeighbourCounts& counts) {
  const std::string request = qm::test::request("HEAD", path);
  auto client = connect_loopback(port);
  if (!client) {
    ++counts.failed;
    return;
  }
  std::mutex mutex;
  std::condition_variable room;
  std::size_t outstanding = 0;
  bool ended = false;
  std::thread writer([&] {
    try {
      for (;;) {
        std::unique_lock lock(mutex);
        room.wait(lock, [&] { return ended || outstanding + request.size() <= kPipelinedBytes; });
        if (ended) return;
        std::size_t count = (kPipelinedBytes - outstanding) / request.size();
        outstanding += count * request.size();
        lock.unlock();
        std::string batch;
        for (std::size_t i = 0; i < count; ++i) batch += request;
        client->send(batch);
      }
    } catch (const std::exception&) {
    }
  });
  try {
    while (!stop) {
      if (client->read_reply(true).status != 200) throw std::runtime_error("not a 200");
      ++counts.replies;
      std::lock_guard lock(mutex);
      outstanding -= request.size();
      room.notify_one();
    }
  } catch (const std::exception&) {
    ++counts.failed;
  }
  {
    std::lock_guard lock(mutex);
    ended = true;
  }
  room.notify_one();
  ::shutdown(client->fd(), SHUT_RDWR);  // a writer blocked in send
  writer.join();
}

// Starts the neighbour, gives it a head start, then fetches `probe_path` every kProbeInterval
// on a keep-alive connection of its own for `seconds`, timing each wait from the request's
// send to the end of its reply.
int run_neighbour(std::uint16_t port, double seconds, const std::string& probe_path,
                  std::string_view kind, const std::string& path, const std::string& file) {
  std::atomic<bool> stop{false};
  NeighbourCounts counts;
  std::thread neighbour;
  if (kind == "download" || kind == "cold") {
    neighbour = std::thread(download_again_and_again, port, path, kind == "cold" ? file : "",
                            std::cref(stop), std::ref(counts));
  } else if (kind == "listing") {
    neighbour = std::thread(list_again_and_again, port, path, std::cref(stop), std::ref(counts));
  } else if (kind == "head") {
    neighbour = std::thread(pipeline_heads, port, path, std::cref(stop), std::ref(counts));
  }
  if (neighbour.joinable()) std::this_thread::sleep_for(kNeighbourHeadStart);

  const std::string request = qm::test::request("GET", probe_path);
  auto client = connect_loopback(port);
  std::vector<double> waits;
  long probe_failed = 0;
  auto next = Clock::now();
  const auto end =
      next + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (next < end) {
    std::this_thread::sleep_until(next);
    const auto sent = Clock::now();
    const int status = client ? ask(*client, request) : 0;
    const auto received = Clock::now();
    if (status == 200) {
      waits.push_back(std::chrono::duration<double, std::milli>(received - sent).count());
    } else {
      ++probe_failed;
      client = connect_loopback(port);
    }
    while (next <= received) next += kProbeInterval;  // the next tick of the 20 ms grid
  }
  stop = true;
  if (neighbour.joinable()) neighbour.join();

  std::printf("waits_ms");
  for (double wait : waits) std::printf(" %.3f", wait);
  std::printf(
      "\nprobe_failed %ld neighbour_replies %ld neighbour_failed %ld neighbour_bytes %ld "
      "neighbour_cached_pct %ld\n",
      probe_failed, counts.replies.load(), counts.failed.load(), counts.bytes.load(),
      counts.cached_pct.load());
  return probe_failed == 0 && counts.failed == 0 ? 0 : 1;
}

int usage() {
  std::fprintf(stderr,
               "usage: bench_probe idle PORT COUNT PATH\n"
               "       bench_probe ranges PORT COUNT PATH\n"
               "       bench_probe launch PORT TIMEOUT_SECONDS PROGRAM [ARGUMENTS...]\n"
               "       bench_probe window TIMEOUT_SECONDS PROGRAM [ARGUMENTS...]\n"
               "       bench_probe neighbour PORT SECONDS PROBE_PATH [download|listing|head PATH]\n"
               "       bench_probe neighbour PORT SECONDS PROBE_PATH cold PATH FILE\n");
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
  if (command == "neighbour" && (argc == 5 || argc == 7 || argc == 8)) {
    auto port = parse_number<std::uint16_t>(argv[2]);
    auto seconds = parse_number<double>(argv[3]);
    std::string_view kind = argc >= 7 ? argv[5] : "";
    bool known = argc == 5 ||
                 (argc == 7 && (kind == "download" || kind == "listing" || kind == "head")) ||
                 (argc == 8 && kind == "cold");
    if (!port || !seconds || !known) return usage();
    return run_neighbour(*port, *seconds, argv[4], kind, argc >= 7 ? argv[6] : "",
                         argc == 8 ? argv[7] : "");
  }
  if (command == "window" && argc >= 4) {
    char* end = nullptr;
    double timeout = std::strtod(argv[2], &end);
    if (end == argv[2] || *end != '\0' || timeout <= 0) return usage();
    return run_window(timeout, argv + 3);
  }
  return usage();
}
