"""A minimal HTTP/1.1 client over raw loopback sockets, for timing single requests.

wrk measures loads; these helpers measure one request at a time (paced latency,
allocations per request, fresh connections beside downloads, huge heads)
without a client library's own overhead or buffering in the way.
"""

import socket
import struct
import time

# Every socket operation gives up after this long, so no scenario can hang.
SOCKET_TIMEOUT_S = 10.0
# An answer larger than this is not what these scenarios ask for.
MAX_ANSWER_BYTES = 1 << 20


def request_bytes(path, extra_headers=()):
    lines = [f"GET {path} HTTP/1.1", "Host: bench"] + list(extra_headers)
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def connect(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=SOCKET_TIMEOUT_S)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def close_at_once(sock):
    """Closes with a reset so that no TIME_WAIT entry holds a loopback port."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def read_answer(sock, pending=b""):
    """Reads one answer with a Content-Length body; returns (status, leftover bytes).

    Raises ConnectionError when the peer closes before the answer is whole.
    """
    data = pending
    while True:
        end = data.find(b"\r\n\r\n")
        if end >= 0:
            break
        if len(data) > MAX_ANSWER_BYTES:
            raise ConnectionError("answer head too long")
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed before the answer head")
        data += chunk
    head = data[:end].decode("latin-1")
    status = int(head.split(" ", 2)[1])
    length = 0
    for line in head.split("\r\n")[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    if length > MAX_ANSWER_BYTES:
        raise ConnectionError("answer body too long")
    total = end + 4 + length
    while len(data) < total:
        chunk = sock.recv(max(65536, total - len(data)))
        if not chunk:
            raise ConnectionError("closed before the answer body")
        data += chunk
    return status, data[total:]


class KeepAliveClient:
    """One connection that sends the same request again and again."""

    def __init__(self, port, path):
        self.sock = connect(port)
        self.request = request_bytes(path)
        self.pending = b""

    def get(self):
        """Sends one request and waits for its whole answer; returns the status."""
        self.sock.sendall(self.request)
        status, self.pending = read_answer(self.sock, self.pending)
        return status

    def close(self):
        close_at_once(self.sock)


def fresh_get_ms(port, path):
    """Connects, asks once and reads the whole answer; returns (milliseconds, whether it worked)."""
    start = time.perf_counter_ns()
    ok = True
    try:
        sock = connect(port)
        try:
            sock.sendall(request_bytes(path, ["Connection: close"]))
            read_answer(sock)
        finally:
            close_at_once(sock)
    except OSError:
        ok = False
    return (time.perf_counter_ns() - start) / 1e6, ok
