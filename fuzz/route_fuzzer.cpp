// Percent coding, path cleaning and routing: parse_request_target, clean_url_path, href_encode and
// Router::handle over a small content directory made once in a temporary directory.
//
// Input: one byte of flags (method, HTTP version, keep-alive), then line-feed separated fields:
// the target, Range, If-Range, If-Modified-Since, If-None-Match, If-Match, If-Unmodified-Since.
//
// Properties: a cleaned path is rooted, canonical and keeps its trailing slash; href_encode gives
// a valid encoding that decodes back; a parsed target is made of its parts; a redirect's Location
// never holds CR or LF, and a cleaning redirect's is ASCII and leads to no redirect loop; a file
// reply's plan stays in its file and adds up to its Content-Length; the rendered header section
// has no injected line.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "reply_checks.hpp"
#include "router.hpp"
#include "url.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using fuzz::check;
using fuzz::printable;

constexpr std::string_view kMethods[] = {"GET",     "HEAD", "POST", "OPTIONS",
                                         "CONNECT", "PUT",  "PRI",  "DELETE"};
// Cleaning redirects that follow one another must end well before this.
constexpr int kMaxCleaningHops = 8;

// The content directory, made once for the whole run:
//   index.html  app.js  data.bin (binary, no extension)  notes (text, no extension)  empty.txt
//   docs/{index.html,a.txt}  nested/index.html/  names/ (no index page, odd names)
//   dirlink -> docs  loop -> loop  fifo
class ContentFixture {
 public:
  ContentFixture() {
    std::string pattern = (fs::temp_directory_path() / "qm_route_fuzz_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) fuzz::fail("fixture", "mkdtemp failed");
    base_ = pattern;
    site_ = base_ / "site";
    fs::create_directories(site_ / "docs");
    fs::create_directories(site_ / "nested" / "index.html");
    fs::create_directories(site_ / "names" / "x:y");
    fs::create_directories(site_ / "names" / "caf\xC3\xA9");
    fs::create_directories(site_ / "names" / "evil\r\nSet-Cookie: a=b");
    write(site_ / "index.html", "<!DOCTYPE html><title>home</title>\n");
    write(site_ / "app.js", "console.log(1);\n");
    std::string binary;
    for (int i = 0; i < 300; ++i) binary.push_back(static_cast<char>(i * 7));
    write(site_ / "data.bin", binary);
    write(site_ / "notes", "plain text without an extension\n");
    write(site_ / "empty.txt", "");
    write(site_ / "docs" / "index.html", "<p>docs</p>");
    write(site_ / "docs" / "a.txt", "0123456789");
    for (const char* name : {"a b.txt", "q?z", "100%", ".hidden", "line\nfeed.txt", "*", "<&>\"'"})
      write(site_ / "names" / name, name);
    fs::create_directory_symlink("docs", site_ / "dirlink");
    fs::create_symlink("loop", site_ / "loop");
    ::mkfifo((site_ / "fifo").c_str(), 0600);
  }
  ~ContentFixture() {
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }

  std::string site() const { return site_.string(); }

 private:
  static void write(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  fs::path base_;
  fs::path site_;
};

struct RouteWorld {
  ContentFixture fixture;
  MediaTypeTable media_types{MediaTypeFiles{}};  // built-in entries only
  Router router{fixture.site(), media_types};
};

std::unique_ptr<RouteWorld>& world() {
  static std::unique_ptr<RouteWorld> instance;
  return instance;
}

// Targets the request-line parser lets through: no control byte, no space.
bool is_acceptable_target(std::string_view target) {
  if (target.empty()) return false;
  for (unsigned char c : target) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

void check_clean_url_path(std::string_view path) {
  std::string cleaned = clean_url_path(path);
  auto what = [&] { return printable(path) + " -> " + printable(cleaned); };
  check(cleaned.starts_with('/'), "a cleaned path is rooted", what);
  check(cleaned.find("//") == std::string::npos, "a cleaned path has no \"//\"", what);
  std::string_view rest(cleaned);
  while (!rest.empty()) {
    rest.remove_prefix(1);
    std::string_view segment = rest.substr(0, rest.find('/'));
    check(segment != "." && segment != "..", "a cleaned path has no \".\" or \"..\" segment", what);
    rest.remove_prefix(segment.size());
  }
  check(clean_url_path(cleaned) == cleaned, "cleaning a cleaned path changes nothing", what);
  check(cleaned == "/" || cleaned.ends_with('/') == path.ends_with('/'),
        "cleaning keeps a trailing slash and adds none", what);
}

bool is_upper_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

void check_href_encode(std::string_view name) {
  std::string encoded = href_encode(name);
  auto what = [&] { return printable(name) + " -> " + printable(encoded); };
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(encoded[i]);
    check(c > 0x20 && c < 0x7F, "href_encode gives printable ASCII only", what);
    if (c == '%') {
      check(i + 2 < encoded.size() && is_upper_hex(encoded[i + 1]) && is_upper_hex(encoded[i + 2]),
            "href_encode writes escapes as two upper-case hex digits", what);
    }
  }
  check(is_valid_path_encoding(encoded), "href_encode gives a valid path encoding", what);
  check(percent_decode(encoded) == std::string(name), "href_encode decodes back to its input",
        what);
}

void check_parsed_target(std::string_view target, bool is_connect) {
  std::optional<RequestTarget> parsed = parse_request_target(target, is_connect);
  auto what = [&] { return printable(target); };
  check(target != "*" || (parsed && parsed->form == RequestTarget::Form::asterisk),
        "\"*\" is the asterisk form", what);
  if (!parsed) {
    if (target.starts_with('/')) {
      check(!percent_decode(target.substr(0, target.find('?'))).has_value(),
            "an origin-form target is refused only for a bad escape", what);
    }
    return;
  }
  if (parsed->form == RequestTarget::Form::asterisk) return;
  std::string tail = parsed->raw_path;
  if (parsed->has_query) tail += "?" + parsed->raw_query;
  check(target.ends_with(tail), "a target ends with its raw path and query", what);
  if (parsed->form == RequestTarget::Form::origin) {
    check(target == tail, "an origin-form target is its raw path and query", what);
  }
  if (parsed->form != RequestTarget::Form::authority) {
    check(percent_decode(parsed->raw_path) == parsed->path, "the path is the decoded raw path",
          what);
  }
}

template <typename What>
void check_location(const Request& request, const Reply& reply, const What& what) {
  const std::optional<std::string_view> location = reply.find_header("Location");
  check(location.has_value(), "a redirect has a Location", what);
  if (!is_acceptable_target(request.target)) return;
  auto shown = [&] { return what() + "\nLocation: " + printable(*location); };
  check(location->find_first_of("\r\n") == std::string_view::npos,
        "a redirect Location never contains CR or LF", shown);
  if (request.method == "CONNECT" || !location->starts_with('/')) return;
  // A cleaning redirect: its Location is percent-encoded ASCII.
  for (unsigned char c : *location) {
    check(c > 0x20 && c < 0x7F, "a cleaning redirect's Location is printable ASCII", shown);
  }
}

void check_reply(const Request& request, bool keep_alive, const Reply& reply) {
  auto what = [&] { return printable(request.method + " " + request.target); };
  check(!reason_phrase(reply.status).empty(), "every reply has a known status",
        [&] { return what() + ": " + std::to_string(reply.status); });
  if (reply.status == 301) check_location(request, reply, what);
  fuzz::check_file_plan(reply, what);
  fuzz::check_rendered_header(request, keep_alive, reply, what);
}

// Follows cleaning redirects (rooted Locations) from the router: they must come to an end.
void check_redirects_end(const Router& router, Request request, const Reply& first) {
  const Reply* reply = &first;
  Reply next;
  std::string chain = printable(request.target);
  for (int hop = 0;; ++hop) {
    const std::optional<std::string_view> location = reply->find_header("Location");
    if (reply->status != 301 || !location || !location->starts_with('/')) return;
    if (hop == kMaxCleaningHops) fuzz::fail("cleaning redirects come to an end", chain);
    request.target = *location;
    request.target_parts = parse_request_target(request.target, request.method == "CONNECT");
    chain += " -> " + printable(request.target);
    next = router.handle(request);
    check_reply(request, true, next);
    reply = &next;
  }
}

}  // namespace
}  // namespace qm

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qm::world() = std::make_unique<qm::RouteWorld>();  // removed again at exit
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qm::fuzz::InputReader in(data, size);
  std::uint8_t flags = in.byte();
  qm::Request request;
  request.method = qm::kMethods[flags & 7];
  request.version_minor = (flags & 8) ? 0 : 1;
  bool keep_alive = (flags & 16) != 0;
  request.target = in.until('\n');
  request.range = in.until('\n');
  request.if_range = in.until('\n');
  request.if_modified_since = in.until('\n');
  request.if_none_match = in.until('\n');
  request.if_match = in.until('\n');
  request.if_unmodified_since = in.until('\n');

  bool is_connect = request.method == "CONNECT";
  request.target_parts = qm::parse_request_target(request.target, is_connect);
  qm::check_parsed_target(request.target, is_connect);
  qm::check_clean_url_path(request.target);
  qm::check_href_encode(request.target);
  if (auto decoded = qm::percent_decode(request.target)) {
    qm::check_clean_url_path(*decoded);
    qm::check_href_encode(*decoded);
  }

  const qm::Router& router = qm::world()->router;
  qm::Reply reply = router.handle(request);
  qm::check_reply(request, keep_alive, reply);
  if (!is_connect && qm::is_acceptable_target(request.target)) {
    qm::check_redirects_end(router, request, reply);
  }
  return 0;
}
