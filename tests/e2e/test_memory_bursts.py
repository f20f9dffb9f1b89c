"""Memory given back after every kind of burst: for each kind of client in KINDS, many
clients of that kind at once against a fresh server; once they have all gone, resident
memory comes back to within RSS_SLACK_KIB of its level before the burst.

The suite runs the bursts at a size that already shows a server that keeps what a burst
took; `python3 test_memory_bursts.py [--full] [KIND ...]` runs them (at full size with
--full) and prints the figures of each row: before, at the peak, after."""

import os
import socket
import sys
import tempfile
import threading
import time
import unittest

import harness

RSS_SLACK_KIB = 16 * 1024
# How long memory may take to come back once the last client has gone; a server that
# keeps it misses this by far.
SETTLE_SECONDS = 5
# Memory may stay while the server is busy; it has to come back once the server has had
# nothing to do for a moment.
QUIET_SECONDS = 1.0
# Memory counts as settled once it shrinks by less than this in a quarter of a second.
SETTLED_KIB = 256
# A client that reads slowly: its receive window stays small, so the server's answer
# waits, with everything it holds, until the client closes.
SLOW_RECEIVE_BUFFER = 4096
HALF_HEAD = b"GET /second HTTP/1.1\r\nHost: bursts\r\nX-Half: aaaaaa"
FAT_HEAD = b"GET /second HTTP/1.1\r\nHost: bursts\r\n" + b"a:\r\n" * 250000 + b"\r\n"
BIG_FILE_BYTES = 4 << 20
MISS_FILE_BYTES = 2 << 20
LISTED_ENTRIES = 2000
RANGES_PER_REQUEST = 100


def get(path, *fields):
    head = "GET %s HTTP/1.1\r\nHost: bursts\r\n" % path
    return (head + "".join(f + "\r\n" for f in fields) + "\r\n").encode()


def text(n, salt=b""):
    """`n` bytes of text that gzip has work to do on."""
    line = b"".join(b"%08d %s the quick brown fox %x\n" % (i, salt, i * 7919) for i in range(4096))
    return (line * (n // len(line) + 1))[:n]


def open_clients(port, count, request, receive_buffer=None):
    """`count` connections that each sent `request`, in order."""
    socks = []
    try:
        for _ in range(count):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            if receive_buffer:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
            s.settimeout(30)
            s.connect(("127.0.0.1", port))
            socks.append(s)
            s.sendall(request(len(socks) - 1))
    except BaseException:
        close_all(socks)
        raise
    return socks


def close_all(socks):
    for s in socks:
        s.close()


def first_bytes(socks):
    """Waits until every client has the start of its answer."""
    for s in socks:
        got = s.recv(256)
        if not got.startswith(b"HTTP/1.1 2"):
            raise AssertionError("answer began %r" % got[:60])


def in_parallel(count, client):
    """Runs `client(i)` for i below `count` on threads of its own; returns the failures."""
    failures = []

    def run(i):
        try:
            client(i)
        except Exception as e:  # noqa: BLE001 - reported by the caller
            failures.append(repr(e))
    threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    return failures + ["stuck" for t in threads if t.is_alive()]


# ---- the kinds of client: each opens its burst of clients, holds them and closes them ----

def half_heads(srv, count):
    """Send half a request head each and close."""
    socks = open_clients(srv.port, count, lambda i: HALF_HEAD)
    try:
        deadline = time.time() + 30
        while srv.fd_count() < count and time.time() < deadline:
            time.sleep(0.05)
    finally:
        close_all(socks)


def fat_heads(srv, count):
    """A head of about 1 MB each (inside the limit), all at once; the answer read, then
    close."""
    def client(i):
        with harness.connect(srv.port, timeout=60) as s:
            s.sendall(FAT_HEAD)
            status = harness.read_response(s)[0]
            if not status.startswith("HTTP/1.1 200"):
                raise AssertionError(status)

    failures = in_parallel(count, client)
    if failures:
        raise AssertionError(failures[:3])


def slow_readers(srv, count, request):
    """`count` clients that each send `request(i)` and read no further than the start of
    the answer, then close."""
    socks = open_clients(srv.port, count, request, SLOW_RECEIVE_BUFFER)
    try:
        first_bytes(socks)
    finally:
        close_all(socks)


def gzip_slow_readers(srv, count):
    """A gzip answer of a large file each, read no further than its head."""
    request = get("/big.txt", "Accept-Encoding: gzip")
    slow_readers(srv, count, lambda i: request)


def gzip_multipart(srv, count):
    """A hundred ranges each under gzip, read slowly."""
    step = BIG_FILE_BYTES // RANGES_PER_REQUEST
    ranges = ",".join("%d-%d" % (i * step, i * step + step * 3 // 4) for i in range(RANGES_PER_REQUEST))
    request = get("/big.txt", "Accept-Encoding: gzip", "Range: bytes=" + ranges)
    slow_readers(srv, count, lambda i: request)


def listings(srv, count):
    """A listing of a large directory each, plain and compressed in turn, read slowly."""
    plain, compressed = get("/many/"), get("/many/", "Accept-Encoding: gzip")
    slow_readers(srv, count, lambda i: compressed if i % 2 else plain)


def idle_connections(srv, count):
    """One answered request each, then left open and idle."""
    harness.raise_own_descriptor_limit(count + 500)
    socks = open_clients(srv.port, count, lambda i: get("/second"))
    try:
        for s in socks:
            status = harness.read_response(s)[0]
            if status != "HTTP/1.1 200 OK":
                raise AssertionError(status)
    finally:
        close_all(socks)


def gzip_misses(srv, count):
    """Distinct files of 2 MiB under gzip, none asked for before, all at once."""
    request = lambda i: get("/miss/%d.txt" % i, "Accept-Encoding: gzip")  # noqa: E731
    socks = open_clients(srv.port, count, request)
    try:
        first_bytes(socks)
    finally:
        close_all(socks)


# name, client kind, clients in the suite, clients at full size
KINDS = [
    ("half_heads", half_heads, 2000, 8000),
    ("fat_heads", fat_heads, 24, 64),
    ("gzip_slow_readers", gzip_slow_readers, 128, 512),
    ("gzip_multipart", gzip_multipart, 96, 256),
    ("listings", listings, 256, 1024),
    ("idle_connections", idle_connections, 10000, 10000),
    ("gzip_misses", gzip_misses, 16, 40),
]
FULL = False


def make_tree(root, misses):
    with open(os.path.join(root, "big.txt"), "wb") as f:
        f.write(text(BIG_FILE_BYTES))
    with open(os.path.join(root, "small.txt"), "wb") as f:
        f.write(text(2000))
    os.mkdir(os.path.join(root, "many"))
    for i in range(LISTED_ENTRIES):
        open(os.path.join(root, "many", "entry-%05d-of-a-long-listing.txt" % i), "wb").close()
    os.mkdir(os.path.join(root, "miss"))
    for i in range(misses + 1):
        with open(os.path.join(root, "miss", "%d.txt" % i), "wb") as f:
            f.write(text(MISS_FILE_BYTES, b"%d" % i))


def warm_up(srv):
    """One of each kind of answer, so that what a server keeps for good whatever comes
    (per-thread compressors, type table, caches of formatted dates) is in the baseline."""
    for _ in range(4):
        for data in (get("/second"), get("/small.txt", "Accept-Encoding: gzip"),
                     get("/big.txt", "Accept-Encoding: gzip", "Range: bytes=0-99,200-299"),
                     get("/many/", "Accept-Encoding: gzip"), get("/many/"),
                     get("/miss/warm.txt", "Accept-Encoding: gzip")):
            with harness.connect(srv.port, timeout=30) as s:
                s.sendall(data)
                harness.read_response(s)


class MemoryBurstTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory(prefix="meridian-bursts-")
        misses = max(k[3] if FULL else k[2] for k in KINDS if k[0] == "gzip_misses")
        make_tree(cls.dir.name, misses)
        os.rename(os.path.join(cls.dir.name, "miss", "%d.txt" % misses),
                  os.path.join(cls.dir.name, "miss", "warm.txt"))
        cls.figures = []

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def burst(self, kind, count):
        """Runs one burst on a fresh server; returns (before, peak, after) in KiB."""
        with harness.Server(args=("-r", self.dir.name)) as srv:
            if srv.sanitized():
                self.skipTest("a sanitizer's runtime holds freed memory on purpose")
            warm_up(srv)
            time.sleep(0.3)
            before = srv.rss_kib()
            kind(srv, count)
            peak = srv.peak_rss_kib()
            # The server is still whole and serving ...
            with harness.connect(srv.port, timeout=30) as s:
                s.sendall(get("/second"))
                self.assertEqual(harness.read_response(s)[0], "HTTP/1.1 200 OK")
            # ... and gives back what the burst took once the clients are gone.
            time.sleep(QUIET_SECONDS)
            deadline = time.time() + SETTLE_SECONDS
            after, last = srv.rss_kib(), None
            while (after - before > RSS_SLACK_KIB or last is None or last - after > SETTLED_KIB) \
                    and time.time() < deadline:
                time.sleep(0.25)
                after, last = srv.rss_kib(), after
            self.assertEqual(srv.stop(), 0)
            return before, peak, after

    def test_memory_comes_back_after_every_kind_of_burst(self):
        for name, kind, suite_count, full_count in KINDS:
            count = full_count if FULL else suite_count
            with self.subTest(kind=name, clients=count):
                before, peak, after = self.burst(kind, count)
                self.figures.append((name, count, before, peak, after))
                self.assertLessEqual(after - before, RSS_SLACK_KIB,
                                     "%s x%d: RSS %d KiB before, %d KiB at the peak, %d KiB after"
                                     % (name, count, before, peak, after))

    @classmethod
    def report(cls):
        print("%-20s %7s %10s %10s %10s %10s" % ("kind", "clients", "before", "peak", "after", "kept"))
        for name, count, before, peak, after in cls.figures:
            print("%-20s %7d %8.1f M %8.1f M %8.1f M %+8.1f M" % (
                name, count, before / 1024, peak / 1024, after / 1024, (after - before) / 1024))


if __name__ == "__main__":
    args = sys.argv[1:]
    if "--full" in args:
        FULL = True
        args.remove("--full")
    wanted = [a for a in args if not a.startswith("-")]
    if wanted:
        KINDS[:] = [k for k in KINDS if k[0] in wanted]
    result = unittest.main(argv=[sys.argv[0], *[a for a in args if a.startswith("-")]], exit=False)
    MemoryBurstTest.report()
    sys.exit(not result.result.wasSuccessful())
