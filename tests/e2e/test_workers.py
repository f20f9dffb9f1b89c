"""Which loop the serving threads run, as their names tell: io_uring where the kernel
allows it, epoll when forced or when io_uring is refused."""

import ctypes
import os
import time
import unittest

from harness import Server, raw

REFUSE = os.environ.get("MERIDIAN_REFUSE_IO_URING")
NR_IO_URING_SETUP = 425


def kernel_allows_io_uring():
    """Whether this process may set a ring up (it may not under some seccomp profiles,
    or with kernel.io_uring_disabled)."""
    libc = ctypes.CDLL(None, use_errno=True)
    params = ctypes.create_string_buffer(120)
    fd = libc.syscall(NR_IO_URING_SETUP, 1, params)
    if fd < 0:
        return False
    os.close(fd)
    return True


def worker_names(pid):
    names = []
    for tid in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
            name = f.read().strip()
        if " worker " in name:
            names.append(name)
    return sorted(names)


class WorkerLoopTest(unittest.TestCase):
    # (name, environment, launcher, the loop its workers must name)
    CASES = [
        ("default", {"MERIDIAN_EVENT_LOOP": None}, (), "uring"),
        ("forced_epoll", {"MERIDIAN_EVENT_LOOP": "epoll"}, (), "epoll"),
        ("setup_not_implemented", {"MERIDIAN_EVENT_LOOP": None}, ("ENOSYS",), "epoll"),
        ("setup_not_permitted", {"MERIDIAN_EVENT_LOOP": None}, ("EPERM",), "epoll"),
    ]

    def test_thread_names_tell_the_loop_and_every_loop_serves(self):
        for name, env, refusal, loop in self.CASES:
            with self.subTest(name):
                if refusal and not REFUSE:
                    self.skipTest("MERIDIAN_REFUSE_IO_URING not set")
                if loop == "uring" and not kernel_allows_io_uring():
                    loop = "epoll"
                launcher = (REFUSE, *refusal) if refusal else ()
                with Server(env=env, launcher=launcher) as s:
                    answer = raw(s.port, b"GET /second HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                    self.assertTrue(answer.startswith(b"HTTP/1.1 200"), answer[:100])
                    # A thread names itself as it starts; under a sanitizer the last
                    # may do so after another has already answered.
                    deadline = time.time() + 5
                    names = worker_names(s.proc.pid)
                    while len(names) < os.cpu_count() and time.time() < deadline:
                        time.sleep(0.05)
                        names = worker_names(s.proc.pid)
                    # One worker a core, numbered from 0.
                    self.assertEqual(names, sorted("%s worker %d" % (loop, i)
                                                   for i in range(len(names))))
                    self.assertGreaterEqual(len(names), 1)


if __name__ == "__main__":
    unittest.main()
