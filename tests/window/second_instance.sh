#!/usr/bin/env bash
# A second instance started while the first runs cannot serve its own content directory
# (the port is taken), yet opens its window and shows what the first instance serves.
# Each instance then closes with status 0.
source "$(dirname "$0")/lib.sh"
read_program_test_arguments "$@"

readonly kSecondSiteColour=C71585  # what the second instance's own site would show
require_free_port
first=$(install_copy first "$QM_FIXTURES/page")
write_solid_page "$scratch/second-site" "$kSecondSiteColour"
second=$(install_copy second "$scratch/second-site")
start_display

start_shell first "$first"
first_pid=$shell_pid
wait_for_window "$first_pid"
first_window=$window_id
wait_for_colour "$first_window" "$kPageColour"

start_shell second "$second"
second_pid=$shell_pid
wait_for_window "$second_pid"
second_window=$window_id
[ "$second_window" != "$first_window" ] || fail "both instances report window $first_window"
wait_for_colour "$second_window" "$kPageColour"

wmctrl -i -c "$second_window"
wait_for_exit "$second_pid"
expect_exit_status second 0
is_running "$first_pid" || fail "closing the second window ended the first instance"

wmctrl -i -c "$first_window"
wait_for_exit "$first_pid"
expect_exit_status first 0
expect_no_criticals first
expect_no_criticals second
echo "PASS ($test_name)"
