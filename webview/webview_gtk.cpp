// The webview C API on GTK 3 and WebKitGTK 4.1.
#include "webview.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <new>

namespace qm {
namespace {

// Marks the top-level windows this layer opened, so the main loop can tell when the last
// of them has gone without keeping a registry of its own.
constexpr char kOwnedWindowKey[] = "qm-webview-owned-window";

// The script message channel behind window.external.invoke.
constexpr char kBridgeChannel[] = "external";

// Installed in the top frame of every page before the page's own scripts run. invoke
// posts its argument as text; with no native function bound, nothing listens on the
// channel and each message is dropped unread.
constexpr char kBridgeScript[] =
    "window.external = {\n"
    "  invoke: function (text) {\n"
    "    window.webkit.messageHandlers.external.postMessage(String(text));\n"
    "  }\n"
    "};\n";

struct Webview {
  GtkWidget* window = nullptr;    // null once GTK has destroyed the window
  GtkWidget* web_view = nullptr;  // child of window, destroyed with it
};

Webview* from_handle(webview_t handle) {
  return static_cast<Webview*>(handle);
}

bool has_window(const Webview* view) {
  return view != nullptr && view->window != nullptr;
}

bool another_owned_window_remains(GtkWidget* closing) {
  GList* windows = gtk_window_list_toplevels();
  bool found = false;
  for (GList* item = windows; item != nullptr && !found; item = item->next) {
    found = item->data != closing && g_object_get_data(G_OBJECT(item->data), kOwnedWindowKey);
  }
  g_list_free(windows);
  return found;
}

void on_window_destroyed(GtkWidget* window, gpointer data) {
  Webview* view = static_cast<Webview*>(data);
  view->window = nullptr;
  view->web_view = nullptr;
  if (!another_owned_window_remains(window) && gtk_main_level() > 0) gtk_main_quit();
}

WebKitUserContentManager* make_content_manager_with_bridge() {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(manager, kBridgeChannel);
  WebKitUserScript* script =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  return manager;
}

GtkWidget* make_web_view(bool debug) {
  WebKitUserContentManager* manager = make_content_manager_with_bridge();
  GtkWidget* web_view = webkit_web_view_new_with_user_content_manager(manager);
  g_object_unref(manager);  // the web view holds its own reference

  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(web_view));
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  if (debug) {
    webkit_settings_set_enable_developer_extras(settings, TRUE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  }
  return web_view;
}

}  // namespace
}  // namespace qm

extern "C" {

webview_t webview_create(int debug, void* window) {
  if (window != nullptr) return nullptr;
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  auto* view = new (std::nothrow) qm::Webview;
  if (view == nullptr) return nullptr;

  view->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_set_data(G_OBJECT(view->window), qm::kOwnedWindowKey, view);
  g_signal_connect(view->window, "destroy", G_CALLBACK(qm::on_window_destroyed), view);

  view->web_view = qm::make_web_view(debug != 0);
  gtk_container_add(GTK_CONTAINER(view->window), view->web_view);
  gtk_widget_grab_focus(view->web_view);
  gtk_widget_show_all(view->window);
  return view;
}

void webview_destroy(webview_t w) {
  qm::Webview* view = qm::from_handle(w);
  if (view == nullptr) return;
  if (view->window != nullptr) gtk_widget_destroy(view->window);  // clears view->window
  while (gtk_events_pending()) gtk_main_iteration();
  delete view;
}

void webview_run(webview_t w) {
  if (qm::has_window(qm::from_handle(w))) gtk_main();
}

void webview_set_title(webview_t w, const char* title) {
  qm::Webview* view = qm::from_handle(w);
  if (!qm::has_window(view) || title == nullptr) return;
  gtk_window_set_title(GTK_WINDOW(view->window), title);
}

void webview_set_size(webview_t w, int width, int height, int hints) {
  qm::Webview* view = qm::from_handle(w);
  if (!qm::has_window(view)) return;
  GtkWindow* window = GTK_WINDOW(view->window);
  GdkGeometry limits{};
  // Each call replaces what an earlier one set: size request, limits and resizability.
  gtk_widget_set_size_request(view->window, -1, -1);
  gtk_window_set_geometry_hints(window, nullptr, nullptr, GdkWindowHints(0));
  gtk_window_set_resizable(window, hints != WEBVIEW_HINT_FIXED);
  switch (hints) {
    case WEBVIEW_HINT_FIXED:
      gtk_widget_set_size_request(view->window, width, height);
      break;
    case WEBVIEW_HINT_MIN:
      limits.min_width = width;
      limits.min_height = height;
      gtk_window_set_geometry_hints(window, nullptr, &limits, GDK_HINT_MIN_SIZE);
      break;
    case WEBVIEW_HINT_MAX:
      limits.max_width = width;
      limits.max_height = height;
      gtk_window_set_geometry_hints(window, nullptr, &limits, GDK_HINT_MAX_SIZE);
      break;
    default:
      gtk_window_resize(window, width, height);
      break;
  }
}

void webview_navigate(webview_t w, const char* url) {
  qm::Webview* view = qm::from_handle(w);
  if (!qm::has_window(view) || url == nullptr) return;
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view->web_view), url);
}

}  // extern "C"
