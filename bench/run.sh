#!/usr/bin/env bash
# The content server core against nginx: builds nothing, runs everything, prints one table.
#   bench/run.sh BUILD_DIR
# BUILD_DIR holds bench/bench_server, bench/bench_probe, bench/micro_bench and, for the start-up
# workload, the shipped quillmarrow. Environment: BENCH_SECONDS (each wrk run, default 5),
# BENCH_ROUNDS (alternating rounds, default 3), BENCH_WORKERS (workers of each server,
# default 2), BENCH_IDLE (idle connections, default 10000), BENCH_MICRO (0 skips the
# micro-benchmarks), BENCH_KEEP (set: keep the scratch directory with the site, the nginx
# configuration and the logs). Only loopback addresses are used; every process started here is
# ended on exit.
set -euo pipefail

readonly build=${1:?usage: bench/run.sh BUILD_DIR}
bench_dir=$(cd "$(dirname "$0")" && pwd)
readonly bench_dir
readonly seconds=${BENCH_SECONDS:-5}
readonly rounds=${BENCH_ROUNDS:-3}
readonly workers=${BENCH_WORKERS:-2}
readonly idle_count=${BENCH_IDLE:-10000}
readonly run_micro=${BENCH_MICRO:-1}
readonly warmup_seconds=1
readonly shell_port=52064        # fixed in the shipped program
readonly start_timeout=30        # seconds for the shipped program's first answer
readonly ready_timeout=10        # seconds for a server to start listening

readonly bench_server=$build/bench/bench_server
readonly bench_probe=$build/bench/bench_probe
readonly micro_bench=$build/bench/micro_bench
readonly shipped=$build/quillmarrow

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
  local port=$1 pid=$2 end=$((SECONDS + ready_timeout))
  until curl -s -o /dev/null "http://127.0.0.1:$port/1k.html"; do
    kill -0 "$pid" 2>/dev/null || { note "server on port $port exited"; return 1; }
    [ "$SECONDS" -lt "$end" ] || { note "server on port $port did not start"; return 1; }
    sleep 0.05
  done
}

# Starts our server core; sets server_pid.
start_ours() {
  local port=$1
  "${server_pin[@]}" "$bench_server" "$site" "$port" "$workers" >/dev/null 2>>"$scratch/ours.log" &
  server_pid=$!
  started+=("$server_pid")
  wait_listening "$port" "$server_pid"
}

# Starts nginx with a configuration of its own in the scratch directory; sets server_pid.
start_nginx() {
  local port=$1 dir=$scratch/nginx-$1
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
  "${server_pin[@]}" nginx -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf" \
    >/dev/null 2>>"$dir/error.log" &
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

measure_wrk() {
  local workload=$1 server=$2 base=$3 pid=$4 result rps mbps errs requests bytes before after
  run_wrk "$workload" "$base" "$warmup_seconds" >/dev/null
  before=$(cpu_ticks "$pid")
  result=$(run_wrk "$workload" "$base" "$seconds")
  after=$(cpu_ticks "$pid")
  read -r rps mbps errs requests bytes <<<"$result"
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

# ---- start-up of the shipped program -------------------------------------------------------

startup_note=""
startup_ms=()
startup_rss=()

measure_startup() {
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
  cp -r "$build/website" "$layout/website" 2>/dev/null || mkdir -p "$layout/website"
  local round result ms rss
  for round in $(seq 1 "$rounds"); do
    result=$(env -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS DISPLAY=":$display" \
      GDK_BACKEND=x11 HOME="$layout/home" XDG_CONFIG_HOME="$layout/home/.config" \
      XDG_DATA_HOME="$layout/home/.local/share" XDG_CACHE_HOME="$layout/home/.cache" \
      XDG_RUNTIME_DIR="$layout/runtime" \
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
    [ "${errors["$w ours"]:-0}" -eq 0 ] || flag+=" (ours: ${errors["$w ours"]} errors)"
    [ "${errors["$w nginx"]:-0}" -eq 0 ] || flag+=" (nginx: ${errors["$w nginx"]} errors)"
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
  echo
  echo "Each round's figures (ours | nginx):"
  for w in "${workloads[@]}" idle; do
    printf '  %-36s %s |%s\n' "${title[$w]}" "${figures["$w ours"]:-}" "${figures["$w nginx"]:-}"
  done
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
nginx_port=$(free_port)
start_nginx "$nginx_port"
nginx_pid=$server_pid

check_server ours "http://127.0.0.1:$ours_port" || { note "our server answers wrongly"; exit 1; }
check_server nginx "http://127.0.0.1:$nginx_port" || { note "nginx answers wrongly"; exit 1; }

for round in $(seq 1 "$rounds"); do
  # Alternate which server goes first, so that neither always meets a warmer machine.
  if [ $((round % 2)) -eq 1 ]; then order=(ours nginx); else order=(nginx ours); fi
  note "round $round of $rounds: ${order[*]}"
  for w in "${workloads[@]}"; do
    for server in "${order[@]}"; do
      if [ "$server" = ours ]; then port=$ours_port pid=$ours_pid; else port=$nginx_port pid=$nginx_pid; fi
      measure_wrk "$w" "$server" "http://127.0.0.1:$port" "$pid"
    done
  done
done
stop_server "$ours_pid"
stop_server "$nginx_pid"

for round in $(seq 1 "$rounds"); do
  if [ $((round % 2)) -eq 1 ]; then order=(ours nginx); else order=(nginx ours); fi
  note "idle connections, round $round of $rounds"
  for server in "${order[@]}"; do measure_idle "$server"; done
done

for round in $(seq 1 "$rounds"); do
  note "many ranges, round $round of $rounds"
  measure_many_ranges
done

note "start-up of the shipped program"
measure_startup

print_table

if [ "$run_micro" != 0 ] && [ -x "$micro_bench" ]; then
  echo "Micro-benchmarks:"
  "${server_pin[@]}" "$micro_bench" --benchmark_min_time=0.2 2>/dev/null
fi
