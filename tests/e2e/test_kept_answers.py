"""End-to-end tests of answers kept in memory: a client never tells them from answers
made afresh, and never gets one for a file that has changed since."""

import os
import random
import shutil
import socket
import tempfile
import threading
import time
import unittest
import zlib

from harness import Server, connect, read_response
from test_files import MTIME, http, text_bytes, write

GZ = "Accept-Encoding: gzip"
# The server keeps nothing from a file touched within the last two seconds.
SETTLE_S = 2.3


def gunzip(body):
    d = zlib.decompressobj(wbits=31)
    out = d.decompress(body) + d.flush()
    assert d.eof and not d.unused_data, "not exactly one complete gzip member"
    return out


def rewrite_in_place(path, data):
    """New bytes of the same length over the old ones, with the old mtime put back."""
    with open(path, "r+b") as f:
        f.write(data)
    os.utime(path, (MTIME, MTIME))


class KeptAnswers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="meridian-kept-")
        cls.text = text_bytes(300_000, seed=15)
        cls.small = text_bytes(3000, seed=16)
        for name, data in [("page.txt", cls.text), ("small.txt", cls.small),
                           ("slow.bin", random.Random(7).randbytes(2 << 20)),
                           ("busy.txt", text_bytes(2 << 20, seed=17))]:
            write(os.path.join(cls.tmp, name), data)
        time.sleep(SETTLE_S)
        cls.server = Server(["-r", cls.tmp])

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.tmp)

    def get(self, target, *headers):
        return http(self.server.port, target, headers=headers)

    def test_answers_from_memory_and_made_afresh_are_the_same_bytes(self):
        for name, data in [("page.txt", self.text), ("small.txt", self.small)]:
            # Written just now, so answered but never kept: made afresh every time.
            write(os.path.join(self.tmp, "fresh-" + name), data)
            for headers in [(GZ,), ()]:
                with self.subTest(name=name, headers=headers):
                    made = self.get("/" + name, *headers)
                    kept = self.get("/" + name, *headers)
                    fresh = self.get("/fresh-" + name, *headers)
                    self.assertEqual(made.status, 200)
                    self.assertEqual(kept.without_date(), made.without_date())
                    self.assertEqual(kept.body, made.body)
                    self.assertEqual(fresh.body, kept.body)
                    self.assertEqual([n for n, _ in fresh.fields], [n for n, _ in kept.fields])
                    self.assertEqual(gunzip(kept.body) if headers else kept.body, data)

    def test_slow_client_gets_the_whole_old_body_after_the_file_changed(self):
        path = os.path.join(self.tmp, "slow.bin")
        with open(path, "rb") as f:
            old = f.read()
        self.assertEqual(gunzip(self.get("/slow.bin", GZ).body), old)  # now kept
        with connect(self.server.port, timeout=20) as slow:
            # A small window: the server's send buffer takes most of the body, the rest
            # waits in the server until this client reads.
            slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
            slow.sendall(b"GET /slow.bin HTTP/1.1\r\nHost: t\r\n" + GZ.encode() + b"\r\n\r\n")
            time.sleep(0.3)  # the server has sent what the socket takes and waits
            new = random.Random(8).randbytes(len(old))
            rewrite_in_place(path, new)
            # Another client gets the file as it is now; the old body is dropped from
            # memory while the slow client still has most of it to read.
            self.assertEqual(gunzip(self.get("/slow.bin", GZ).body), new)
            status, _, body = read_response(slow)
            self.assertIn(" 200 ", status)
            self.assertEqual(gunzip(body), old)

    def test_file_changed_while_compressed_is_answered_as_it_is_now(self):
        path = os.path.join(self.tmp, "busy.txt")
        versions = [text_bytes(2 << 20, seed=s) for s in (20, 21)]
        stop = threading.Event()

        def churn():
            i = 0
            while not stop.is_set():
                rewrite_in_place(path, versions[i % 2])
                i += 1
                time.sleep(0.003)

        writer = threading.Thread(target=churn)
        writer.start()
        try:
            deadline = time.monotonic() + 1.5
            while time.monotonic() < deadline:
                r = self.get("/busy.txt", GZ)
                self.assertEqual(r.status, 200)
                gunzip(r.body)  # a whole member, whatever mix of versions it holds
        finally:
            stop.set()
            writer.join()
        final = text_bytes(2 << 20, seed=22)
        rewrite_in_place(path, final)
        for wait in (0, SETTLE_S):
            time.sleep(wait)
            for _ in range(2):  # the second may come from memory
                self.assertEqual(gunzip(self.get("/busy.txt", GZ).body), final)


if __name__ == "__main__":
    unittest.main()
