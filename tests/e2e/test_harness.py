"""The harness itself: stopping a server never leaves its process behind."""

import os
import signal
import subprocess
import unittest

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


if __name__ == "__main__":
    unittest.main()
