/* Drives the webview layer through its C header, as a C program.
 *   webview_check no-display   webview_create must fail cleanly (run without a display)
 *   webview_check lifecycle    opens a window, prints "ready" and returns once the window
 *                              has been closed from outside; see webview_layer.sh */
#include <stdio.h>
#include <string.h>

#include "webview.h"

static int check(int ok, const char* what) {
  if (!ok) fprintf(stderr, "webview_check: %s\n", what);
  return ok;
}

static int no_display(void) {
  webview_destroy(NULL);
  return check(webview_create(0, NULL) == NULL, "webview_create succeeded without a display");
}

static int lifecycle(void) {
  int parent = 0;
  webview_t window;
  webview_t second;

  webview_destroy(NULL);
  if (!check(webview_create(0, &parent) == NULL, "webview_create accepted a parent window"))
    return 0;
  window = webview_create(0, NULL);
  if (!check(window != NULL, "webview_create failed")) return 0;
  webview_set_title(window, NULL);
  webview_set_title(window, "Quillmarrow");
  /* Each call replaces the limits of the one before: the last leaves none. */
  webview_set_size(window, 300, 200, WEBVIEW_HINT_FIXED);
  webview_set_size(window, 200, 100, WEBVIEW_HINT_MIN);
  webview_set_size(window, 1000, 900, WEBVIEW_HINT_MAX);
  webview_set_size(window, 640, 480, WEBVIEW_HINT_NONE);
  webview_navigate(window, NULL);
  webview_navigate(window, "about:blank");

  /* A window destroyed before the main loop runs leaves the other one open. */
  second = webview_create(0, NULL);
  if (!check(second != NULL, "a second webview_create failed")) return 0;
  webview_set_title(second, "second");
  webview_destroy(second);

  puts("ready");
  fflush(stdout);
  webview_run(window);

  /* The window is gone: these must be harmless, and run must not block. */
  webview_run(window);
  webview_set_title(window, "closed");
  webview_set_size(window, 10, 10, WEBVIEW_HINT_NONE);
  webview_navigate(window, "about:blank");
  webview_destroy(window);
  return 1;
}

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "no-display") == 0) return no_display() ? 0 : 1;
  if (argc == 2 && strcmp(argv[1], "lifecycle") == 0) return lifecycle() ? 0 : 1;
  fprintf(stderr, "usage: webview_check no-display|lifecycle\n");
  return 2;
}
