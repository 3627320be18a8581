#!/usr/bin/env bash
# Another program already listening on port 52064: the window shows what it answers.
source "$(dirname "$0")/lib.sh"
read_program_test_arguments "$@"

readonly kForeignColour=1E90FF
require_free_port
write_solid_page "$scratch/foreign-site" "$kForeignColour"
python3 -m http.server --bind 127.0.0.1 --directory "$scratch/foreign-site" "$kPort" \
  >"$scratch/foreign.log" 2>&1 &
started_pids+=($!)
wait_until "$kStartDeadline" "python's http.server on port $kPort" port_accepts_connections

program=$(install_copy app "$QM_FIXTURES/page")
start_display
start_shell app "$program"
wait_for_window "$shell_pid"
wait_for_colour "$window_id" "$kForeignColour"

wmctrl -c "$kWindowTitle"
wait_for_exit "$shell_pid"
expect_exit_status app 0
echo "PASS ($test_name)"
