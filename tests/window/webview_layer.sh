#!/usr/bin/env bash
# The webview layer through its C API, without the content server: no window without a
# display; size hints that replace each other; a window destroyed before the main loop;
# the main loop ending when the last window is closed; calls on a closed window.
source "$(dirname "$0")/lib.sh"
check=${1:?usage: $0 WEBVIEW_CHECK_PROGRAM}

isolate_environment
(unset DISPLAY GDK_BACKEND && exec "$check" no-display) >"$scratch/no-display.out" \
  2>"$scratch/no-display.err" &
started_pids+=($!)
wait_for_exit $!
expect_exit_status no-display 0

start_display
start_shell lifecycle "$check" lifecycle
wait_while_running "$shell_pid" "$kWindowDeadline" "the check to open its window" \
  grep -qx ready "$scratch/lifecycle.out"
wait_for_window "$shell_pid"
wait_until 10 "the window destroyed before the main loop to go" has_one_window "$shell_pid"
has_size "$window_id" 640x480 || fail "window size is $(size_of "$window_id"), expected 640x480"
# Below the minimum, above the maximum and other than the fixed size set before: the
# last call, with no limits, replaced them all.
expect_resizable_to "$window_id" 150x90 1100x950

wmctrl -i -c "$window_id"
wait_for_exit "$shell_pid"
expect_exit_status lifecycle 0
expect_no_criticals lifecycle
echo "PASS ($test_name)"
