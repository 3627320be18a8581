"""Workload 7: resident memory per idle keep-alive connection of a freshly started server."""
from lib.clients import measure_held
from lib.processes import note
from lib.servers import check, start_server, stop_server

PEERS = ("ours", "nginx:off")


class IdleConnections:
    def __init__(self, results):
        self.results = results  # a WorkloadResults: its row is in the table of workloads

    def measure(self, bench, chosen):
        rounds = bench.config.rounds
        for round_ in range(rounds):
            note(f"idle connections, round {round_ + 1} of {rounds}")
            for peer in PEERS if round_ % 2 == 0 else PEERS[::-1]:
                self.measure_one(bench, self.results.by_name["idle"], peer)

    def measure_one(self, bench, workload, peer):
        record = self.results.runs(workload.name, peer)
        server = start_server(bench, peer)
        try:
            record.wrong = record.wrong or check(workload.checks, server.port)
            if record.wrong:
                return
            count = bench.config.idle_count
            before, then, _, last = measure_held(
                bench, server, ("idle", server.port, count, workload.path), 1)
            if last != ["still_open", str(count)]:
                record.failed.append(" ".join(last) or "could not open them all")
            else:
                record.figures.append((then - before) * 1024 / count)
        finally:
            stop_server(bench, server)
