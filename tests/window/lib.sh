# shellcheck shell=bash disable=SC2034  # the variables set here are read by the tests
# Helpers shared by the window tests: a virtual X display with a window manager, copies of
# the installed program with a fixture web site of their own, the program started from a
# scratch directory, and bounded waits on what its window shows. Sourced, not run.
set -euo pipefail

readonly kPort=52064
readonly kWindowTitle=Quillmarrow
readonly kStartDeadline=15   # seconds for Xvfb, openbox or a helper server to come up
readonly kWindowDeadline=30  # WebKit's first start under Xvfb can take several seconds
readonly kRenderDeadline=30
readonly kExitDeadline=20
readonly kPollInterval=0.2
readonly kPageColour=2E8B57  # background of fixtures/page once its script has run

test_name=$(basename "$0" .sh)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/qm-window-$test_name.XXXXXX")
started_pids=()
declare -A error_log_of  # pid -> standard error file of each program start_shell started

stop_started_processes() {
  local pid
  for pid in "${started_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${started_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap stop_started_processes EXIT

# The arguments of a test of the installed program: the installed tree (a prefix) and the
# fixtures directory.
read_program_test_arguments() {
  QM_INSTALLED=${1:?usage: $0 INSTALLED_PREFIX FIXTURES_DIR}
  QM_FIXTURES=${2:?usage: $0 INSTALLED_PREFIX FIXTURES_DIR}
}

fail() {
  echo "FAIL ($test_name): $*" >&2
  exit 1
}

# Keeps the test away from the user's own session and files: GTK is pinned to the virtual
# X display (GDK would otherwise also try a Wayland compositor's default socket), and the
# web engine's data, cache and runtime files go to the scratch directory. That also stops
# one test's cached pages from showing up in the next.
isolate_environment() {
  mkdir -p "$scratch/home" "$scratch/runtime"
  chmod 700 "$scratch/runtime"
  export HOME=$scratch/home
  export XDG_CONFIG_HOME=$scratch/home/.config
  export XDG_DATA_HOME=$scratch/home/.local/share
  export XDG_CACHE_HOME=$scratch/home/.cache
  export XDG_RUNTIME_DIR=$scratch/runtime
  export GDK_BACKEND=x11
  unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
}

# Polls "$@" until it succeeds; fails the test after `deadline` seconds.
wait_until() {
  local deadline=$1 what=$2
  shift 2
  local end=$((SECONDS + deadline))
  until "$@"; do
    ((SECONDS < end)) || fail "timed out after ${deadline} s waiting for $what"
    sleep "$kPollInterval"
  done
}

port_is_free() {
  python3 - "$kPort" <<'PY'
import socket, sys
port = int(sys.argv[1])
for family, address in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
    try:
        probe = socket.socket(family, socket.SOCK_STREAM)
    except OSError:
        continue  # no IPv6 here
    probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        probe.bind((address, port))
    except OSError as error:
        if family == socket.AF_INET6 and error.errno == 99:  # EADDRNOTAVAIL: no ::1
            continue
        sys.exit(1)
    finally:
        probe.close()
PY
}

require_free_port() {
  port_is_free || fail "port $kPort on localhost is already in use by another program;" \
    "the window tests need it free: stop that program and run them again"
}

port_accepts_connections() {
  python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1).close()' \
    "$kPort" 2>/dev/null
}

display_is_up() { [ -s "$scratch/display-number" ]; }
window_manager_is_up() { wmctrl -m >/dev/null 2>&1; }

# Starts Xvfb on a free display number of its own choosing, then openbox on it.
start_display() {
  isolate_environment
  Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp \
    3>"$scratch/display-number" 2>"$scratch/xvfb.log" &
  started_pids+=($!)
  local end=$((SECONDS + kStartDeadline))
  until display_is_up; do
    ((SECONDS < end)) || fail "Xvfb did not start within ${kStartDeadline} s: $(cat "$scratch/xvfb.log")"
    sleep "$kPollInterval"
  done
  DISPLAY=:$(head -n 1 "$scratch/display-number")
  export DISPLAY
  openbox --sm-disable >"$scratch/openbox.log" 2>&1 &
  started_pids+=($!)
  wait_until "$kStartDeadline" "openbox to manage display $DISPLAY" window_manager_is_up
}

# Copies the installed tree to $scratch/<name> and gives that copy the web site in the
# directory `site`. Prints the copy's bin/quillmarrow, the relative link a user runs.
install_copy() {
  local name=$1 site=$2
  cp -a "$QM_INSTALLED" "$scratch/$name"
  rm -rf "$scratch/$name/lib/quillmarrow/website"
  cp -a "$site" "$scratch/$name/lib/quillmarrow/website"
  echo "$scratch/$name/bin/quillmarrow"
}

# Writes a one-colour page as index.html of directory $1.
write_solid_page() {
  mkdir -p "$1"
  cat >"$1/index.html" <<HTML
<!doctype html>
<html><head><meta charset="utf-8"><title>solid</title>
<style>html, body { margin: 0; height: 100%; background: #$2; }</style></head>
<body></body></html>
HTML
}

# Starts a program (the installed shell, usually) from a working directory of its own,
# with standard output and error kept as $scratch/NAME.out and .err. Sets `shell_pid`.
start_shell() {
  local name=$1
  shift
  mkdir -p "$scratch/cwd-$name"
  (cd "$scratch/cwd-$name" && exec "$@" >"$scratch/$name.out" 2>"$scratch/$name.err") &
  shell_pid=$!
  started_pids+=("$shell_pid")
  error_log_of[$shell_pid]=$scratch/$name.err
}

is_running() {
  local state
  state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1) || return 1
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

has_ended() { ! is_running "$1"; }

# The id of the top-level window of process $1 titled "Quillmarrow", if it has one.
window_of() {
  wmctrl -lp 2>/dev/null | awk -v pid="$1" -v title="$kWindowTitle" \
    '$3 == pid { t = $0; for (i = 0; i < 4; i++) sub(/^[^ ]+ +/, "", t)
                 if (t == title) { print $1; exit } }'
}

has_window() { [ -n "$(window_of "$1")" ]; }

# Like wait_until, for something process $1 is to do: fails at once if it ends first.
wait_while_running() {
  local pid=$1 deadline=$2 what=$3
  shift 3
  local end=$((SECONDS + deadline))
  until "$@"; do
    is_running "$pid" || fail "process $pid ended before $what; its standard error:" \
      "$(cat "${error_log_of[$pid]:-/dev/null}")"
    ((SECONDS < end)) || fail "timed out after ${deadline} s waiting for $what"
    sleep "$kPollInterval"
  done
}

# Waits for process $1's window; sets `window_id`.
wait_for_window() {
  local pid=$1
  wait_while_running "$pid" "$kWindowDeadline" "a window titled \"$kWindowTitle\" of process $pid" \
    has_window "$pid"
  window_id=$(window_of "$pid")
}

# The colour at the centre of window $1 as six hex digits, e.g. 2E8B57.
centre_colour() {
  import -window "$1" "$scratch/shot.png" 2>/dev/null || return 0
  convert "$scratch/shot.png" -gravity center -crop 1x1+0+0 -depth 8 -format '%[hex:p{0,0}]' \
    info: 2>/dev/null | cut -c1-6
}

shows_colour() { [ "$(centre_colour "$1")" = "$2" ]; }

# Waits until window $1 shows colour $2 at its centre; on time-out keeps the last
# screenshot for a look and names it.
wait_for_colour() {
  local window=$1 colour=$2 end=$((SECONDS + kRenderDeadline)) seen
  until shows_colour "$window" "$colour"; do
    if ((SECONDS >= end)); then
      seen=$(centre_colour "$window")
      cp "$scratch/shot.png" "${TMPDIR:-/tmp}/qm-window-$test_name-failure.png" 2>/dev/null || true
      fail "window $window did not show #$colour within ${kRenderDeadline} s (last seen:" \
        "#${seen:-none}; screenshot kept as ${TMPDIR:-/tmp}/qm-window-$test_name-failure.png)"
    fi
    sleep "$kPollInterval"
  done
}

# Waits for process $1 to end and sets `exit_status` to what the shell reports for it.
wait_for_exit() {
  local pid=$1
  wait_until "$kExitDeadline" "process $pid to end" has_ended "$pid"
  exit_status=0
  wait "$pid" || exit_status=$?
}

expect_exit_status() {
  local name=$1 expected=$2
  [ "$exit_status" -eq "$expected" ] ||
    fail "$name ended with status $exit_status, expected $expected; its standard error:" \
      "$(cat "$scratch/$name.err" 2>/dev/null)"
}

# GLib criticals mean the toolkit was called wrongly.
expect_no_criticals() {
  local name=$1
  ! grep -q -- '-CRITICAL' "$scratch/$name.err" ||
    fail "$name logged GLib criticals: $(grep -- '-CRITICAL' "$scratch/$name.err")"
}

size_of() { xwininfo -id "$1" | awk '/Width:/ { w = $2 } /Height:/ { h = $2 } END { print w "x" h }'; }
has_size() { [ "$(size_of "$1")" = "$2" ]; }

# Asks the window manager to give window $1 each of the sizes that follow (WIDTHxHEIGHT),
# as a user dragging its border would, and waits until the window has taken each one.
expect_resizable_to() {
  local window=$1 size
  shift
  for size in "$@"; do
    wmctrl -i -r "$window" -e "0,-1,-1,${size%x*},${size#*x}"
    wait_until 10 "window $window to take the size $size" has_size "$window" "$size"
  done
}

window_count_of() { wmctrl -lp | awk -v pid="$1" '$3 == pid' | wc -l; }
has_one_window() { [ "$(window_count_of "$1")" -eq 1 ]; }
