"""The micro-benchmarks of the request path (micro_bench.cpp), pinned to the server cores."""
import os
import subprocess


class Micro:
    def __init__(self):
        self.output = None  # micro_bench's table

    def measure(self, bench, chosen):
        program = bench.program("micro_bench")
        if not os.access(program, os.X_OK):
            return
        pinned = ["taskset", "-c", bench.cores.server] if bench.cores.separated else []
        self.output = subprocess.run([*pinned, program, "--benchmark_min_time=0.2"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True).stdout

    def print(self, report):
        if self.output is not None:
            report.print("Micro-benchmarks:")
            report.print(self.output.rstrip("\n"))
