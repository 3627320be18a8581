// Micro-benchmarks of the request path's pure stages: header parsing and routing, target
// parsing and path cleaning, media types, range parsing and the reply writer.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "media_types.hpp"
#include "multipart.hpp"
#include "ranges.hpp"
#include "rendering.hpp"
#include "reply.hpp"
#include "request_reader.hpp"
#include "router.hpp"
#include "sniff.hpp"
#include "url.hpp"

namespace {

namespace fs = std::filesystem;

// What a browser sends for a script of the page.
constexpr std::string_view kBrowserRequest =
    "GET /js/app.js HTTP/1.1\r\n"
    "Host: localhost:52064\r\n"
    "Connection: keep-alive\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)\r\n"
    "Accept: */*\r\n"
    "Referer: http://localhost:52064/\r\n"
    "Accept-Encoding: gzip, deflate\r\n"
    "Accept-Language: en-US\r\n"
    "\r\n";

// A date later than any fixture file: the reply is 304.
constexpr std::string_view kRevalidation =
    "GET /js/app.js HTTP/1.1\r\n"
    "Host: localhost:52064\r\n"
    "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n"
    "\r\n";

// A small content directory in a temporary directory, removed at exit.
class FixtureSite {
 public:
  FixtureSite() {
    // mkdtemp overwrites the trailing X characters in place, so the pattern must be a writable
    // array and not a pointer to a literal.
    char pattern[] = "/tmp/qm-micro-bench.XXXXXX";
    root_ = ::mkdtemp(pattern);
    // An ofstream creates a file but no directories, so "js" has to exist before app.js is written
    // into it.
    fs::create_directories(root_ / "js");
    std::ofstream(root_ / "index.html") << "<!DOCTYPE html><title>bench</title>\n";
    // The temporary stream closes at the end of the statement, so all 4096 bytes are written out
    // before any benchmark opens the file.
    std::ofstream(root_ / "js" / "app.js") << std::string(4096, 'x');
  }
  ~FixtureSite() {
    // With an error code, remove_all reports a failed deletion here instead of throwing, and an
    // exception leaving a destructor would end the process.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  std::string path() const { return root_.string(); }

 private:
  fs::path root_;
};

const FixtureSite& fixture_site() {
  // Built on the first call and shared by both routing benchmarks, so a run filtered to the others
  // creates no directory.
  static const FixtureSite site;
  return site;
}

void BM_ReadHeader(benchmark::State& state) {
  for (auto _ : state) {
    // The string and the reader are made anew in each pass, so parsing starts from the full
    // request with no state left over. Their construction counts in the measured time.
    std::string input(kBrowserRequest);
    qm::RequestReader reader;
    auto step = reader.read_header(input);
    benchmark::DoNotOptimize(step);
  }
}
BENCHMARK(BM_ReadHeader);

// Parsing plus routing to an opened file: the whole request path but the socket.
void BM_ReadHeaderAndRoute(benchmark::State& state) {
  // The router is set up before the loop, which keeps its construction and the media type table
  // out of the timing.
  qm::Router router(fixture_site().path(), qm::system_media_types());
  for (auto _ : state) {
    std::string input(kBrowserRequest);
    qm::RequestReader reader;
    if (reader.read_header(input) != qm::RequestReader::HeaderStep::done) {
      // SkipWithError only marks the run as failed, so the break is needed to leave the loop.
      // Without these checks a quick error path could be timed as if it were a success.
      state.SkipWithError("request not parsed");
      break;
    }
    qm::Reply reply = router.handle(reader.head().request);
    if (reply.status != 200 || !reply.source) {
      state.SkipWithError("not a file reply");
      break;
    }
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_ReadHeaderAndRoute);

// This request carries two header fields against seven in the benchmark above, so the two results
// differ in parsing cost as well as in routing.
void BM_ReadHeaderAndRouteRevalidation(benchmark::State& state) {
  qm::Router router(fixture_site().path(), qm::system_media_types());
  for (auto _ : state) {
    std::string input(kRevalidation);
    qm::RequestReader reader;
    if (reader.read_header(input) != qm::RequestReader::HeaderStep::done) {
      state.SkipWithError("request not parsed");
      break;
    }
    qm::Reply reply = router.handle(reader.head().request);
    if (reply.status != 304) {
      state.SkipWithError("not a 304 reply");
      break;
    }
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_ReadHeaderAndRouteRevalidation);

void BM_ParseTargetAndCleanPath(benchmark::State& state) {
  for (auto _ : state) {
    auto target = qm::parse_request_target("/assets/fonts/Inter%20Var.woff2?v=3", false);
    // The result is dereferenced directly, so the literal above must stay a target that parses.
    std::string cleaned = qm::clean_url_path(target->raw_path);
    benchmark::DoNotOptimize(cleaned);
  }
}
BENCHMARK(BM_ParseTargetAndCleanPath);

void BM_RenderReply(benchmark::State& state) {
  qm::Request request;
  request.method = "GET";
  request.target = "/js/app.js";
  qm::Reply reply;
  reply.set_header("Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT");
  reply.set_header("Content-Type", "text/javascript; charset=utf-8");
  reply.set_header("Accept-Ranges", "bytes");
  reply.content_length = 4096;
  std::string out;
  for (auto _ : state) {
    // Clearing drops the previous pass's output but in practice keeps the buffer, so later passes
    // mostly measure writing and not allocation.
    out.clear();
    auto plan = qm::render_reply(request, true, reply, "Mon, 07 Nov 1994 08:49:37 GMT", out);
    benchmark::DoNotOptimize(plan);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_RenderReply);

void BM_MediaTypeLookup(benchmark::State& state) {
  const qm::MediaTypeTable& table = qm::system_media_types();
  constexpr std::string_view kNames[] = {"index.html", "style.css",  "app.js",    "font.woff2",
                                         "logo.svg",   "photo.webp", "data.json", "README"};
  std::size_t i = 0;
  for (auto _ : state) {
    // The index cycles through the eight names: pass 7 looks up README, which has no extension,
    // and pass 8 is back at index.html. Extracting the extension is timed too.
    auto type = table.lookup(qm::extension_of(kNames[i++ % std::size(kNames)]));
    benchmark::DoNotOptimize(type);
  }
}
BENCHMARK(BM_MediaTypeLookup);

void BM_SniffHtml(benchmark::State& state) {
  std::string page = "  <!DOCTYPE html><html><head><title>x</title></head><body>";
  // Pads the 58 characters of markup with 'a' up to the sniffing length.
  page.resize(qm::kSniffLength, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(qm::sniff_media_type(page));
}
BENCHMARK(BM_SniffHtml);

// Text that matches no signature: every rule is tried before "text/plain".
void BM_SniffPlainText(benchmark::State& state) {
  std::string text(qm::kSniffLength, 'q');
  for (auto _ : state) benchmark::DoNotOptimize(qm::sniff_media_type(text));
}
BENCHMARK(BM_SniffPlainText);

void BM_ParseSingleRange(benchmark::State& state) {
  for (auto _ : state) {
    // The range covers 1114111 - 1048576 + 1 = 65536 bytes of a 50 MiB file.
    auto ranges = qm::parse_byte_ranges("bytes=1048576-1114111", 52428800);
    benchmark::DoNotOptimize(ranges);
  }
}
BENCHMARK(BM_ParseSingleRange);

void BM_ParseMultipleRanges(benchmark::State& state) {
  for (auto _ : state) {
    // Mixes the three range forms: "-500" means the last 500 bytes, from offset 52428300, and
    // "1000-" runs to the end of the file.
    auto ranges = qm::parse_byte_ranges("bytes=0-99, 200-299, -500, 1000-", 52428800);
    benchmark::DoNotOptimize(ranges);
  }
}
BENCHMARK(BM_ParseMultipleRanges);

}  // namespace

// Defines main, which runs what the BENCHMARK lines registered, so it must stand outside the
// unnamed namespace.
BENCHMARK_MAIN();
