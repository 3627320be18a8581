#!/usr/bin/env bash
# Closing the window while its first page is still loading ends the process with 0. The
# page never finishes: a listener that takes port 52064 first accepts the web view's
# connection and never answers, so the close certainly comes before the load.
source "$(dirname "$0")/lib.sh"
read_program_test_arguments "$@"

require_free_port
python3 - "$kPort" "$scratch/accepted" <<'PY' &
import socket, sys, time
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", int(sys.argv[1])))
listener.listen(16)
held = []
while True:
    connection, _ = listener.accept()
    held.append(connection)  # kept open, never answered
    open(sys.argv[2], "a").close()
PY
started_pids+=($!)
wait_until "$kStartDeadline" "the silent listener on port $kPort" port_accepts_connections
rm -f "$scratch/accepted"  # that was our own probe

program=$(install_copy app "$QM_FIXTURES/page")
start_display
start_shell app "$program"
wait_for_window "$shell_pid"
wait_until "$kRenderDeadline" "the web view to request the start page" test -e "$scratch/accepted"

wmctrl -c "$kWindowTitle"
wait_for_exit "$shell_pid"
expect_exit_status app 0
expect_no_criticals app
echo "PASS ($test_name)"
