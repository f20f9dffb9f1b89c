"""Running out of memory ends a connection, never the process. The real binary runs with
an allocator that fails on demand (tests/support/failing_alloc.cpp, preloaded): while
clients ask for every kind of answer, allocations fail at random; the process stays up,
never passes a cut answer off as whole, and answers every request exactly once
allocations succeed again. Threads that cannot be started leave the process waiting
for its signal, or serving with the workers it has."""

import gzip
import mmap
import os
import random
import re
import socket
import struct
import tempfile
import threading
import time
import unittest

import harness

FAILING_ALLOC = os.environ.get("MERIDIAN_FAILING_ALLOC", "")
# One allocation in N fails, for a while each, from almost every one to a few.
FAILURE_RATES = [(2, 1.0), (20, 1.0), (200, 1.0)]
CLIENTS = 6
STAMP_WITHIN = re.compile(r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")
FUTURE = 4102444800  # 2100-01-01: a file time that never settles, so it is never kept


def text(n):
    line = b"".join(b"%06d the quick brown fox jumps over the lazy dog\n" % i for i in range(1000))
    return (line * (n // len(line) + 1))[:n]


SMALL = text(3000)
MID = text(1 << 20)
BIG = text(3 << 20)


def get(path, *fields, method="GET"):
    head = "%s %s HTTP/1.1\r\nHost: oom\r\n" % (method, path)
    return (head + "".join(f + "\r\n" for f in fields) + "\r\n").encode()


def gunzipped(want):
    return lambda body: gzip.decompress(body) == want


def digits(body):
    return body.strip(b"$").isdigit()


def parts(*pieces):
    return lambda body: all(p in body for p in pieces) and body.count(b"Content-Range") == len(pieces)


GZ = "Accept-Encoding: gzip"
# request, status, check of the (decoded) body
ANSWERS = [
    (get("/second"), 200, digits),
    (get("/gettime"), 200, digits),
    (get("/getnanostr"), 200, lambda b: b[:4].isdigit() and b"T" in b),
    (get("/small.txt"), 200, lambda b: b == SMALL),                    # kept as it is
    (get("/small.txt", GZ), 200, gunzipped(SMALL)),                    # kept compressed
    (get("/fresh.txt"), 200, lambda b: b == SMALL),                    # never kept
    (get("/fresh.txt", GZ), 200, gunzipped(SMALL)),
    (get("/mid.txt", GZ), 200, gunzipped(MID)),                        # gzip, whole
    (get("/big.txt", GZ), 200, gunzipped(BIG)),                        # gzip, streamed
    (get("/big.txt"), 200, lambda b: b == BIG),
    (get("/big.txt", "Range: bytes=100-199"), 206, lambda b: b == BIG[100:200]),
    (get("/big.txt", "Range: bytes=0-9,5000-6999"), 206, parts(BIG[:10], BIG[5000:7000])),
    (get("/big.txt", GZ, "Range: bytes=0-9,5000-6999"), 206,
     lambda b: parts(BIG[:10], BIG[5000:7000])(gzip.decompress(b))),
    (get("/big.txt", GZ, "Range: bytes=100-199"), 206, gunzipped(BIG[100:200])),
    (get("/dir/"), 200, lambda b: b.startswith(b"<pre>") and b.count(b"<a href") == 300),
    (get("/dir/", GZ), 200, lambda b: gzip.decompress(b).count(b"<a href") == 300),
    (get("/site/"), 200, lambda b: b == b"<p>index</p>\n"),
    (get("/dir"), 301, lambda b: b == b""),
    (get("/dir", GZ), 301, gunzipped(b"")),
    (get("/small.txt/"), 301, lambda b: b == b""),
    (get("/dir/../small.txt"), 301, lambda b: b == b"<a href=\"/small.txt\">Moved Permanently</a>.\n\n"),
    (get("/missing"), 404, lambda b: b == b"404 page not found\n"),
    (get("/missing", GZ), 404, gunzipped(b"404 page not found\n")),
    (get("/small.txt", "Range: bytes=9000-"), 416, lambda b: b.startswith(b"invalid range")),
    (get("/big.txt", GZ, method="HEAD"), 200, lambda b: b == b""),
    (b"GET /second HTTP/1.1\r\nHost: oom\r\nBad Name: x\r\n\r\n", 400, lambda b: b.startswith(b"400")),
]


class Cut(Exception):
    """The answer ended before it was whole: what a failure may do to it."""


def read_answer(sock, request):
    try:
        status, fields, body = harness.read_response(sock, head_only=request.startswith(b"HEAD"))
    except (EOFError, OSError, ValueError, IndexError) as e:
        raise Cut(repr(e))
    length = harness.field(fields, "Content-Length")
    if length is not None and not request.startswith(b"HEAD") and len(body) != int(length):
        raise Cut("%d of %s bytes" % (len(body), length))
    return int(status.split()[1]), body


def check(sock, request, status, ok):
    """Asks once; returns whether the connection may be used again. An answer that came
    whole must be the right one."""
    sock.sendall(request)
    got, body = read_answer(sock, request)
    if got != status or not ok(body):
        raise AssertionError("%r answered %d with %r" % (request[:60], got, body[:80]))
    return status != 400


class Clients(threading.Thread):
    """Asks for every kind of answer in turn until told to stop; a connection that is
    cut is replaced by a new one."""

    def __init__(self, port, stop):
        super().__init__(daemon=True)
        self.port, self.stop, self.wrong, self.whole, self.cut = port, stop, [], 0, 0

    def run(self):
        rng = random.Random()
        sock = None
        while not self.stop.is_set():
            request, status, ok = rng.choice(ANSWERS)
            try:
                if sock is None:
                    sock = harness.connect(self.port, timeout=10)
                reusable = check(sock, request, status, ok)
                self.whole += 1
            except (Cut, OSError):
                self.cut += 1
                reusable = False
            except AssertionError as e:
                self.wrong.append(str(e))
                reusable = False
            except Exception as e:  # noqa: BLE001 - a garbled answer is a wrong one
                self.wrong.append(repr(e))
                reusable = False
            if not reusable and sock is not None:
                sock.close()
                sock = None
        if sock is not None:
            sock.close()


def preloaded(env=None):
    if not FAILING_ALLOC or not os.path.exists(FAILING_ALLOC):
        raise unittest.SkipTest("no failing allocator was built: a sanitizer's runtime replaces "
                                "the allocator itself and must come first")
    return dict(env or {}, LD_PRELOAD=FAILING_ALLOC)


class OutOfMemoryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory(prefix="meridian-oom-")
        root = cls.dir.name
        for name, data in (("small.txt", SMALL), ("fresh.txt", SMALL), ("mid.txt", MID), ("big.txt", BIG)):
            with open(os.path.join(root, name), "wb") as f:
                f.write(data)
        past = time.time() - 60
        for name in ("small.txt", "mid.txt", "big.txt"):
            os.utime(os.path.join(root, name), (past, past))
        os.utime(os.path.join(root, "fresh.txt"), (FUTURE, FUTURE))
        os.mkdir(os.path.join(root, "dir"))
        for i in range(300):
            open(os.path.join(root, "dir", "entry-%03d.txt" % i), "wb").close()
        os.mkdir(os.path.join(root, "site"))
        with open(os.path.join(root, "site", "index.html"), "wb") as f:
            f.write(b"<p>index</p>\n")
        cls.control = os.path.join(root, "control")
        with open(cls.control, "wb") as f:
            f.write(b"\0" * 4096)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def answers_all(self, srv):
        for request, status, ok in ANSWERS:
            with harness.connect(srv.port, timeout=10) as s:
                check(s, request, status, ok)

    def test_allocations_failing_at_random_end_connections_only(self):
        env = preloaded({"MERIDIAN_ALLOC_CONTROL": self.control})
        with harness.Server(args=("-r", self.dir.name), env=env) as srv, \
                open(self.control, "r+b") as f, mmap.mmap(f.fileno(), 4096) as control:
            if srv.sanitized():
                self.skipTest("a sanitizer's runtime replaces the allocator itself")
            # From the first request on: what a serving thread sets up at its first use
            # must cope as well.
            stop = threading.Event()
            clients = [Clients(srv.port, stop) for _ in range(CLIENTS)]
            for c in clients:
                c.start()
            try:
                for one_in, seconds in FAILURE_RATES:
                    control[0:4] = struct.pack("<I", one_in)
                    time.sleep(seconds)
                    self.assertIsNone(srv.proc.poll(), "the server ended at one in %d" % one_in)
            finally:
                control[0:4] = struct.pack("<I", 0)
                stop.set()
                for c in clients:
                    c.join(30)
            failed = struct.unpack("<Q", control[8:16])[0]
            self.assertGreater(failed, 0, "no allocation failed")
            self.assertEqual([w for c in clients for w in c.wrong], [])
            self.assertGreater(sum(c.cut for c in clients), 0)
            self.assertGreater(sum(c.whole for c in clients), 0)
            # Memory back: everything answered as ever, and the failures were told.
            self.answers_all(srv)
            self.answers_all(srv)
            lines = srv.log_lines()
            self.assertTrue(any(l.startswith("http: panic serving 127.0.0.1:") and
                                l.endswith(": std::bad_alloc") for l in lines))
            # No line was cut short and glued to the next.
            self.assertEqual([l for l in lines if STAMP_WITHIN.search(l)], [])
            self.assertEqual(srv.stop(), 0)

    def test_threads_that_cannot_start_leave_the_process_waiting(self):
        workers = os.cpu_count() or 1
        # threads the process may start, line it logs, whether it serves
        cases = [
            (0, "start task: ", False),
            (1, "http: no worker started: ", False),
            (2, "http: 1 of %d workers started: " % workers if workers > 1 else "http://", True),
        ]
        for allowed, line, serves in cases:
            with self.subTest(threads=allowed):
                env = preloaded({"MERIDIAN_THREADS_ALLOWED": str(allowed)})
                with harness.Server(args=("-r", self.dir.name), env=env, wait=False) as srv:
                    srv.wait_log(lambda l: l.startswith(line))
                    if serves:
                        srv.wait_listening()
                        with harness.connect(srv.port) as s:
                            self.assertTrue(check(s, get("/second"), 200, digits))
                    else:
                        time.sleep(0.2)
                        with self.assertRaises(ConnectionRefusedError):
                            socket.create_connection(("127.0.0.1", srv.port), timeout=1).close()
                    self.assertIsNone(srv.proc.poll())
                    self.assertEqual(srv.stop(), 0)


if __name__ == "__main__":
    unittest.main()
