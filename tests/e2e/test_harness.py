"""The harness itself: stopping a server never leaves its process behind, and reading
until a close tells a close from a time-out."""

import os
import signal
import socket
import subprocess
import threading
import unittest

import harness
from harness import Server


class Stop(unittest.TestCase):
    def test_server_that_exits_gives_its_status(self):
        self.assertEqual(Server().stop(), 0)

    def test_server_that_does_not_exit_in_time_is_killed(self):
        srv = Server()
        pid = srv.proc.pid
        os.kill(pid, signal.SIGSTOP)  # hung: the SIGTERM of stop() stays pending
        with self.assertRaises(subprocess.TimeoutExpired):
            srv.stop(timeout=0.5)
        self.assertEqual(srv.proc.returncode, -signal.SIGKILL)
        with self.assertRaises(ProcessLookupError):
            os.kill(pid, 0)  # reaped, not left as a zombie
        self.assertFalse(os.path.exists(srv.log.name))



class Raw(unittest.TestCase):
    def peer(self, closes):
        """A listening peer that answers "hi" and then closes or stays silent."""
        lsock = socket.socket()
        lsock.bind(("127.0.0.1", 0))
        lsock.listen(1)
        self.addCleanup(lsock.close)
        done = threading.Event()
        self.addCleanup(done.set)

        def serve():
            conn, _ = lsock.accept()
            with conn:
                conn.recv(100)
                conn.sendall(b"hi")
                if not closes:
                    done.wait(5)
        threading.Thread(target=serve, daemon=True).start()
        return lsock.getsockname()[1]

    def test_close_ends_the_read(self):
        self.assertEqual(harness.raw(self.peer(closes=True), b"x", timeout=2), b"hi")

    def test_time_out_is_no_close(self):
        with self.assertRaises(AssertionError):
            harness.raw(self.peer(closes=False), b"x", timeout=0.3)


if __name__ == "__main__":
    unittest.main()
