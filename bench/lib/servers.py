"""The peers: starting, checking and stopping ours, nginx and the floor, and what a server
process costs (the only place that reads CPU time and memory from /proc)."""
import dataclasses
import grp
import http.client
import os
import pwd
import resource
import socket
import subprocess

from lib.config import READY_TIMEOUT, SHELL_PORT
from lib.processes import alive, wait_until
from lib.site import write

# nginx with tcp_nopush off and on; the floor (floor.c): every request opens, stats and closes
# its file, with the least work and system calls our rules allow.
PEERS = ["ours", "nginx:off", "nginx:on", "floor"]
SERVER_CORES = "server cores"  # start_server's default: the bench's server cores


class Failed(Exception):
    """A run that gives no figure, and why."""


@dataclasses.dataclass
class Server:
    peer: str
    port: int
    process: subprocess.Popen

    @property
    def pid(self):
        return self.process.pid


def free_port():
    while True:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if port != SHELL_PORT:
            return port


def nginx_command(bench, port, nopush, workers, site):
    """nginx with a configuration of its own for `port` in the scratch directory."""
    directory = f"{bench.scratch}/nginx-{port}"
    os.makedirs(directory, exist_ok=True)
    user = (f"user {pwd.getpwuid(os.getuid()).pw_name} {grp.getgrgid(os.getgid()).gr_name};"
            if os.getuid() == 0 else "")
    descriptors = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    write(f"{directory}/nginx.conf", f"""daemon off;
master_process on;
{user}
worker_processes {workers};
worker_rlimit_nofile {min(descriptors, 1 << 20)};
pid {directory}/nginx.pid;
error_log {directory}/error.log;
events {{ worker_connections {bench.config.idle_count + 1024}; }}
http {{
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  access_log off;
  sendfile on;
  tcp_nopush {nopush};
  etag off;
  keepalive_requests 2000000000;
  keepalive_timeout 3600s;
  client_body_temp_path {directory}/body;
  proxy_temp_path {directory}/proxy;
  fastcgi_temp_path {directory}/fastcgi;
  uwsgi_temp_path {directory}/uwsgi;
  scgi_temp_path {directory}/scgi;
  server {{
    listen 127.0.0.1:{port} backlog=4096;
    root {site};
    autoindex on;
  }}
}}
""")
    return ["nginx", "-p", directory, "-e", f"{directory}/error.log", "-c",
            f"{directory}/nginx.conf"]


def server_command(bench, peer, port, workers=None, site=None):
    site, workers = site or bench.site, workers or bench.config.workers
    if peer in ("ours", "floor"):
        program = "bench_server" if peer == "ours" else "bench_floor"
        return [bench.program(program), site, str(port), str(workers)]
    return nginx_command(bench, port, peer.split(":")[1], workers, site)


def start_server(bench, peer, workers=None, cores=SERVER_CORES, site=None, port=None):
    """A peer listening on `port` (a free one by default), pinned to `cores` (None: not
    pinned); raises Failed when it does not start."""
    port = port or free_port()
    cores = bench.cores.server if cores == SERVER_CORES else cores
    process = bench.processes.start(server_command(bench, peer, port, workers, site), cores,
                                    stdout=subprocess.DEVNULL,
                                    stderr=open(f"{bench.scratch}/{peer}.log", "a"))
    server = Server(peer, port, process)
    try:
        wait_listening(port, process.pid)
    except Failed:
        stop_server(bench, server)
        raise
    return server


def stop_server(bench, server):
    bench.processes.end(server.process)


class Servers:
    """Servers started together and stopped together: `with Servers(bench, ...) as servers`."""

    def __init__(self, bench, peers, **options):
        self.bench, self.peers, self.options, self.started = bench, peers, options, []

    def __enter__(self):
        try:
            for peer in self.peers:
                self.started.append(start_server(self.bench, peer, **self.options))
        except BaseException:
            self.__exit__()
            raise
        return self.started

    def __exit__(self, *_):
        for server in self.started:
            stop_server(self.bench, server)


def answers(port):
    try:
        socket.create_connection(("127.0.0.1", port), 1).close()
        return True
    except OSError:
        return False


def wait_listening(port, pid):
    def listening():
        if not alive(pid):
            raise Failed(f"server on port {port} exited")
        return answers(port)
    if not wait_until(listening, READY_TIMEOUT, 0.05):
        raise Failed(f"server on port {port} did not start")


def fetch(port, path, headers):
    """(status, header fields, body) of a GET on a connection of its own."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        connection.request("GET", path, headers=headers)
        reply = connection.getresponse()
        return reply.status, reply.getheaders(), reply.read()
    finally:
        connection.close()


def check(checks, port, ours=None):
    """What is wrong with a server's replies to a workload's requests (its checks; nothing:
    []). With the port of ours, also every header field that differs from ours (Date but by
    its value)."""
    def fields(reply):
        return [(name, "" if name == "Date" else value) for name, value in reply[1]]
    problems = []
    for path, headers, status, length in checks:
        try:
            reply = fetch(port, path, headers)
            reference = fetch(ours, path, headers) if ours else reply
        except (OSError, http.client.HTTPException) as error:
            problems.append(f"{path}: {error!r}")
            continue
        got, _, body = reply
        if got != status or (length is not None and len(body) != length):
            problems.append(f"{path}: {got} with {len(body)} bytes, expected {status}"
                            + (f" with {length}" if length is not None else ""))
        if fields(reply) != fields(reference):
            problems.append(f"{path}: header {fields(reply)}, ours {fields(reference)}")
    return problems


def usage(pid):
    """(CPU seconds, resident KiB) of a process and its children (nginx's workers): user plus
    system time of all their threads, and the sum of their VmRSS."""
    cpu = resident = 0
    for p in [pid, *children(pid)]:
        try:
            with open(f"/proc/{p}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{p}/status") as status:
                resident += next((int(line.split()[1]) for line in status
                                  if line.startswith("VmRSS:")), 0)
        except (FileNotFoundError, ProcessLookupError):
            continue
        cpu += (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return cpu, resident


def children(pid):
    found = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/stat") as stat:
                if int(stat.read().rsplit(")", 1)[1].split()[1]) == pid:
                    found.append(int(entry))
        except (FileNotFoundError, ProcessLookupError):
            pass
    return found
