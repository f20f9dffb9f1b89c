"""A burst of keep-alive connections is spread over the serving threads: each worker
does its share of the CPU work, whether the server listens on its own socket or on one
handed over by a service manager."""

import os
import socket
import tempfile
import threading
import time
import unittest

from harness import Server, connect, read_response, sanitized_binary
from test_service import hand_over, listening_socket

CLIENTS = 16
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


def burst(port, seconds):
    """CLIENTS connections that ask at once, each then asking for the listing again and
    again for `seconds`."""
    request = b"GET /many/ HTTP/1.1\r\nHost: x\r\n\r\n"
    socks = [connect(port) for _ in range(CLIENTS)]
    for s in socks:
        s.sendall(request)
    failures = []

    def client(s):
        try:
            end = time.time() + seconds
            while True:
                status, _, body = read_response(s)
                if not status.endswith("200 OK") or b"f999" not in body:
                    failures.append(status)
                    return
                if time.time() >= end:
                    return
                s.sendall(request)
        except OSError as e:
            failures.append(e)
        finally:
            s.close()

    threads = [threading.Thread(target=client, args=(s,)) for s in socks]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return failures


class Balance(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        many = os.path.join(cls.tmp.name, "many")
        os.mkdir(many)
        for i in range(1000):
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
        low, high = 0.7 / workers, 1.3 / workers
        for trial in range(TRIALS):
            before = worker_ticks(server.proc.pid)
            self.assertEqual(burst(server.port, 0.6), [])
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
