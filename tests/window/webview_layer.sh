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
wait_until "$kWindowDeadline" "the check to open its window" grep -qx ready "$scratch/lifecycle.out"
wait_for_window "$shell_pid"
windows_of_check() { wmctrl -lp | awk -v pid="$shell_pid" '$3 == pid' | wc -l; }
wait_until 10 "the window destroyed before the main loop to go" eval '[ "$(windows_of_check)" -eq 1 ]'
[ "$(size_of "$window_id")" = 640x480 ] || fail "window size is $(size_of "$window_id"), expected 640x480"
# Below the minimum, above the maximum and other than the fixed size set before: the
# last call, with no limits, replaced them all.
for size in 150x90 1100x950; do
  wmctrl -i -r "$window_id" -e "0,-1,-1,${size%x*},${size#*x}"
  wait_until 10 "the window to take the size $size" eval '[ "$(size_of "$window_id")" = "$size" ]'
done

wmctrl -i -c "$window_id"
wait_for_exit "$shell_pid"
expect_exit_status lifecycle 0
expect_no_criticals lifecycle
echo "PASS ($test_name)"
