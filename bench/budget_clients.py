"""Holds the server's memory the hard way while a probe client sends ordinary requests, then
checks that every held request is answered once it ends.

    python3 bench/budget_clients.py PORT PID HEADS REDIRECTS SECONDS [CGROUP_DIR]

HEADS connections each send an unfinished head of 1,040,000 bytes ("GET /h<i> HTTP/1.1", Host,
then one long field that never ends), as fast as the server takes it; REDIRECTS connections each
ask for the long redirect (a target of "//" and 1,000,000 "&": a 301 of about 6 MB) and read
nothing. Meanwhile one kept-alive connection sends an ordinary request every 50 ms and times
each answer. After SECONDS the heads are ended ("\\r\\n\\r\\n") and each reply is read and checked
byte for byte (status, fields but Date, body).

Prints "name value" lines: the server's peak resident memory (VmHWM), the most socket memory
the kernel's TCP held (/proc/net/sockstat, in kB: the whole system's, so both ends, since the
clients are on this machine), the cgroup's peak (when CGROUP_DIR is given), the probe's answer times, how many heads
were sent whole and answered exactly, and whether the server lived through it.
"""

import multiprocessing
import os
import selectors
import socket
import sys
import time

HOST = "127.0.0.1"
HEAD_BYTES = 1_040_000


def status_kb(pid, field):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def sockstat_kb():
    with open("/proc/net/sockstat") as f:
        for line in f:
            if line.startswith("TCP:"):
                fields = line.split()
                return int(fields[fields.index("mem") + 1]) * os.sysconf("SC_PAGE_SIZE") // 1024
    return 0


def cgroup_peak_kb(cg):
    for name in ("memory.peak", "memory.max_usage_in_bytes"):
        try:
            with open(os.path.join(cg, name)) as f:
                return int(f.read()) // 1024
        except (OSError, ValueError):
            pass
    return 0


def head_of(i):
    start = b"GET /h%d HTTP/1.1\r\nHost: t\r\nX-Long: " % i
    return start + b"h" * (HEAD_BYTES - len(start))


def expected(i):
    body = b"You requested the path: /h%d\n" % i
    return body


def probe(port, stop, out):
    times, failures = [], []
    try:
        s = socket.create_connection((HOST, port))
        s.settimeout(5)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        want = b"You requested the path: /probe\n"
        while not stop.is_set():
            began = time.monotonic()
            s.sendall(b"GET /probe HTTP/1.1\r\nHost: t\r\n\r\n")
            got = b""
            while not got.endswith(want):
                data = s.recv(4096)
                if not data:
                    raise EOFError("closed")
                got += data
            times.append(time.monotonic() - began)
            time.sleep(0.05)
    except Exception as e:  # noqa: BLE001 - reported, not raised
        failures.append(repr(e))
    out.send((times, failures))


def main():
    port, pid, heads, redirects, seconds = (int(a) for a in sys.argv[1:6])
    cg = sys.argv[6] if len(sys.argv) > 6 else ""
    sel = selectors.DefaultSelector()
    peak = {"sock": 0}

    def sample():
        peak["sock"] = max(peak["sock"], sockstat_kb())

    conns = []  # [socket, bytes to send, sent]
    for i in range(heads):
        s = socket.create_connection((HOST, port))
        s.setblocking(False)
        conns.append([s, head_of(i), 0])
    long_redirect = b"GET //" + b"&" * 1_000_000 + b" HTTP/1.1\r\nHost: t\r\n\r\n"
    for _ in range(redirects):
        s = socket.create_connection((HOST, port))
        s.setblocking(False)
        conns.append([s, long_redirect, 0])
    for c in conns:
        sel.register(c[0], selectors.EVENT_WRITE, c)

    # The probe in a process of its own, so that this one's sending never delays it.
    stop = multiprocessing.Event()
    results, out = multiprocessing.Pipe(duplex=False)
    prober = multiprocessing.Process(target=probe, args=(port, stop, out))
    prober.start()

    def pump(until):
        while time.monotonic() < until:
            if not sel.get_map():
                time.sleep(0.05)
                sample()
                continue
            for key, _ in sel.select(0.05):
                c = key.data
                try:
                    n = c[0].send(memoryview(c[1])[c[2]:c[2] + 262144])
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    sel.unregister(c[0])
                    continue
                c[2] += n
                if c[2] == len(c[1]):
                    sel.unregister(c[0])
            sample()

    pump(time.monotonic() + seconds)
    for key in list(sel.get_map().values()):
        sel.unregister(key.fileobj)
    sent_whole = sum(1 for c in conns[:heads] if c[2] == len(c[1]))
    stop.set()
    times, failures = results.recv()
    if os.environ.get("PROBE_TIMES"):
        print(" ".join("%.0f" % (1000 * t) for t in times), file=sys.stderr)
    prober.join()

    # The heads end; every reply is read and checked.
    for i, c in enumerate(conns[:heads]):
        c[1] += b"\r\n\r\n"
        c.append(bytearray())
        sel.register(c[0], selectors.EVENT_WRITE | selectors.EVENT_READ, c)
    exact, done, deadline = 0, 0, time.monotonic() + 120
    while done < heads and time.monotonic() < deadline:
        for key, events in sel.select(0.05):
            c = key.data
            try:
                if events & selectors.EVENT_WRITE and c[2] < len(c[1]):
                    c[2] += c[0].send(memoryview(c[1])[c[2]:c[2] + 262144])
                    if c[2] == len(c[1]):
                        sel.modify(c[0], selectors.EVENT_READ, c)
                if events & selectors.EVENT_READ:
                    data = c[0].recv(65536)
                    c[3] += data
                    head, _, body = bytes(c[3]).partition(b"\r\n\r\n")
                    length = None
                    for line in head.split(b"\r\n")[1:]:
                        if line.lower().startswith(b"content-length:"):
                            length = int(line.split(b":")[1])
                    if not data or (length is not None and len(body) >= length):
                        i = conns.index(c)
                        if (head.startswith(b"HTTP/1.1 200 OK\r\n") and body == expected(i)
                                and b"Content-Type: text/plain; charset=utf-8" in head):
                            exact += 1
                        sel.unregister(c[0])
                        done += 1
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                sel.unregister(c[0])
                done += 1
        sample()

    alive = os.path.exists("/proc/%d" % pid) and status_kb(pid, "VmRSS") > 0
    times.sort()
    print("alive", "yes" if alive else "no")
    print("peak_rss_kb", status_kb(pid, "VmHWM") if alive else "-")
    print("peak_cgroup_kb", cgroup_peak_kb(cg) if cg else "-")
    print("peak_tcp_socket_kb", peak["sock"])
    print("probe_requests", len(times))
    print("probe_median_ms", "%.1f" % (1000 * times[len(times) // 2]) if times else "-")
    print("probe_max_ms", "%.1f" % (1000 * times[-1]) if times else "-")
    print("probe_failure", failures[0] if failures else "-")
    print("heads_sent_whole", sent_whole, "of", heads)
    print("heads_answered_exactly", exact, "of", heads)


if __name__ == "__main__":
    main()
