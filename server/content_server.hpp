// The local content server: serves the content directory over HTTP/1.1.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "request_handler.hpp"

namespace qm {

class MediaTypeTable;
class WorkPool;

inline constexpr std::string_view kContentHost = "localhost";
inline constexpr std::uint16_t kContentPort = 52064;

struct ServeOptions {
  std::string host = std::string(kContentHost);
  std::uint16_t port = kContentPort;
  std::string content_directory;
  unsigned event_loops = 0;  // threads serving connections; 0 means one per CPU the process may use
  // Called on the serving thread once the listener is open, with its real port
  // (useful when `port` is 0).
  std::function<void(std::uint16_t)> on_listening;
  // The media-type table; nullptr means the one over the system's type files.
  const MediaTypeTable* media_types = nullptr;
  // Answers the requests instead of the router over `content_directory` (tests).
  RequestHandler handler;
  // Runs the work that may take long (reading a directory for its listing) off the event
  // loops; nullptr means a pool of the server's own, a thread per loop (tests hold the work
  // back with a pool of their own).
  WorkPool* work_pool = nullptr;
};

// Opens the listener and serves until accepting fails for good. Returns the reason
// when the listener cannot be opened or accepting stops; never returns otherwise.
std::string serve(const ServeOptions& options);

// The shell's one call: fixes the content directory from the running executable and
// serves it on localhost:52064. Blocks for as long as it serves.
std::string run_content_server();

}  // namespace qm
