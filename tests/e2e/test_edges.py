"""The edges of serving, tried from outside: memory that one request grew is given
back, every answered request keeps its log line (at exit, and on a slow non-blocking
pipe), and standard error as a pipe under load gets every line whole."""

import fcntl
import os
import re
import resource
import select
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import harness

ANSWER = re.compile(rb"HTTP/1\.1 200 OK\r\n(?:[^\r\n]+\r\n)*?Content-Length: (\d+)\r\n(?:[^\r\n]+\r\n)*\r\n")
LINE = re.compile(rb"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} GET 127\.0\.0\.1 x /second$")
STAMP_AND_GET = re.compile(rb"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} GET ")
START = re.compile(rb"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "
                   rb"(time zone name: |resDir: |start server |http://|localIps: )")


def count_answers(data):
    """Whole /second answers at the front of `data`: (count, bytes they take)."""
    n, at = 0, 0
    while True:
        m = ANSWER.match(data, at)
        if not m or m.end() + int(m.group(1)) > len(data):
            return n, at
        n, at = n + 1, m.end() + int(m.group(1))


class Load:
    """Keep-alive clients on /second, each sending `depth` requests at a time, counting
    the whole answers they receive."""

    def __init__(self, port, clients=16, depth=20):
        self.port, self.depth, self.answers = port, depth, 0
        self.lock, self.stopping = threading.Lock(), threading.Event()
        self.threads = [threading.Thread(target=self.client, daemon=True) for _ in range(clients)]
        for t in self.threads:
            t.start()

    def client(self):
        request = b"GET /second HTTP/1.1\r\nHost: x\r\n\r\n"
        try:
            s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        except OSError:
            return
        with s:
            buf = b""
            while not self.stopping.is_set():
                try:
                    s.sendall(request * self.depth)
                    got = 0
                    while got < self.depth:
                        chunk = s.recv(65536)
                        if not chunk:
                            return
                        buf += chunk
                        n, used = count_answers(buf)
                        buf = buf[used:]
                        got += n
                        with self.lock:
                            self.answers += n
                except OSError:
                    return

    def stop(self):
        self.stopping.set()
        for t in self.threads:
            t.join(10)
        return self.answers


def request_lines(data):
    """The request lines of a log; fails on any line that is not whole."""
    out = 0
    for line in data.split(b"\n")[:-1]:
        if LINE.match(line):
            out += 1
        elif not START.match(line):
            raise AssertionError("torn or glued log line: %r" % line[:200])
    return out


class FatHeadsTest(unittest.TestCase):
    def test_memory_of_fat_heads_is_given_back(self):
        # 64 clients each send a head of 250,000 empty fields (about 1 MB, inside the
        # limit), get the answer and close.
        with harness.Server() as srv:
            if srv.sanitized():
                self.skipTest("a sanitizer's runtime holds freed memory on purpose")
            time.sleep(0.3)
            before = srv.rss_kib()
            head = b"GET /second HTTP/1.1\r\nHost: x\r\n" + b"a:\r\n" * 250000 + b"\r\n"
            failures = []

            def client():
                try:
                    with harness.connect(srv.port, timeout=30) as s:
                        s.sendall(head)
                        status, _, body = harness.read_response(s)
                        if not status.startswith("HTTP/1.1 200") or not body.isdigit():
                            failures.append(status)
                except Exception as e:  # noqa: BLE001 - reported below
                    failures.append(repr(e))
            threads = [threading.Thread(target=client) for _ in range(64)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(60)
            self.assertEqual(failures, [])
            time.sleep(0.5)
            after = srv.rss_kib()
            with open("/proc/%d/status" % srv.proc.pid) as f:
                peak = int(re.search(r"VmHWM:\s+(\d+)", f.read()).group(1))
            self.assertLess(after - before, 16 * 1024, "RSS %d KiB -> %d KiB" % (before, after))
            # In flight, a request holds a small multiple of its head: 64 heads of 1 MB
            # may not take more than 3 MB each.
            self.assertLess(peak - before, 64 * 3 * 1024, "peak %d KiB" % peak)
            self.assertEqual(srv.stop(), 0)


# How the first signal of each kind ends the process: status 0, or killed by itself.
EXITS_ZERO = (signal.SIGINT, signal.SIGTERM, signal.SIGQUIT)
ENDS_BY_ITSELF = (signal.SIGHUP, signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM)
# Standard error while the signal comes: read throughout, a pipe whose reader stops for
# good (blocking, or set non-blocking), one whose reader stops and reads again as the
# signal is sent, and a file.
DRAINED, STALLED, STALLED_NONBLOCKING, STALLED_UNTIL_SIGNAL, FILE = (
    "drained pipe", "stalled pipe", "stalled non-blocking pipe", "pipe stalled until the signal",
    "file")
STALLED_FOR_GOOD = (STALLED, STALLED_NONBLOCKING)
# From the signal to the end of the process, whatever the log's reader does; sanitized
# builds check for leaks on the way out.
EXIT_TIME = 1.0
SANITIZED_EXIT_TIME = 3.0


class LogSink:
    """The server's standard error: a file, or a pipe that a thread reads while
    `reading` is set."""

    def __init__(self, kind):
        self.kind = kind
        if kind == FILE:
            self.file = tempfile.TemporaryFile()
            self.fd = self.file.fileno()
            return
        self.r, self.fd = os.pipe()
        if kind == STALLED_NONBLOCKING:
            fcntl.fcntl(self.fd, fcntl.F_SETFL, fcntl.fcntl(self.fd, fcntl.F_GETFL) | os.O_NONBLOCK)
        self.capacity = fcntl.fcntl(self.fd, fcntl.F_GETPIPE_SZ)
        self.data = bytearray()
        self.reading = threading.Event()
        self.reading.set()
        self.thread = threading.Thread(target=self.read, daemon=True)

    def attached(self):
        """The server holds its own copy now: leave it the only writer, and read."""
        if self.kind != FILE:
            os.close(self.fd)
            self.thread.start()

    def read(self):
        while True:
            self.reading.wait()
            if not select.select([self.r], [], [], 0.02)[0] or not self.reading.is_set():
                continue
            chunk = os.read(self.r, 65536)
            if not chunk:
                return
            self.data += chunk

    def stall(self):
        self.reading.clear()

    def resume(self):
        self.reading.set()

    def finish(self):
        """All the server wrote; for after it has ended."""
        if self.kind == FILE:
            self.file.seek(0)
            with self.file:
                return self.file.read()
        self.reading.set()
        self.thread.join(10)
        os.close(self.r)
        return bytes(self.data)


def default_ending_signals():
    # Whoever runs the tests may ignore one of them (nohup): the server keeps that.
    for sig in ENDS_BY_ITSELF:
        signal.signal(sig, signal.SIG_DFL)


def wait_for(predicate, timeout):
    deadline = time.time() + timeout
    while not predicate() and time.time() < deadline:
        time.sleep(0.01)


def wait_until_stuck(load, timeout=5):
    """Waits until no answer has come for a while: the log holds the workers back."""
    deadline = time.time() + timeout
    last = -1
    while load.answers != last and time.time() < deadline:
        last = load.answers
        time.sleep(0.2)


class LinesAtExitTest(unittest.TestCase):
    """The first ending signal ends the process in its own way within a second, whatever
    standard error's reader does, and every answered request whose line the reader could
    take has that line, whole."""

    def end_under_load(self, sig, kind):
        sink = LogSink(kind)
        proc, port = harness.start_bare(sink.fd, preexec_fn=default_ending_signals)
        sink.attached()
        status = None
        try:
            load = Load(port, clients=4)
            wait_for(lambda: load.answers > 100, 5)
            if kind == FILE or kind == DRAINED:
                time.sleep(0.2)
            else:
                sink.stall()
                wait_until_stuck(load)
            start = time.monotonic()
            proc.send_signal(sig)
            if kind == STALLED_UNTIL_SIGNAL:
                sink.resume()
            try:
                status = proc.wait(5)
            except subprocess.TimeoutExpired:
                pass
            took = time.monotonic() - start
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        answers = load.stop()
        data = sink.finish()
        self.assertIsNotNone(status, "still running 5 s after the signal")
        self.assertEqual(status, 0 if sig in EXITS_ZERO else -sig)
        limit = SANITIZED_EXIT_TIME if harness.sanitized_binary() else EXIT_TIME
        self.assertLess(took, limit)
        lines = request_lines(data)
        self.assertGreater(answers, 0)
        if kind in STALLED_FOR_GOOD and lines < answers:
            # The missing lines never found room: the pipe was full.
            self.assertGreater(len(data), sink.capacity // 2, "%d answers, %d lines" % (answers, lines))
        else:
            self.assertGreaterEqual(lines, answers)

    def test_first_signal_ends_the_process_and_answered_requests_keep_their_lines(self):
        for sig in EXITS_ZERO + ENDS_BY_ITSELF:
            for kind in (DRAINED, STALLED, STALLED_NONBLOCKING, STALLED_UNTIL_SIGNAL, FILE):
                with self.subTest(signal=sig.name, stderr=kind):
                    self.end_under_load(sig, kind)


class FullDiskTest(unittest.TestCase):
    def test_line_after_a_cut_one_begins_afresh(self):
        # The file size limit stands for a full disk: a write takes what fits, the next
        # fails. Its signal would end the process, as a full disk does not.
        cut = 30
        ignore = lambda: signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # noqa: E731
        with harness.Server(preexec_fn=ignore) as srv:
            srv.wait_log(lambda l: l.startswith("http://"))
            start = os.path.getsize(srv.log.name)
            soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
            resource.prlimit(srv.proc.pid, resource.RLIMIT_FSIZE, (start + cut, hard))

            # One connection, so one thread serves every request: the answer to the
            # second comes after that thread has given up writing the first's line. (A
            # write cut short is tried again at once; from another thread's answer, the
            # limit could be lifted between the two, and the line would end whole.)
            with harness.connect(srv.port) as c:
                def answer():
                    c.sendall(b"GET /second HTTP/1.1\r\nHost: x\r\n\r\n")
                    self.assertEqual(harness.read_response(c)[0], "HTTP/1.1 200 OK")
                answer()
                wait_for(lambda: os.path.getsize(srv.log.name) == start + cut, 5)
                answer()  # its line finds the file full
                resource.prlimit(srv.proc.pid, resource.RLIMIT_FSIZE, (soft, hard))
                answer()
            wait_for(lambda: srv.log_text().endswith(" /second\n"), 5)
            with open(srv.log.name, "rb") as f:
                data = f.read()[start:]
        cut_line, _, rest = data.partition(b"\n")
        self.assertEqual(len(cut_line), cut, data)
        self.assertTrue(STAMP_AND_GET.match(cut_line), data)
        self.assertGreaterEqual(request_lines(rest), 1, data)


class PipeTest(unittest.TestCase):
    def serve_into_pipe(self, nonblocking, slow):
        r, w = os.pipe()
        if nonblocking:
            fcntl.fcntl(w, fcntl.F_SETFL, fcntl.fcntl(w, fcntl.F_GETFL) | os.O_NONBLOCK)
        proc, port = harness.start_bare(w)
        os.close(w)
        got, reading = bytearray(), threading.Event()
        reading.set()

        def reader():
            while True:
                data = os.read(r, 4096)
                if not data:
                    return
                got.extend(data)
                if slow and reading.is_set():
                    time.sleep(0.002)
        t = threading.Thread(target=reader, daemon=True)
        t.start()
        try:
            load = Load(port)
            time.sleep(1.0)
            answers = load.stop()
            reading.clear()
            time.sleep(0.5)
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(10), 0)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        t.join(10)
        os.close(r)
        self.assertGreater(answers, 0)
        self.assertGreaterEqual(request_lines(bytes(got)), answers)

    def test_slow_nonblocking_pipe_gets_every_line_whole(self):
        self.serve_into_pipe(nonblocking=True, slow=True)

    def test_pipe_under_load_gets_every_line_whole(self):
        # Standard error as a pipe, as under a service manager's journal.
        self.serve_into_pipe(nonblocking=False, slow=False)


if __name__ == "__main__":
    unittest.main()
