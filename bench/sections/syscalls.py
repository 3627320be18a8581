"""System calls per request of workloads 1 and 5: strace -f -c attached to a fresh server
under wrk, each call's count divided by the replies window.lua counted while strace held
every thread. strace must be the server's parent (with kernel.yama.ptrace_scope 1 a process
may trace only its descendants), so a holder starts the server, then becomes strace."""
import os
import re
import shutil
import signal
import subprocess
import sys
import time

from lib.clients import figures_line, wrk
from lib.config import READY_TIMEOUT, WARMUP
from lib.processes import note, wait_until
from lib.servers import PEERS, Failed, check, children, free_port, server_command, wait_listening
from lib.site import write

WORKLOADS = ["small", "revalidate"]
HOLDER = """import os, subprocess, sys
server = subprocess.Popen(sys.argv[2:], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
print(server.pid, flush=True)
os.execvp("strace", ["strace", "-f", "-c", "-q", "-o", sys.argv[1], "-p", input()])
"""
NOT_ATTACHED = "not measured: strace could not attach"


def tracer(task):
    try:
        with open(f"/proc/{task}/status") as status:
            return next(int(line.split()[1]) for line in status if line.startswith("TracerPid:"))
    except (FileNotFoundError, ProcessLookupError):
        return None


class SystemCalls:
    def __init__(self, results):
        self.results = results  # the workload results: which nginx setting is in the table
        self.rows = {}          # (workload name, peer) -> the row's text
        self.note = None        # why no row was measured

    def measure(self, bench, chosen):
        if not shutil.which("strace"):
            self.note = "not measured: strace is missing (scripts/install-deps bench)"
            return
        for name in WORKLOADS:
            workload = self.results.by_name[name]
            for peer in PEERS:
                note(f"system calls, {workload.title}: {peer}")
                self.rows[(name, peer)] = measure_syscalls(bench, workload, peer)
                if self.rows[(name, peer)].startswith(NOT_ATTACHED):
                    self.note = self.rows[(name, peer)]
                    return

    def print(self, report, chosen, seconds):
        report.print(f"\nSystem calls per request under load (strace -f -c attached for {seconds} "
                     "s to each server in\nturn, under wrk with 64 connections opened before; "
                     "calls of at least 0.05 a request shown;\nnginx* is the setting in the "
                     "table):")
        if self.note:
            report.print(f"  {self.note}")
            return
        for name in WORKLOADS:
            title = self.results.by_name[name].title
            for peer in PEERS:
                label = peer
                if "nginx" in peer:
                    in_table = name in chosen and peer == self.results.nginx_choice(name)
                    label = f"nginx, tcp_nopush {peer.split(':')[1]}" + "*" * in_table
                report.print(f"{title:<38} {label:<24} "
                             f"{self.rows.get((name, peer), 'not measured')}")
                title = ""


def measure_syscalls(bench, workload, peer):
    processes, cores, seconds = bench.processes, bench.cores, bench.config.seconds
    port, work = free_port(), f"{bench.scratch}/syscalls-{workload.name}-{peer}"
    os.makedirs(work)
    pinned = ["taskset", "-c", cores.server] if cores.separated else []
    holder = processes.start([sys.executable, "-c", HOLDER, f"{work}/summary", *pinned,
                              *server_command(bench, peer, port)], cores.client,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=open(f"{work}/strace.log", "w"), text=True)
    pid = int(holder.stdout.readline() or 0)
    if not pid:
        processes.end(holder)
        return "FAILED: the server did not start"
    processes.adopt_stray(pid)
    flag, status, load = f"{work}/window", workload.checks[0][2], None
    try:
        wait_listening(port, pid)
        if problems := check(workload.checks, port):
            return "FAILED: answered wrongly: " + "; ".join(problems)
        load = wrk(bench, workload, port, WARMUP + READY_TIMEOUT + seconds + 60,
                   ("window.lua", flag, str(status)), until_signalled=True)
        time.sleep(WARMUP)
        traced = [pid, *children(pid)]
        tasks = [t for p in traced for t in os.listdir(f"/proc/{p}/task")]
        holder.stdin.write(",".join(map(str, traced)) + "\n")
        holder.stdin.flush()
        attached = wait_until(lambda: holder.poll() is not None or
                              all(tracer(t) == holder.pid for t in tasks), READY_TIMEOUT)
        attached = attached and holder.poll() is None
        if attached:
            write(flag, "")
            time.sleep(seconds)
            write(flag, "closed\n")
        processes.end(holder, signal.SIGINT)
        window = figures_line(processes.end(load, signal.SIGINT), "WINDOW")
    except (Failed, OSError) as failure:
        return f"FAILED: {failure}"
    finally:
        processes.end(holder)
        if load:
            processes.end(load, signal.SIGINT)
        processes.end_stray(pid)
    if not attached:
        with open(f"{work}/strace.log") as log:
            return f"{NOT_ATTACHED} ({log.readline().strip()})"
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
