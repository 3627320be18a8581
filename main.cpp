// Quillmarrow's desktop shell: serves website/ on localhost:52064 in the background and
// shows it in one window until the user closes that window.
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "content_server.hpp"
#include "webview.h"

namespace qm {
namespace {

constexpr char kWindowTitle[] = "Quillmarrow";
constexpr int kWindowWidth = 800;
constexpr int kWindowHeight = 800;
constexpr char kNoWindowMessage[] =
    "quillmarrow: cannot open a window: no graphical session could be reached "
    "(is DISPLAY or WAYLAND_DISPLAY set?)\n";
constexpr int kNoWindowStatus = 1;

struct DestroyWebview {
  void operator()(webview_t window) const noexcept { webview_destroy(window); }
};
// Owns the window handle: destroys it on every way out of main once it exists.
using WindowHandle = std::unique_ptr<void, DestroyWebview>;

// The content server's address as the web view loads it: plain HTTP, empty path.
std::string start_address() {
  return "http://" + std::string(kContentHost) + ":" + std::to_string(kContentPort);
}

}  // namespace
}  // namespace qm

int main() {
  std::thread(qm::run_content_server).detach();

  const std::string address = qm::start_address();
  const qm::WindowHandle window(webview_create(0, nullptr));
  if (!window) {
    std::fputs(qm::kNoWindowMessage, stderr);
    return qm::kNoWindowStatus;
  }
  webview_set_title(window.get(), qm::kWindowTitle);
  webview_set_size(window.get(), qm::kWindowWidth, qm::kWindowHeight, WEBVIEW_HINT_NONE);
  webview_navigate(window.get(), address.c_str());
  webview_run(window.get());
  return 0;
}
