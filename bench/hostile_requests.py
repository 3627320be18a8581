#!/usr/bin/env python3
"""What hostile requests cost the server core: resident memory and CPU of bench_server.

    bench/hostile_requests.py BUILD_DIR [PORT]

Starts BUILD_DIR/bench/bench_server (2 workers) on a scratch directory in /dev/shm (a
tmpfs, so that file times outside the years 1 to 9999 can be set) and prints one line per
case: what was sent, the server's resident memory or CPU time, and what it answered.
"""
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

MIB = 1 << 20


def resident_bytes(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def connect(port):
    client = socket.create_connection(("127.0.0.1", port))
    client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return client


def read_all(client, limit=1 << 16, timeout=2.0):
    client.settimeout(timeout)
    data = b""
    try:
        while len(data) < limit:
            chunk = client.recv(65536)
            if not chunk:
                break
            data += chunk
    except (socket.timeout, ConnectionResetError):
        pass
    return data


def status_lines(data):
    return [line.decode() for line in re.findall(rb"HTTP/1\.[01] \d{3}[^\r]*", data)]


def settle(pid):
    time.sleep(0.5)
    return resident_bytes(pid)


def chunked_framing_never_ends(port, pid):
    head = (b"POST /hello.txt HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n")
    block = b"e" * MIB
    for start in (b"1;ext=", b"0;ext=", b"0\r\nX-Trailer: "):
        before = settle(pid)
        client = connect(port)
        client.sendall(head + start)
        sent = 0
        peak = before
        try:
            while sent < 1024 * MIB:
                client.sendall(block)
                sent += len(block)
                if sent % (64 * MIB) == 0:
                    peak = max(peak, resident_bytes(pid))
        except (BrokenPipeError, ConnectionResetError):
            pass
        peak = max(peak, resident_bytes(pid))
        reply = read_all(client)
        client.close()
        print(f"chunked body, {start!r} then up to 1 GiB without CRLF: sent {sent / MIB:.0f} MiB "
              f"before the server closed; resident {before / MIB:.1f} -> peak {peak / MIB:.1f} MiB; "
              f"reply {status_lines(reply)[:1]}")


def unfinished_header_sections(port, pid, connections=200, size=1052000):
    section = b"GET /hello.txt HTTP/1.1\r\nHost: a\r\nX-Fill: " + b"f" * size
    section = section[:size]
    before = settle(pid)
    clients = []
    for _ in range(connections):
        client = connect(port)
        client.sendall(section)
        clients.append(client)
    after = settle(pid)
    for client in clients:
        client.close()
    per = (after - before) / connections
    print(f"{connections} unfinished header sections of {size} bytes: resident "
          f"{before / MIB:.1f} -> {after / MIB:.1f} MiB, {per:.0f} bytes per connection "
          f"({per / size:.3f} times the bytes received)")


def trickled_line(port, pid, start, filler=(1 << 20) - 20000, count=10000, label=""):
    """Sends an unfinished line of about 1 MiB, then `count` single bytes with a pause
    between, so that the server reads each on its own; gives the server's CPU per byte."""
    client = connect(port)
    client.sendall(start + b"x" * filler)
    time.sleep(0.5)
    cpu_before = cpu_seconds(pid)
    for _ in range(count):
        client.send(b"x")
        time.sleep(0.0003)
    time.sleep(0.3)
    used = cpu_seconds(pid) - cpu_before
    client.close()
    print(f"{label}: {len(start) + filler} bytes, then {count} single bytes: {used:.2f} s of "
          f"server CPU, {used / count * 1e6:.1f} us per byte")


def exchange(port, request, timeout=1.0):
    client = connect(port)
    client.sendall(request)
    data = read_all(client, timeout=timeout)
    client.close()
    return status_lines(data)


def trailers_and_framing(port):
    chunked = b"GET /hello.txt HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
    for trailer in (b"Range: bytes=0-1", b"If-None-Match: *", b'If-Match: "x"'):
        replies = exchange(port, chunked + b"0\r\n" + trailer + b"\r\n\r\n")
        print(f"trailer {trailer.decode()}: {replies}")
    smuggled = (b"POST /hello.txt HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked"
                b"\r\n\r\nGET /hello.txt HTTP/1.1\r\nHost: a\r\n\r\n")
    print(f"HTTP/1.0 with Transfer-Encoding and keep-alive, a request as its body: "
          f"{exchange(port, smuggled)}")
    for order in (b"Content-Length: 3\r\nTransfer-Encoding: chunked",
                  b"Transfer-Encoding: chunked\r\nContent-Length: 3"):
        replies = exchange(port, b"POST / HTTP/1.1\r\nHost: a\r\n" + order + b"\r\n\r\n")
        print(f"{order.decode()!r}: {replies}")


def far_file_times(port, site):
    for name, when in (("minus-one.txt", -62167219200 - 86400), ("ten-thousand.txt", 253402300800),
                       ("far.txt", 3459489900000000)):
        path = os.path.join(site, name)
        with open(path, "w") as out:
            out.write("x\n")
        os.utime(path, (when, when))
        client = connect(port)
        client.sendall(f"GET /{name} HTTP/1.1\r\nHost: a\r\n\r\n".encode())
        head = read_all(client, timeout=0.5).split(b"\r\n\r\n")[0].decode()
        client.close()
        modified = [line for line in head.split("\r\n") if line.startswith("Last-Modified")]
        print(f"file time {when}: {head.splitlines()[0]}, {modified or 'no Last-Modified'}")


def main():
    build = sys.argv[1]
    port = int(sys.argv[2]) if len(sys.argv) > 2 else 18080
    with tempfile.TemporaryDirectory(dir="/dev/shm") as site:
        with open(os.path.join(site, "hello.txt"), "w") as out:
            out.write("hello\n")
        server = subprocess.Popen([os.path.join(build, "bench", "bench_server"), site, str(port), "2"],
                                  stdout=subprocess.PIPE)
        try:
            server.stdout.readline()  # "listening on ..."
            pid = server.pid
            chunked_framing_never_ends(port, pid)
            unfinished_header_sections(port, pid)
            trickled_line(port, pid, b"GET / HTTP/1.1X", label="refused request line")
            trickled_line(port, pid, b"GET / HTTP/1.1\r\nHost: a\r\nX-Field: ", label="header field")
            trailers_and_framing(port)
            far_file_times(port, site)
        finally:
            server.kill()
            server.wait()


if __name__ == "__main__":
    main()
