"""Workloads 1 to 6 under wrk against every peer, and the tables of the workload results:
rates with their targets, CPU time for the same work, nginx's two settings, each round."""
from lib.config import WARMUP
from lib.clients import wrk
from lib.figures import figure, median, ratio, rounds_text
from lib.processes import note
from lib.servers import PEERS, Servers, check, usage


class Rates:
    def __init__(self, results):
        self.results = results  # a WorkloadResults, shared with the idle connections

    def names(self):
        return {w.name for w in self.results.rate_workloads}

    def measure(self, bench, chosen):
        """Every round runs each workload against every peer, the order alternating."""
        workloads = [w for w in self.results.rate_workloads if w.name in chosen]
        runs = self.results.runs
        with Servers(bench, PEERS) as servers:
            for w in workloads:
                for server in (s for s in servers if w.served_by(s.peer)):
                    ours = servers[0].port if server.peer == "floor" else None
                    runs(w.name, server.peer).wrong = check(w.checks, server.port, ours)
            rounds = bench.config.rounds
            for round_ in range(rounds):
                order = servers if round_ % 2 == 0 else servers[::-1]
                note(f"round {round_ + 1} of {rounds}: {' '.join(s.peer for s in order)}")
                for w in workloads:
                    for server in order:
                        if w.served_by(server.peer) and not runs(w.name, server.peer).wrong:
                            self.measure_rate(bench, w, server)

    def measure_rate(self, bench, workload, server):
        record = self.results.runs(workload.name, server.peer)
        wrk(bench, workload, server.port, WARMUP)
        cpu_before = usage(server.pid)[0]
        result = wrk(bench, workload, server.port, bench.config.seconds)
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


def table_workloads(results, chosen):
    return [w for w in results.workloads if w.name in chosen]


def print_table_rows(report, results, chosen, rounds):
    """The rows of workloads 1 to 7 in the main table: ours, nginx, the ratio against the
    target, the floor."""
    for w in table_workloads(results, chosen):
        peers = results.compared(w)
        record = {peer: results.runs(w.name, peer) for peer in peers}
        a, b = median(record["ours"].figures), median(record[peers[1]].figures)
        op, goal = w.goal
        met = ("-" if a is None or b is None else
               "yes" if (a / b >= goal if op == ">=" else a / b <= goal) else "NO")
        notes = []
        for peer, r in record.items():
            if r.wrong or r.failed:
                met = met if peer == "floor" else "WRONG" if r.wrong else "FAILED"
                notes.append(f"({peer} answers wrongly: {'; '.join(r.wrong)})" if r.wrong else
                             f"({peer}: {r.failures(rounds)})")
        notes.append(f"[nginx tcp_nopush {peers[1].split(':')[1]}]")
        floor = record["floor"].figures if w.floor else None
        report.row(w.title, figure(record["ours"].figures, w.unit),
                   figure(record[peers[1]].figures, w.unit), ratio(a, b), f"{op} {goal}x", met,
                   figure(floor, w.unit) if w.floor else "",
                   ratio(a, median(floor)) if w.floor else "", " ".join(notes))


def chosen_rates(results, chosen):
    return [w for w in results.rate_workloads if w.name in chosen]


def print_cpu_table(report, results, chosen):
    rates = chosen_rates(results, chosen)
    if not rates:
        return
    report.print("\nServer CPU time for the same work (medians; lower is better; less disturbed "
                 "than the rates\nby other load on the machine):")
    for w in rates:
        cpu = [results.runs(w.name, peer).cpu for peer in results.compared(w)]
        unit = "us/MB" if w.unit == "MB/s" else "us/req"
        report.row(w.title, figure(cpu[0], unit), figure(cpu[1], unit),
                   ratio(median(cpu[0]), median(cpu[1])), "", "",
                   figure(cpu[2], unit) if w.floor else "",
                   ratio(median(cpu[0]), median(cpu[2])) if w.floor else "")
    if "big" in chosen:
        print_cpu_per_round(report, results, results.by_name["big"])


def print_cpu_per_round(report, results, w):
    """A workload's CPU, ours against nginx at its better setting, round by round (the rounds
    alternate, so a round's two runs saw about the same machine)."""
    ours, nginx = (results.runs(w.name, peer).cpu for peer in results.compared(w)[:2])
    ratios = [a / b for a, b in zip(ours, nginx) if b]
    if len(ours) == len(nginx) and ratios:
        report.print(f"  {w.title[:3]} CPU per MB, ours / nginx by round: "
                     f"{' '.join(f'{r:.2f}x' for r in ratios)} (median {median(ratios):.2f}x)")


def print_nginx_settings(report, results, chosen):
    rates = chosen_rates(results, chosen)
    if not rates:
        return
    report.print("\nnginx with tcp_nopush off | on (medians of the runs that did not fail; failed "
                 "runs):")
    for w in rates:
        cells = [f"{figure(results.runs(w.name, p).figures, w.unit)} "
                 f"({len(results.runs(w.name, p).failed)})" for p in PEERS if "nginx" in p]
        report.print(f"  {w.title:<36} {' | '.join(cells)}")


def print_each_round(report, results, chosen):
    for w in table_workloads(results, chosen):
        figures = [rounds_text(results.runs(w.name, peer).figures) for peer in results.compared(w)]
        report.print(f"  {w.title:<36} {' | '.join(figures)}")
