/* The window layer the shell calls: one top-level GTK window holding a WebKit web view.
 * A small C API (handle plus six calls) so the shell stays a straight sequence of calls
 * and another implementation of the same API could take this one's place. */
#ifndef QM_WEBVIEW_H
#define QM_WEBVIEW_H

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque handle of one window and its web view; null means no window. */
typedef void* webview_t;

/* Size hints for webview_set_size. */
#define WEBVIEW_HINT_NONE 0  /* resizable, no limits; the window is resized to width by height */
#define WEBVIEW_HINT_MIN 1   /* width and height are the minimum size */
#define WEBVIEW_HINT_MAX 2   /* width and height are the maximum size */
#define WEBVIEW_HINT_FIXED 3 /* not resizable; width and height are the only size */

/* Initialises GTK (without command-line arguments) and opens a new top-level window with
 * a focused web view, already shown. `debug` non-zero turns on the web inspector and the
 * copying of console messages to standard output. `window` must be null: embedding in a
 * window of the caller's is not supported. Returns null when GTK cannot be initialised
 * (no display can be reached) or `window` is not null; nothing is left to destroy then. */
webview_t webview_create(int debug, void* window);

/* Releases the web view and whatever is left of its window, after first dispatching the
 * events GTK already has pending. Valid after the window was closed; null is ignored. */
void webview_destroy(webview_t w);

/* Runs GTK's main loop on the calling thread until the last window opened by
 * webview_create has been closed. Returns at once if this handle's window is gone. */
void webview_run(webview_t w);

/* Sets the window title; the text is copied. */
void webview_set_title(webview_t w, const char* title);

/* Sizes the window in logical pixels; `hints` is one of the WEBVIEW_HINT_ values. */
void webview_set_size(webview_t w, int width, int height, int hints);

/* Starts loading `url` in the web view and returns without waiting for the load. */
void webview_navigate(webview_t w, const char* url);

#ifdef __cplusplus
}
#endif

#endif /* QM_WEBVIEW_H */
