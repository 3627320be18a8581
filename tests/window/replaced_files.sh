#!/usr/bin/env bash
# Files replaced between two runs show on the next start. The page's script and style sheet
# are days old, so an engine that may reuse its cached copies without asking keeps them for
# hours; the web engine's cache lives on in the same home directory between the two runs.
source "$(dirname "$0")/lib.sh"
read_program_test_arguments "$@"

# The style sheet paints the page, the script a block in its middle.
readonly kOldStyle=B22222 kOldScript=4169E1 kNewStyle=228B22 kNewScript=FFD700

# Writes release.css and release.js of directory $1 in the colours $2 and $3.
write_release() {
  cat >"$1/release.css" <<CSS
html, body { margin: 0; height: 100%; background: #$2; }
CSS
  cat >"$1/release.js" <<JS
var block = document.createElement("div");
block.style.cssText = "position: fixed; left: 25%; top: 25%; width: 50%; height: 50%; background: #$3";
document.body.appendChild(block);
JS
}

# Whether window $1 shows the style colour $2 at its top left and the script colour $3 in
# its middle; sets `seen` to what it shows.
shows_release() {
  local corner centre
  import -window "$1" "$scratch/shot.png" 2>/dev/null || return 1
  corner=$(convert "$scratch/shot.png" -crop 1x1+10+10 -depth 8 -format '%[hex:p{0,0}]' info:)
  centre=$(convert "$scratch/shot.png" -gravity center -crop 1x1+0+0 -depth 8 \
    -format '%[hex:p{0,0}]' info:)
  seen="style #${corner:0:6}, script #${centre:0:6}"
  [ "${corner:0:6}" = "$2" ] && [ "${centre:0:6}" = "$3" ]
}

# Waits until window $1 shows the release of style $2 and script $3, naming `what` it waits for.
wait_for_release() {
  local window=$1 style=$2 script=$3 what=$4 end=$((SECONDS + kRenderDeadline))
  seen=none
  until shows_release "$window" "$style" "$script"; do
    ((SECONDS < end)) || fail "window $window did not show $what (style #$style, script" \
      "#$script) within ${kRenderDeadline} s; it shows $seen"
    sleep "$kPollInterval"
  done
}

# Whether the web engine's disk cache holds at least $1 resources. It stores them a while
# after they load, and only what it has stored lives on to the next run.
cached_resources_at_least() {
  local count
  count=$(find "$XDG_CACHE_HOME/quillmarrow/WebKitCache" -path '*/Resource/*' -type f 2>/dev/null |
    wc -l)
  ((count >= $1))
}

# Runs the program once: waits for its window to show style $1 and script $2, then closes it.
run_once() {
  start_shell "app-$4" "$program"
  wait_for_window "$shell_pid"
  wait_for_release "$window_id" "$1" "$2" "$3"
  wait_until "$kRenderDeadline" "the web engine to store the page in its cache" \
    cached_resources_at_least 3
  wmctrl -i -c "$window_id"
  wait_for_exit "$shell_pid"
  expect_exit_status "app-$4" 0
}

require_free_port
mkdir -p "$scratch/site"
cat >"$scratch/site/index.html" <<'HTML'
<!doctype html>
<html><head><meta charset="utf-8"><title>release</title>
<link rel="stylesheet" href="release.css"></head>
<body><script src="release.js"></script></body></html>
HTML
write_release "$scratch/site" "$kOldStyle" "$kOldScript"
touch -d '5 days ago' "$scratch/site"/*
program=$(install_copy app "$scratch/site")
website=$scratch/app/lib/quillmarrow/website
start_display

run_once "$kOldStyle" "$kOldScript" "the first release" first
write_release "$website" "$kNewStyle" "$kNewScript"  # dated now
run_once "$kNewStyle" "$kNewScript" "the files that replaced it" second
expect_no_criticals app-first
expect_no_criticals app-second
echo "PASS ($test_name)"
