"""Workload 8: start-up of the shipped program, and the program against MiniBrowser."""
import os
import shutil
import subprocess
import tempfile

from lib.clients import BENCH_DIR, pairs, probe
from lib.config import READY_TIMEOUT, SHELL_PORT
from lib.figures import figure, fmt, median, ratio, rounds_text
from lib.processes import note, wait_until
from lib.servers import answers, start_server, stop_server

FIGURES = ["mapped_warm", "painted_warm", "mapped_first", "painted_first", "pss_warm",
           "pss_first"]
TITLES = {"mapped_warm": "(8) window mapped, warm", "painted_warm": "(8) first paint, warm",
          "mapped_first": "(8) window mapped, first launch",
          "painted_first": "(8) first paint, first launch",
          "pss_warm": "(8) memory (Pss, all processes), warm",
          "pss_first": "(8) memory, first launch"}


class Shell:
    def __init__(self):
        self.startup = {"first_answer_ms": [], "rss_kib": []}
        self.window = {}  # (figure, peer) -> the figures of the rounds; "poll" -> grab intervals
        self.display = self.layout = None
        self.note = None         # why the start-up workload is not measured
        self.window_note = None  # why the window workload is not measured

    def measure(self, bench, chosen):
        note("start-up of the shipped program")
        self.note = self.prepare(bench)
        if "startup" in chosen and not self.note:
            self.measure_startup(bench)
        if "window" in chosen and not self.note:
            self.measure_window(bench)

    def prepare(self, bench):
        """Xvfb without a window manager, and the installed layout in the scratch directory;
        or why not."""
        shipped = f"{bench.build}/quillmarrow"
        display = next((n for n in range(71, 100) if not os.path.exists(f"/tmp/.X11-unix/X{n}")
                        and not os.path.exists(f"/tmp/.X{n}-lock")), None)
        if not bench.config.shell:
            return "not measured: BENCH_SHELL=OFF"
        if not os.access(shipped, os.X_OK):
            return f"not measured: {shipped} not built (QM_BUILD_SHELL=OFF)"
        if not shutil.which("Xvfb"):
            return "not measured: Xvfb is missing"
        if not wait_until(lambda: not answers(SHELL_PORT), 60, 0.5):  # tests use it briefly
            return f"not measured: port {SHELL_PORT} is in use"
        if display is None:
            return "not measured: no free X display"
        bench.processes.start(["Xvfb", f":{display}", "-screen", "0", "1280x1024x24",
                               "-nolisten", "tcp"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_until(lambda: os.path.exists(f"/tmp/.X11-unix/X{display}"), READY_TIMEOUT):
            return "not measured: Xvfb did not start"
        layout = f"{bench.scratch}/shell"
        os.makedirs(f"{layout}/runtime", mode=0o700)
        shutil.copy(shipped, f"{layout}/quillmarrow")
        shutil.copytree(f"{BENCH_DIR}/../website", f"{layout}/website")
        self.display, self.layout = display, layout
        return None

    def session(self, home):
        """The environment of a desktop session on the Xvfb display, its home and XDG
        directories (the web engine's cache, data and configuration) under `home`."""
        os.makedirs(home, exist_ok=True)
        variables = {k: v for k, v in os.environ.items()
                     if k not in ("WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
        return {**variables, "DISPLAY": f":{self.display}", "GDK_BACKEND": "x11", "HOME": home,
                "XDG_CONFIG_HOME": f"{home}/.config", "XDG_DATA_HOME": f"{home}/.local/share",
                "XDG_CACHE_HOME": f"{home}/.cache", "XDG_RUNTIME_DIR": f"{self.layout}/runtime"}

    def probe_line(self, bench, *arguments, env):
        """The one line an unpinned bench_probe launch or window prints, as a dict, and its
        words."""
        out = (bench.processes.end(probe(bench, *arguments, cores=None, env=env), sig=None,
                                   grace=300) or "").split()
        return pairs(out), out

    def measure_startup(self, bench):
        """Exec to the first answered GET / of the shipped program, and its VmRSS then."""
        for _ in range(bench.config.rounds):
            line, out = self.probe_line(bench, "launch", SHELL_PORT, 30,
                                        f"{self.layout}/quillmarrow",
                                        env=self.session(f"{self.layout}/home"))
            if "first_answer_ms" not in line:
                self.note = f"not measured: the program gave '{' '.join(out)}'"
                return
            for key in self.startup:
                self.startup[key].append(line[key])

    def window_run(self, bench, peer, kind, home, record=True):
        """One launch of ours or MiniBrowser, warm or first; False when it gave no figures."""
        server = None
        if peer == "minibrowser":
            server = start_server(bench, "ours", len(bench.cores.cpus), None,
                                  f"{self.layout}/website", SHELL_PORT)
            command = [bench.config.minibrowser, f"http://localhost:{SHELL_PORT}/"]
        else:
            command = [f"{self.layout}/quillmarrow"]
        try:
            line, out = self.probe_line(bench, "window", 60, *command, env=self.session(home))
        finally:
            if server:
                stop_server(bench, server)
        if "mapped_ms" not in line:
            self.window_note = f"not measured: {peer} gave '{' '.join(out)}'"
            return False
        if record:
            for name, key in (("mapped", "mapped_ms"), ("painted", "painted_ms"),
                              ("pss", "pss_kib")):
                value = line[key] / 1024 if name == "pss" else line[key]
                self.window.setdefault((f"{name}_{kind}", peer), []).append(value)
            self.window.setdefault("poll", []).append(line["poll_ms"])
        return True

    def measure_window(self, bench):
        """Exec to window mapped and to first paint, warm and first launch, and the Pss of the
        whole process tree, of the shipped program and of MiniBrowser."""
        if not os.access(bench.config.minibrowser, os.X_OK):
            self.window_note = (f"not measured: {bench.config.minibrowser} is missing "
                                "(libwebkit2gtk-4.1-0)")
            return
        peers, scratch = ["ours", "minibrowser"], bench.scratch
        # A warm home for each: one launch first, not measured.
        if not all(self.window_run(bench, p, "warm", f"{scratch}/warm-{p}", record=False)
                   for p in peers):
            return
        rounds = bench.config.rounds
        for round_ in range(rounds):
            order = peers if round_ % 2 == 0 else peers[::-1]
            note(f"window, round {round_ + 1} of {rounds}: {' '.join(order)}")
            for peer in order:
                if not (self.window_run(bench, peer, "warm", f"{scratch}/warm-{peer}") and
                        self.window_run(bench, peer, "first",
                                        tempfile.mkdtemp(prefix=f"first-{peer}.", dir=scratch))):
                    return

    def print_startup(self, report):
        if self.note:
            report.print(f"{'(8) exec to first answer (Xvfb)':<38} {self.note}")
        else:
            report.row("(8) exec to first answer (Xvfb)",
                       figure(self.startup["first_answer_ms"], "ms"), "-")
            report.row("(8) resident memory then",
                       figure([kib / 1024 for kib in self.startup["rss_kib"]], "MiB"), "-")

    def print_window(self, report):
        report.print()
        if self.window_note or self.note:
            report.print(f"{'(8) as a user feels it (Xvfb)':<38} {self.window_note or self.note}")
            return
        report.print("(8) the shipped program against MiniBrowser on the same page from the same "
                     "server core,")
        report.print(f"    under Xvfb without a window manager; paint polled every "
                     f"{fmt(median(self.window['poll']))} ms (median):")
        report.row("", "ours", "MiniBrowser", "ratio", "target", "met")
        for f in FIGURES:
            ours, theirs = self.window.get((f, "ours"), []), self.window.get((f, "minibrowser"), [])
            a, b = median(ours), median(theirs)
            target = "<= 1.0x" if f in ("painted_warm", "painted_first", "pss_warm") else "-"
            met = "" if target == "-" or not b else "yes" if a / b <= 1.0 else "NO"
            unit = "MiB" if f.startswith("pss") else "ms"
            report.row(TITLES[f], figure(ours, unit), figure(theirs, unit), ratio(a, b), target,
                       met)

    def window_measured(self, chosen):
        return "window" in chosen and not (self.note or self.window_note)

    def print_each_round(self, report):
        for f in FIGURES:
            report.print(f"  (8) {f:<32} {rounds_text(self.window.get((f, 'ours'), []))} | "
                         f"{rounds_text(self.window.get((f, 'minibrowser'), []))}")
