"""Faults from outside, end to end, one row of FAULTS each: descriptors running out,
a flood of idle keep-alive connections, a flood of half-sent request heads,
downloads aborted by their clients, and files that shrink while they are sent. Each row
has its own time limit."""

import os
import re
import resource
import select
import signal
import socket
import struct
import tempfile
import threading
import time
import unittest
import zlib

from harness import (Server, connect, raise_own_descriptor_limit, read_response,
                     settled_fd_count, wait_fd_count)

TIME_BODY = re.compile(rb"^[1-9]\d{9}$")
BIG_FILE_BYTES = 4 << 20
# What a client may wait for an answer while others misbehave: generous for a busy
# machine; a stuck server misses it by far. Sanitized builds, ThreadSanitizer's above all,
# run many times slower and get SANITIZED_SLOWDOWN times as long.
NORMAL_LATENCY = 1.0
SANITIZED_SLOWDOWN = 10
# Resident memory each idle keep-alive connection may cost the server.
IDLE_CONNECTION_BYTES = 8 << 10
# How far resident memory may stay above its level before the aborted downloads.
ABORT_RSS_SLACK = 8 << 20


def get(path, *fields):
    head = "GET %s HTTP/1.1\r\nHost: faults\r\n" % path
    return (head + "".join(f + "\r\n" for f in fields) + "\r\n").encode()


def request(port, data, timeout=5):
    with connect(port, timeout) as c:
        c.sendall(data)
        return read_response(c)


def looks_whole(answer):
    """Whether a client would take `answer` (all bytes up to the close) for a complete
    one: its framing ended (length reached, last chunk, or the close) and, under gzip,
    the member ended with its trailer."""
    head, _, rest = answer.partition(b"\r\n\r\n")
    fields = dict(line.split(b": ", 1) for line in head.split(b"\r\n")[1:])
    if b"Content-Length" in fields:
        body, ended = rest, len(rest) >= int(fields[b"Content-Length"])
    elif fields.get(b"Transfer-Encoding") == b"chunked":
        body, ended = b"", False
        while b"\r\n" in rest:
            size_line, rest = rest.split(b"\r\n", 1)
            size = int(size_line, 16)
            if size == 0:
                ended = rest.startswith(b"\r\n")
                break
            body, rest = body + rest[:size], rest[size + 2:]
    else:
        body, ended = rest, True
    if fields.get(b"Content-Encoding") == b"gzip":
        d = zlib.decompressobj(wbits=31)
        try:
            d.decompress(body)
        except zlib.error:
            return False
        return ended and d.eof
    return ended


def descriptor_limit(n):
    def apply():
        resource.setrlimit(resource.RLIMIT_NOFILE, (n, n))
    return apply


class Load(threading.Thread):
    """Keep-alive clients fetching time paths, a file, its gzip form and ranges."""

    REQUESTS = [
        (get("/second"), 200), (get("/getutcnanostr"), 200), (get("/gettime"), 200),
        (get("/small.txt"), 200), (get("/small.txt", "Accept-Encoding: gzip"), 200),
        (get("/small.txt", "Range: bytes=0-9,20-29"), 206), (get("/small.txt", "Range: bytes=-5"), 206),
    ]

    def __init__(self, port, count):
        super().__init__(daemon=True)
        self.port, self.count, self.errors = port, count, []

    def run(self):
        try:
            with connect(self.port, timeout=30) as c:
                for i in range(self.count):
                    data, want = self.REQUESTS[i % len(self.REQUESTS)]
                    c.sendall(data)
                    status = read_response(c)[0]
                    if status.split()[1] != str(want):
                        self.errors.append(status)
        except OSError as e:
            self.errors.append(repr(e))


def run_load(port, clients=4, each=100):
    threads = [Load(port, each) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    return [e for t in threads for e in t.errors] + ["stuck" for t in threads if t.is_alive()]


class FaultTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory(prefix="meridian-faults-")
        root = cls.dir.name
        with open(os.path.join(root, "small.txt"), "wb") as f:
            f.write(b"0123456789abcdefghijklmnopqrstuvwxyz\n" * 20)
        # Text-like, so that gzip has work to do, and large enough to outlast a socket buffer.
        line = b"".join(b"%08d the quick brown fox %x\n" % (i, i * 7919) for i in range(4096))
        with open(os.path.join(root, "big.txt"), "wb") as f:
            while f.tell() < BIG_FILE_BYTES:
                f.write(line)
        cls.root = root

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def server(self, *args, **kw):
        return Server(args=("-r", self.root, *args), **kw)

    def assertPromptly(self, server, started, what):
        limit = NORMAL_LATENCY * (SANITIZED_SLOWDOWN if server.sanitized() else 1)
        self.assertLess(time.time() - started, limit, what)

    # ---- the faults ----

    def descriptors_exhausted(self):
        with self.server(preexec_fn=descriptor_limit(64)) as s:
            kept = connect(s.port, timeout=30)
            kept.sendall(get("/second"))
            self.assertEqual(read_response(kept)[0], "HTTP/1.1 200 OK")
            baseline = settled_fd_count(s)
            flood = [socket.create_connection(("127.0.0.1", s.port), timeout=10) for _ in range(100)]
            try:
                pattern = re.compile(r"^http: Accept error: .+; retrying in (\d+ms|1s)$")
                lines = s.wait_log(lambda l: l.endswith("; retrying in 20ms"), timeout=15)
                delays = [pattern.match(l).group(1) for l in lines if pattern.match(l)]
                at = delays.index("20ms")
                self.assertEqual(delays[at - 2:at + 1], ["5ms", "10ms", "20ms"])
                # While accepting fails, a connection opened before is still served (with
                # time answers: a file answer would need a descriptor of its own).
                for path in ("/getsecstr", "/gettime", "/ms"):
                    start = time.time()
                    kept.sendall(get(path))
                    self.assertEqual(read_response(kept)[0], "HTTP/1.1 200 OK")
                    self.assertPromptly(s, start, path)
            finally:
                for c in flood:
                    c.close()
            # Full recovery: every descriptor of the flood is given back, and new clients
            # are served one after another.
            self.assertEqual(wait_fd_count(s, baseline, timeout=20), baseline)
            for _ in range(50):
                status, _, body = request(s.port, get("/second"))
                self.assertEqual(status, "HTTP/1.1 200 OK")
                self.assertRegex(body, TIME_BODY)
            kept.sendall(get("/second"))
            self.assertEqual(read_response(kept)[0], "HTTP/1.1 200 OK")
            kept.close()

    def idle_keep_alive_flood(self):
        count = 10000
        raise_own_descriptor_limit(count + 500)
        with self.server(preexec_fn=descriptor_limit(count + 500)) as s:
            request(s.port, get("/second"))
            rss_before = s.rss_kib() << 10
            idle = []
            try:
                for _ in range(count):
                    idle.append(socket.create_connection(("127.0.0.1", s.port), timeout=30))
                # One request each, all sent before any answer is read, then left idle.
                for i, c in enumerate(idle):
                    c.sendall(get("/ms" if i % 2 else "/gettime"))
                for c in idle:
                    self.assertEqual(read_response(c)[0], "HTTP/1.1 200 OK")
                self.assertEqual(run_load(s.port), [])
                rss = s.rss_kib() << 10
                # Every idle connection is still usable afterwards.
                for c in idle:
                    c.sendall(get("/second"))
                for c in idle:
                    status, _, body = read_response(c)
                    self.assertEqual(status, "HTTP/1.1 200 OK")
                    self.assertRegex(body, TIME_BODY)
            finally:
                for c in idle:
                    c.close()
            if not s.sanitized():
                self.assertLess(rss - rss_before, count * IDLE_CONNECTION_BYTES,
                                "%d idle connections cost %d KiB" % (count, (rss - rss_before) >> 10))

    def half_sent_heads(self):
        count = 2000
        raise_own_descriptor_limit(count + 500)
        with self.server(preexec_fn=descriptor_limit(count + 500)) as s:
            stalled = []
            try:
                for _ in range(count):
                    c = socket.create_connection(("127.0.0.1", s.port), timeout=10)
                    c.sendall(b"GET /second HTTP/1.1\r\nHost: faults\r\nX-Half: ")
                    stalled.append(c)
                # Once the server has taken them all in (a sanitized build on a busy machine
                # needs seconds to catch up with the flood) ...
                deadline = time.time() + 30
                while s.fd_count() < count and time.time() < deadline:
                    time.sleep(0.1)
                self.assertGreaterEqual(s.fd_count(), count)
                self.assertEqual(request(s.port, get("/second"), timeout=30)[0], "HTTP/1.1 200 OK")
                # ... other clients are served as usual.
                for path in ("/second", "/gettime", "/small.txt") * 10:
                    start = time.time()
                    status, _, _ = request(s.port, get(path), timeout=30)
                    self.assertEqual(status, "HTTP/1.1 200 OK")
                    self.assertPromptly(s, start, path)
                # The server neither answered nor closed any of the stalled ones ...
                poll = select.poll()
                for c in stalled:
                    poll.register(c, select.POLLIN | select.POLLRDHUP)
                self.assertEqual(poll.poll(0), [])
                # ... and finishes the requests when their clients go on.
                for c in stalled[::20]:
                    c.sendall(b"1\r\n\r\n")
                for c in stalled[::20]:
                    self.assertRegex(read_response(c)[2], TIME_BODY)
            finally:
                for c in stalled:
                    c.close()

    def aborted_downloads(self):
        kinds = [
            get("/big.txt"),
            get("/big.txt", "Accept-Encoding: gzip"),
            get("/big.txt", "Range: bytes=0-99,5000-3999999"),
        ]

        def abort(batch, reset):
            socks = [connect(s.port, timeout=10) for _ in range(batch)]
            for i, c in enumerate(socks):
                c.sendall(kinds[i % len(kinds)])
            for c in socks:
                self.assertTrue(c.recv(4096).startswith(b"HTTP/1.1 20"))
                if reset:
                    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                c.close()

        with self.server() as s:
            # Warm up with whole downloads and a round of aborts, so that the baseline
            # holds what the allocator keeps for the next answers.
            for data in kinds:
                status, fields, body = request(s.port, data, timeout=30)
                self.assertIn(status, ("HTTP/1.1 200 OK", "HTTP/1.1 206 Partial Content"))
                self.assertTrue(body)
            for n in range(2):
                abort(25, n % 2 == 0)
            baseline = settled_fd_count(s)
            rss_before = s.rss_kib() << 10
            for n in range(20):  # 500 in batches of 25 open at once
                abort(25, n % 2 == 0)
            self.assertEqual(wait_fd_count(s, baseline, timeout=20), baseline)
            self.assertRegex(request(s.port, get("/second"))[2], TIME_BODY)
            rss = s.rss_kib() << 10
            if not s.sanitized():
                self.assertLess(rss - rss_before, ABORT_RSS_SLACK,
                                "resident memory grew by %d KiB" % ((rss - rss_before) >> 10))


    def shrinking_files(self):
        path = os.path.join(self.root, "shrinks.bin")
        gz = "Accept-Encoding: gzip"
        kinds = [
            ("plain", get("/shrinks.bin")),
            ("plain range", get("/shrinks.bin", "Range: bytes=1000-")),
            ("plain ranges", get("/shrinks.bin", "Range: bytes=0-99,200-")),
            ("gzip", get("/shrinks.bin", gz)),
            ("gzip range", get("/shrinks.bin", gz, "Range: bytes=1000-")),
            ("gzip ranges", get("/shrinks.bin", gz, "Range: bytes=0-99,200-")),
            ("gzip, HTTP/1.0", b"GET /shrinks.bin HTTP/1.0\r\n" + gz.encode() + b"\r\n\r\n"),
        ]
        # Random, so that compression does not shrink what waits in the socket buffers:
        # far more than they hold, so that the server is still reading when the file is cut.
        size, cut_to = 16 << 20, 1 << 20
        with self.server() as s:
            for name, data in kinds:
                with self.subTest(name):
                    with open(path, "wb") as f:
                        f.write(os.urandom(size))
                    c = socket.socket()
                    c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 10)
                    c.settimeout(20)
                    c.connect(("127.0.0.1", s.port))
                    with c:
                        c.sendall(data)
                        answer = c.recv(4096)
                        os.truncate(path, cut_to)
                        # Until the close, or until the answer ends as a whole one would
                        # on a connection that stays open.
                        while not looks_whole(answer):
                            chunk = c.recv(1 << 20)
                            if not chunk:
                                break
                            answer += chunk
                    self.assertRegex(answer, rb"^HTTP/1\.[01] 20[06] ")
                    self.assertGreater(len(answer), 64 << 10)
                    self.assertFalse(looks_whole(answer), "a cut answer passed off as whole")
            self.assertRegex(request(s.port, get("/second"))[2], TIME_BODY)


# name, time limit in seconds, check
FAULTS = [
    ("descriptors_exhausted", 60, FaultTest.descriptors_exhausted),
    ("idle_keep_alive_flood", 180, FaultTest.idle_keep_alive_flood),
    ("half_sent_heads", 60, FaultTest.half_sent_heads),
    ("aborted_downloads", 120, FaultTest.aborted_downloads),
    ("shrinking_files", 60, FaultTest.shrinking_files),
]


def bounded(check, seconds):
    def test(self):
        def expired(signum, frame):
            raise TimeoutError("fault case took longer than %d s" % seconds)
        previous = signal.signal(signal.SIGALRM, expired)
        signal.alarm(seconds)
        try:
            check(self)
        finally:
            signal.alarm(0)
            signal.signal(signal.SIGALRM, previous)
    return test


for _name, _seconds, _check in FAULTS:
    setattr(FaultTest, "test_" + _name, bounded(_check, _seconds))


if __name__ == "__main__":
    unittest.main()
