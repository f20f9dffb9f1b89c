"""A burst of keep-alive connections is spread over the serving threads: each worker
does its share of the CPU work, whether the server listens on its own socket or on one
handed over by a service manager."""

import os
import socket
import tempfile
import time
import unittest
import zlib

from harness import Server, connect, read_response, sanitized_binary
from test_service import hand_over, listening_socket

CLIENTS = 16
# Files in the listed directory: enough that each answer costs the server far more than
# the client.
FILES = 4000
TRIALS = 3 if sanitized_binary() else 10


def worker_ticks(pid):
    """CPU ticks (user and system) of each serving thread, by thread id."""
    ticks = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                stat = f.read()
        except FileNotFoundError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        if "worker" in name:
            ticks[tid] = int(fields[11]) + int(fields[12])
    return ticks


def gunzip(body):
    return zlib.decompress(body, 16 + zlib.MAX_WBITS)


def client(sock, request, seconds):
    """Asks for the listing again and again on `sock` for `seconds`; the exit status
    tells whether every answer was right."""
    code = 0
    try:
        end = time.time() + seconds
        first = True
        while True:
            status, _, body = read_response(sock)
            last = b"f%d" % (FILES - 1)
            if not status.endswith("200 OK") or (first and last not in gunzip(body)):
                code = 1
                break
            first = False
            if time.time() >= end:
                break
            sock.sendall(request)
    except Exception:  # a child never returns into the test runner
        code = 1
    os._exit(code)


def burst(port, seconds):
    """CLIENTS connections that ask at once, each then asking for the listing again and
    again for `seconds`, each in a process of its own: clients that shared one
    interpreter would take turns unevenly, and one worker's clients could starve."""
    # Compressed: the server's work per answer is many times the client's.
    request = b"GET /many/ HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n"
    socks = [connect(port) for _ in range(CLIENTS)]
    for s in socks:
        s.sendall(request)
    children = []
    for s in socks:
        pid = os.fork()
        if pid == 0:
            client(s, request, seconds)
        children.append(pid)
    for s in socks:
        s.close()
    return [pid for pid in children if os.waitpid(pid, 0)[1] != 0]


class Balance(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        many = os.path.join(cls.tmp.name, "many")
        os.mkdir(many)
        for i in range(FILES):
            open(os.path.join(many, "f%d" % i), "w").close()

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def check_shares(self, server):
        # A launcher's process becomes the server once it has run it.
        deadline = time.time() + 10
        while len(worker_ticks(server.proc.pid)) < os.cpu_count() and time.time() < deadline:
            time.sleep(0.05)
        workers = len(worker_ticks(server.proc.pid))
        if workers < 2:
            self.skipTest("a single serving thread")
        # A sanitizer's runtime runs the threads many times slower and unevenly (its own
        # bookkeeping counts as theirs): a wider band there, which a burst served by one
        # thread still misses by far.
        slack = 0.5 if server.sanitized() else 0.3
        low, high = (1 - slack) / workers, (1 + slack) / workers
        for trial in range(TRIALS):
            before = worker_ticks(server.proc.pid)
            self.assertEqual(burst(server.port, 1.0), [])
            after = worker_ticks(server.proc.pid)
            used = {tid: after[tid] - before[tid] for tid in before}
            total = sum(used.values())
            self.assertGreater(total, 0)
            shares = sorted(round(u / total, 2) for u in used.values())
            self.assertTrue(low <= shares[0] and shares[-1] <= high,
                            "trial %d: the workers' shares of the CPU are %s" % (trial, shares))

    def test_own_socket(self):
        with Server(args=("-r", self.tmp.name)) as server:
            self.check_shares(server)

    def test_socket_of_a_service_manager(self):
        s = listening_socket()
        port = s.getsockname()[1]
        with Server(args=("-r", self.tmp.name), port=port, launcher=hand_over(s.fileno()),
                    pass_fds=(s.fileno(),)) as server:
            s.close()
            self.check_shares(server)


if __name__ == "__main__":
    unittest.main()
