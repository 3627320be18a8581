"""The clients: wrk with its Lua scripts, and bench_probe for what wrk cannot play."""
import os
import re
import subprocess
import time

from lib.processes import note
from lib.servers import usage

BENCH_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CLIENT_CORES = "client cores"  # probe's default: the bench's client cores


def wrk(bench, workload, port, seconds, script=None, until_signalled=False):
    """Runs wrk for a workload; its last line of figures as a dict, or None when it gave none.
    With until_signalled, returns the running process instead."""
    script = script or workload.script
    threads = min(bench.cores.wrk_threads, workload.connections)
    command = ["wrk", f"-t{threads}", f"-c{workload.connections}", f"-d{seconds}s", "--timeout",
               "10s", "-s", f"{BENCH_DIR}/{script[0]}"]
    for name, value in workload.headers.items():
        command += ["-H", f"{name}: {value}"]
    command += [f"http://127.0.0.1:{port}{workload.path}", "--", *script[1:]]
    process = bench.processes.start(command, bench.cores.client, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, text=True, cwd=bench.scratch)
    if until_signalled:
        return process
    out = bench.processes.end(process, sig=None, grace=seconds + 60)
    if (figures := figures_line(out, "BENCH")) is None:
        note(f"wrk on port {port} gave no figures: {out.strip().splitlines()[-1:]}")
    return figures


def figures_line(out, tag):
    match = re.search(rf"^{tag} (.*)$", out or "", re.M)
    return {k: int(v) for k, v in re.findall(r"(\w+)=(\d+)", match[1])} if match else None


def probe(bench, *arguments, cores=CLIENT_CORES, **options):
    """bench_probe with pipes to its standard input and output."""
    cores = bench.cores.client if cores == CLIENT_CORES else cores
    return bench.processes.start([bench.program("bench_probe"), *map(str, arguments)], cores,
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                 **options)


def measure_held(bench, server, command, settle):
    """Starts a bench_probe that holds connections open (idle, ranges) on a fresh server and
    lets them go once it said "ready": (resident KiB before, then, CPU seconds from the
    start to the end, the probe's last line)."""
    time.sleep(0.5)
    cpu_before, before = usage(server.pid)
    held = probe(bench, *command)
    ready = held.stdout.readline().strip() == "ready"
    time.sleep(settle)
    then = usage(server.pid)[1]
    last = bench.processes.end(held, sig=None, grace=120).split()
    return before, then, usage(server.pid)[0] - cpu_before, (last if ready else [])


def pairs(words):
    """bench_probe's "name value name value" line as a dict of numbers ({} for anything else)."""
    try:
        return {k: float(v) for k, v in zip(words[::2], words[1::2])} if len(words) >= 2 else {}
    except ValueError:
        return {}
