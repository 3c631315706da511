"""Sends one kind of large request on several connections at once, and follows the server's
resident memory (VmRSS) from its warmed-up level through the requests and after they close.

    python3 bench/memory_clients.py PORT PID KIND [CONNECTIONS]

Kinds: redirect (a target of "//" and 1,000,000 "&": a 301 of about 6 MB), echo (a 1 MB path:
a chunked reply), head (a 1,000,000-byte header field), head431 (a head that does not end within
the limit), body (a 200 KiB Content-Length body nobody reads), bigbody (an 8 MB one: the server
closes and drains it), slow (the 6 MB redirect, read 256 KiB at a time every 50 ms through a
64 KiB receive buffer, so the server holds most of its output).

First every connection sends 50 ordinary requests (warm-up), then each sends the kind's request
4 times (once for head431 and bigbody, which end the connection) and reads every reply; then all
close. Prints one line: KIND, then in kB: warmed-up RSS, highest RSS seen, RSS once everything
has closed, RSS 2 s later, and the seconds it took to come back within 2 MiB of the warmed-up
level ("-" if it did not within 5 s).
"""

import socket
import sys
import threading
import time

HOST = "127.0.0.1"
REPEATS = 4
WARM_REQUESTS = 50


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise SystemExit("no VmRSS for pid %d" % pid)


class Reader:
    """Reads HTTP/1.1 responses (Content-Length or chunked) from a blocking socket."""

    def __init__(self, sock, chunk=1 << 20, pause=0.0):
        self.sock, self.buf, self.chunk, self.pause = sock, bytearray(), chunk, pause

    def fill(self):
        if self.pause:
            time.sleep(self.pause)
        data = self.sock.recv(self.chunk)
        if not data:
            raise EOFError("closed")
        self.buf += data

    def take(self, n):
        while len(self.buf) < n:
            self.fill()
        out = bytes(self.buf[:n])
        del self.buf[:n]
        return out

    def line(self):
        while True:
            at = self.buf.find(b"\r\n")
            if at >= 0:
                return self.take(at + 2)[:-2]
            self.fill()

    def response(self):
        """Returns (status, body length) of the next response."""
        status = int(self.line().split()[1])
        length, chunked = 0, False
        while True:
            field = self.line()
            if not field:
                break
            name, _, value = field.partition(b":")
            name = name.strip().lower()
            if name == b"content-length":
                length = int(value)
            elif name == b"transfer-encoding" and b"chunked" in value.lower():
                chunked = True
        if not chunked:
            self.take(length)
            return status, length
        total = 0
        while True:
            size = int(self.line().split(b";")[0], 16)
            if size == 0:
                while self.line():
                    pass
                return status, total
            self.take(size + 2)
            total += size

    def until_close(self):
        try:
            while True:
                self.fill()
        except (EOFError, ConnectionResetError):
            pass


def connect(rcvbuf=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.connect((HOST, PORT))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def get(target, fields=b"", close=False):
    return (b"GET " + target + b" HTTP/1.1\r\nHost: x\r\n" + fields +
            (b"Connection: close\r\n" if close else b"") + b"\r\n")


REDIRECT = get(b"//" + b"&" * 1_000_000)
ECHO = get(b"/" + b"e" * 1_000_000)
HEAD = get(b"/head", b"X-Big: " + b"h" * 1_000_000 + b"\r\n")
HEAD431 = b"GET /over HTTP/1.1\r\nHost: x\r\nX-Big: " + b"h" * 1_100_000
BODY = b"POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 204800\r\n\r\n" + b"b" * 204800
BIGBODY = b"POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 8000000\r\n\r\n" + b"b" * 8_000_000


def one_connection(kind, warm, go, failures):
    try:
        sock = connect(65536 if kind == "slow" else None)
        reader = Reader(sock)
        for i in range(WARM_REQUESTS):
            sock.sendall(get(b"/warm/%d" % i))
            reader.response()
        warm.wait()
        go.wait()
        if kind == "head431":
            try:
                sock.sendall(HEAD431)
            except (BrokenPipeError, ConnectionResetError):
                pass
            status, _ = reader.response()
            if status != 431:
                raise RuntimeError("head431: got %d" % status)
        elif kind == "bigbody":
            sock.sendall(BIGBODY)
            status, _ = reader.response()
            if status != 200:
                raise RuntimeError("bigbody: got %d" % status)
        else:
            request = {"redirect": REDIRECT, "echo": ECHO, "head": HEAD, "body": BODY,
                       "slow": REDIRECT}[kind]
            if kind == "slow":
                reader.chunk, reader.pause = 256 * 1024, 0.05
            for _ in range(REPEATS):
                sock.sendall(request)
                status, length = reader.response()
                if status not in (200, 301) or (kind in ("redirect", "slow") and length < 5_000_000):
                    raise RuntimeError("%s: got %d, %d bytes" % (kind, status, length))
        sock.close()
    except Exception as e:  # noqa: BLE001 (reported, and the run fails)
        failures.append(repr(e))
        warm.abort()
        go.abort()


def main():
    global PORT
    PORT, pid, kind = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    n = int(sys.argv[4]) if len(sys.argv) > 4 else 8
    warm = threading.Barrier(n + 1)
    go = threading.Barrier(n + 1)
    failures = []
    threads = [threading.Thread(target=one_connection, args=(kind, warm, go, failures)) for _ in range(n)]
    for t in threads:
        t.start()
    warm.wait()
    time.sleep(0.5)
    before = rss_kb(pid)
    go.wait()
    peak = before
    while any(t.is_alive() for t in threads):
        peak = max(peak, rss_kb(pid))
        time.sleep(0.01)
    if failures:
        raise SystemExit("memory_clients: %s" % failures[0])
    closed_at = time.monotonic()
    closed = rss_kb(pid)
    back = None
    while time.monotonic() - closed_at < 5:
        if back is None and rss_kb(pid) <= before + 2048:
            back = time.monotonic() - closed_at
        if time.monotonic() - closed_at >= 2 and back is not None:
            break
        time.sleep(0.01)
    time.sleep(max(0.0, closed_at + 2 - time.monotonic()))
    after = rss_kb(pid)
    print(kind, before, max(peak, closed), closed, after, "-" if back is None else "%.2f" % back)


if __name__ == "__main__":
    main()
