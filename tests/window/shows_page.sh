#!/usr/bin/env bash
# The window as the user first sees it: run through the installed link found on PATH from
# an unrelated working directory, it is titled "Quillmarrow" (also after the page set a
# document title of its own), 800 by 800, shows the page of the content directory beside
# the resolved executable, can be resized freely, and closing it ends the process with 0.
source "$(dirname "$0")/lib.sh"
read_program_test_arguments "$@"

require_free_port
program=$(install_copy app "$QM_FIXTURES/page")
start_display
PATH=$(dirname "$program"):$PATH start_shell app quillmarrow
wait_for_window "$shell_pid"

wait_for_colour "$window_id" "$kPageColour"
has_size "$window_id" 800x800 || fail "window size is $(size_of "$window_id"), expected 800x800"
for property in WM_NAME _NET_WM_NAME; do
  title=$(xprop -id "$window_id" "$property")
  [[ "$title" == *"= \"$kWindowTitle\"" ]] || fail "after the page set its title: $title"
done

# No minimum or maximum size: the user may make the window smaller and larger.
expect_resizable_to "$window_id" 420x300 1200x900

wmctrl -c "$kWindowTitle"
wait_for_exit "$shell_pid"
expect_exit_status app 0
expect_no_criticals app
echo "PASS ($test_name)"
