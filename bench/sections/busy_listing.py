"""The 100,000-entry listing on a busy machine: each server on its cores beside one ordinary
busy process per core (nice 0, as any program of the desktop), and the time a listing takes,
quiet and busy; ours against nginx's autoindex."""
import http.client
import os
import sys
import time

from lib.figures import figure, median, ratio, rounds_text
from lib.processes import note
from lib.servers import Servers, check

PEERS = ["ours", "nginx:off"]
PATH = "/big-dir/"
BUSY_LOOP = "while True: pass"
SETTLE = 0.5          # seconds for the busy processes to take their cores
FETCH_TIMEOUT = 300   # seconds: a starved listing may take long, never this long


def listing_seconds(port):
    """The time from sending GET PATH to the end of its body, or why it gives none."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=FETCH_TIMEOUT)
    try:
        start = time.monotonic()
        connection.request("GET", PATH)
        reply = connection.getresponse()
        body = reply.read()
        seconds = time.monotonic() - start
    except (OSError, http.client.HTTPException) as error:
        return None, repr(error)
    finally:
        connection.close()
    if reply.status != 200 or b"entry-100000.txt" not in body:
        return None, f"{reply.status} with {len(body)} bytes, not the whole listing"
    return seconds, None


class BusyListing:
    def __init__(self):
        self.seconds = {}  # (quiet or busy, peer) -> seconds of each round's listing
        self.failed = {}   # (quiet or busy, peer) -> why runs gave none
        self.busy_cores = []

    def measure(self, bench, chosen):
        cores = bench.cores
        # The busy processes take the servers' cores (every core when nothing is pinned); the
        # driver, which times the listings, keeps to the client cores.
        self.busy_cores = cores.cpus[:bench.config.workers] if cores.separated else cores.cpus
        client_cpus = set(cores.cpus[bench.config.workers:]) if cores.separated else None
        own_cpus = os.sched_getaffinity(0)
        with Servers(bench, PEERS) as servers:
            wrong = {s.peer: check(((PATH, {}, 200, None),), s.port) for s in servers}
            servers = [s for s in servers if not self.refused(s.peer, wrong[s.peer], bench)]
            try:
                if client_cpus:
                    os.sched_setaffinity(0, client_cpus)
                self.rounds(bench, servers, "quiet")
                busy = [bench.processes.start(["taskset", "-c", str(cpu), sys.executable, "-c",
                                               BUSY_LOOP]) for cpu in self.busy_cores]
                try:
                    time.sleep(SETTLE)
                    self.rounds(bench, servers, "busy")
                finally:
                    for process in busy:
                        bench.processes.end(process)
            finally:
                os.sched_setaffinity(0, own_cpus)

    def refused(self, peer, problems, bench):
        if problems:
            for state in ("quiet", "busy"):
                self.failed.setdefault((state, peer), []).extend(
                    ["answers wrongly: " + "; ".join(problems)] * bench.config.rounds)
        return bool(problems)

    def rounds(self, bench, servers, state):
        rounds = bench.config.rounds
        for round_ in range(rounds):
            order = servers if round_ % 2 == 0 else servers[::-1]
            note(f"listing on a {state} machine, round {round_ + 1} of {rounds}: "
                 f"{' '.join(s.peer for s in order)}")
            for server in order:
                seconds, why = listing_seconds(server.port)
                if seconds is None:
                    self.failed.setdefault((state, server.peer), []).append(why)
                else:
                    self.seconds.setdefault((state, server.peer), []).append(seconds)

    def print(self, report, bench):
        cores = bench.cores
        where = (f"on cores {cores.server}, fetched from cores {cores.client}" if cores.separated
                 else "NOT SEPARATED")
        report.print(f"\nA 100,000-entry listing on a busy machine: GET {PATH} on a connection of "
                     f"its own, each\nserver with {bench.config.workers} workers {where};\nbusy: "
                     f"one busy process at nice 0 on each of cores "
                     f"{','.join(map(str, self.busy_cores))}; time to the listing's last byte, "
                     f"medians of\n{bench.config.rounds} alternating rounds:")
        line = "{:<10} {:>18} {:>18} {:>8}  {}"
        report.print(line.format("machine", "ours", "nginx", "ratio", ""))
        for state in ("quiet", "busy"):
            ours, nginx = (self.seconds.get((state, peer), []) for peer in PEERS)
            notes = [f"({peer}: {len(why)} runs FAILED: {why[0]})" for peer in PEERS
                     if (why := self.failed.get((state, peer)))]
            report.print(line.format(state, figure(ours, "s"), figure(nginx, "s"),
                                     ratio(median(ours), median(nginx)), " ".join(notes)).rstrip())
        report.print("Each round (s), ours | nginx: " + "; ".join(
            f"{state} {' | '.join(rounds_text(self.seconds.get((state, p), [])) for p in PEERS)}"
            for state in ("quiet", "busy")))
