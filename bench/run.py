#!/usr/bin/env python3
"""The content server core against nginx: builds nothing, runs everything, prints one table.

    bench/run.py [--only NAME[,NAME...]] BUILD_DIR

BUILD_DIR holds bench/bench_server, bench/bench_floor, bench/bench_probe, bench/micro_bench
and, for the start-up workload, the shipped quillmarrow. --only runs the named workloads and
sections alone (the names are in SECTIONS below). Environment: BENCH_SECONDS (each wrk run,
default 5), BENCH_ROUNDS (alternating rounds, default 3), BENCH_WORKERS (workers of each
server, default 2), BENCH_IDLE (idle connections, default 10000), BENCH_NEIGHBOUR_SECONDS
(each neighbours run, default 10), BENCH_MICRO=0 (no micro-benchmarks), BENCH_SYSCALLS=0 (no
system calls per request), BENCH_KEEP=1 (keep the scratch directory: site, nginx
configurations, logs, strace's summaries), BENCH_MINIBROWSER (the peer of the window
workload), BENCH_SHELL=OFF (no start-up workload). Only loopback addresses are used; every
process started here is ended on exit, also on Ctrl-C.
"""
import argparse
import atexit
import base64
import calendar
import dataclasses
import email.utils
import grp
import http.client
import os
import pwd
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
SECONDS = int(os.environ.get("BENCH_SECONDS", "5"))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "3"))
WORKERS = int(os.environ.get("BENCH_WORKERS", "2"))
IDLE_COUNT = int(os.environ.get("BENCH_IDLE", "10000"))
RUN_MICRO = os.environ.get("BENCH_MICRO", "1") != "0"
RUN_SYSCALLS = os.environ.get("BENCH_SYSCALLS", "1") != "0"
KEEP = bool(os.environ.get("BENCH_KEEP"))
RUN_SHELL = os.environ.get("BENCH_SHELL", "ON") != "OFF"
MINIBROWSER = os.environ.get("BENCH_MINIBROWSER",
                             "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser")
WARMUP = 1             # seconds of wrk before each measured run
SHELL_PORT = 52064     # fixed in the shipped program: the start-up workload's port, no other's
READY_TIMEOUT = 10     # seconds for a server to listen, or strace to hold every thread

# ---- the site every server serves ---------------------------------------------------------

MIB = 1 << 20
FIXED_TIME = calendar.timegm((2024, 1, 15, 10, 0, 0))
LAST_MODIFIED = email.utils.formatdate(FIXED_TIME, usegmt=True)
BIG_SIZE, MEDIA_SIZE, SPARSE_SIZE = 100 * MIB, 50 * MIB, 1024 * MIB
LISTINGS = {"list": 5000, "list-2k": 2000, "big-dir": 100000}  # directory: empty files in it
# 20 files from 3 KiB to 300 KiB, sizes spread evenly on a log scale.
WEBAPP = [(f"/app/asset-{i:02d}.{('html', 'css', 'js', 'woff2', 'svg', 'webp', 'json')[i % 7]}",
           round(3072 * 100 ** (i / 19))) for i in range(20)]
IMS = {"If-Modified-Since": LAST_MODIFIED}


@dataclasses.dataclass(frozen=True)
class Workload:
    name: str
    title: str
    path: str            # what wrk asks for
    script: tuple        # wrk's Lua script and its arguments (the idle workload: none)
    connections: int
    unit: str
    checks: tuple        # (path, request headers, status, body length or None: any)
    goal: tuple          # (">=" or "<=", ratio of ours to nginx)
    floor: bool = False  # the floor serves it too (whole files only)
    headers: dict = dataclasses.field(default_factory=dict)  # what wrk adds to each request


W = Workload
WORKLOADS = [
    W("small", "(1) 1 KiB file, 64 connections", "/1k.html", ("report.lua",), 64, "req/s",
      (("/1k.html", {}, 200, 1024),), (">=", 1.0), floor=True),
    W("webapp", "(2) 20-file web app set, 256 conns", "/", ("webapp.lua", "webapp.paths"), 256,
      "req/s", tuple((path, {}, 200, size) for path, size in WEBAPP), (">=", 1.0), floor=True),
    W("big", "(3) 100 MiB file, 1 connection", "/big.bin", ("report.lua",), 1, "MB/s",
      (("/big.bin", {}, 200, BIG_SIZE),), (">=", 1.0), floor=True),
    W("ranges", "(4) random 64 KiB ranges of 50 MiB", "/media.mp4",
      ("ranges.lua", str(MEDIA_SIZE)), 64, "req/s",
      (("/media.mp4", {"Range": "bytes=65536-131071"}, 206, 65536),), (">=", 1.0)),
    W("revalidate", "(5) 304 If-Modified-Since, 64 conns", "/1k.html", ("report.lua",), 64,
      "req/s", (("/1k.html", IMS, 304, 0),), (">=", 1.0), floor=True, headers=IMS),
    W("listing", "(6) 5,000-entry listing, 64 conns", "/list/", ("report.lua",), 64, "req/s",
      (("/list/", {}, 200, None),), (">=", 1.0)),
    W("idle", f"(7) {IDLE_COUNT:,} idle keep-alive conns", "/1k.html", (), IDLE_COUNT, "B/conn",
      (("/1k.html", {}, 200, 1024),), ("<=", 1.5)),
]
RATE_WORKLOADS = [w for w in WORKLOADS if w.script]


def serves(workload, peer):
    return workload.floor or peer != "floor"


BY_NAME = {w.name: w for w in WORKLOADS}
# nginx with tcp_nopush off and on; the floor (floor.c): every request opens, stats and closes
# its file, with the least work and system calls our rules allow.
PEERS = ["ours", "nginx:off", "nginx:on", "floor"]
SECTIONS = [w.name for w in WORKLOADS] + ["startup", "window", "manyranges", "syscalls",
                                          "neighbours", "hostile", "micro"]

# The neighbours: on ONE event loop of each server, the wait of a small request fetched every
# 20 ms on a connection of its own, beside each of these clients in turn (bench_probe
# neighbour). Target: worst <= 5 ms, and a median no more than 3 times that with no neighbour.
NEIGHBOURS = [
    ("nothing", ()),
    ("a 1 GiB download, again and again", ("download", "/sparse.bin")),
    ("a 100,000-entry listing, again and again", ("listing", "/big-dir/")),
    ("16 KiB of pipelined HEAD, 2,000 entries", ("head", "/list-2k/")),
]
NEIGHBOUR_PEERS = ["ours", "nginx:off"]
NEIGHBOUR_SECONDS = float(os.environ.get("BENCH_NEIGHBOUR_SECONDS", "10"))
NEIGHBOUR_CHECKS = (("/1k.html", {}, 200, 1024), ("/big-dir/", {}, 200, None),
                    ("/list-2k/", {}, 200, None), ("/sparse.bin", {"Range": "bytes=0-0"}, 206, 1))
WORST_WAIT_MS, MEDIAN_TIMES_ALONE = 5, 3


def make_site(site):
    os.makedirs(f"{site}/app")
    text = base64.b64encode(os.urandom(1024)).decode()
    write(f"{site}/1k.html", "\n".join(text[i:i + 64] for i in range(0, len(text), 64))[:1024])
    for path, size in [("/big.bin", BIG_SIZE), ("/media.mp4", MEDIA_SIZE), *WEBAPP]:
        with open(site + path, "wb") as out:
            for offset in range(0, size, MIB):
                out.write(os.urandom(min(MIB, size - offset)))
    write(f"{SCRATCH}/webapp.paths", "".join(path + "\n" for path, _ in WEBAPP))
    os.truncate(write(f"{site}/sparse.bin", ""), SPARSE_SIZE)
    for directory, count in LISTINGS.items():
        os.mkdir(f"{site}/{directory}")
        for i in range(1, count + 1):
            os.close(os.open(f"{site}/{directory}/entry-{i:06d}.txt", os.O_CREAT | os.O_WRONLY))
    os.utime(site, (FIXED_TIME, FIXED_TIME))
    for top, directories, files in os.walk(site):
        for name in directories + files:
            os.utime(os.path.join(top, name), (FIXED_TIME, FIXED_TIME))


def write(path, text):
    with open(path, "w") as out:
        out.write(text)
    return path


# ---- processes: every one started here is ended on exit ---------------------------------

STARTED = []    # the processes started here and not yet ended
STRAYS = set()  # servers whose parent (strace) has gone: ended by their pid


def start(command, cores=None, **options):
    if cores:
        command = ["taskset", "-c", cores, *command]
    process = subprocess.Popen(command, **options)
    STARTED.append(process)
    return process


def end(process, sig=signal.SIGTERM, grace=10):
    """Ends a process started here (sig None: closes its standard input and waits); returns
    what it wrote to its pipe, if it has one."""
    if process not in STARTED:
        return None
    STARTED.remove(process)
    if sig and process.poll() is None:
        process.send_signal(sig)
    try:
        return process.communicate(timeout=grace)[0]
    except subprocess.TimeoutExpired:
        process.kill()
    try:
        return process.communicate(timeout=grace)[0]
    except subprocess.TimeoutExpired:  # something it started still holds its pipe
        process.wait()
        return None


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


def end_stray(pid):
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            break
        if wait_until(lambda: not alive(pid), READY_TIMEOUT):
            break
    STRAYS.discard(pid)


def end_everything():
    for process in reversed(STARTED[:]):
        end(process, grace=3)
    for pid in list(STRAYS):
        end_stray(pid)
    if not KEEP and SCRATCH:
        shutil.rmtree(SCRATCH, ignore_errors=True)


def wait_until(condition, seconds, pause=0.01):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(pause)
    return True


def note(text):
    print(f"bench: {text}", file=sys.stderr, flush=True)


# ---- cores -------------------------------------------------------------------------------

def cpu_list(cpus):
    """taskset's form of a list of CPUs: "0-1", "2-14"."""
    runs = []
    for cpu in cpus:
        if runs and cpu == runs[-1][1] + 1:
            runs[-1][1] = cpu
        else:
            runs.append([cpu, cpu])
    return ",".join(f"{a}-{b}" if b > a else f"{a}" for a, b in runs)


CPUS = sorted(os.sched_getaffinity(0))
if len(CPUS) >= WORKERS + 2:
    SERVER_CORES, CLIENT_CORES = cpu_list(CPUS[:WORKERS]), cpu_list(CPUS[WORKERS:])
    PINNING = f"servers on cores {SERVER_CORES}, wrk on cores {CLIENT_CORES}"
    WRK_THREADS = min(8, len(CPUS) - WORKERS)
else:
    SERVER_CORES = CLIENT_CORES = None
    PINNING = (f"NOT SEPARATED: {len(CPUS)} cores are too few to keep {WORKERS} workers and wrk "
               "apart")
    WRK_THREADS = min(8, len(CPUS))

# ---- servers -----------------------------------------------------------------------------


@dataclasses.dataclass
class Server:
    peer: str
    port: int
    process: subprocess.Popen

    @property
    def pid(self):
        return self.process.pid


def free_port():
    while True:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if port != SHELL_PORT:
            return port


def nginx_command(port, nopush, workers, site):
    """nginx with a configuration of its own for `port` in the scratch directory."""
    directory = f"{SCRATCH}/nginx-{port}"
    os.makedirs(directory, exist_ok=True)
    user = (f"user {pwd.getpwuid(os.getuid()).pw_name} {grp.getgrgid(os.getgid()).gr_name};"
            if os.getuid() == 0 else "")
    descriptors = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    write(f"{directory}/nginx.conf", f"""daemon off;
master_process on;
{user}
worker_processes {workers};
worker_rlimit_nofile {min(descriptors, 1 << 20)};
pid {directory}/nginx.pid;
error_log {directory}/error.log;
events {{ worker_connections {IDLE_COUNT + 1024}; }}
http {{
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  access_log off;
  sendfile on;
  tcp_nopush {nopush};
  etag off;
  keepalive_requests 2000000000;
  keepalive_timeout 3600s;
  client_body_temp_path {directory}/body;
  proxy_temp_path {directory}/proxy;
  fastcgi_temp_path {directory}/fastcgi;
  uwsgi_temp_path {directory}/uwsgi;
  scgi_temp_path {directory}/scgi;
  server {{
    listen 127.0.0.1:{port} backlog=4096;
    root {site};
    autoindex on;
  }}
}}
""")
    return ["nginx", "-p", directory, "-e", f"{directory}/error.log", "-c",
            f"{directory}/nginx.conf"]


def server_command(peer, port, workers=WORKERS, site=None):
    site = site or SITE
    if peer in ("ours", "floor"):
        program = "bench_server" if peer == "ours" else "bench_floor"
        return [f"{BUILD}/bench/{program}", site, str(port), str(workers)]
    return nginx_command(port, peer.split(":")[1], workers, site)


def start_server(peer, workers=WORKERS, cores=SERVER_CORES, site=None, port=None):
    port = port or free_port()
    process = start(server_command(peer, port, workers, site), cores, stdout=subprocess.DEVNULL,
                    stderr=open(f"{SCRATCH}/{peer}.log", "a"))
    server = Server(peer, port, process)
    try:
        wait_listening(port, process.pid)
    except Failed:
        stop_server(server)
        raise
    return server


def stop_server(server):
    end(server.process)


class Failed(Exception):
    """A run that gives no figure, and why."""


def answers(port):
    try:
        socket.create_connection(("127.0.0.1", port), 1).close()
        return True
    except OSError:
        return False


def wait_listening(port, pid):
    def listening():
        if not alive(pid):
            raise Failed(f"server on port {port} exited")
        return answers(port)
    if not wait_until(listening, READY_TIMEOUT, 0.05):
        raise Failed(f"server on port {port} did not start")


def fetch(port, path, headers):
    """(status, header fields, body) of a GET on a connection of its own."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        connection.request("GET", path, headers=headers)
        reply = connection.getresponse()
        return reply.status, reply.getheaders(), reply.read()
    finally:
        connection.close()


def check(checks, port, ours=None):
    """What is wrong with a server's replies to a workload's requests (its checks; nothing:
    []). With the port of ours, also every header field that differs from ours (Date but by
    its value)."""
    def fields(reply):
        return [(name, "" if name == "Date" else value) for name, value in reply[1]]
    problems = []
    for path, headers, status, length in checks:
        try:
            reply = fetch(port, path, headers)
            reference = fetch(ours, path, headers) if ours else reply
        except (OSError, http.client.HTTPException) as error:
            problems.append(f"{path}: {error!r}")
            continue
        got, _, body = reply
        if got != status or (length is not None and len(body) != length):
            problems.append(f"{path}: {got} with {len(body)} bytes, expected {status}"
                            + (f" with {length}" if length is not None else ""))
        if fields(reply) != fields(reference):
            problems.append(f"{path}: header {fields(reply)}, ours {fields(reference)}")
    return problems


# ---- measuring -----------------------------------------------------------------------------


def usage(pid):
    """(CPU seconds, resident KiB) of a process and its children (nginx's workers): user plus
    system time of all their threads, and the sum of their VmRSS."""
    cpu = resident = 0
    for p in [pid, *children(pid)]:
        try:
            with open(f"/proc/{p}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{p}/status") as status:
                resident += next((int(line.split()[1]) for line in status
                                  if line.startswith("VmRSS:")), 0)
        except (FileNotFoundError, ProcessLookupError):
            continue
        cpu += (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return cpu, resident


def children(pid):
    found = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/stat") as stat:
                if int(stat.read().rsplit(")", 1)[1].split()[1]) == pid:
                    found.append(int(entry))
        except (FileNotFoundError, ProcessLookupError):
            pass
    return found


def wrk(workload, port, seconds, script=None, until_signalled=False):
    """Runs wrk for a workload; its last line of figures as a dict, or None when it gave none.
    With until_signalled, returns the running process instead."""
    script = script or workload.script
    command = ["wrk", f"-t{min(WRK_THREADS, workload.connections)}", f"-c{workload.connections}",
               f"-d{seconds}s", "--timeout", "10s", "-s", f"{BENCH_DIR}/{script[0]}"]
    for name, value in workload.headers.items():
        command += ["-H", f"{name}: {value}"]
    command += [f"http://127.0.0.1:{port}{workload.path}", "--", *script[1:]]
    process = start(command, CLIENT_CORES, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                    text=True, cwd=SCRATCH)
    if until_signalled:
        return process
    out = end(process, sig=None, grace=seconds + 60)
    if (figures := figures_line(out, "BENCH")) is None:
        note(f"wrk on port {port} gave no figures: {out.strip().splitlines()[-1:]}")
    return figures


def figures_line(out, tag):
    match = re.search(rf"^{tag} (.*)$", out or "", re.M)
    return {k: int(v) for k, v in re.findall(r"(\w+)=(\d+)", match[1])} if match else None


@dataclasses.dataclass
class Runs:
    """What the rounds of one workload gave one peer: the figures of the runs that did not
    fail, why each other run failed, and what was wrong with its replies before any run."""
    figures: list = dataclasses.field(default_factory=list)
    cpu: list = dataclasses.field(default_factory=list)
    failed: list = dataclasses.field(default_factory=list)
    wrong: list = dataclasses.field(default_factory=list)

    def failures(self):
        reasons = [f"{why} ({self.failed.count(why)}x)" for why in dict.fromkeys(self.failed)]
        return f"{len(self.failed)} of {ROUNDS} runs FAILED: {'; '.join(reasons)}"


RESULTS = {}  # (workload name, peer) -> Runs


def runs(name, peer):
    return RESULTS.setdefault((name, peer), Runs())


def measure_rate(workload, server):
    record = runs(workload.name, server.peer)
    wrk(workload, server.port, WARMUP)
    cpu_before = usage(server.pid)[0]
    result = wrk(workload, server.port, SECONDS)
    cpu = usage(server.pid)[0] - cpu_before
    if result is None or result["errors"]:
        record.failed.append(f"{result['errors']} errors" if result else "no figures from wrk")
        return
    seconds = result["duration_us"] / 1e6
    if workload.unit == "MB/s":
        megabytes = result["bytes"] / 1e6
        record.figures.append(megabytes / seconds)
        record.cpu.append(cpu * 1e6 / megabytes)
    else:
        record.figures.append(result["requests"] / seconds)
        record.cpu.append(cpu * 1e6 / result["requests"])


def measure_rates(workloads):
    """Every round runs each workload against every peer, the order alternating."""
    servers = [start_server(peer) for peer in PEERS]
    try:
        for w in workloads:
            for server in (s for s in servers if serves(w, s.peer)):
                ours = servers[0].port if server.peer == "floor" else None
                runs(w.name, server.peer).wrong = check(w.checks, server.port, ours)
        for round_ in range(ROUNDS):
            order = servers if round_ % 2 == 0 else servers[::-1]
            note(f"round {round_ + 1} of {ROUNDS}: {' '.join(s.peer for s in order)}")
            for w in workloads:
                for server in order:
                    if serves(w, server.peer) and not runs(w.name, server.peer).wrong:
                        measure_rate(w, server)
    finally:
        for server in servers:
            stop_server(server)


def probe(*arguments, cores=CLIENT_CORES, **options):
    """bench_probe with pipes to its standard input and output."""
    return start([f"{BUILD}/bench/bench_probe", *map(str, arguments)], cores,
                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, **options)


def measure_held(server, command, settle):
    """Starts a bench_probe that holds connections open (idle, ranges) on a fresh server and
    lets them go once it said "ready": (resident KiB before, then, CPU seconds from the
    start to the end, the probe's last line)."""
    time.sleep(0.5)
    cpu_before, before = usage(server.pid)
    held = probe(*command)
    ready = held.stdout.readline().strip() == "ready"
    time.sleep(settle)
    then = usage(server.pid)[1]
    last = end(held, sig=None, grace=120).split()
    return before, then, usage(server.pid)[0] - cpu_before, (last if ready else [])


def measure_idle(workload, peer):
    """Resident memory per idle keep-alive connection of a freshly started server."""
    record = runs(workload.name, peer)
    server = start_server(peer)
    try:
        record.wrong = record.wrong or check(workload.checks, server.port)
        if record.wrong:
            return
        before, then, _, last = measure_held(
            server, ("idle", server.port, IDLE_COUNT, workload.path), 1)
        if last != ["still_open", str(IDLE_COUNT)]:
            record.failed.append(" ".join(last) or "could not open them all")
        else:
            record.figures.append((then - before) * 1024 / IDLE_COUNT)
    finally:
        stop_server(server)


MANY_RANGES = Runs()  # figures: KiB held per request while unread; cpu: ms per request
MANY_RANGES_CONNECTIONS = 8


def measure_many_ranges():
    """A Range header filling the header limit on a sparse 1 GiB file, on a few connections of
    a fresh server (ours only: nginx refuses a header section that long)."""
    server = start_server("ours")
    try:
        before, then, cpu, last = measure_held(
            server, ("ranges", server.port, MANY_RANGES_CONNECTIONS, "/sparse.bin"), 0.5)
        if last != ["complete", str(MANY_RANGES_CONNECTIONS)]:
            MANY_RANGES.failed.append(" ".join(last) or "the replies did not begin")
        else:
            MANY_RANGES.figures.append((then - before) / MANY_RANGES_CONNECTIONS)
            MANY_RANGES.cpu.append(cpu * 1000 / MANY_RANGES_CONNECTIONS)
    finally:
        stop_server(server)

# ---- system calls per request --------------------------------------------------------------
# strace -f -c attached to a fresh server under wrk, each call's count divided by the replies
# window.lua counted while strace held every thread. strace must be the server's parent (with
# kernel.yama.ptrace_scope 1 a process may trace only its descendants), so a holder starts the
# server, then becomes strace.

SYSCALL_WORKLOADS = ["small", "revalidate"]
SYSCALLS = {}  # (workload name, peer) -> the row's text
HOLDER = """import os, subprocess, sys
server = subprocess.Popen(sys.argv[2:], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
print(server.pid, flush=True)
os.execvp("strace", ["strace", "-f", "-c", "-q", "-o", sys.argv[1], "-p", input()])
"""


def tracer(task):
    try:
        with open(f"/proc/{task}/status") as status:
            return next(int(line.split()[1]) for line in status if line.startswith("TracerPid:"))
    except (FileNotFoundError, ProcessLookupError):
        return None


def measure_syscalls(workload, peer):
    port, work = free_port(), f"{SCRATCH}/syscalls-{workload.name}-{peer}"
    os.makedirs(work)
    pinned = ["taskset", "-c", SERVER_CORES] if SERVER_CORES else []
    holder = start([sys.executable, "-c", HOLDER, f"{work}/summary", *pinned,
                    *server_command(peer, port)], CLIENT_CORES, stdin=subprocess.PIPE,
                   stdout=subprocess.PIPE, stderr=open(f"{work}/strace.log", "w"), text=True)
    pid = int(holder.stdout.readline() or 0)
    if not pid:
        end(holder)
        return "FAILED: the server did not start"
    STRAYS.add(pid)
    flag, status, load = f"{work}/window", workload.checks[0][2], None
    try:
        wait_listening(port, pid)
        if problems := check(workload.checks, port):
            return "FAILED: answered wrongly: " + "; ".join(problems)
        load = wrk(workload, port, WARMUP + READY_TIMEOUT + SECONDS + 60,
                   ("window.lua", flag, str(status)), until_signalled=True)
        time.sleep(WARMUP)
        processes = [pid, *children(pid)]
        tasks = [t for p in processes for t in os.listdir(f"/proc/{p}/task")]
        holder.stdin.write(",".join(map(str, processes)) + "\n")
        holder.stdin.flush()
        attached = wait_until(lambda: holder.poll() is not None or
                              all(tracer(t) == holder.pid for t in tasks), READY_TIMEOUT)
        attached = attached and holder.poll() is None
        if attached:
            write(flag, "")
            time.sleep(SECONDS)
            write(flag, "closed\n")
        end(holder, signal.SIGINT)
        window = figures_line(end(load, signal.SIGINT), "WINDOW")
    except (Failed, OSError) as failure:
        return f"FAILED: {failure}"
    finally:
        end(holder)
        if load:
            end(load, signal.SIGINT)
        end_stray(pid)
    if not attached:
        with open(f"{work}/strace.log") as log:
            return f"not measured: strace could not attach ({log.readline().strip()})"
    if window is None or not os.path.getsize(f"{work}/summary"):
        return "not measured: wrk or strace gave no summary"
    if window["errors"] or window["unexpected"]:
        return (f"FAILED: {window['errors']} error replies or socket errors, "
                f"{window['unexpected']} replies not {status}")
    if not window["replies"]:
        return "not measured: no reply arrived in the window"
    return f"{syscall_figures(f'{work}/summary', window['replies'])} [{window['replies']} requests]"


def syscall_figures(summary, replies):
    """From strace -c's summary: the total per request, without the readiness waits, then each
    call of at least 0.05 a request (with the failed share), the most frequent first."""
    calls, failed, section = {}, {}, 0
    with open(summary) as lines:
        for line in lines:
            if line.startswith("-"):
                section += 1
                continue
            f = line.split()
            if section == 1 and len(f) >= 5 and f[3].isdigit():
                calls[f[-1]] = calls.get(f[-1], 0) + int(f[3])
                failed[f[-1]] = failed.get(f[-1], 0) + (int(f[4]) if len(f) >= 6 else 0)
    total = sum(calls.values())
    waits = sum(n for name, n in calls.items() if re.fullmatch(r"epoll_(p?wait|pwait2)", name))
    text = (f"total {total / replies:.2f}, without epoll_wait {(total - waits) / replies:.2f} "
            f"(epoll_wait {waits / replies:.2f})")
    shown = []
    for name, n in sorted(calls.items(), key=lambda item: (-item[1], item[0])):
        if n / replies >= 0.05:
            share = failed[name] / replies
            shown.append(f"{name} {n / replies:.2f}"
                         + (f" ({share:.2f} failed)" if share >= 0.05 else ""))
    return text + (": " + ", ".join(shown) if shown else "")


# ---- start-up of the shipped program, and the program against MiniBrowser ----------------

STARTUP = {"first_answer_ms": [], "rss_kib": []}
WINDOW_FIGURES = ["mapped_warm", "painted_warm", "mapped_first", "painted_first", "pss_warm",
                  "pss_first"]
WINDOW = {}  # (figure, peer) -> the figures of the rounds; "poll" -> the probe's grab intervals
SHELL = {}   # display, layout; or note: why the start-up workload is not measured


def prepare_shell():
    """Xvfb without a window manager, and the installed layout in the scratch directory."""
    shipped = f"{BUILD}/quillmarrow"
    display = next((n for n in range(71, 100) if not os.path.exists(f"/tmp/.X11-unix/X{n}")
                    and not os.path.exists(f"/tmp/.X{n}-lock")), None)
    if not RUN_SHELL:
        return {"note": "not measured: BENCH_SHELL=OFF"}
    if not os.access(shipped, os.X_OK):
        return {"note": f"not measured: {shipped} not built (QM_BUILD_SHELL=OFF)"}
    if not shutil.which("Xvfb"):
        return {"note": "not measured: Xvfb is missing"}
    if not wait_until(lambda: not answers(SHELL_PORT), 60, 0.5):  # other tests use it briefly
        return {"note": f"not measured: port {SHELL_PORT} is in use"}
    if display is None:
        return {"note": "not measured: no free X display"}
    start(["Xvfb", f":{display}", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not wait_until(lambda: os.path.exists(f"/tmp/.X11-unix/X{display}"), READY_TIMEOUT):
        return {"note": "not measured: Xvfb did not start"}
    layout = f"{SCRATCH}/shell"
    os.makedirs(f"{layout}/runtime", mode=0o700)
    shutil.copy(shipped, f"{layout}/quillmarrow")
    shutil.copytree(f"{BENCH_DIR}/../website", f"{layout}/website")
    return {"display": display, "layout": layout}


def session(home):
    """The environment of a desktop session on the Xvfb display, its home and XDG directories
    (the web engine's cache, data and configuration) under `home`."""
    os.makedirs(home, exist_ok=True)
    variables = {k: v for k, v in os.environ.items()
                 if k not in ("WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
    return {**variables, "DISPLAY": f":{SHELL['display']}", "GDK_BACKEND": "x11", "HOME": home,
            "XDG_CONFIG_HOME": f"{home}/.config", "XDG_DATA_HOME": f"{home}/.local/share",
            "XDG_CACHE_HOME": f"{home}/.cache", "XDG_RUNTIME_DIR": f"{SHELL['layout']}/runtime"}


def pairs(words):
    """bench_probe's "name value name value" line as a dict of numbers ({} for anything else)."""
    try:
        return {k: float(v) for k, v in zip(words[::2], words[1::2])} if len(words) >= 2 else {}
    except ValueError:
        return {}


def probe_line(*arguments, env):
    """The one line an unpinned bench_probe launch or window prints, as a dict, and its words."""
    out = (end(probe(*arguments, cores=None, env=env), sig=None, grace=300) or "").split()
    return pairs(out), out


def measure_startup():
    """Exec to the first answered GET / of the shipped program, and its VmRSS then."""
    for _ in range(ROUNDS):
        line, out = probe_line("launch", SHELL_PORT, 30, f"{SHELL['layout']}/quillmarrow",
                               env=session(f"{SHELL['layout']}/home"))
        if "first_answer_ms" not in line:
            SHELL["note"] = f"not measured: the program gave '{' '.join(out)}'"
            return
        for key in STARTUP:
            STARTUP[key].append(line[key])


def window_run(peer, kind, home, record=True):
    """One launch of ours or MiniBrowser, warm or first; False when it gave no figures."""
    server = None
    if peer == "minibrowser":
        server = start_server("ours", len(CPUS), None, f"{SHELL['layout']}/website", SHELL_PORT)
        command = [MINIBROWSER, f"http://localhost:{SHELL_PORT}/"]
    else:
        command = [f"{SHELL['layout']}/quillmarrow"]
    try:
        line, out = probe_line("window", 60, *command, env=session(home))
    finally:
        if server:
            stop_server(server)
    if "mapped_ms" not in line:
        SHELL["window_note"] = f"not measured: {peer} gave '{' '.join(out)}'"
        return False
    if record:
        for name, key in (("mapped", "mapped_ms"), ("painted", "painted_ms"), ("pss", "pss_kib")):
            value = line[key] / 1024 if name == "pss" else line[key]
            WINDOW.setdefault((f"{name}_{kind}", peer), []).append(value)
        WINDOW.setdefault("poll", []).append(line["poll_ms"])
    return True


def measure_window():
    """Exec to window mapped and to first paint, warm and first launch, and the Pss of the
    whole process tree, of the shipped program and of MiniBrowser."""
    if not os.access(MINIBROWSER, os.X_OK):
        SHELL["window_note"] = f"not measured: {MINIBROWSER} is missing (libwebkit2gtk-4.1-0)"
        return
    peers = ["ours", "minibrowser"]
    # A warm home for each: one launch first, not measured.
    if not all(window_run(p, "warm", f"{SCRATCH}/warm-{p}", record=False) for p in peers):
        return
    for round_ in range(ROUNDS):
        order = peers if round_ % 2 == 0 else peers[::-1]
        note(f"window, round {round_ + 1} of {ROUNDS}: {' '.join(order)}")
        for peer in order:
            if not (window_run(peer, "warm", f"{SCRATCH}/warm-{peer}") and
                    window_run(peer, "first", tempfile.mkdtemp(prefix=f"first-{peer}.",
                                                               dir=SCRATCH))):
                return


# ---- neighbours -----------------------------------------------------------------------------


@dataclasses.dataclass
class Waits(Runs):
    """The probe's waits beside one neighbour on one peer: figures holds every wait (ms) of
    the runs that did not fail."""
    rounds: list = dataclasses.field(default_factory=list)  # (median, worst) of each run
    work: list = dataclasses.field(default_factory=list)    # (replies, bytes) of each


NEIGHBOUR_WAITS = {}  # (neighbour title, peer) -> Waits


def measure_neighbours():
    core = str(CPUS[0]) if SERVER_CORES else None
    servers = [start_server(peer, workers=1, cores=core) for peer in NEIGHBOUR_PEERS]
    try:
        wrong = {s.peer: check(NEIGHBOUR_CHECKS, s.port) for s in servers}
        for round_ in range(ROUNDS):
            order = servers if round_ % 2 == 0 else servers[::-1]
            note(f"neighbours, round {round_ + 1} of {ROUNDS}: {' '.join(s.peer for s in order)}")
            for title, client in NEIGHBOURS:
                for server in order:
                    waits = NEIGHBOUR_WAITS.setdefault((title, server.peer), Waits())
                    if wrong[server.peer]:
                        waits.failed.append("answers wrongly: " + "; ".join(wrong[server.peer]))
                    else:
                        neighbour_run(server, client, waits)
    finally:
        for server in servers:
            stop_server(server)


def neighbour_run(server, client, waits):
    """One run of the probe beside `client`: its waits, or why it gives none."""
    out = end(probe("neighbour", server.port, NEIGHBOUR_SECONDS, "/1k.html", *client), sig=None,
              grace=NEIGHBOUR_SECONDS + 60) or ""
    lines = out.splitlines() + ["", ""]
    samples = [float(v) for v in lines[0].split()[1:]] if lines[0].startswith("waits_ms") else []
    counts = pairs(lines[1].split())
    replies, received = counts.get("neighbour_replies", 0), counts.get("neighbour_bytes", 0)
    if not samples or "probe_failed" not in counts:
        why = "the probe gave no figures"
    elif counts["probe_failed"] or counts["neighbour_failed"]:
        why = (f"{counts['probe_failed']:.0f} probe requests and {counts['neighbour_failed']:.0f} "
               "of the neighbour's failed")
    elif client and not replies:
        why = "the neighbour finished no reply"
    elif client[:1] == ("download",) and received < replies * SPARSE_SIZE:
        why = "a download came short"
    else:
        waits.figures += samples
        waits.rounds.append((median(samples), max(samples)))
        waits.work.append((replies, received))
        return
    waits.failed.append(why)


def print_neighbours():
    pinned = (f"on core {CPUS[0]}, clients on cores {CLIENT_CORES}" if SERVER_CORES
              else "NOT SEPARATED")
    print(f"\nNeighbours: the wait for GET /1k.html every 20 ms on a keep-alive connection of its "
          f"own, beside\neach client below in turn, on ONE event loop of each server (ours: "
          f"bench_server DIR PORT 1;\nnginx: worker_processes 1, tcp_nopush off), {pinned};\n"
          f"{ROUNDS} run(s) of {NEIGHBOUR_SECONDS:g} s each; median / worst wait over all of them "
          f"(ms); target for ours: worst <= {WORST_WAIT_MS} ms\nand a median at most "
          f"{MEDIAN_TIMES_ALONE} times the median with nothing beside it:")
    line = "{:<42} {:>16} {:>16}  {:<28} {:<6} {}"
    print(line.format("neighbour", "ours", "nginx", "target (ours)", "met", ""))
    alone = median(NEIGHBOUR_WAITS.get((NEIGHBOURS[0][0], "ours"), Waits()).figures)
    target = f"worst <= {WORST_WAIT_MS}" + (f", median <= {fmt(MEDIAN_TIMES_ALONE * alone)}"
                                             if alone is not None else "")
    for title, _ in NEIGHBOURS:
        cells, notes = [], []
        for peer in NEIGHBOUR_PEERS:
            w = NEIGHBOUR_WAITS.get((title, peer), Waits())
            cells.append(f"{fmt(median(w.figures))} / {fmt(max(w.figures))}" if w.figures else "-")
            if w.failed:
                notes.append(f"({peer}: {w.failures()})")
        ours = NEIGHBOUR_WAITS.get((title, "ours"), Waits())
        met = ("FAILED" if ours.failed or not ours.figures or alone is None else
               "yes" if max(ours.figures) <= WORST_WAIT_MS and
               median(ours.figures) <= MEDIAN_TIMES_ALONE * alone else "NO")
        print(line.format(title, *cells, target, met, " ".join(notes)).rstrip())
    print("Each run's median / worst (ms), and about what the neighbour did (replies/s, MB/s):")
    for title, client in NEIGHBOURS:
        for peer in NEIGHBOUR_PEERS:
            w = NEIGHBOUR_WAITS.get((title, peer), Waits())
            runs_ = " ".join(f"{fmt(m)}/{fmt(x)}" for m, x in w.rounds) or "-"
            work = "  ".join(f"{r / NEIGHBOUR_SECONDS:.1f}/s"
                             + (f" {b / NEIGHBOUR_SECONDS / 1e6:.0f} MB/s" if b else "")
                             for r, b in w.work if client)
            print(f"  {title:<42} {peer:<10} {runs_}   {work}".rstrip())


# ---- hostile requests ----------------------------------------------------------------------
# bench_server alone under hostile clients, on a site in /dev/shm (a tmpfs, so that file
# times outside the years 1 to 9999 can be set): its resident memory, CPU time and replies.

HOSTILE = []  # the section's lines


def connect(port):
    client = socket.create_connection(("127.0.0.1", port))
    client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return client


def read_all(client, limit=1 << 16, timeout=2.0):
    client.settimeout(timeout)
    data = b""
    try:
        while len(data) < limit and (chunk := client.recv(65536)):
            data += chunk
    except (socket.timeout, ConnectionResetError):
        pass
    return data


def status_lines(data):
    return [line.decode() for line in re.findall(rb"HTTP/1\.[01] \d{3}[^\r]*", data)]


def exchange(port, request, timeout=1.0):
    with connect(port) as client:
        client.sendall(request)
        return status_lines(read_all(client, timeout=timeout))


def settled_resident(pid):
    time.sleep(0.5)
    return usage(pid)[1] / 1024


def chunked_framing_never_ends(port, pid):
    head = b"POST /hello.txt HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
    block = b"e" * MIB
    for opening in (b"1;ext=", b"0;ext=", b"0\r\nX-Trailer: "):
        before = peak = settled_resident(pid)
        with connect(port) as client:
            client.sendall(head + opening)
            sent = 0
            try:
                while sent < 1024 * MIB:
                    client.sendall(block)
                    sent += len(block)
                    if sent % (64 * MIB) == 0:
                        peak = max(peak, usage(pid)[1] / 1024)
            except (BrokenPipeError, ConnectionResetError):
                pass
            peak = max(peak, usage(pid)[1] / 1024)
            reply = status_lines(read_all(client))[:1]
        HOSTILE.append(f"chunked body, {opening!r} then up to 1 GiB without CRLF: sent "
                       f"{sent / MIB:.0f} MiB before the server closed; resident {before:.1f} -> "
                       f"peak {peak:.1f} MiB; reply {reply}")


def unfinished_header_sections(port, pid, connections=200, size=1052000):
    section = (b"GET /hello.txt HTTP/1.1\r\nHost: a\r\nX-Fill: " + b"f" * size)[:size]
    before = settled_resident(pid)
    clients = [connect(port) for _ in range(connections)]
    for client in clients:
        client.sendall(section)
    after = settled_resident(pid)
    for client in clients:
        client.close()
    per = (after - before) * MIB / connections
    HOSTILE.append(f"{connections} unfinished header sections of {size} bytes: resident "
                   f"{before:.1f} -> {after:.1f} MiB, {per:.0f} bytes per connection "
                   f"({per / size:.3f} times the bytes received)")


def trickled_line(port, pid, opening, label, filler=(1 << 20) - 20000, count=10000):
    """An unfinished line of about 1 MiB, then single bytes with a pause between, so that the
    server reads each on its own: the server's CPU per byte."""
    with connect(port) as client:
        client.sendall(opening + b"x" * filler)
        time.sleep(0.5)
        cpu_before = usage(pid)[0]
        for _ in range(count):
            client.send(b"x")
            time.sleep(0.0003)
        time.sleep(0.3)
        used = usage(pid)[0] - cpu_before
    HOSTILE.append(f"{label}: {len(opening) + filler} bytes, then {count} single bytes: "
                   f"{used:.2f} s of server CPU, {used / count * 1e6:.1f} us per byte")


def trailers_and_framing(port):
    chunked = b"GET /hello.txt HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
    for trailer in (b"Range: bytes=0-1", b"If-None-Match: *", b'If-Match: "x"'):
        replies = exchange(port, chunked + b"0\r\n" + trailer + b"\r\n\r\n")
        HOSTILE.append(f"trailer {trailer.decode()}: {replies}")
    smuggled = (b"POST /hello.txt HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked"
                b"\r\n\r\nGET /hello.txt HTTP/1.1\r\nHost: a\r\n\r\n")
    HOSTILE.append("HTTP/1.0 with Transfer-Encoding and keep-alive, a request as its body: "
                   f"{exchange(port, smuggled)}")
    for order in (b"Content-Length: 3\r\nTransfer-Encoding: chunked",
                  b"Transfer-Encoding: chunked\r\nContent-Length: 3"):
        replies = exchange(port, b"POST / HTTP/1.1\r\nHost: a\r\n" + order + b"\r\n\r\n")
        HOSTILE.append(f"{order.decode()!r}: {replies}")


def far_file_times(port, site):
    for name, when in (("minus-one.txt", -62167219200 - 86400),
                       ("ten-thousand.txt", 253402300800), ("far.txt", 3459489900000000)):
        os.utime(write(f"{site}/{name}", "x\n"), (when, when))
        with connect(port) as client:
            client.sendall(f"GET /{name} HTTP/1.1\r\nHost: a\r\n\r\n".encode())
            head = read_all(client, timeout=0.5).split(b"\r\n\r\n")[0].decode()
        modified = [line for line in head.split("\r\n") if line.startswith("Last-Modified")]
        HOSTILE.append(f"file time {when}: {head.splitlines()[0] if head else 'no reply'}, "
                       f"{modified or 'no Last-Modified'}")


def measure_hostile():
    with tempfile.TemporaryDirectory(dir="/dev/shm") as site:
        write(f"{site}/hello.txt", "hello\n")
        server = start_server("ours", site=site)
        try:
            chunked_framing_never_ends(server.port, server.pid)
            unfinished_header_sections(server.port, server.pid)
            trickled_line(server.port, server.pid, b"GET / HTTP/1.1X", "refused request line")
            trickled_line(server.port, server.pid, b"GET / HTTP/1.1\r\nHost: a\r\nX-Field: ",
                          "header field")
            trailers_and_framing(server.port)
            far_file_times(server.port, site)
        except OSError as error:
            HOSTILE.append(f"FAILED: {error!r}")
        if not alive(server.pid):
            HOSTILE.append("FAILED: the server exited")
        stop_server(server)


# ---- the report ----------------------------------------------------------------------------


def fmt(value):
    return f"{value:.0f}" if value >= 100 else f"{value:.1f}" if value >= 10 else f"{value:.2f}"


def median(values):
    return statistics.median(values) if values else None


def figure(values, unit):
    """The median of the rounds with its spread: half the range, in percent of the median."""
    if not values:
        return "-"
    m = median(values)
    spread = (max(values) - min(values)) / 2 / m * 100 if m else 0
    return f"{fmt(m)} {unit} ±{spread:.0f}%"


def ratio(a, b):
    return f"{a / b:.2f}x" if a is not None and b else "-"


def nginx_choice(name):
    """nginx's better tcp_nopush setting for a workload: the higher median rate of the runs
    that did not fail (the off setting when both failed every run)."""
    rates = {peer: median(runs(name, peer).figures) or -1 for peer in PEERS if "nginx" in peer}
    return max(rates, key=lambda peer: (rates[peer], peer == "nginx:off"))


LINE = "{:<38} {:>20} {:>20} {:>7} {:>8}  {:<6} {:>20} {:>10}  {}"


def row(*cells):
    print(LINE.format(*cells, *[""] * (9 - len(cells))).rstrip())


def compared(w):
    """The peers of a workload's row: ours, nginx at its better setting, and the floor."""
    return ["ours", nginx_choice(w.name)] + ["floor"] * w.floor


def print_report(chosen):
    nginx = subprocess.run(["nginx", "-v"], capture_output=True, text=True).stderr.split("/")[-1]
    print(f"\nContent server core vs nginx {nginx.strip()} and the floor, {WORKERS} workers each; "
          f"{PINNING} (nproc {len(CPUS)})")
    print(f"wrk: {WRK_THREADS} threads at most, {SECONDS} s per run after a {WARMUP} s warm-up; "
          f"medians of {ROUNDS} alternating rounds, ± half their range\n")
    for failure in FAILURES:
        print(f"FAILED, ended early: {failure}")
    table = [w for w in WORKLOADS if w.name in chosen]
    if table or chosen & {"startup", "manyranges"}:
        row("workload", "ours", "nginx", "ratio", "target", "met", "floor", "ours/floor")
    for w in table:
        peers = compared(w)
        record = {peer: runs(w.name, peer) for peer in peers}
        a, b = median(record["ours"].figures), median(record[peers[1]].figures)
        op, goal = w.goal
        met = ("-" if a is None or b is None else
               "yes" if (a / b >= goal if op == ">=" else a / b <= goal) else "NO")
        notes = []
        for peer, r in record.items():
            if r.wrong or r.failed:
                met = met if peer == "floor" else "WRONG" if r.wrong else "FAILED"
                notes.append(f"({peer} answers wrongly: {'; '.join(r.wrong)})" if r.wrong else
                             f"({peer}: {r.failures()})")
        notes.append(f"[nginx tcp_nopush {peers[1].split(':')[1]}]")
        floor = record["floor"].figures if w.floor else None
        row(w.title, figure(record["ours"].figures, w.unit),
            figure(record[peers[1]].figures, w.unit), ratio(a, b), f"{op} {goal}x", met,
            figure(floor, w.unit) if w.floor else "", ratio(a, median(floor)) if w.floor else "",
            " ".join(notes))
    if "startup" in chosen:
        if "note" in SHELL:
            print(f"{'(8) exec to first answer (Xvfb)':<38} {SHELL['note']}")
        else:
            row("(8) exec to first answer (Xvfb)", figure(STARTUP["first_answer_ms"], "ms"), "-")
            row("(8) resident memory then",
                figure([kib / 1024 for kib in STARTUP["rss_kib"]], "MiB"), "-")
    if "window" in chosen:
        print_window()
    if "manyranges" in chosen:
        held = MANY_RANGES
        failed = f"; {held.failures()}" if held.failed else ""
        print(f"{'(9) ranges at the header limit':<38} {figure(held.figures, 'KiB/req'):>20} "
              f"{'-':>20}  held while unread; {figure(held.cpu, 'ms')} CPU/req{failed}")
    rates = [w for w in RATE_WORKLOADS if w.name in chosen]
    if rates:
        print("\nServer CPU time for the same work (medians; lower is better; less disturbed than "
              "the rates\nby other load on the machine):")
        for w in rates:
            cpu = [runs(w.name, peer).cpu for peer in compared(w)]
            unit = "us/MB" if w.unit == "MB/s" else "us/req"
            row(w.title, figure(cpu[0], unit), figure(cpu[1], unit),
                ratio(median(cpu[0]), median(cpu[1])), "", "",
                figure(cpu[2], unit) if w.floor else "",
                ratio(median(cpu[0]), median(cpu[2])) if w.floor else "")
    if "syscalls" in chosen:
        print_syscalls(chosen)
    if "neighbours" in chosen:
        print_neighbours()
    if rates:
        print("\nnginx with tcp_nopush off | on (medians of the runs that did not fail; failed "
              "runs):")
        for w in rates:
            cells = [f"{figure(runs(w.name, p).figures, w.unit)} ({len(runs(w.name, p).failed)})"
                     for p in PEERS if "nginx" in p]
            print(f"  {w.title:<36} {' | '.join(cells)}")
    window = "window" in chosen and not SHELL.keys() & {"note", "window_note"}
    if table or window:
        print("\nEach round's figures (ours | nginx at its better setting | floor; (8): ours | "
              "MiniBrowser):")
    for w in table:
        figures = [rounds_text(runs(w.name, peer).figures) for peer in compared(w)]
        print(f"  {w.title:<36} {' | '.join(figures)}")
    for f in WINDOW_FIGURES if window else []:
        print(f"  (8) {f:<32} {rounds_text(WINDOW.get((f, 'ours'), []))} | "
              f"{rounds_text(WINDOW.get((f, 'minibrowser'), []))}")
    print(f"Load average: {LOAD_BEFORE} at the start, {load_average()} at the end\n")


def rounds_text(values):
    return " ".join(fmt(v) for v in values) or "-"


def print_window():
    print()
    if "window_note" in SHELL or "note" in SHELL:
        print(f"{'(8) as a user feels it (Xvfb)':<38} {SHELL.get('window_note') or SHELL['note']}")
        return
    print("(8) the shipped program against MiniBrowser on the same page from the same server core,")
    print(f"    under Xvfb without a window manager; paint polled every "
          f"{fmt(median(WINDOW['poll']))} ms (median):")
    row("", "ours", "MiniBrowser", "ratio", "target", "met")
    titles = {"mapped_warm": "(8) window mapped, warm", "painted_warm": "(8) first paint, warm",
              "mapped_first": "(8) window mapped, first launch",
              "painted_first": "(8) first paint, first launch",
              "pss_warm": "(8) memory (Pss, all processes), warm",
              "pss_first": "(8) memory, first launch"}
    for f in WINDOW_FIGURES:
        ours, theirs = WINDOW.get((f, "ours"), []), WINDOW.get((f, "minibrowser"), [])
        a, b = median(ours), median(theirs)
        target = "<= 1.0x" if f in ("painted_warm", "painted_first", "pss_warm") else "-"
        met = "" if target == "-" or not b else "yes" if a / b <= 1.0 else "NO"
        unit = "MiB" if f.startswith("pss") else "ms"
        row(titles[f], figure(ours, unit), figure(theirs, unit), ratio(a, b), target, met)


def print_syscalls(chosen):
    print(f"\nSystem calls per request under load (strace -f -c attached for {SECONDS} s to each "
          "server in\nturn, under wrk with 64 connections opened before; calls of at least 0.05 a "
          "request shown;\nnginx* is the setting in the table):")
    if "note" in SYSCALLS:
        print(f"  {SYSCALLS['note']}")
        return
    for name in SYSCALL_WORKLOADS:
        title = BY_NAME[name].title
        for peer in PEERS:
            label = peer
            if "nginx" in peer:
                in_table = name in chosen and peer == nginx_choice(name)
                label = f"nginx, tcp_nopush {peer.split(':')[1]}" + "*" * in_table
            print(f"{title:<38} {label:<24} {SYSCALLS.get((name, peer), 'not measured')}")
            title = ""


def load_average():
    with open("/proc/loadavg") as load:
        return " ".join(load.read().split()[:3])


# ---- the run -------------------------------------------------------------------------------

CHOSEN = set()  # the workloads and sections to run
FAILURES = []   # the sections that ended early, and why


def measure_chosen_rates():
    measure_rates([w for w in RATE_WORKLOADS if w.name in CHOSEN])


def measure_idle_rounds():
    for round_ in range(ROUNDS):
        note(f"idle connections, round {round_ + 1} of {ROUNDS}")
        for peer in ("ours", "nginx:off") if round_ % 2 == 0 else ("nginx:off", "ours"):
            measure_idle(BY_NAME["idle"], peer)


def measure_many_ranges_rounds():
    for round_ in range(ROUNDS):
        note(f"many ranges, round {round_ + 1} of {ROUNDS}")
        measure_many_ranges()


def measure_syscall_rows():
    if not shutil.which("strace"):
        SYSCALLS["note"] = "not measured: strace is missing (scripts/install-deps bench)"
        return
    for name in SYSCALL_WORKLOADS:
        for peer in PEERS:
            note(f"system calls, {BY_NAME[name].title}: {peer}")
            SYSCALLS[(name, peer)] = measure_syscalls(BY_NAME[name], peer)
            if SYSCALLS[(name, peer)].startswith("not measured: strace could not attach"):
                SYSCALLS["note"] = SYSCALLS[(name, peer)]
                return


def measure_shell():
    note("start-up of the shipped program")
    SHELL.update(prepare_shell())
    if "startup" in CHOSEN and "note" not in SHELL:
        measure_startup()
    if "window" in CHOSEN and "note" not in SHELL:
        measure_window()


SECTION_RUNS = [  # (title, what measures it, the names that choose it)
    ("rates", measure_chosen_rates, {w.name for w in RATE_WORKLOADS}),
    ("idle connections", measure_idle_rounds, {"idle"}),
    ("many ranges", measure_many_ranges_rounds, {"manyranges"}),
    ("system calls", measure_syscall_rows, {"syscalls"}),
    ("start-up", measure_shell, {"startup", "window"}),
    ("neighbours", measure_neighbours, {"neighbours"}),
    ("hostile requests", measure_hostile, {"hostile"}),
]


SCRATCH = None


def main():
    global BUILD, SITE, SCRATCH, LOAD_BEFORE, CHOSEN
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build", metavar="BUILD_DIR")
    parser.add_argument("--only", help="comma-separated: " + ", ".join(SECTIONS))
    args = parser.parse_args()
    chosen = args.only.split(",") if args.only else SECTIONS
    if unknown := [name for name in chosen if name not in SECTIONS]:
        parser.error(f"unknown workload {', '.join(unknown)}; known: {', '.join(SECTIONS)}")
    BUILD = os.path.abspath(args.build)
    programs = [f"{BUILD}/bench/{name}" for name in ("bench_server", "bench_floor", "bench_probe")]
    for tool in programs + ["wrk", "nginx", "taskset"]:
        if not shutil.which(tool):
            sys.exit(f"bench: {tool} is missing; run make bench")
    LOAD_BEFORE = load_average()
    SCRATCH = tempfile.mkdtemp(prefix="qm-bench.", dir=os.environ.get("TMPDIR", "/tmp"))
    SITE = f"{SCRATCH}/site"
    note(f"making the site in {SCRATCH}")
    make_site(SITE)

    switched_off = {name for name, on in (("syscalls", RUN_SYSCALLS), ("micro", RUN_MICRO))
                    if not on}
    CHOSEN = set(chosen) - switched_off
    for title, measure, names in SECTION_RUNS:
        if CHOSEN & names:
            try:
                measure()
            except Failed as failure:
                FAILURES.append(f"{title}: {failure}")
    print_report(CHOSEN)
    if HOSTILE:
        print("Hostile requests (bench_server alone, 2 workers, site in /dev/shm):")
        print("".join(f"  {line}\n" for line in HOSTILE))
    if "micro" in CHOSEN and os.access(f"{BUILD}/bench/micro_bench", os.X_OK):
        print("Micro-benchmarks:", flush=True)
        pinned = ["taskset", "-c", SERVER_CORES] if SERVER_CORES else []
        subprocess.run([*pinned, f"{BUILD}/bench/micro_bench", "--benchmark_min_time=0.2"],
                       stderr=subprocess.DEVNULL)


if __name__ == "__main__":
    atexit.register(end_everything)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    signal.signal(signal.SIGINT, signal.default_int_handler)  # also when started ignoring it
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(130)
