// The content server core on a directory, a port and a worker count, for the benchmarks.
// Not part of the shipped program.
//   bench_server DIRECTORY PORT WORKERS
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "content_server.hpp"

namespace {

template <typename Number>
bool parse_number(std::string_view text, Number& value) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
  qm::ServeOptions options;
  if (argc != 4 || !parse_number(argv[2], options.port) ||
      !parse_number(argv[3], options.event_loops) || options.event_loops == 0) {
    std::fprintf(stderr, "usage: %s DIRECTORY PORT WORKERS\n", argv[0]);
    return 2;
  }
  options.host = "127.0.0.1";
  options.content_directory = argv[1];
  options.on_listening = [](std::uint16_t port) {
    std::printf("listening on 127.0.0.1:%u\n", static_cast<unsigned>(port));
    std::fflush(stdout);
  };
  std::string reason = qm::serve(options);
  std::fprintf(stderr, "bench_server: %s\n", reason.c_str());
  return 1;
}
