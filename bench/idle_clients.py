"""Opens keep-alive connections to a server, completes one request on each, and holds them idle.

    python3 bench/idle_clients.py PORT COUNT

Prints "ready N" once COUNT connections have each received a whole response, then waits (still
holding them) until a line arrives on standard input or it closes, and exits. Connections are
opened in batches so that the server's listen queue never overflows.

When the server stops answering (a connection not made, or a response not whole, within 10 s),
it opens no more: it closes the connections still waiting, says why on standard error, and
prints "ready N" with N the connections it holds, fewer than COUNT.
"""

import resource
import selectors
import socket
import sys

BATCH = 500
TIMEOUT = 10


class Stalled(Exception):
    """The server took no more connections, or answered none of those waiting."""


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def response_complete(data):
    """Whether data holds one whole response with a Content-Length body."""
    end = data.find(b"\r\n\r\n")
    if end < 0:
        return False
    length = 0
    for line in data[:end].split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    return len(data) >= end + 4 + length


def open_batch(port, first, count, held):
    sel = selectors.DefaultSelector()
    pending = {}
    try:
        for i in range(first, first + count):
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
            except OSError as e:
                raise Stalled("connection %d not made: %s" % (i + 1, e))
            pending[s.fileno()] = (s, bytearray())
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            s.sendall(b"GET /idle/%d HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % i)
            s.setblocking(False)
            sel.register(s, selectors.EVENT_READ)
        while pending:
            events = sel.select(timeout=TIMEOUT)
            if not events:
                raise Stalled("no response within %d s (%d waiting)" % (TIMEOUT, len(pending)))
            for key, _ in events:
                s, buf = pending[key.fd]
                chunk = s.recv(65536)
                if not chunk:
                    raise Stalled("a connection was closed before its response")
                buf += chunk
                if response_complete(bytes(buf)):
                    sel.unregister(s)
                    del pending[key.fd]
                    held.append(s)
    except OSError as e:
        raise Stalled(str(e))
    finally:
        for s, _ in pending.values():
            s.close()
        sel.close()


def main():
    port, total = int(sys.argv[1]), int(sys.argv[2])
    raise_fd_limit()
    held = []
    try:
        for first in range(0, total, BATCH):
            open_batch(port, first, min(BATCH, total - first), held)
    except Stalled as e:
        print("idle_clients: stopped at %d of %d: %s" % (len(held), total, e), file=sys.stderr)
    print("ready", len(held), flush=True)
    sys.stdin.readline()
    for s in held:
        s.close()


if __name__ == "__main__":
    main()
