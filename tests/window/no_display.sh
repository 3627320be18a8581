#!/usr/bin/env bash
# With no graphical session to reach, the program says so in one line on standard error
# and ends with status 1 instead of opening a window.
source "$(dirname "$0")/lib.sh"
read_program_test_arguments "$@"

readonly kMessage="quillmarrow: cannot open a window: no graphical session could be reached (is DISPLAY or WAYLAND_DISPLAY set?)"
require_free_port
program=$(install_copy app "$QM_FIXTURES/page")
isolate_environment
unset DISPLAY GDK_BACKEND  # any backend may try; the runtime directory holds no Wayland socket
start_shell app "$program"
wait_for_exit "$shell_pid"

expect_exit_status app 1
[ "$(cat "$scratch/app.err")" = "$kMessage" ] ||
  fail "standard error was: $(cat "$scratch/app.err")"
[ ! -s "$scratch/app.out" ] || fail "standard output was: $(cat "$scratch/app.out")"
echo "PASS ($test_name)"
