"""The table of workloads (1 to 7) and what their rounds gave each peer."""
import dataclasses

from lib.figures import median
from lib.servers import PEERS
from lib.site import BIG_SIZE, LAST_MODIFIED, MEDIA_SIZE, WEBAPP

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

    def served_by(self, peer):
        return self.floor or peer != "floor"


def workloads(idle_count):
    W = Workload
    return [
        W("small", "(1) 1 KiB file, 64 connections", "/1k.html", ("report.lua",), 64, "req/s",
          (("/1k.html", {}, 200, 1024),), (">=", 1.0), floor=True),
        W("webapp", "(2) 20-file web app set, 256 conns", "/", ("webapp.lua", "webapp.paths"),
          256, "req/s", tuple((path, {}, 200, size) for path, size in WEBAPP), (">=", 1.0),
          floor=True),
        W("big", "(3) 100 MiB file, 1 connection", "/big.bin", ("report.lua",), 1, "MB/s",
          (("/big.bin", {}, 200, BIG_SIZE),), (">=", 1.0), floor=True),
        W("ranges", "(4) random 64 KiB ranges of 50 MiB", "/media.mp4",
          ("ranges.lua", str(MEDIA_SIZE)), 64, "req/s",
          (("/media.mp4", {"Range": "bytes=65536-131071"}, 206, 65536),), (">=", 1.0)),
        W("revalidate", "(5) 304 If-Modified-Since, 64 conns", "/1k.html", ("report.lua",), 64,
          "req/s", (("/1k.html", IMS, 304, 0),), (">=", 1.0), floor=True, headers=IMS),
        W("listing", "(6) 5,000-entry listing, 64 conns", "/list/", ("report.lua",), 64,
          "req/s", (("/list/", {}, 200, None),), (">=", 1.0)),
        W("idle", f"(7) {idle_count:,} idle keep-alive conns", "/1k.html", (), idle_count,
          "B/conn", (("/1k.html", {}, 200, 1024),), ("<=", 1.5)),
    ]


WORKLOAD_NAMES = [w.name for w in workloads(0)]


@dataclasses.dataclass
class Runs:
    """What the rounds of one workload gave one peer: the figures of the runs that did not
    fail, why each other run failed, and what was wrong with its replies before any run."""
    figures: list = dataclasses.field(default_factory=list)
    cpu: list = dataclasses.field(default_factory=list)
    failed: list = dataclasses.field(default_factory=list)
    wrong: list = dataclasses.field(default_factory=list)

    def failures(self, rounds):
        reasons = [f"{why} ({self.failed.count(why)}x)" for why in dict.fromkeys(self.failed)]
        return f"{len(self.failed)} of {rounds} runs FAILED: {'; '.join(reasons)}"


class WorkloadResults:
    """The runs of every workload of the table, by workload and peer: the rates fill them for
    1 to 6, the idle connections for 7."""

    def __init__(self, idle_count):
        self.workloads = workloads(idle_count)
        self.by_name = {w.name: w for w in self.workloads}
        self.rate_workloads = [w for w in self.workloads if w.script]
        self._runs = {}

    def runs(self, name, peer):
        return self._runs.setdefault((name, peer), Runs())

    def nginx_choice(self, name):
        """nginx's better tcp_nopush setting for a workload: the higher median rate of the runs
        that did not fail (the off setting when both failed every run)."""
        rates = {peer: median(self.runs(name, peer).figures) or -1 for peer in PEERS
                 if "nginx" in peer}
        return max(rates, key=lambda peer: (rates[peer], peer == "nginx:off"))

    def compared(self, workload):
        """The peers of a workload's row: ours, nginx at its better setting, and the floor."""
        return ["ours", self.nginx_choice(workload.name)] + ["floor"] * workload.floor
