#!/usr/bin/env python3
"""The content server core against nginx: builds nothing, runs everything, prints one report
and writes it to a dated file.

    bench/run.py [--only NAME[,NAME...]] BUILD_DIR

BUILD_DIR holds bench/bench_server, bench/bench_floor, bench/bench_probe, bench/micro_bench
and, for the start-up workload, the shipped quillmarrow. --only runs the named workloads and
sections alone (the names are in SECTIONS below). Environment: BENCH_SECONDS (each wrk run,
default 5), BENCH_ROUNDS (alternating rounds, default 3), BENCH_WORKERS (workers of each
server, default 2), BENCH_IDLE (idle connections, default 10000), BENCH_NEIGHBOUR_SECONDS
(each neighbours run, default 10), BENCH_MICRO=0 (no micro-benchmarks), BENCH_SYSCALLS=0 (no
system calls per request), BENCH_KEEP=1 (keep the scratch directory: site, nginx
configurations, logs, strace's summaries), BENCH_MINIBROWSER (the peer of the window
workload), BENCH_SHELL=OFF (no start-up workload), BENCH_RESULTS (the directory of the
result files, default bench/results). The scratch directory, and with it the site,
is made under TMPDIR (default /tmp), which must be on a disk for the cold download. Only
loopback addresses are used; every process started here is ended on exit, also on Ctrl-C.
"""
import argparse
import atexit
import datetime
import os
import shutil
import signal
import subprocess
import sys
import tempfile

from lib.config import Bench, Config, Cores, WARMUP
from lib.figures import Report
from lib.processes import Processes, load_average, note
from lib.servers import Failed
from lib.site import make_site
from lib.workloads import WORKLOAD_NAMES, WorkloadResults
from sections.busy_listing import BusyListing
from sections.idle import IdleConnections
from sections.many_ranges import ManyRanges
from sections.micro import Micro
from sections.neighbours import Neighbours
from sections.rates import (Rates, print_cpu_table, print_each_round, print_nginx_settings,
                            print_table_rows, table_workloads)
from sections.shell import Shell
from sections.syscalls import SystemCalls

RESULTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "results")
SECTIONS = WORKLOAD_NAMES + ["startup", "window", "manyranges", "syscalls", "neighbours",
                             "busylisting", "micro"]


class Run:
    """Every section's results of one run, measured in order, then reported in one piece."""

    def __init__(self, bench, chosen):
        self.bench, self.chosen = bench, chosen
        self.workloads = WorkloadResults(bench.config.idle_count)
        self.rates = Rates(self.workloads)
        self.idle = IdleConnections(self.workloads)
        self.many_ranges = ManyRanges()
        self.syscalls = SystemCalls(self.workloads)
        self.shell = Shell()
        self.neighbours = Neighbours()
        self.busy_listing = BusyListing()
        self.micro = Micro()
        self.failures = []  # the sections that ended early, and why
        self.load_before = load_average()

    def sections(self):
        """(title, section, the names that choose it), in the order they run."""
        return [("rates", self.rates, self.rates.names()),
                ("idle connections", self.idle, {"idle"}),
                ("many ranges", self.many_ranges, {"manyranges"}),
                ("system calls", self.syscalls, {"syscalls"}),
                ("start-up", self.shell, {"startup", "window"}),
                ("neighbours", self.neighbours, {"neighbours"}),
                ("listing on a busy machine", self.busy_listing, {"busylisting"}),
                ("micro-benchmarks", self.micro, {"micro"})]

    def measure(self):
        for title, section, names in self.sections():
            if self.chosen & names:
                try:
                    section.measure(self.bench, self.chosen)
                except Failed as failure:
                    self.failures.append(f"{title}: {failure}")

    def report(self, report):
        bench, chosen, config, cores = self.bench, self.chosen, self.bench.config, self.bench.cores
        nginx = subprocess.run(["nginx", "-v"], capture_output=True, text=True).stderr
        report.print(f"\nContent server core vs nginx {nginx.split('/')[-1].strip()} and the "
                     f"floor, {config.workers} workers each; {cores.pinning} (nproc "
                     f"{len(cores.cpus)})")
        report.print(f"wrk: {cores.wrk_threads} threads at most, {config.seconds} s per run after "
                     f"a {WARMUP} s warm-up; medians of {config.rounds} alternating rounds, ± half "
                     f"their range\n")
        for failure in self.failures:
            report.print(f"FAILED, ended early: {failure}")
        table = table_workloads(self.workloads, chosen)
        if table or chosen & {"startup", "manyranges"}:
            report.row("workload", "ours", "nginx", "ratio", "target", "met", "floor",
                       "ours/floor")
        print_table_rows(report, self.workloads, chosen, config.rounds)
        if "startup" in chosen:
            self.shell.print_startup(report)
        if "window" in chosen:
            self.shell.print_window(report)
        if "manyranges" in chosen:
            self.many_ranges.print_row(report, config.rounds)
        print_cpu_table(report, self.workloads, chosen)
        if "syscalls" in chosen:
            self.syscalls.print(report, chosen, config.seconds)
        if "neighbours" in chosen:
            self.neighbours.print(report, bench)
        if "busylisting" in chosen:
            self.busy_listing.print(report, bench)
        print_nginx_settings(report, self.workloads, chosen)
        window = self.shell.window_measured(chosen)
        if table or window:
            report.print("\nEach round's figures (ours | nginx at its better setting | floor; "
                         "(8): ours | MiniBrowser):")
        print_each_round(report, self.workloads, chosen)
        if window:
            self.shell.print_each_round(report)
        report.print(f"Load average: {self.load_before} at the start, {load_average()} at the "
                     "end\n")
        if "micro" in chosen:
            self.micro.print(report)


def result_file(directory, started, command, text):
    """The report in a file named for the run's start, with how it was made."""
    os.makedirs(directory, exist_ok=True)
    path, again = f"{directory}/{started:%Y-%m-%d-%H%M}.md", 1
    while os.path.exists(path):  # another run started in the same minute
        again += 1
        path = f"{directory}/{started:%Y-%m-%d-%H%M}-{again}.md"
    commit = subprocess.run(["git", "-C", os.path.dirname(os.path.abspath(__file__)), "describe",
                             "--always", "--dirty"], capture_output=True, text=True).stdout.strip()
    with open(path, "w") as out:
        out.write(f"# Benchmark run of {started:%Y-%m-%d %H:%M}\n\n"
                  f"`{command}` on commit {commit or 'unknown'}, {os.uname().nodename}\n\n"
                  f"```\n{text.strip(chr(10))}\n```\n")
    return path


def main(processes):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build", metavar="BUILD_DIR")
    parser.add_argument("--only", help="comma-separated: " + ", ".join(SECTIONS))
    args = parser.parse_args()
    chosen = args.only.split(",") if args.only else SECTIONS
    if unknown := [name for name in chosen if name not in SECTIONS]:
        parser.error(f"unknown workload {', '.join(unknown)}; known: {', '.join(SECTIONS)}")
    config = Config.from_environment()
    build = os.path.abspath(args.build)
    programs = [f"{build}/bench/{name}" for name in ("bench_server", "bench_floor", "bench_probe")]
    for tool in programs + ["wrk", "nginx", "taskset"]:
        if not shutil.which(tool):
            sys.exit(f"bench: {tool} is missing; run make bench")
    started = datetime.datetime.now()
    scratch = tempfile.mkdtemp(prefix="qm-bench.", dir=os.environ.get("TMPDIR", "/tmp"))
    if not config.keep:
        atexit.register(shutil.rmtree, scratch, ignore_errors=True)
    atexit.register(processes.end_everything)  # runs first: the processes, then the directory
    bench = Bench(config, Cores.split(config.workers), build, scratch, processes)
    switched_off = {name for name, on in (("syscalls", config.syscalls), ("micro", config.micro))
                    if not on}
    run = Run(bench, set(chosen) - switched_off)
    note(f"making the site in {scratch}")
    make_site(bench.site, scratch, cold="neighbours" in run.chosen)

    run.measure()
    report = Report()
    run.report(report)
    command = " ".join([*(f"{k}={v}" for k, v in sorted(os.environ.items())
                          if k.startswith("BENCH_")), "bench/run.py", *sys.argv[1:]])
    path = result_file(config.results or RESULTS, started, command, report.text())
    note(f"the report is in {path}")


if __name__ == "__main__":
    processes = Processes()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    signal.signal(signal.SIGINT, signal.default_int_handler)  # also when started ignoring it
    try:
        main(processes)
    except KeyboardInterrupt:
        sys.exit(130)
