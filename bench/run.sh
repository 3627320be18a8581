#!/usr/bin/env bash
# The content server core against nginx: builds nothing, runs everything, prints one table.
#   bench/run.sh BUILD_DIR
# BUILD_DIR holds bench/bench_server, bench/bench_probe, bench/micro_bench and, for the start-up
# workload, the shipped quillmarrow. Environment: BENCH_SECONDS (each wrk run, default 5),
# BENCH_ROUNDS (alternating rounds, default 3), BENCH_WORKERS (workers of each server,
# default 2), BENCH_IDLE (idle connections, default 10000), BENCH_MICRO (0 skips the
# micro-benchmarks), BENCH_SYSCALLS (0 skips the system calls per request, counted with
# strace), BENCH_KEEP (set: keep the scratch directory with the site, the nginx
# configuration, the logs and strace's summaries), BENCH_MINIBROWSER (the web engine's
# MiniBrowser, the peer of the window workload). Only loopback addresses are used; every
# process started here is ended on exit.
set -euo pipefail

readonly build=${1:?usage: bench/run.sh BUILD_DIR}
bench_dir=$(cd "$(dirname "$0")" && pwd)
readonly bench_dir
readonly seconds=${BENCH_SECONDS:-5}
readonly rounds=${BENCH_ROUNDS:-3}
readonly workers=${BENCH_WORKERS:-2}
readonly idle_count=${BENCH_IDLE:-10000}
readonly run_micro=${BENCH_MICRO:-1}
readonly run_syscalls=${BENCH_SYSCALLS:-1}
readonly warmup_seconds=1
readonly shell_port=52064        # fixed in the shipped program
readonly start_timeout=30        # seconds for the shipped program's first answer
readonly ready_timeout=10        # seconds for a server to start listening

readonly bench_server=$build/bench/bench_server
readonly bench_probe=$build/bench/bench_probe
readonly micro_bench=$build/bench/micro_bench
readonly shipped=$build/quillmarrow
readonly sample_website=$bench_dir/../website
readonly minibrowser=${BENCH_MINIBROWSER:-/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser}

for tool in "$bench_server" "$bench_probe"; do
  [ -x "$tool" ] || { echo "bench: $tool is missing; run make bench" >&2; exit 1; }
done
for tool in wrk nginx taskset curl python3; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing; run make bench" >&2; exit 1; }
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/qm-bench.XXXXXX")
started=()

stop_all() {
  local pid
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
  [ -n "${BENCH_KEEP:-}" ] || rm -rf "$scratch"
}
trap stop_all EXIT
trap 'exit 130' INT TERM

note() { echo "bench: $*" >&2; }

# ---- cores -------------------------------------------------------------------------------

cores=$(nproc)
if [ "$cores" -ge $((workers + 2)) ]; then
  server_cores="0-$((workers - 1))"
  client_cores="$workers-$((cores - 1))"
  client_core_count=$((cores - workers))
  pinning="servers on cores $server_cores, wrk on cores $client_cores"
  server_pin=(taskset -c "$server_cores")
  client_pin=(taskset -c "$client_cores")
else
  client_core_count=$cores
  pinning="NOT SEPARATED: $cores cores are too few to keep $workers server workers and wrk apart"
  server_pin=()
  client_pin=()
fi
# Enough client threads that wrk, not the servers, has time to spare.
wrk_threads=$((client_core_count < 8 ? client_core_count : 8))
[ "$wrk_threads" -ge 1 ] || wrk_threads=1

# ---- the site both servers serve -----------------------------------------------------------

readonly site=$scratch/site
readonly fixed_time="2024-01-15 10:00:00 UTC"
readonly media_size=$((50 * 1024 * 1024))
readonly big_size=$((100 * 1024 * 1024))
readonly listing_entries=5000
readonly sparse_size=$((1024 * 1024 * 1024))
readonly many_ranges_count=8   # connections, each with one many-ranges request

make_site() {
  mkdir -p "$site/app" "$site/list"
  head -c 1024 /dev/urandom | base64 -w 64 | head -c 1024 >"$site/1k.html"
  head -c "$big_size" /dev/urandom >"$site/big.bin"
  head -c "$media_size" /dev/urandom >"$site/media.mp4"

  # 20 files from 3 KiB to 300 KiB, sizes spread evenly on a log scale.
  local kinds=(html css js woff2 svg webp json)
  local i size name
  : >"$scratch/webapp.paths"
  for i in $(seq 0 19); do
    size=$(python3 -c "print(round(3072 * (100 ** ($i / 19))))")
    name=$(printf 'asset-%02d.%s' "$i" "${kinds[i % ${#kinds[@]}]}")
    head -c "$size" /dev/urandom >"$site/app/$name"
    echo "/app/$name" >>"$scratch/webapp.paths"
  done

  truncate -s "$sparse_size" "$site/sparse.bin"
  (cd "$site/list" && seq -f 'entry-%05g.txt' 1 "$listing_entries" | xargs touch)
  find "$site" -exec touch -d "$fixed_time" {} +
}

# ---- servers -------------------------------------------------------------------------------

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_listening() {
  local port=$1 pid=$2 path=${3:-/1k.html} end=$((SECONDS + ready_timeout))
  until curl -s -o /dev/null "http://127.0.0.1:$port$path"; do
    kill -0 "$pid" 2>/dev/null || { note "server on port $port exited"; return 1; }
    [ "$SECONDS" -lt "$end" ] || { note "server on port $port did not start"; return 1; }
    sleep 0.05
  done
}

# Becomes our server core on port $1.
exec_ours() {
  exec "${server_pin[@]}" "$bench_server" "$site" "$1" "$workers" >/dev/null 2>>"$scratch/ours.log"
}

# Starts our server core; sets server_pid.
start_ours() {
  local port=$1
  exec_ours "$port" &
  server_pid=$!
  started+=("$server_pid")
  wait_listening "$port" "$server_pid"
}

# Writes a configuration of nginx's own for port $1 and tcp_nopush $2 (off unless given)
# into the directory $scratch/nginx-$1.
write_nginx_conf() {
  local port=$1 nopush=${2:-off} dir=$scratch/nginx-$1
  mkdir -p "$dir"
  local user_line=""
  [ "$(id -u)" -eq 0 ] && user_line="user $(id -un) $(id -gn);"
  local descriptors
  descriptors=$(ulimit -Hn)
  [ "$descriptors" = unlimited ] && descriptors=1048576
  cat >"$dir/nginx.conf" <<EOF
daemon off;
master_process on;
$user_line
worker_processes $workers;
worker_rlimit_nofile $descriptors;
pid $dir/nginx.pid;
error_log $dir/error.log;
events {
  worker_connections $((idle_count + 1024));
}
http {
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  access_log off;
  sendfile on;
  tcp_nopush $nopush;
  etag off;
  keepalive_requests 2000000000;
  keepalive_timeout 3600s;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  server {
    listen 127.0.0.1:$port backlog=4096;
    root $site;
    location /list/ {
      autoindex on;
    }
  }
}
EOF
}

# Becomes nginx with the configuration write_nginx_conf wrote for port $1.
exec_nginx() {
  local dir=$scratch/nginx-$1
  exec "${server_pin[@]}" nginx -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf" \
    >/dev/null 2>>"$dir/error.log"
}

# Starts nginx with a configuration of its own in the scratch directory, tcp_nopush $2 (off
# unless given); sets server_pid.
start_nginx() {
  local port=$1
  write_nginx_conf "$port" "${2:-off}"
  exec_nginx "$port" &
  server_pid=$!
  started+=("$server_pid")
  wait_listening "$port" "$server_pid"
}

# Waits for a process started here to end and drops it from the list the exit trap ends.
reap() {
  local pid=$1 kept=() p
  wait "$pid" 2>/dev/null || true
  for p in "${started[@]}"; do [ "$p" = "$pid" ] || kept+=("$p"); done
  started=("${kept[@]}")
}

stop_server() {
  kill "$1" 2>/dev/null || true
  reap "$1"
}

# The resident memory in KiB of a server: the process and its children (nginx's workers).
resident_kib() {
  local pid total=0 rss
  for pid in "$1" $(pgrep -P "$1" || true); do
    rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || echo 0)
    total=$((total + ${rss:-0}))
  done
  echo "$total"
}

# ---- checks before measuring ---------------------------------------------------------------

last_modified=$(LC_ALL=C date -u -d "$fixed_time" '+%a, %d %b %Y %H:%M:%S GMT')

# status and body length of one request
probe() {
  curl -s -o /dev/null -w '%{http_code} %{size_download}' "$@"
}

check_server() {
  local name=$1 base=$2 failed=0 got path size
  expect() {
    local what=$1 want=$2
    shift 2
    got=$(probe "$@")
    if [ "$got" != "$want" ]; then
      note "$name: $what gave '$got', expected '$want'"
      failed=1
    fi
  }
  expect "1 KiB file" "200 1024" "$base/1k.html"
  while read -r path; do
    size=$(stat -c %s "$site$path")
    expect "$path" "200 $size" "$base$path"
  done <"$scratch/webapp.paths"
  expect "100 MiB file" "200 $big_size" "$base/big.bin"
  expect "range" "206 65536" -H "Range: bytes=65536-131071" "$base/media.mp4"
  expect "revalidation" "304 0" -H "If-Modified-Since: $last_modified" "$base/1k.html"
  got=$(probe "$base/list/")
  [ "${got%% *}" = 200 ] || { note "$name: listing gave '$got'"; failed=1; }
  return "$failed"
}

# ---- wrk workloads -------------------------------------------------------------------------

workloads=(small webapp big ranges revalidate listing)
declare -A title unit target_text
title[small]="(1) 1 KiB file, 64 connections"
title[webapp]="(2) 20-file web app set, 256 conns"
title[big]="(3) 100 MiB file, 1 connection"
title[ranges]="(4) random 64 KiB ranges of 50 MiB"
title[revalidate]="(5) 304 If-Modified-Since, 64 conns"
title[listing]="(6) 5,000-entry listing, 64 conns"
for w in small webapp ranges revalidate listing; do unit[$w]="req/s"; target_text[$w]=">= 1.0x"; done
unit[big]="MB/s"
target_text[big]=">= 1.0x"
unit[idle]="B/conn"
target_text[idle]="<= 1.5x"
title[idle]="(7) $(sed ':a;s/\B[0-9]\{3\}\>/,&/;ta' <<<"$idle_count") idle keep-alive conns"

# Prints "requests_per_second megabytes_per_second errors" for one wrk run.
run_wrk() {
  local workload=$1 base=$2 duration=$3 connections threads args=()
  case "$workload" in
    small) connections=64; args=(-s "$bench_dir/report.lua" "$base/1k.html") ;;
    webapp) connections=256; args=(-s "$bench_dir/webapp.lua" "$base/" -- "$scratch/webapp.paths") ;;
    big) connections=1; args=(-s "$bench_dir/report.lua" "$base/big.bin") ;;
    ranges) connections=64; args=(-s "$bench_dir/ranges.lua" "$base/media.mp4" -- "$media_size") ;;
    revalidate)
      connections=64
      args=(-s "$bench_dir/report.lua" -H "If-Modified-Since: $last_modified" "$base/1k.html")
      ;;
    listing) connections=64; args=(-s "$bench_dir/report.lua" "$base/list/") ;;
  esac
  threads=$((wrk_threads < connections ? wrk_threads : connections))
  "${client_pin[@]}" wrk -t"$threads" -c"$connections" -d"${duration}s" --timeout 10s "${args[@]}" |
    awk '/^BENCH / {
      for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
      s = v["duration_us"] / 1e6
      printf "%.0f %.1f %d %d %d\n", v["requests"] / s, v["bytes"] / s / 1e6, v["errors"],
        v["requests"], v["bytes"]
    }'
}

clock_ticks=$(getconf CLK_TCK)
readonly clock_ticks

# CPU time, in clock ticks, that a server and its children (nginx's workers) have used.
cpu_ticks() {
  local pid total=0 task
  for pid in "$1" $(pgrep -P "$1" || true); do
    for task in /proc/"$pid"/task/*/stat; do
      total=$((total + $(awk '{ print $14 + $15 }' "$task" 2>/dev/null || echo 0)))
    done
  done
  echo "$total"
}

declare -A figures   # "workload server" -> space-separated figures of the rounds
declare -A cpu_costs # "workload server" -> server CPU microseconds per request (per MB for big)
declare -A errors    # "workload server" -> error count over the rounds
declare -A failures  # "workload server" -> runs that failed (any error reply or socket error)

measure_wrk() {
  local workload=$1 server=$2 base=$3 pid=$4 result rps mbps errs requests bytes before after
  run_wrk "$workload" "$base" "$warmup_seconds" >/dev/null
  before=$(cpu_ticks "$pid")
  result=$(run_wrk "$workload" "$base" "$seconds")
  after=$(cpu_ticks "$pid")
  read -r rps mbps errs requests bytes <<<"$result"
  if [ "${errs:-1}" -ne 0 ]; then
    # Error replies or socket errors: the run failed and gives no figure.
    failures["$workload $server"]=$(( ${failures["$workload $server"]:-0} + 1 ))
    errors["$workload $server"]=$(( ${errors["$workload $server"]:-0} + ${errs:-0} ))
    return
  fi
  local used_us=$(( (after - before) * 1000000 / clock_ticks ))
  if [ "$workload" = big ]; then
    figures["$workload $server"]+=" $mbps"
    cpu_costs["$workload $server"]+=" $(awk -v u="$used_us" -v b="$bytes" 'BEGIN { printf "%.0f", (b > 0 ? u / (b / 1e6) : 0) }')"
  else
    figures["$workload $server"]+=" $rps"
    cpu_costs["$workload $server"]+=" $(awk -v u="$used_us" -v r="$requests" 'BEGIN { printf "%.1f", (r > 0 ? u / r : 0) }')"
  fi
  errors["$workload $server"]=$(( ${errors["$workload $server"]:-0} + errs ))
}

# ---- nginx at its better setting -----------------------------------------------------------
# With tcp_nopush on, nginx holds a reply's header back for its body; on some workloads that
# stalls it (40 ms waits on 64 KiB ranges). Both settings run every workload; the table takes
# the better one per workload (the higher median rate of the runs that did not fail).

readonly nopush_settings=(off on)
declare -A nginx_setting  # workload -> the tcp_nopush setting in the table

choose_nginx_settings() {
  local w setting best best_rate rate
  for w in "${workloads[@]}"; do
    best="" best_rate=-1
    for setting in "${nopush_settings[@]}"; do
      rate=$(median <<<"${figures["$w nginx:$setting"]:-}")
      [ "$rate" = nan ] && rate=-1
      if awk -v a="$rate" -v b="$best_rate" 'BEGIN { exit !(a > b) }'; then
        best=$setting best_rate=$rate
      fi
    done
    [ -n "$best" ] || best=off  # every run of both failed: show the default's failures
    nginx_setting[$w]=$best
    figures["$w nginx"]=${figures["$w nginx:$best"]:-}
    cpu_costs["$w nginx"]=${cpu_costs["$w nginx:$best"]:-}
    errors["$w nginx"]=${errors["$w nginx:$best"]:-0}
    failures["$w nginx"]=${failures["$w nginx:$best"]:-0}
  done
}

print_nginx_settings() {
  echo "nginx with tcp_nopush off | on (medians of the runs that did not fail; failed runs):"
  local w setting line
  for w in "${workloads[@]}"; do
    line=""
    for setting in "${nopush_settings[@]}"; do
      line+=" $(median <<<"${figures["$w nginx:$setting"]:-}") ${unit[$w]} (${failures["$w nginx:$setting"]:-0}) |"
    done
    printf '  %-36s%s\n' "${title[$w]}" "${line% |}"
  done
  echo
}

# ---- idle connections ----------------------------------------------------------------------

# Bytes of resident memory per idle connection of a freshly started server.
measure_idle() {
  local server=$1 port pid before after line open
  port=$(free_port)
  if [ "$server" = ours ]; then start_ours "$port"; else start_nginx "$port"; fi
  pid=$server_pid
  sleep 0.5
  before=$(resident_kib "$pid")
  # The probe reads its standard input to its end before it lets the connections go.
  local to_probe from_probe
  rm -f "$scratch/idle.in" "$scratch/idle.out"
  mkfifo "$scratch/idle.in" "$scratch/idle.out"
  "${client_pin[@]}" "$bench_probe" idle "$port" "$idle_count" /1k.html \
    <"$scratch/idle.in" >"$scratch/idle.out" &
  local probe_pid=$!
  started+=("$probe_pid")
  exec {to_probe}>"$scratch/idle.in"
  exec {from_probe}<"$scratch/idle.out"
  read -r line <&"$from_probe" || line=""
  if [ "$line" != ready ]; then
    note "$server: could not open $idle_count idle connections"
    figures["idle $server"]+=" nan"
  else
    sleep 1
    after=$(resident_kib "$pid")
    figures["idle $server"]+=" $(((after - before) * 1024 / idle_count))"
  fi
  exec {to_probe}>&-
  read -r line open <&"$from_probe" || true
  exec {from_probe}<&-
  reap "$probe_pid"
  if [ "${open:-0}" != "$idle_count" ]; then
    note "$server: ${open:-0} of $idle_count idle connections were still open at the end"
    errors["idle $server"]=$(( ${errors["idle $server"]:-0} + 1 ))
  fi
  stop_server "$pid"
}

# ---- many ranges ---------------------------------------------------------------------------

many_ranges_held=()
many_ranges_cpu=()

# A Range header filling the header limit ("-1" parts) on a sparse 1 GiB file, on
# many_ranges_count connections of a fresh server: resident memory held per request while no
# client reads, and server CPU per request once every reply has been read whole. Ours only:
# nginx refuses a header section that long.
measure_many_ranges() {
  local port pid before after cpu_before line complete to_probe from_probe
  port=$(free_port)
  start_ours "$port"
  pid=$server_pid
  sleep 0.5
  before=$(resident_kib "$pid")
  cpu_before=$(cpu_ticks "$pid")
  rm -f "$scratch/ranges.in" "$scratch/ranges.out"
  mkfifo "$scratch/ranges.in" "$scratch/ranges.out"
  "${client_pin[@]}" "$bench_probe" ranges "$port" "$many_ranges_count" /sparse.bin \
    <"$scratch/ranges.in" >"$scratch/ranges.out" &
  local probe_pid=$!
  started+=("$probe_pid")
  exec {to_probe}>"$scratch/ranges.in"
  exec {from_probe}<"$scratch/ranges.out"
  read -r line <&"$from_probe" || line=""
  sleep 0.5
  after=$(resident_kib "$pid")
  exec {to_probe}>&-
  read -r line complete <&"$from_probe" || true
  exec {from_probe}<&-
  reap "$probe_pid"
  if [ "${complete:-0}" != "$many_ranges_count" ]; then
    note "many ranges: ${complete:-0} of $many_ranges_count replies came whole"
    errors["manyranges ours"]=$(( ${errors["manyranges ours"]:-0} + 1 ))
  fi
  many_ranges_held+=("$(( (after - before) / many_ranges_count ))")
  many_ranges_cpu+=("$(( ($(cpu_ticks "$pid") - cpu_before) * 1000 / clock_ticks / many_ranges_count ))")
  stop_server "$pid"
}

# ---- system calls per request --------------------------------------------------------------
# strace -f -c attached to every thread and process of a freshly started server while wrk
# loads it, then each system call's count divided by the replies wrk received in the same
# window. strace stops the server at every system call, so the rates collapse (to a few
# thousand requests a second or fewer) but the counts per request are the server's own.
# Opening and closing 64 connections inside the window would add about ten system calls
# each, at such rates a tenth of a call per request or more: wrk opens its connections and
# runs 1 s first, and window.lua counts only the replies that arrive between the moment
# strace holds every thread and the moment it is told to detach. Both edges are marked with
# the shell's own redirections, without starting a process, so that a busy machine does not
# widen them.
#
# The server is started by a holder process that then becomes strace (exec), so strace is the
# server's parent: with kernel.yama.ptrace_scope 1 a process may trace its descendants only,
# and a sibling started from this script could not attach.

readonly syscall_workloads=(small revalidate)
readonly syscall_seconds=$seconds
readonly attach_timeout=10         # seconds for strace to hold every thread
syscall_note=""                    # set when the row cannot be measured at all
declare -A syscall_rows            # "workload server" -> the figures, or why there are none

# The tasks (threads) of a server and of its children (nginx's workers).
server_tasks() {
  local pid task
  for pid in "$1" $(pgrep -P "$1" || true); do
    for task in /proc/"$pid"/task/*; do [ -e "$task" ] && echo "${task##*/}"; done
  done
}

# True when each of the tasks $2... is traced by the process $1. Reads /proc with the shell's
# own read, so that a poll takes well under a millisecond.
all_traced_by() {
  local tracer=$1 task key value
  shift
  [ $# -gt 0 ] || return 1
  for task in "$@"; do
    value=0
    while read -r key value; do [ "$key" = TracerPid: ] && break; done <"/proc/$task/status" ||
      return 1
    [ "$value" = "$tracer" ] || return 1
  done
}

# Ends a server that is no longer this script's child (its parent, strace, has exited) and
# waits for it to go.
end_orphan() {
  local pid=$1 end=$((SECONDS + ready_timeout)) state
  kill "$pid" 2>/dev/null || true
  while [ "$SECONDS" -lt "$end" ]; do
    state=$(awk '{ print $3 }' "/proc/$pid/stat" 2>/dev/null || echo gone)
    [ "$state" = gone ] || [ "$state" = Z ] && break
    sleep 0.05
  done
  reap "$pid"
}

# From strace -c's summary in $1 and the replies $2: the total per request, without the
# readiness waits, then each system call of at least 0.05 per request (with the failed share),
# the most frequent first, ties by name.
syscall_figures() {
  awk -v n="$2" '
    /^-/ { section++; next }
    section == 1 && NF >= 5 && $4 ~ /^[0-9]+$/ {
      name = $NF; calls[name] += $4; if (NF >= 6) failed[name] += $5; total += $4
      if (name ~ /^epoll_(p?wait|pwait2)$/) waits += $4
    }
    END {
      line = sprintf("total %.2f, without epoll_wait %.2f (epoll_wait %.2f)", total / n,
        (total - waits) / n, waits / n)
      sep = ": "
      while (1) {
        best = ""
        for (c in calls)
          if (best == "" || calls[c] > calls[best] || (calls[c] == calls[best] && c < best))
            best = c
        if (best == "" || calls[best] / n < 0.05) break
        line = line sep sprintf("%s %.2f", best, calls[best] / n)
        if (failed[best] / n >= 0.05) line = line sprintf(" (%.2f failed)", failed[best] / n)
        sep = ", "
        delete calls[best]
      }
      print line
    }' "$1"
}

# One window of workload $1 on a fresh server $2 (ours, nginx:off or nginx:on, the tcp_nopush
# setting); sets syscall_rows, or syscall_note when strace cannot attach.
measure_syscalls() {
  local workload=$1 server=$2 port dir status url args=()
  port=$(free_port)
  dir=$scratch/syscalls-$workload-$server
  mkdir -p "$dir"
  local go=$dir/go flag=$dir/window pid_file=$dir/server.pid
  [ "$server" = ours ] || write_nginx_conf "$port" "${server#nginx:}"

  # The holder: starts the server as its child, waits for the word, becomes strace.
  (
    trap 'kill "$child" 2>/dev/null; exit 143' TERM
    if [ "$server" = ours ]; then exec_ours "$port" & else exec_nginx "$port" & fi
    child=$!
    echo "$child" >"$pid_file"
    until [ -e "$go" ]; do sleep 0.01; done
    workers_of_child=$(pgrep -d, -P "$child" || true)
    exec "${client_pin[@]}" strace -f -c -q -o "$dir/summary" \
      -p "$child${workers_of_child:+,$workers_of_child}"
  ) 2>"$dir/strace.log" &
  local holder=$!
  started+=("$holder")
  local end=$((SECONDS + ready_timeout))
  until [ -s "$pid_file" ] || [ "$SECONDS" -ge "$end" ]; do sleep 0.01; done
  local pid
  pid=$(cat "$pid_file" 2>/dev/null || true)
  if [ -z "$pid" ]; then
    syscall_rows["$workload $server"]="not measured: the server did not start"
    stop_server "$holder"
    return
  fi
  started+=("$pid")
  if ! wait_listening "$port" "$pid" || ! check_server "$server" "http://127.0.0.1:$port"; then
    syscall_rows["$workload $server"]="FAILED: did not start or answered wrongly (notes above)"
    stop_server "$holder"
    end_orphan "$pid"
    return
  fi

  url=http://127.0.0.1:$port/1k.html
  status=200
  if [ "$workload" = revalidate ]; then
    status=304
    args=(-H "If-Modified-Since: $last_modified")
  fi
  # Long enough to outlast any window; ended by SIGINT below.
  local duration=$((warmup_seconds + attach_timeout + syscall_seconds + 60))
  "${client_pin[@]}" wrk -t"$wrk_threads" -c64 -d"${duration}s" --timeout 10s \
    -s "$bench_dir/window.lua" "${args[@]}" "$url" -- "$flag" "$status" >"$dir/wrk.out" 2>&1 &
  local wrk_pid=$!
  started+=("$wrk_pid")
  sleep "$warmup_seconds"

  local tasks
  mapfile -t tasks < <(server_tasks "$pid")
  touch "$go"
  end=$((SECONDS + attach_timeout))
  local attached=1
  until all_traced_by "$holder" "${tasks[@]}"; do
    if ! kill -0 "$holder" 2>/dev/null || [ "$SECONDS" -ge "$end" ]; then attached=0; break; fi
    sleep 0.01
  done
  if [ "$attached" = 1 ]; then
    : >"$flag"
    sleep "$syscall_seconds"
    echo closed >"$flag"
  fi
  kill -INT "$holder" 2>/dev/null || true
  reap "$holder"
  kill -INT "$wrk_pid" 2>/dev/null || true
  reap "$wrk_pid"
  end_orphan "$pid"

  if [ "$attached" = 0 ]; then
    local why
    why=$(grep -m1 -i 'ptrace\|attach\|permi' "$dir/strace.log" ||
      head -n1 "$dir/strace.log" || true)
    syscall_note="not measured: strace could not attach to $server (${why:-no message})"
    [[ "$why" != *"not permitted"* ]] || syscall_note+="; ptrace is not permitted here"
    return
  fi
  local _ replies unexpected requests errs
  read -r _ replies unexpected requests errs <<<"$(sed -n 's/^WINDOW //p' "$dir/wrk.out" |
    tr '=' ' ' | awk '{ print "x", $2, $4, $6, $8 }')"
  if [ -z "${replies:-}" ] || [ ! -s "$dir/summary" ]; then
    syscall_rows["$workload $server"]="not measured: wrk or strace gave no summary"
  elif [ "$errs" -ne 0 ] || [ "$unexpected" -ne 0 ]; then
    syscall_rows["$workload $server"]="FAILED: $errs error replies or socket errors"
    syscall_rows["$workload $server"]+=", $unexpected replies not $status"
  elif [ "$replies" -eq 0 ]; then
    syscall_rows["$workload $server"]="not measured: no reply arrived in the window"
  else
    syscall_rows["$workload $server"]="$(syscall_figures "$dir/summary" "$replies") [$replies requests]"
  fi
}

measure_all_syscalls() {
  [ "$run_syscalls" != 0 ] || return 0
  if ! command -v strace >/dev/null; then
    syscall_note="not measured: strace is missing (scripts/install-deps bench installs it)"
    return
  fi
  local w server
  for w in "${syscall_workloads[@]}"; do
    for server in ours "${nopush_settings[@]/#/nginx:}"; do
      note "system calls, ${title[$w]}: $server"
      measure_syscalls "$w" "$server"
      [ -z "$syscall_note" ] || return 0
    done
  done
}

print_syscall_rows() {
  [ "$run_syscalls" != 0 ] || return 0
  echo
  echo "System calls per request under load (strace -f -c attached for $syscall_seconds s to each server in"
  echo "turn, under wrk with 64 connections opened before; calls of at least 0.05 a request shown;"
  echo "nginx* is the setting in the table):"
  if [ -n "$syscall_note" ]; then
    echo "  $syscall_note"
    return
  fi
  local w server row_title name
  for w in "${syscall_workloads[@]}"; do
    row_title=${title[$w]}
    for server in ours "${nopush_settings[@]/#/nginx:}"; do
      name=$server
      if [ "$server" != ours ]; then
        name="nginx, tcp_nopush ${server#nginx:}"
        [ "${server#nginx:}" != "${nginx_setting[$w]}" ] || name+="*"
      fi
      printf '%-38s %-24s %s\n' "$row_title" "$name" "${syscall_rows["$w $server"]:-not measured}"
      row_title=""
    done
  done
}

# ---- start-up of the shipped program -------------------------------------------------------

startup_note=""
startup_ms=()
startup_rss=()

shell_display=""
shell_layout=""

# Starts Xvfb (no window manager) and lays out the installed program; sets shell_display
# and shell_layout, or startup_note when it cannot.
prepare_shell() {
  if [ ! -x "$shipped" ]; then
    startup_note="not measured: $shipped not built (QM_BUILD_SHELL=OFF)"
    return
  fi
  if ! command -v Xvfb >/dev/null; then
    startup_note="not measured: Xvfb is missing"
    return
  fi
  if curl -s -o /dev/null "http://127.0.0.1:$shell_port/"; then
    startup_note="not measured: port $shell_port is in use"
    return
  fi
  local display=""
  local n
  for n in $(seq 71 99); do
    if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then display=$n; break; fi
  done
  [ -n "$display" ] || { startup_note="not measured: no free X display"; return; }
  Xvfb ":$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
  local xvfb_pid=$!
  started+=("$xvfb_pid")
  local end=$((SECONDS + ready_timeout))
  until [ -e "/tmp/.X11-unix/X$display" ]; do
    [ "$SECONDS" -lt "$end" ] || { startup_note="not measured: Xvfb did not start"; return; }
    sleep 0.05
  done

  # The installed layout: the binary with the sample website beside it, and the web engine's
  # files kept in the scratch directory.
  local layout=$scratch/shell
  mkdir -p "$layout/home" "$layout/runtime"
  chmod 700 "$layout/runtime"
  cp "$shipped" "$layout/quillmarrow"
  cp -r "$sample_website" "$layout/website"
  shell_display=$display
  shell_layout=$layout
}

# Runs a command as a desktop session on the Xvfb display would, with HOME and the XDG
# directories of the web engine's cache, data and configuration under the directory $1.
in_session() {
  local home=$1
  shift
  env -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS DISPLAY=":$shell_display" \
    GDK_BACKEND=x11 HOME="$home" XDG_CONFIG_HOME="$home/.config" \
    XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" \
    XDG_RUNTIME_DIR="$shell_layout/runtime" "$@"
}

measure_startup() {
  [ -n "$shell_layout" ] || return 0
  local layout=$shell_layout round result ms rss
  for round in $(seq 1 "$rounds"); do
    result=$(in_session "$layout/home" \
      "$bench_probe" launch "$shell_port" "$start_timeout" "$layout/quillmarrow" || true)
    read -r _ ms _ rss _ <<<"$result"
    if [[ "$result" != first_answer_ms* ]]; then
      startup_note="not measured: the program gave '$result'"
      return
    fi
    startup_ms+=("$ms")
    startup_rss+=("$rss")
  done
}

# ---- the program as a user feels it, against MiniBrowser ----------------------------------
# Exec to window mapped, exec to first paint of the sample page and the proportional set size
# of the whole process tree a second after that, for the shipped program and for the web
# engine's own MiniBrowser on the same page from the same server core (bench_server on the
# program's port). Warm: a home used before; first launch: empty cache, data and
# configuration directories.

readonly window_timeout=60                # seconds for one launch to show the page
readonly window_peers=(ours minibrowser)
readonly window_figure_names=(mapped_warm painted_warm mapped_first painted_first pss_warm pss_first)
window_note=""
declare -A window_figures  # "figure peer" -> the figures of the rounds
window_polls=""            # the probe's grab intervals, ms

# One launch of $1 (ours or minibrowser) as $2 (warm or first) with the home $3; appends its
# figures to window_figures unless $4 is "prime". Fails when the launch gave no figures.
window_run() {
  local peer=$1 kind=$2 home=$3 record=${4:-} server="" result command
  mkdir -p "$home"
  if [ "$peer" = minibrowser ]; then
    "$bench_server" "$shell_layout/website" "$shell_port" "$cores" >/dev/null 2>>"$scratch/ours.log" &
    server=$!
    started+=("$server")
    wait_listening "$shell_port" "$server" / || { window_note="bench_server did not start"; return 1; }
    command=("$minibrowser" "http://localhost:$shell_port/")
  else
    command=("$shell_layout/quillmarrow")
  fi
  result=$(in_session "$home" "$bench_probe" window "$window_timeout" "${command[@]}" || true)
  [ -z "$server" ] || stop_server "$server"
  if [[ "$result" != mapped_ms* ]]; then
    window_note="not measured: $peer gave '$result'"
    return 1
  fi
  [ "$record" = prime ] && return 0
  local _ mapped painted pss poll
  read -r _ mapped _ painted _ pss _ _ _ poll <<<"$result"
  window_figures["mapped_$kind $peer"]+=" $mapped"
  window_figures["painted_$kind $peer"]+=" $painted"
  window_figures["pss_$kind $peer"]+=" $((pss / 1024))"
  window_polls+=" $poll"
}

measure_window() {
  if [ -z "$shell_layout" ]; then
    window_note=$startup_note
    return
  fi
  if [ ! -x "$minibrowser" ]; then
    window_note="not measured: $minibrowser is missing (libwebkit2gtk-4.1-0)"
    return
  fi
  local peer round order
  # A warm home for each: one launch first, not measured.
  for peer in "${window_peers[@]}"; do
    window_run "$peer" warm "$scratch/warm-$peer" prime || return 0
  done
  for round in $(seq 1 "$rounds"); do
    if [ $((round % 2)) -eq 1 ]; then order=(ours minibrowser); else order=(minibrowser ours); fi
    note "window, round $round of $rounds: ${order[*]}"
    for peer in "${order[@]}"; do
      window_run "$peer" warm "$scratch/warm-$peer" || return 0
      window_run "$peer" first "$(mktemp -d "$scratch/first-$peer.XXXXXX")" || return 0
    done
  done
}

print_window_rows() {
  declare -A row_title=(
    [mapped_warm]="(8) window mapped, warm"
    [painted_warm]="(8) first paint, warm"
    [mapped_first]="(8) window mapped, first launch"
    [painted_first]="(8) first paint, first launch"
    [pss_warm]="(8) memory (Pss, all processes), warm"
    [pss_first]="(8) memory, first launch")
  declare -A row_target=([painted_warm]="<= 1.0x" [painted_first]="<= 1.0x" [pss_warm]="<= 1.0x")
  echo
  if [ -n "$window_note" ]; then
    printf '%-38s %s\n' "(8) as a user feels it (Xvfb)" "$window_note"
    return
  fi
  echo "(8) the shipped program against MiniBrowser on the same page from the same server core,"
  echo "    under Xvfb without a window manager; paint polled every $(median <<<"$window_polls") ms (median):"
  printf '%-38s %16s %16s %8s %8s  %s\n' "" ours MiniBrowser ratio target met
  local f ours theirs ratio met unit target
  for f in "${window_figure_names[@]}"; do
    ours=$(median <<<"${window_figures["$f ours"]:-}")
    theirs=$(median <<<"${window_figures["$f minibrowser"]:-}")
    ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { if (b + 0 > 0) printf "%.2fx", a / b; else print "-" }')
    target=${row_target[$f]:--}
    met=""
    [ "$target" = - ] ||
      met=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { print (b > 0 && a / b <= 1.0) ? "yes" : "NO" }')
    unit=ms
    [[ "$f" != pss_* ]] || unit=MiB
    printf '%-38s %16s %16s %8s %8s  %s\n' "${row_title[$f]}" "$ours $unit" "$theirs $unit" \
      "$ratio" "$target" "$met"
  done
}

print_window_rounds() {
  [ -z "$window_note" ] || return 0
  local f
  for f in "${window_figure_names[@]}"; do
    printf '  (8) %-32s %s |%s\n' "$f" "${window_figures["$f ours"]:-}" \
      "${window_figures["$f minibrowser"]:-}"
  done
}

# ---- the table -----------------------------------------------------------------------------

median() {
  tr ' ' '\n' | awk NF | sort -g | awk '{ v[NR] = $1 } END {
    if (NR == 0) { print "nan"; exit }
    if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

print_table() {
  local nginx_version
  nginx_version=$(nginx -v 2>&1 | sed 's|.*/||')
  echo
  echo "Content server core vs nginx $nginx_version, $workers workers each; $pinning (nproc $cores)"
  echo "wrk: $wrk_threads threads at most, ${seconds} s per run after a ${warmup_seconds} s warm-up;" \
    "medians of $rounds alternating rounds"
  echo
  printf '%-38s %16s %16s %8s %8s  %s\n' workload ours nginx ratio target met
  local w ours theirs ratio met flag
  for w in "${workloads[@]}" idle; do
    ours=$(median <<<"${figures["$w ours"]:-}")
    theirs=$(median <<<"${figures["$w nginx"]:-}")
    ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { if (b + 0 > 0) printf "%.2fx", a / b; else print "-" }')
    if [ "$w" = idle ]; then
      met=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { print (b > 0 && a / b <= 1.5) ? "yes" : "NO" }')
    else
      met=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { print (b > 0 && a / b >= 1.0) ? "yes" : "NO" }')
    fi
    flag=""
    local s
    for s in ours nginx; do
      if [ "${failures["$w $s"]:-0}" -ne 0 ]; then
        met=FAILED
        flag+=" ($s: ${failures["$w $s"]} of $rounds runs failed, ${errors["$w $s"]} errors)"
      elif [ "${errors["$w $s"]:-0}" -ne 0 ]; then
        flag+=" ($s: ${errors["$w $s"]} errors)"
      fi
    done
    [ -z "${nginx_setting[$w]:-}" ] || flag+=" [nginx tcp_nopush ${nginx_setting[$w]}]"
    printf '%-38s %16s %16s %8s %8s  %s\n' "${title[$w]}" "$ours ${unit[$w]}" \
      "$theirs ${unit[$w]}" "$ratio" "${target_text[$w]}" "$met$flag"
  done
  if [ -n "$startup_note" ]; then
    printf '%-38s %s\n' "(8) exec to first answer (Xvfb)" "$startup_note"
  else
    local ms rss
    ms=$(median <<<"${startup_ms[*]}")
    rss=$(median <<<"${startup_rss[*]}")
    printf '%-38s %16s %16s\n' "(8) exec to first answer (Xvfb)" "$ms ms" "-"
    printf '%-38s %16s %16s\n' "(8) resident memory then" "$((${rss%.*} / 1024)) MiB" "-"
  fi
  print_window_rows
  printf '%-38s %16s %16s  %s\n' "(9) ranges at the header limit" \
    "$(median <<<"${many_ranges_held[*]}") KiB/req" "-" \
    "held while unread; $(median <<<"${many_ranges_cpu[*]}") ms CPU/req; ${errors["manyranges ours"]:-0} errors"
  echo
  echo "Server CPU time for the same work (medians; lower is better; less disturbed than the rates"
  echo "by other load on the machine):"
  local cost_unit
  for w in "${workloads[@]}"; do
    ours=$(median <<<"${cpu_costs["$w ours"]:-}")
    theirs=$(median <<<"${cpu_costs["$w nginx"]:-}")
    ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { if (b + 0 > 0) printf "%.2fx", a / b; else print "-" }')
    cost_unit="us/req"
    [ "$w" = big ] && cost_unit="us/MB"
    printf '%-38s %16s %16s %8s\n' "${title[$w]}" "$ours $cost_unit" "$theirs $cost_unit" "$ratio"
  done
  print_syscall_rows
  echo
  print_nginx_settings
  echo "Each round's figures (ours | nginx at its better setting; (8): ours | MiniBrowser):"
  for w in "${workloads[@]}" idle; do
    printf '  %-36s %s |%s\n' "${title[$w]}" "${figures["$w ours"]:-}" "${figures["$w nginx"]:-}"
  done
  print_window_rounds
  echo "Load average: $load_before at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end"
  echo
}

# ---- the run -------------------------------------------------------------------------------

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
note "making the site in $scratch"
make_site

ours_port=$(free_port)
start_ours "$ours_port"
ours_pid=$server_pid
declare -A nginx_ports nginx_pids
for setting in "${nopush_settings[@]}"; do
  nginx_ports[$setting]=$(free_port)
  start_nginx "${nginx_ports[$setting]}" "$setting"
  nginx_pids[$setting]=$server_pid
done

check_server ours "http://127.0.0.1:$ours_port" || { note "our server answers wrongly"; exit 1; }
for setting in "${nopush_settings[@]}"; do
  check_server "nginx (tcp_nopush $setting)" "http://127.0.0.1:${nginx_ports[$setting]}" ||
    { note "nginx answers wrongly"; exit 1; }
done

for round in $(seq 1 "$rounds"); do
  # Alternate which server goes first, so that neither always meets a warmer machine.
  if [ $((round % 2)) -eq 1 ]; then order=(ours nginx:off nginx:on); else order=(nginx:on nginx:off ours); fi
  note "round $round of $rounds: ${order[*]}"
  for w in "${workloads[@]}"; do
    for server in "${order[@]}"; do
      if [ "$server" = ours ]; then
        port=$ours_port pid=$ours_pid
      else
        port=${nginx_ports[${server#nginx:}]} pid=${nginx_pids[${server#nginx:}]}
      fi
      measure_wrk "$w" "$server" "http://127.0.0.1:$port" "$pid"
    done
  done
done
stop_server "$ours_pid"
for setting in "${nopush_settings[@]}"; do stop_server "${nginx_pids[$setting]}"; done
choose_nginx_settings

for round in $(seq 1 "$rounds"); do
  if [ $((round % 2)) -eq 1 ]; then order=(ours nginx); else order=(nginx ours); fi
  note "idle connections, round $round of $rounds"
  for server in "${order[@]}"; do measure_idle "$server"; done
done

for round in $(seq 1 "$rounds"); do
  note "many ranges, round $round of $rounds"
  measure_many_ranges
done

measure_all_syscalls

note "start-up of the shipped program"
prepare_shell
measure_startup
measure_window

print_table

if [ "$run_micro" != 0 ] && [ -x "$micro_bench" ]; then
  echo "Micro-benchmarks:"
  "${server_pin[@]}" "$micro_bench" --benchmark_min_time=0.2 2>/dev/null
fi
