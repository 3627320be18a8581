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
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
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
  pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    ::setpgid(0, 0);
    ::execvp(program[0], program);
    std::_Exit(127);
  }
  ::setpgid(pid, pid);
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

int usage() {
  std::fprintf(stderr,
               "usage: bench_probe idle PORT COUNT PATH\n"
               "       bench_probe ranges PORT COUNT PATH\n"
               "       bench_probe launch PORT TIMEOUT_SECONDS PROGRAM [ARGUMENTS...]\n"
               "       bench_probe window TIMEOUT_SECONDS PROGRAM [ARGUMENTS...]\n");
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
  if (command == "window" && argc >= 4) {
    char* end = nullptr;
    double timeout = std::strtod(argv[2], &end);
    if (end == argv[2] || *end != '\0' || timeout <= 0) return usage();
    return run_window(timeout, argv + 3);
  }
  return usage();
}
