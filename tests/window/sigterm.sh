#!/usr/bin/env bash
# The program installs no signal handler: SIGTERM ends it as killed by that signal.
source "$(dirname "$0")/lib.sh"
read_program_test_arguments "$@"

readonly kSigterm=15
require_free_port
program=$(install_copy app "$QM_FIXTURES/page")
start_display
start_shell app "$program"
wait_for_window "$shell_pid"
wait_for_colour "$window_id" "$kPageColour"

kill -TERM "$shell_pid"
wait_for_exit "$shell_pid"
expect_exit_status app $((128 + kSigterm))
echo "PASS ($test_name)"
