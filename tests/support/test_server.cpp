/*
 * Runs the server inside the test process on a detached thread and hands its port back through a
 * promise. That promise carries either the port or the reason for a failed start, so
 * start_server() returns or throws as soon as one is known. The other functions prepare options
 * and media types for it or run an outside client.
 */
#include "test_server.hpp"

#include <cstdio>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "temp_tree.hpp"

namespace qm::test {

std::uint16_t start_server(ServeOptions options) {
  if (options.host.empty() || options.host == std::string(kContentHost)) options.host = "localhost";
  options.port = 0;
  if (options.event_loops == 0) options.event_loops = 2;
  // Shared because the callback and the detached thread both use it, possibly after start_server()
  // has given up waiting and returned.
  auto listening = std::make_shared<std::promise<std::uint16_t>>();
  auto port = listening->get_future();
  options.on_listening = [listening](std::uint16_t p) { listening->set_value(p); };
  std::thread([options = std::move(options), listening] {
    // serve() returns only with the reason it cannot listen, or stopped accepting.
    std::string reason = serve(options);
    try {
      // If the port was already delivered, the promise refuses a second result with future_error.
      // That tells a server that stopped later from one that never started; by then no caller is
      // waiting, so the reason goes to stderr.
      listening->set_exception(std::make_exception_ptr(
          std::runtime_error("the test server on " + options.host + " did not start: " + reason)));
    } catch (const std::future_error&) {
      std::fprintf(stderr, "the test server stopped accepting: %s\n", reason.c_str());
    }
  }).detach();
  if (port.wait_for(kServerStartLimit) != std::future_status::ready)
    throw std::runtime_error("the test server neither listened nor failed within " +
                             std::to_string(kServerStartLimit.count()) + " s");
  // Rethrows the server's reason if the promise holds an exception, which also counts as ready
  // above.
  return port.get();
}

std::uint16_t start_file_server(const std::filesystem::path& content_directory,
                                const MediaTypeTable* media_types) {
  ServeOptions options;
  options.content_directory = content_directory.string();
  options.media_types = media_types;
  options.event_loops = 2;
  return start_server(options);
}

const MediaTypeTable* media_types_from_globs(const std::filesystem::path& file,
                                             std::string_view globs) {
  write_file(file, globs);
  return new MediaTypeTable(MediaTypeFiles{{file.string()}, {}});
}

// A command that cannot be started gives an empty string, and the exit status is dropped, so
// callers have only the output to judge by.
std::string run_command(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return output;
  char chunk[4096];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
  ::pclose(pipe);
  return output;
}

}  // namespace qm::test
