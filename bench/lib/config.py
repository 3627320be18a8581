"""The driver's settings, read once from the environment, and which cores run what."""
import dataclasses
import os

WARMUP = 1             # seconds of wrk before each measured run
SHELL_PORT = 52064     # fixed in the shipped program: the start-up workload's port, no other's
READY_TIMEOUT = 10     # seconds for a server to listen, or strace to hold every thread
DEFAULT_MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"


@dataclasses.dataclass(frozen=True)
class Config:
    seconds: int              # each wrk run, and the system-call window
    rounds: int               # alternating rounds
    workers: int              # event loops (workers) of each server
    idle_count: int           # the idle connections of (7)
    neighbour_seconds: float  # each neighbours run
    micro: bool
    syscalls: bool
    keep: bool                # keep the scratch directory
    shell: bool               # the start-up workload (8)
    minibrowser: str
    results: str              # the directory of the dated result files ("": bench/results)

    @classmethod
    def from_environment(cls, env=os.environ):
        return cls(seconds=int(env.get("BENCH_SECONDS", "5")),
                   rounds=int(env.get("BENCH_ROUNDS", "3")),
                   workers=int(env.get("BENCH_WORKERS", "2")),
                   idle_count=int(env.get("BENCH_IDLE", "10000")),
                   neighbour_seconds=float(env.get("BENCH_NEIGHBOUR_SECONDS", "10")),
                   micro=env.get("BENCH_MICRO", "1") != "0",
                   syscalls=env.get("BENCH_SYSCALLS", "1") != "0",
                   keep=bool(env.get("BENCH_KEEP")),
                   shell=env.get("BENCH_SHELL", "ON") != "OFF",
                   minibrowser=env.get("BENCH_MINIBROWSER", DEFAULT_MINIBROWSER),
                   results=env.get("BENCH_RESULTS", ""))


def cpu_list(cpus):
    """taskset's form of a list of CPUs: "0-1", "2-14"."""
    runs = []
    for cpu in cpus:
        if runs and cpu == runs[-1][1] + 1:
            runs[-1][1] = cpu
        else:
            runs.append([cpu, cpu])
    return ",".join(f"{a}-{b}" if b > a else f"{a}" for a, b in runs)


@dataclasses.dataclass(frozen=True)
class Cores:
    """The servers on the first `workers` cores this process may use, wrk and the probes on the
    others; nothing pinned (server and client None) when they are too few to keep apart."""
    cpus: list
    server: str
    client: str
    pinning: str
    wrk_threads: int

    @classmethod
    def split(cls, workers, cpus=None):
        cpus = sorted(cpus or os.sched_getaffinity(0))
        if len(cpus) >= workers + 2:
            server, client = cpu_list(cpus[:workers]), cpu_list(cpus[workers:])
            return cls(cpus, server, client, f"servers on cores {server}, wrk on cores {client}",
                       min(8, len(cpus) - workers))
        return cls(cpus, None, None, f"NOT SEPARATED: {len(cpus)} cores are too few to keep "
                   f"{workers} workers and wrk apart", min(8, len(cpus)))

    @property
    def separated(self):
        return self.server is not None

    @property
    def first(self):
        """The one server core of the one-loop sections (None: not pinned)."""
        return str(self.cpus[0]) if self.separated else None


@dataclasses.dataclass
class Bench:
    """One run of the driver: what every section reads, passed to each."""
    config: Config
    cores: Cores
    build: str       # the build directory, absolute
    scratch: str     # the scratch directory: site, nginx configurations, logs
    processes: object  # lib.processes.Processes

    @property
    def site(self):
        return f"{self.scratch}/site"

    def program(self, name):
        return f"{self.build}/bench/{name}"
