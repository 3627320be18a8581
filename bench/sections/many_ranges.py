"""Workload 9: a Range header filling the header limit on a sparse 1 GiB file, on a few
connections of a fresh server (ours only: nginx refuses a header section that long)."""
from lib.clients import measure_held
from lib.figures import figure
from lib.processes import note
from lib.servers import start_server, stop_server
from lib.workloads import Runs

CONNECTIONS = 8


class ManyRanges:
    def __init__(self):
        self.held = Runs()  # figures: KiB held per request while unread; cpu: ms per request

    def measure(self, bench, chosen):
        rounds = bench.config.rounds
        for round_ in range(rounds):
            note(f"many ranges, round {round_ + 1} of {rounds}")
            self.measure_one(bench)

    def measure_one(self, bench):
        server = start_server(bench, "ours")
        try:
            before, then, cpu, last = measure_held(
                bench, server, ("ranges", server.port, CONNECTIONS, "/sparse.bin"), 0.5)
            if last != ["complete", str(CONNECTIONS)]:
                self.held.failed.append(" ".join(last) or "the replies did not begin")
            else:
                self.held.figures.append((then - before) / CONNECTIONS)
                self.held.cpu.append(cpu * 1000 / CONNECTIONS)
        finally:
            stop_server(bench, server)

    def print_row(self, report, rounds):
        held = self.held
        failed = f"; {held.failures(rounds)}" if held.failed else ""
        report.print(f"{'(9) ranges at the header limit':<38} {figure(held.figures, 'KiB/req'):>20} "
                     f"{'-':>20}  held while unread; {figure(held.cpu, 'ms')} CPU/req{failed}")
