"""meridian as a service: a listening socket handed over by a service manager
(LISTEN_PID/LISTEN_FDS), and the descriptor limit raised at start."""

import os
import resource
import shutil
import signal
import socket
import tempfile
import time
import unittest

from harness import STAMP, Server, connect, free_port, read_response


def hand_over(fd):
    """A launcher that runs the binary with `fd` as descriptor 3 and LISTEN_PID naming
    the binary itself (the shell's pid is the one `exec` keeps), or PID_OVERRIDE."""
    move = "" if fd == 3 else " 3<&%d %d<&-" % (fd, fd)
    return ("sh", "-c", 'LISTEN_PID=${PID_OVERRIDE:-$$} LISTEN_FDS=1 exec "$@"' + move, "sh")


def listening_socket():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    s.listen(16)
    return s


def stamped_lines(server):
    """meridian's own lines (a launcher may write lines of its own)."""
    out = []
    for line in server.log_text().split("\n"):
        if STAMP.match(line.encode()):
            out.append(line[20:])
    return out


def stop_waiting(server, timeout=5):
    """Stops the server once it catches SIGTERM: a signal that arrives while it is
    still starting (possible on a busy machine) ends it as killed, by design."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        with open("/proc/%d/status" % server.proc.pid) as f:
            caught = [l.split()[1] for l in f if l.startswith("SigCgt:")]
        if caught and int(caught[0], 16) & (1 << (signal.SIGTERM - 1)):
            break
        time.sleep(0.01)
    return server.stop()


def get(port, path):
    with connect(port) as s:
        s.sendall(b"GET " + path.encode() + b" HTTP/1.1\r\nHost: x\r\n\r\n")
        status, _, body = read_response(s)
        return status, body


def refused(port):
    try:
        connect(port, timeout=1).close()
        return False
    except ConnectionRefusedError:
        return True


class ResourceDir(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="meridian-res-")
        with open(os.path.join(self.dir, "hello.txt"), "w") as f:
            f.write("hello from the resource directory\n")
        self.addCleanup(shutil.rmtree, self.dir)

    def check_serves(self, port):
        self.assertEqual(get(port, "/hello.txt"), ("HTTP/1.1 200 OK", b"hello from the resource directory\n"))
        status, body = get(port, "/second")
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertTrue(body.isdigit(), body)

    def check_start_lines(self, lines, port):
        starts = [l for l in lines if l.startswith("start server :")]
        self.assertEqual(starts, ["start server :%d" % port], lines)
        urls = [l for l in lines if l.startswith("http://")]
        self.assertEqual(len(urls), 1, lines)
        self.assertTrue(urls[0].endswith(":%d" % port), urls)
        index = lines.index(starts[0])
        self.assertEqual(lines[index + 1], urls[0])


class InheritedSocket(ResourceDir):
    def start(self, fd, other_port, pid_override=None):
        env = {"PID_OVERRIDE": pid_override}
        return Server(args=("-p", str(other_port), "-r", self.dir), env=env, port=self.port,
                      launcher=hand_over(fd), pass_fds=(fd,))

    def setUp(self):
        super().setUp()
        self.sock = listening_socket()
        self.addCleanup(self.sock.close)
        self.port = self.sock.getsockname()[1]
        self.other = free_port()

    def test_serves_on_the_inherited_socket_with_its_port(self):
        with self.start(self.sock.fileno(), self.other) as server:
            self.sock.close()  # only the server holds it now
            self.check_serves(self.port)
            lines = stamped_lines(server)
            self.check_start_lines(lines, self.port)
            self.assertFalse([l for l in lines if "LISTEN_FDS" in l], lines)
            self.assertTrue(refused(self.other), "-p port was bound as well")
            self.assertEqual(stop_waiting(server), 0)

    def test_socket_for_another_process_is_ignored(self):
        with Server(args=("-r", self.dir), env={"PID_OVERRIDE": str(os.getpid())},
                    launcher=hand_over(self.sock.fileno()),
                    pass_fds=(self.sock.fileno(),)) as server:
            self.check_serves(server.port)
            lines = stamped_lines(server)
            self.check_start_lines(lines, server.port)
            self.assertIn("LISTEN_FDS ignored: LISTEN_PID is %d, this process is %d"
                          % (os.getpid(), server.proc.pid), lines)
            self.assertEqual(stop_waiting(server), 0)

    def test_descriptor_that_is_not_a_listening_tcp_socket_is_ignored(self):
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(udp.close)
        r, w = os.pipe()
        self.addCleanup(os.close, r)
        self.addCleanup(os.close, w)
        for fd in (udp.fileno(), r):
            with self.subTest(fd=fd), Server(args=("-r", self.dir),
                                             launcher=hand_over(fd),
                                             pass_fds=(fd,)) as server:
                self.check_serves(server.port)
                lines = stamped_lines(server)
                self.check_start_lines(lines, server.port)
                self.assertIn("LISTEN_FDS ignored: descriptor 3 is not a listening TCP socket", lines)
                self.assertEqual(stop_waiting(server), 0)


@unittest.skipUnless(shutil.which("systemd-socket-activate"), "systemd-socket-activate not installed")
class SystemdSocketActivate(ResourceDir):
    def test_serves_on_the_socket_of_systemd_socket_activate(self):
        port = free_port()
        other = free_port()
        launcher = ("systemd-socket-activate", "-l", "127.0.0.1:%d" % port)
        # It passes on only the environment it is told to: the loop under test, if forced.
        if "MERIDIAN_EVENT_LOOP" in os.environ:
            launcher += ("-E", "MERIDIAN_EVENT_LOOP")
        with Server(args=("-p", str(other), "-r", self.dir), port=port, launcher=launcher) as server:
            self.check_serves(port)
            lines = stamped_lines(server)
            self.check_start_lines(lines, port)
            self.assertFalse([l for l in lines if "LISTEN_FDS" in l], lines)
            self.assertTrue(refused(other), "-p port was bound as well")
            self.assertEqual(stop_waiting(server), 0)


class DescriptorLimit(unittest.TestCase):
    def test_soft_limit_is_raised_to_the_hard_one(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        low = 256
        if hard != resource.RLIM_INFINITY and hard <= low:
            self.skipTest("hard limit %d leaves nothing to raise" % hard)

        def lower():
            resource.setrlimit(resource.RLIMIT_NOFILE, (low, hard))

        with Server(preexec_fn=lower) as server:
            with open("/proc/%d/limits" % server.proc.pid) as f:
                row = [l.split() for l in f if l.startswith("Max open files")][0]
            self.assertEqual(row[3:5], [str(hard), str(hard)], row)
            self.assertEqual(stop_waiting(server), 0)


if __name__ == "__main__":
    unittest.main()
