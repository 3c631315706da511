"""Clients that fill the server's memory budget in ordinary and hostile ways, one mix per run.

    python3 bench/budget_mixes.py PORT PID MIX [CGROUP_DIR]

MIX is one of:
  redirects   15 clients at once ask for the redirect of a 1 MB target ("GET //" and 1,000,000
              "&") and read each 6 MB reply whole
  one-byte    15 clients send one byte ("G") and wait; then 30 clients send complete 100 KB heads
  lines       100 clients send 20 KB of a request line and wait; then the 30 complete heads
  host-mix    420 clients send 20 KB of a request line and one more byte, 150 send unfinished
              100 KB heads; then the 30 complete heads

Prints "name value" lines: whether every reply came whole (byte counts), how long the 30 heads
took to be answered (they should be within 5 s), the server's peak resident memory (VmHWM), the
cgroup's peak (when CGROUP_DIR is given) and whether the server lived through it.
"""

import os
import selectors
import socket
import sys
import threading
import time

# The readers of the server's and the cgroup's memory that the pod mix uses too.
from budget_clients import cgroup_peak_kb, status_kb

HOST = "127.0.0.1"


def read_reply(s, deadline):
    """Reads one response (Content-Length or chunked) and returns its length on the wire, or
    -1 when it did not end."""
    got = bytearray()
    head_end = -1
    while time.monotonic() < deadline:
        try:
            data = s.recv(1 << 20)
        except socket.timeout:
            continue
        if not data:
            break
        got += data
        if head_end < 0:
            head_end = got.find(b"\r\n\r\n")
            if head_end < 0:
                continue
        lower = bytes(got[:head_end]).lower()
        if b"transfer-encoding: chunked" in lower:
            if got.endswith(b"\r\n0\r\n\r\n"):
                return len(got)
        elif b"content-length:" in lower:
            length = int(lower.split(b"content-length:")[1].split(b"\r\n")[0])
            if len(got) >= head_end + 4 + length:
                return len(got)
    return -1


def redirects(port):
    request = b"GET //" + b"&" * 1_000_000 + b" HTTP/1.1\r\nHost: t\r\n\r\n"
    sizes = [0] * 15
    deadline = time.monotonic() + 120

    def one(i):
        try:
            s = socket.create_connection((HOST, port))
            s.settimeout(1)
            s.sendall(request)
            sizes[i] = read_reply(s, deadline)
            s.close()
        except OSError:
            pass

    began = time.monotonic()
    threads = [threading.Thread(target=one, args=(i,)) for i in range(15)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("replies_whole", sum(1 for n in sizes if n > 6_000_000), "of 15")
    print("reply_bytes", min(sizes), "to", max(sizes))
    print("seconds", "%.2f" % (time.monotonic() - began))


def hold(port, pieces):
    """Opens a connection per piece and sends it whole; returns the sockets."""
    held = []
    for piece in pieces:
        s = socket.create_connection((HOST, port))
        s.sendall(piece)
        held.append(s)
    return held


def complete_heads(port, count=30, size=100_000):
    sel = selectors.DefaultSelector()
    began = time.monotonic()
    conns = []
    for i in range(count):
        start = b"GET /h%d HTTP/1.1\r\nHost: t\r\nX-Long: " % i
        head = start + b"h" * (size - len(start)) + b"\r\n\r\n"
        s = socket.create_connection((HOST, port))
        s.setblocking(False)
        c = {"s": s, "out": head, "sent": 0, "got": bytearray(), "i": i, "done": None}
        conns.append(c)
        sel.register(s, selectors.EVENT_WRITE | selectors.EVENT_READ, c)
    left, deadline = count, began + 20
    while left and time.monotonic() < deadline:
        for key, events in sel.select(0.05):
            c = key.data
            try:
                if events & selectors.EVENT_WRITE and c["sent"] < len(c["out"]):
                    c["sent"] += c["s"].send(c["out"][c["sent"]:c["sent"] + 262144])
                    if c["sent"] == len(c["out"]):
                        sel.modify(c["s"], selectors.EVENT_READ, c)
                if events & selectors.EVENT_READ:
                    data = c["s"].recv(65536)
                    c["got"] += data
                    want = b"You requested the path: /h%d\n" % c["i"]
                    if not data or bytes(c["got"]).endswith(want):
                        c["done"] = time.monotonic() - began if data else None
                        sel.unregister(c["s"])
                        left -= 1
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                sel.unregister(c["s"])
                left -= 1
    times = sorted(c["done"] for c in conns if c["done"] is not None)
    print("heads_answered", len(times), "of", count)
    print("heads_last_answer_s", "%.2f" % times[-1] if times else "-")
    for c in conns:
        c["s"].close()


def main():
    port, pid, mix = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    cg = sys.argv[4] if len(sys.argv) > 4 else ""
    held = []
    if mix == "redirects":
        redirects(port)
    elif mix == "one-byte":
        held = hold(port, [b"G"] * 15)
    elif mix == "lines":
        held = hold(port, [b"GET /" + b"l" * 20_000] * 100)
    elif mix == "host-mix":
        held = hold(port, [b"GET /" + b"l" * 20_000 + b"m"] * 420)
        start = b"GET /u HTTP/1.1\r\nHost: t\r\nX-Long: "
        held += hold(port, [start + b"u" * (100_000 - len(start))] * 150)
    else:
        sys.exit("unknown mix " + mix)
    if held:
        time.sleep(1)
        complete_heads(port)
    alive = os.path.exists("/proc/%d" % pid) and status_kb(pid, "VmRSS") > 0
    print("alive", "yes" if alive else "no")
    print("peak_rss_kb", status_kb(pid, "VmHWM") if alive else "-")
    print("peak_cgroup_kb", cgroup_peak_kb(cg) if cg else "-")
    for s in held:
        s.close()


main()
