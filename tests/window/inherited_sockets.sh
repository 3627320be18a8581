#!/usr/bin/env bash
# The web engine's helper processes, started by the program after its server listens and
# after it accepted a connection, hold neither the listening socket nor a connection of
# the server: their descriptors name no socket inode of the server's port.
source "$(dirname "$0")/lib.sh"
read_program_test_arguments "$@"

require_free_port
program=$(install_copy app "$QM_FIXTURES/page")
start_display
start_shell app "$program"

# A connection accepted before the web engine starts its helpers, kept open throughout.
wait_while_running "$shell_pid" "$kStartDeadline" "the server to listen on port $kPort" \
  port_accepts_connections
python3 - "$kPort" >"$scratch/early-client.out" 2>&1 <<'PY' &
import socket, sys, time
client = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
client.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
print(client.recv(12).decode(), flush=True)
time.sleep(600)
PY
started_pids+=($!)
early_client_answered() { grep -q '^HTTP/1.1 200' "$scratch/early-client.out"; }
wait_until "$kStartDeadline" "the early connection's reply" early_client_answered

wait_for_window "$shell_pid"
wait_for_colour "$window_id" "$kPageColour"

python3 - "$shell_pid" "$kPort" <<'PY' || fail "a helper process holds a socket of the server"
import os, sys

shell, port = int(sys.argv[1]), int(sys.argv[2])

def server_socket_inodes():
    """Inodes of the listener and of the server's side of its connections."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            lines = open(table).read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            if int(fields[1].rsplit(":", 1)[1], 16) == port:
                inodes.add(fields[9])
    return inodes

def descendants(root):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                stat = open(f"/proc/{entry}/stat").read()
            except OSError:
                continue
            parent = int(stat.rsplit(")", 1)[1].split()[1])
            children.setdefault(parent, []).append(int(entry))
    found, todo = [], [root]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found

def socket_inodes_of(pid):
    held = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:["):
                held.add(target[len("socket:["):-1])
    except OSError:
        pass
    return held

server = server_socket_inodes()
own = socket_inodes_of(shell) & server
if len(own) < 2:
    sys.exit(f"expected the program to hold the listener and a connection, found {len(own)} of its sockets")
helpers = descendants(shell)
if not helpers:
    sys.exit("the program started no helper process")
bad = False
for pid in helpers:
    leaked = socket_inodes_of(pid) & server
    if leaked:
        name = open(f"/proc/{pid}/comm").read().strip()
        print(f"process {pid} ({name}) holds server sockets {sorted(leaked)}", file=sys.stderr)
        bad = True
sys.exit(1 if bad else 0)
PY

wmctrl -c "$kWindowTitle"
wait_for_exit "$shell_pid"
expect_exit_status app 0
echo "PASS ($test_name)"
