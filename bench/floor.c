// The floor: the least a server under our rules can do for a file, to measure ours against.
// Nothing is cached: every request opens, stats and closes its file. A request for a file of at
// most 4 KiB costs recv, openat, fstat, pread, one send of header and body, and close; a longer
// one sends the header (MSG_MORE), then sendfile; a 304 costs recv, openat, fstat, close and
// send. It reads the request path and If-Modified-Since (its
// text compared with the file's Last-Modified) and nothing else: no percent-decoding, no
// ranges, no listings, no HEAD, keep-alive always. The reply header is ours, field for field:
// status line, Last-Modified, Content-Type, Accept-Ranges, Content-Length, Cache-Control, Date.
// Not part of the shipped program.
//   bench_floor DIRECTORY PORT WORKERS
// One listener on 127.0.0.1: the main thread accepts and hands the connections to the event
// loops in turn, each an edge-triggered epoll set on a thread of its own.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

// A file of at most kCopiedFile bytes is read after its header and sent with it in one call, as
// ours does; a longer one follows its header by sendfile.
enum {
  kRequestCapacity = 16384,
  kCopiedFile = 4096,
  kHeaderCapacity = 512 + kCopiedFile,
  kDateCapacity = 64,
  kEventsAtOnce = 256
};

struct connection {
  int socket;
  bool drained;  // the last recv emptied the socket: wait for the next edge
  size_t request_length;
  char request[kRequestCapacity];
  // The reply being sent: the header, then the file's bytes from file_offset to file_end.
  char header[kHeaderCapacity];
  size_t header_length, header_sent;
  int file;  // -1: none
  off_t file_offset, file_end;
};

// The directory served, as given, and its length.
static const char* directory;
static size_t directory_length;

// Writes `value` as `count` decimal digits ending just before `end`.
static void put_digits(char* end, unsigned long long value, int count) {
  while (count-- > 0) {
    *--end = (char)('0' + value % 10);
    value /= 10;
  }
}

// IMF-fixdate, as in Date and Last-Modified, for times in the years 1970 to 9999; its length.
// The civil date comes from the day number by the usual era arithmetic, without gmtime_r's lock.
static size_t http_date(time_t when, char out[kDateCapacity]) {
  static const char days[7][4] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static const char months[12][4] = {"Mar", "Apr", "May", "Jun", "Jul", "Aug",
                                     "Sep", "Oct", "Nov", "Dec", "Jan", "Feb"};
  long long day = when / 86400, second = when % 86400;
  long long shifted = day + 719468;  // days since 0000-03-01
  long long era = shifted / 146097, of_era = shifted % 146097;
  long long year_of_era = (of_era - of_era / 1460 + of_era / 36524 - of_era / 146096) / 365;
  long long day_of_year = of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  long long month = (5 * day_of_year + 2) / 153;  // from March
  long long month_day = day_of_year - (153 * month + 2) / 5 + 1;
  long long year = era * 400 + year_of_era + (month >= 10);
  memcpy(out, "Ddd, DD Mmm YYYY HH:MM:SS GMT", 29);
  memcpy(out, days[day % 7], 3);
  put_digits(out + 7, (unsigned long long)month_day, 2);
  memcpy(out + 8, months[month], 3);
  put_digits(out + 16, (unsigned long long)year, 4);
  put_digits(out + 19, (unsigned long long)(second / 3600), 2);
  put_digits(out + 22, (unsigned long long)(second / 60 % 60), 2);
  put_digits(out + 25, (unsigned long long)(second % 60), 2);
  out[29] = '\0';
  return 29;
}

// Appends `length` bytes of `text` at `*at` and moves past them.
static void put(char** at, const char* text, size_t length) {
  memcpy(*at, text, length);
  *at += length;
}

static void put_text(char** at, const char* text) {
  put(at, text, strlen(text));
}

static void put_decimal(char** at, long long value) {
  char digits[20];
  int count = 0;
  do {
    digits[sizeof digits - 1 - count++] = (char)('0' + value % 10);
    value /= 10;
  } while (value > 0);
  put(at, digits + sizeof digits - count, (size_t)count);
}

// The Date value, formatted again once a second (time() reads the vDSO: no system call).
static const char* current_date(void) {
  static __thread time_t formatted_at = -1;
  static __thread char date[kDateCapacity];
  time_t now = time(NULL);
  if (now != formatted_at) {
    http_date(now, date);
    formatted_at = now;
  }
  return date;
}

// The media types of the benchmark site's files, as ours gives them.
static const char* media_type(const char* path) {
  static const char* const types[][2] = {{".html", "text/html; charset=utf-8"},
                                         {".css", "text/css; charset=utf-8"},
                                         {".js", "text/javascript; charset=utf-8"},
                                         {".json", "application/json"},
                                         {".svg", "image/svg+xml"},
                                         {".webp", "image/webp"},
                                         {".woff2", "font/woff2"},
                                         {".mp4", "video/mp4"},
                                         {".txt", "text/plain; charset=utf-8"}};
  const char* dot = strrchr(path, '.');
  for (size_t i = 0; dot && i < sizeof types / sizeof types[0]; ++i) {
    if (strcmp(dot, types[i][0]) == 0) return types[i][1];
  }
  return "application/octet-stream";
}

// A reply without a body.
static void refuse(struct connection* c, const char* status) {
  char* at = c->header;
  put(&at, "HTTP/1.1 ", 9);
  put_text(&at, status);
  put_text(&at, "\r\nContent-Length: 0\r\nCache-Control: no-cache\r\nDate: ");
  put(&at, current_date(), 29);
  put(&at, "\r\n\r\n", 4);
  c->header_length = (size_t)(at - c->header);
}

static bool has_dot_dot(const char* text, size_t length) {
  for (size_t i = 0; i + 1 < length; ++i) {
    if (text[i] == '.' && text[i + 1] == '.') return true;
  }
  return false;
}

// The value of the header field that starts with `prefix` ("Name: ") in request[0, length);
// NULL when there is none.
static const char* field_value(const char* request, size_t length, const char* prefix) {
  const size_t prefix_length = strlen(prefix);
  const char* end = request + length;
  for (const char* line = request; (line = memchr(line, '\n', (size_t)(end - line))) != NULL;) {
    ++line;
    if ((size_t)(end - line) > prefix_length && memcmp(line, prefix, prefix_length) == 0)
      return line + prefix_length;
  }
  return NULL;
}

// Prepares the reply to the request in request[0, length) (which ends with CRLF CRLF): opens
// and stats its file by its full path, as ours does, and closes it once its bytes are read after
// the header, or at once for a 304, or after sendfile for a longer file.
static void start_reply(struct connection* c, const char* request, size_t length) {
  if (length < 5 || memcmp(request, "GET /", 5) != 0) return refuse(c, "400 Bad Request");
  const char* start = request + 4;
  size_t path_length = strcspn(start, " ?\r");  // the request's CR ends the search
  char path[1024];
  if (path_length <= 1 || directory_length + path_length >= sizeof path ||
      has_dot_dot(start, path_length))
    return refuse(c, "404 Not Found");
  memcpy(path, directory, directory_length);
  memcpy(path + directory_length, start, path_length);
  path[directory_length + path_length] = '\0';
  struct stat file_status;
  int file = open(path, O_RDONLY | O_CLOEXEC);
  if (file < 0 || fstat(file, &file_status) != 0 || !S_ISREG(file_status.st_mode)) {
    if (file >= 0) close(file);
    return refuse(c, "404 Not Found");
  }
  char modified[kDateCapacity];
  const size_t modified_length = http_date(file_status.st_mtime, modified);
  char* at = c->header;
  const char* since = field_value(request, length, "If-Modified-Since: ");
  if (since && (size_t)(request + length - since) > modified_length &&
      memcmp(since, modified, modified_length) == 0 && since[modified_length] == '\r') {
    close(file);
    put_text(&at, "HTTP/1.1 304 Not Modified\r\nLast-Modified: ");
    put(&at, modified, modified_length);
    put_text(&at, "\r\nCache-Control: no-cache\r\nDate: ");
    put(&at, current_date(), 29);
    put(&at, "\r\n\r\n", 4);
    c->header_length = (size_t)(at - c->header);
    return;
  }
  put_text(&at, "HTTP/1.1 200 OK\r\nLast-Modified: ");
  put(&at, modified, modified_length);
  put_text(&at, "\r\nContent-Type: ");
  put_text(&at, media_type(path + directory_length));
  put_text(&at, "\r\nAccept-Ranges: bytes\r\nContent-Length: ");
  put_decimal(&at, (long long)file_status.st_size);
  put_text(&at, "\r\nCache-Control: no-cache\r\nDate: ");
  put(&at, current_date(), 29);
  put(&at, "\r\n\r\n", 4);
  if (file_status.st_size <= kCopiedFile) {
    ssize_t got = pread(file, at, (size_t)file_status.st_size, 0);
    close(file);
    c->header_length = (size_t)(at - c->header) + (got > 0 ? (size_t)got : 0);
    return;
  }
  c->header_length = (size_t)(at - c->header);
  c->file = file;
  c->file_offset = 0;
  c->file_end = file_status.st_size;
}

enum progress { kDone, kWait, kBroken };

// Sends what is left of the reply: the header held back for the file's first bytes.
static enum progress send_reply(struct connection* c) {
  while (c->header_sent < c->header_length) {
    ssize_t n = send(c->socket, c->header + c->header_sent, c->header_length - c->header_sent,
                     MSG_NOSIGNAL | (c->file >= 0 ? MSG_MORE : 0));
    if (n < 0) return errno == EAGAIN ? kWait : kBroken;
    c->header_sent += (size_t)n;
  }
  while (c->file >= 0 && c->file_offset < c->file_end) {
    ssize_t n =
        sendfile(c->socket, c->file, &c->file_offset, (size_t)(c->file_end - c->file_offset));
    if (n < 0) return errno == EAGAIN ? kWait : kBroken;
    if (n == 0) return kBroken;  // the file became shorter
  }
  if (c->file >= 0) close(c->file);
  c->file = -1;
  c->header_length = c->header_sent = 0;
  return kDone;
}

static void drop(struct connection* c) {
  if (c->file >= 0) close(c->file);
  close(c->socket);
  free(c);
}

// Where the first request's blank line is in request[0, length); NULL when it has not arrived.
static const char* end_of_request(const char* request, size_t length) {
  for (const char* line_end = request;
       (line_end = memchr(line_end, '\n', (size_t)(request + length - line_end))) != NULL;
       ++line_end) {
    if (line_end - request >= 3 && memcmp(line_end - 3, "\r\n\r\n", 4) == 0) return line_end - 3;
  }
  return NULL;
}

// Serves a connection until its socket has nothing more to give or cannot take more.
static void serve(struct connection* c) {
  for (;;) {
    if (c->header_length > 0) {
      enum progress progress = send_reply(c);
      if (progress == kWait) return;
      if (progress == kBroken) return drop(c);
    }
    const char* end = end_of_request(c->request, c->request_length);
    if (end) {
      size_t length = (size_t)(end + 4 - c->request);
      start_reply(c, c->request, length);
      c->request_length -= length;
      memmove(c->request, c->request + length, c->request_length);
      continue;
    }
    if (c->drained) return;
    size_t room = kRequestCapacity - c->request_length;
    if (room == 0) return drop(c);  // a header section longer than the floor takes
    ssize_t n = recv(c->socket, c->request + c->request_length, room, 0);
    if (n < 0 && errno == EAGAIN) {
      c->drained = true;
      return;
    }
    if (n <= 0) return drop(c);
    c->request_length += (size_t)n;
    // A read shorter than the room took everything there was: the next bytes bring an edge.
    c->drained = (size_t)n < room;
  }
}

static void* run_loop(void* epoll_set) {
  int epoll = (int)(intptr_t)epoll_set;
  struct epoll_event events[kEventsAtOnce];
  for (;;) {
    int count = epoll_wait(epoll, events, kEventsAtOnce, -1);
    for (int i = 0; i < count; ++i) {
      struct connection* c = events[i].data.ptr;
      if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c->drained = false;
      serve(c);
    }
  }
  return NULL;
}

int main(int argc, char** argv) {
  int port = argc == 4 ? atoi(argv[2]) : 0;
  int workers = argc == 4 ? atoi(argv[3]) : 0;
  if (port <= 0 || port > 65535 || workers <= 0) {
    fprintf(stderr, "usage: %s DIRECTORY PORT WORKERS\n", argv[0]);
    return 2;
  }
  directory = argv[1];
  directory_length = strlen(directory);
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  struct sockaddr_in address = {.sin_family = AF_INET,
                                .sin_port = htons((uint16_t)port),
                                .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(listener, (struct sockaddr*)&address, sizeof address) != 0 ||
      listen(listener, 4096) != 0) {
    perror("bench_floor");
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);  // sendfile has no MSG_NOSIGNAL
  int* loops = calloc((size_t)workers, sizeof *loops);
  for (int i = 0; i < workers; ++i) {
    pthread_t thread;
    loops[i] = epoll_create1(EPOLL_CLOEXEC);
    if (loops[i] < 0 || pthread_create(&thread, NULL, run_loop, (void*)(intptr_t)loops[i]) != 0) {
      perror("bench_floor: event loop");
      return 1;
    }
  }
  printf("listening on 127.0.0.1:%d\n", port);
  fflush(stdout);
  for (int next = 0;; next = (next + 1) % workers) {
    int socket = accept4(listener, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (socket < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      perror("bench_floor: accept");
      return 1;
    }
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    struct connection* c = calloc(1, sizeof *c);
    c->socket = socket;
    c->file = -1;
    // The loop owns the connection from here; epoll_ctl orders the writes above before it.
    struct epoll_event event = {.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, .data.ptr = c};
    if (epoll_ctl(loops[next], EPOLL_CTL_ADD, socket, &event) != 0) {
      close(socket);
      free(c);
    }
  }
}
