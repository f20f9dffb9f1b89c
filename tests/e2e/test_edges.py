"""The edges of serving, tried from outside: memory that one request grew is given
back, every answered request keeps its log line (at exit, and on a slow non-blocking
pipe), and standard error as a pipe under load gets every line whole."""

import fcntl
import os
import re
import signal
import socket
import subprocess
import threading
import time
import unittest

import harness

ANSWER = re.compile(rb"HTTP/1\.1 200 OK\r\n(?:[^\r\n]+\r\n)*?Content-Length: (\d+)\r\n(?:[^\r\n]+\r\n)*\r\n")
LINE = re.compile(rb"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} GET 127\.0\.0\.1 x /second$")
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


class LinesAtExitTest(unittest.TestCase):
    def test_every_answered_request_keeps_its_line(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGTERM):
            with harness.Server() as srv:
                load = Load(srv.port)
                time.sleep(0.6)
                start = time.monotonic()
                srv.proc.send_signal(sig)
                status = srv.proc.wait(10)
                took = time.monotonic() - start
                answers = load.stop()
                with open(srv.log.name, "rb") as f:
                    lines = request_lines(f.read())
                self.assertEqual(status, 0)
                self.assertGreater(answers, 0)
                # Requests in flight may have a line and no answer; never the reverse.
                self.assertGreaterEqual(lines, answers, "%s: %d answers, %d lines" % (sig, answers, lines))
                self.assertLess(took, 2.0)


class PipeTest(unittest.TestCase):
    def serve_into_pipe(self, nonblocking, slow):
        r, w = os.pipe()
        if nonblocking:
            fcntl.fcntl(w, fcntl.F_SETFL, fcntl.fcntl(w, fcntl.F_GETFL) | os.O_NONBLOCK)
        port = harness.free_port()
        proc = subprocess.Popen([harness.BIN, "-p", str(port)], stderr=w,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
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
            deadline = time.time() + 10
            while True:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
                    break
                except OSError:
                    self.assertLess(time.time(), deadline, "server did not listen")
                    time.sleep(0.02)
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
