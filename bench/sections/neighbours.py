"""The neighbours: on ONE event loop of each server, the wait of a small request fetched every
20 ms on a connection of its own, beside each of these clients in turn (bench_probe
neighbour). Target: worst <= 5 ms, and a median no more than 3 times that with no neighbour."""
import dataclasses

from lib.clients import pairs, probe
from lib.figures import fmt, median
from lib.processes import note
from lib.servers import Servers, check
from lib.site import COLD_PATH, COLD_SIZE, SPARSE_SIZE, filesystem_type
from lib.workloads import Runs

PEERS = ["ours", "nginx:off"]
CHECKS = (("/1k.html", {}, 200, 1024), ("/big-dir/", {}, 200, None),
          ("/list-2k/", {}, 200, None), ("/sparse.bin", {"Range": "bytes=0-0"}, 206, 1),
          (COLD_PATH, {"Range": "bytes=0-0"}, 206, 1))
WORST_WAIT_MS, MEDIAN_TIMES_ALONE = 5, 3
MEMORY_FILE_SYSTEMS = ("tmpfs", "ramfs")


@dataclasses.dataclass(frozen=True)
class Neighbour:
    title: str
    kind: str = ""   # bench_probe neighbour's client: "" (none), download, listing, head, cold
    path: str = ""
    size: int = 0    # a download's length: each must come whole

    def arguments(self, site):
        """bench_probe's arguments after the probe path; the cold download also names the
        site's file, whose pages it drops from the page cache before each pull."""
        local = [site + self.path] if self.kind == "cold" else []
        return [self.kind, self.path, *local] if self.kind else []


NEIGHBOURS = [
    Neighbour("nothing"),
    Neighbour("a 1 GiB download, again and again", "download", "/sparse.bin", SPARSE_SIZE),
    Neighbour("a 100,000-entry listing, again and again", "listing", "/big-dir/"),
    Neighbour("16 KiB of pipelined HEAD, 2,000 entries", "head", "/list-2k/"),
    Neighbour("a cold 512 MiB download (from the disk)", "cold", COLD_PATH, COLD_SIZE),
]


@dataclasses.dataclass
class Waits(Runs):
    """The probe's waits beside one neighbour on one peer: figures holds every wait (ms) of
    the runs that did not fail."""
    rounds: list = dataclasses.field(default_factory=list)  # (median, worst) of each run
    work: list = dataclasses.field(default_factory=list)    # (replies, bytes) of each
    cached: list = dataclasses.field(default_factory=list)  # the cold file's most still cached


class Neighbours:
    def __init__(self):
        self.waits = {}  # (neighbour title, peer) -> Waits

    def waits_of(self, title, peer):
        return self.waits.setdefault((title, peer), Waits())

    def measure(self, bench, chosen):
        disk = filesystem_type(bench.site)
        with Servers(bench, PEERS, workers=1, cores=bench.cores.first) as servers:
            wrong = {s.peer: check(CHECKS, s.port) for s in servers}
            rounds = bench.config.rounds
            for round_ in range(rounds):
                order = servers if round_ % 2 == 0 else servers[::-1]
                note(f"neighbours, round {round_ + 1} of {rounds}: "
                     f"{' '.join(s.peer for s in order)}")
                for neighbour in NEIGHBOURS:
                    for server in order:
                        waits = self.waits_of(neighbour.title, server.peer)
                        if wrong[server.peer]:
                            waits.failed.append("answers wrongly: " + "; ".join(wrong[server.peer]))
                        elif neighbour.kind == "cold" and disk in MEMORY_FILE_SYSTEMS:
                            waits.failed.append(f"the site is on {disk}: no disk to read from "
                                                "(set TMPDIR to a directory on a disk)")
                        else:
                            self.run(bench, server, neighbour, waits)

    def run(self, bench, server, neighbour, waits):
        """One run of the probe beside `neighbour`: its waits, or why it gives none."""
        seconds = bench.config.neighbour_seconds
        out = bench.processes.end(
            probe(bench, "neighbour", server.port, seconds, "/1k.html",
                  *neighbour.arguments(bench.site)), sig=None, grace=seconds + 60) or ""
        lines = out.splitlines() + ["", ""]
        samples = ([float(v) for v in lines[0].split()[1:]] if lines[0].startswith("waits_ms")
                   else [])
        counts = pairs(lines[1].split())
        replies, received = counts.get("neighbour_replies", 0), counts.get("neighbour_bytes", 0)
        if not samples or "probe_failed" not in counts:
            why = "the probe gave no figures"
        elif counts["probe_failed"] or counts["neighbour_failed"]:
            why = (f"{counts['probe_failed']:.0f} probe requests and "
                   f"{counts['neighbour_failed']:.0f} of the neighbour's failed")
        elif neighbour.kind and not replies:
            why = "the neighbour finished no reply"
        elif neighbour.size and received < replies * neighbour.size:
            why = "a download came short"
        else:
            waits.figures += samples
            waits.rounds.append((median(samples), max(samples)))
            waits.work.append((replies, received))
            if neighbour.kind == "cold":
                waits.cached.append(counts.get("neighbour_cached_pct", 0))
            return
        waits.failed.append(why)

    def print(self, report, bench):
        cores, rounds, seconds = bench.cores, bench.config.rounds, bench.config.neighbour_seconds
        pinned = (f"on core {cores.cpus[0]}, clients on cores {cores.client}" if cores.separated
                  else "NOT SEPARATED")
        report.print(f"\nNeighbours: the wait for GET /1k.html every 20 ms on a keep-alive "
                     f"connection of its own, beside\neach client below in turn, on ONE event loop "
                     f"of each server (ours: bench_server DIR PORT 1;\nnginx: worker_processes 1, "
                     f"tcp_nopush off), {pinned};\n{rounds} run(s) of {seconds:g} s each; median / "
                     f"worst wait over all of them (ms); target for ours: worst <= {WORST_WAIT_MS} "
                     f"ms\nand a median at most {MEDIAN_TIMES_ALONE} times the median with nothing "
                     f"beside it:")
        line = "{:<42} {:>16} {:>16}  {:<28} {:<6} {}"
        report.print(line.format("neighbour", "ours", "nginx", "target (ours)", "met", ""))
        alone = median(self.waits_of(NEIGHBOURS[0].title, "ours").figures)
        target = f"worst <= {WORST_WAIT_MS}" + (f", median <= {fmt(MEDIAN_TIMES_ALONE * alone)}"
                                                 if alone is not None else "")
        for neighbour in NEIGHBOURS:
            cells, notes = [], []
            for peer in PEERS:
                w = self.waits_of(neighbour.title, peer)
                cells.append(f"{fmt(median(w.figures))} / {fmt(max(w.figures))}" if w.figures
                             else "-")
                if w.failed:
                    notes.append(f"({peer}: {w.failures(rounds)})")
            ours = self.waits_of(neighbour.title, "ours")
            met = ("FAILED" if ours.failed or not ours.figures or alone is None else
                   "yes" if max(ours.figures) <= WORST_WAIT_MS and
                   median(ours.figures) <= MEDIAN_TIMES_ALONE * alone else "NO")
            report.print(line.format(neighbour.title, *cells, target, met,
                                     " ".join(notes)).rstrip())
        report.print("Each run's median / worst (ms), and about what the neighbour did "
                     "(replies/s, MB/s):")
        for neighbour in NEIGHBOURS:
            for peer in PEERS:
                w = self.waits_of(neighbour.title, peer)
                runs = " ".join(f"{fmt(m)}/{fmt(x)}" for m, x in w.rounds) or "-"
                work = "  ".join(f"{r / seconds:.1f}/s"
                                 + (f" {b / seconds / 1e6:.0f} MB/s" if b else "")
                                 for r, b in w.work if neighbour.kind)
                cached = (f"   (still cached after a drop: at most {max(w.cached):.0f}%)"
                          if w.cached else "")
                report.print(f"  {neighbour.title:<42} {peer:<10} {runs}   {work}{cached}".rstrip())
