"""Running out of descriptors: accepting backs off, logs, and recovers."""

import re
import resource
import shutil
import socket
import subprocess
import time
import unittest

from harness import Server, connect, read_response

# Few enough that a handful of clients exhausts them, enough for the threads' own.
DESCRIPTOR_LIMIT = 40


def limit_descriptors():
    resource.setrlimit(resource.RLIMIT_NOFILE, (DESCRIPTOR_LIMIT, DESCRIPTOR_LIMIT))


class AcceptBackOffTest(unittest.TestCase):
    def test_descriptor_exhaustion_is_logged_with_doubling_delay_and_recovers(self):
        with Server(preexec_fn=limit_descriptors) as s:
            clients = []
            for _ in range(DESCRIPTOR_LIMIT + 5):
                c = socket.create_connection(("127.0.0.1", s.port), timeout=5)
                clients.append(c)
            pattern = re.compile(r"^http: Accept error: accept tcp \S+:%d: accept4: too many "
                                 r"open files; retrying in (\d+ms|1s)$" % s.port)
            lines = s.wait_log(lambda l: pattern.match(l) and l.endswith("in 20ms"), timeout=10)
            delays = [pattern.match(l).group(1) for l in lines if pattern.match(l)]
            # A descriptor freed in between resets the delay; each run of failures doubles.
            run = delays[delays.index("20ms") - 2:delays.index("20ms") + 1]
            self.assertEqual(run, ["5ms", "10ms", "20ms"])

            for c in clients:
                c.close()
            # Once descriptors are free again, clients are served.
            deadline = time.time() + 10
            while True:
                try:
                    with connect(s.port) as c:
                        c.sendall(b"GET /second HTTP/1.1\r\nHost: x\r\n\r\n")
                        status, _, body = read_response(c)
                        break
                except OSError:
                    if time.time() > deadline:
                        raise
                    time.sleep(0.1)
            self.assertEqual(status, "HTTP/1.1 200 OK")
            self.assertRegex(body, rb"^\d+$")
            self.assertIsNone(s.proc.poll())


class AcceptedSocketTest(unittest.TestCase):
    @unittest.skipUnless(shutil.which("ss"), "needs ss from iproute2")
    def test_accepted_socket_probes_after_fifteen_idle_seconds(self):
        with Server() as s, socket.create_connection(("127.0.0.1", s.port)) as c:
            # A socket is accepted once its client has said something; half a head keeps
            # it open and idle.
            c.sendall(b"GET / HTTP/1.1\r\n")
            time.sleep(0.2)
            out = subprocess.run(["ss", "-tno", "sport = :%d" % s.port], capture_output=True,
                                 text=True, check=True).stdout
            m = re.search(r"timer:\(keepalive,(\d+)(?:\.\d+)?sec", out)
            self.assertIsNotNone(m, out)
            self.assertIn(int(m.group(1)), (14, 15))


if __name__ == "__main__":
    unittest.main()
