"""Every process the driver starts, so that each is ended on exit, also on Ctrl-C."""
import os
import signal
import subprocess
import sys
import time

from lib.config import READY_TIMEOUT


def note(text):
    print(f"bench: {text}", file=sys.stderr, flush=True)


def wait_until(condition, seconds, pause=0.01):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(pause)
    return True


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


def load_average():
    with open("/proc/loadavg") as load:
        return " ".join(load.read().split()[:3])


class Processes:
    """The processes started here and not yet ended, and servers whose parent (strace) has
    gone, which are ended by their pid."""

    def __init__(self):
        self.started = []
        self.strays = set()

    def start(self, command, cores=None, **options):
        if cores:
            command = ["taskset", "-c", cores, *command]
        process = subprocess.Popen(command, **options)
        self.started.append(process)
        return process

    def end(self, process, sig=signal.SIGTERM, grace=10):
        """Ends a process started here (sig None: closes its standard input and waits);
        returns what it wrote to its pipe, if it has one."""
        if process not in self.started:
            return None
        self.started.remove(process)
        if sig and process.poll() is None:
            process.send_signal(sig)
        try:
            return process.communicate(timeout=grace)[0]
        except subprocess.TimeoutExpired:
            process.kill()
        try:
            return process.communicate(timeout=grace)[0]
        except subprocess.TimeoutExpired:  # something it started still holds its pipe
            process.wait()
            return None

    def adopt_stray(self, pid):
        self.strays.add(pid)

    def end_stray(self, pid):
        for sig in (signal.SIGTERM, signal.SIGKILL):
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                break
            if wait_until(lambda: not alive(pid), READY_TIMEOUT):
                break
        self.strays.discard(pid)

    def end_everything(self):
        for process in reversed(self.started[:]):
            self.end(process, grace=3)
        for pid in list(self.strays):
            self.end_stray(pid)
