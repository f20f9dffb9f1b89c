"""The shipped proxy configurations, run on loopback: two meridian instances behind
HAProxy keep answering while one of them is stopped and started again, and behind
nginx meridian's log shows the real client address."""

import gzip
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from harness import Server, free_port, read_response

DEPLOY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../deploy")
HAPROXY = shutil.which("haproxy") or shutil.which("haproxy", path="/usr/sbin:/sbin")
NGINX = shutil.which("nginx") or shutil.which("nginx", path="/usr/sbin:/sbin")

REQUESTS = 20000
CLIENTS = 4
STOP_AT = 5000      # requests answered when the first instance is stopped...
RESTART_AT = 10000  # ...and when it is started again
LOAD_DEADLINE = 60  # seconds for the whole load
CLIENT_ADDRESS = "127.0.0.2"  # the proxies reach meridian from 127.0.0.1
SPOOFED = "198.51.100.66"     # what a client claims in its own X-Forwarded-For


def rewrite(text, replacements):
    """Applies each (pattern, replacement); every pattern must match, so a changed
    configuration fails here instead of being tested half."""
    for pattern, replacement in replacements:
        text, n = re.subn(pattern, replacement, text, flags=re.M)
        assert n > 0, "no match for %r" % pattern
    return text


def read_deploy(name):
    with open(os.path.join(DEPLOY, name)) as f:
        return f.read()


class Proxy:
    """A proxy run in the foreground; its output goes to a file, it is killed at the end."""

    def __init__(self, argv, workdir):
        self.output = os.path.join(workdir, "proxy.out")
        with open(self.output, "wb") as out:
            self.proc = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL)

    def text(self):
        with open(self.output, errors="replace") as f:
            return f.read()

    def wait_port(self, port, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("proxy exited: " + self.text())
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
                return
            except OSError:
                time.sleep(0.05)
        raise AssertionError("proxy not listening: " + self.text())

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)


def request(port, path, headers=(), source=CLIENT_ADDRESS, timeout=5):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                  source_address=(source, 0)) as s:
        head = "GET %s HTTP/1.1\r\nHost: client\r\n" % path
        head += "".join("%s: %s\r\n" % h for h in headers)
        s.sendall((head + "Connection: close\r\n\r\n").encode())
        return read_response(s)


class Deployment(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="meridian-deploy-")
        os.chmod(self.tmp, 0o755)  # nginx workers drop to an unprivileged user
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.res = os.path.join(self.tmp, "res")
        os.mkdir(self.res)
        self.text = b"".join(b"line %d of a file worth compressing\n" % i for i in range(200))
        with open(os.path.join(self.res, "notes.txt"), "wb") as f:
            f.write(self.text)
        self.ports = [free_port(), free_port()]
        self.servers = [self.start_meridian(p) for p in self.ports]

    def start_meridian(self, port):
        server = Server(args=("-r", self.res), port=port)
        self.addCleanup(server.__exit__)
        return server

    def proxy(self, argv):
        p = Proxy(argv, self.tmp)
        self.addCleanup(p.kill)
        return p

    def upstreams(self):
        return [(r"127\.0\.0\.1:9091", "127.0.0.1:%d" % self.ports[0]),
                (r"127\.0\.0\.1:9092", "127.0.0.1:%d" % self.ports[1])]

    def check_client_address(self, front):
        status, _, body = request(front, "/notes.txt", headers=[("X-Forwarded-For", SPOOFED)])
        self.assertEqual((status, body), ("HTTP/1.1 200 OK", self.text))
        line = "GET %s client /notes.txt" % CLIENT_ADDRESS
        deadline = time.time() + 5
        while time.time() < deadline:
            if any(line in s.log_lines() for s in self.servers):
                return
            time.sleep(0.05)
        self.fail("no %r in %r" % (line, [s.log_lines()[-5:] for s in self.servers]))


@unittest.skipUnless(HAPROXY, "haproxy not installed")
class BehindHAProxy(Deployment):
    def test_configuration_is_valid(self):
        r = subprocess.run([HAPROXY, "-c", "-f", os.path.join(DEPLOY, "haproxy.cfg")],
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def start_haproxy(self):
        front = free_port()
        config = rewrite(read_deploy("haproxy.cfg"), [
            # No system logger, chroot or user switch for a test run.
            (r"^\s*(log /dev/log|chroot|user|group) .*\n", ""),
            (r"^    bind :80$", "    bind 127.0.0.1:%d" % front),
        ] + self.upstreams())
        path = os.path.join(self.tmp, "haproxy.cfg")
        with open(path, "w") as f:
            f.write(config)
        proxy = self.proxy([HAPROXY, "-db", "-f", path])
        proxy.wait_port(front)
        # Both instances answer health checks before the load starts.
        for server in self.servers:
            server.wait_log(lambda l: l.endswith(" meridian /second"), timeout=10)
        return front

    def test_client_address_reaches_the_log(self):
        self.check_client_address(self.start_haproxy())

    def test_instance_stopped_and_restarted_under_load(self):
        front = self.start_haproxy()
        lock = threading.Lock()
        state = {"taken": 0, "answered": 0, "errors": []}
        deadline = time.time() + LOAD_DEADLINE

        def client():
            sock = None
            while time.time() < deadline:
                with lock:
                    if state["taken"] == REQUESTS:
                        break
                    state["taken"] += 1
                try:
                    if sock is None:
                        sock = socket.create_connection(("127.0.0.1", front), timeout=5)
                    sock.sendall(b"GET /second HTTP/1.1\r\nHost: client\r\n\r\n")
                    status, _, body = read_response(sock)
                    ok = status == "HTTP/1.1 200 OK" and body.isdigit()
                    with lock:
                        state["answered"] += 1
                        if not ok:
                            state["errors"].append((status, body[:80]))
                except OSError as e:
                    with lock:
                        state["errors"].append(repr(e))
                    if sock:
                        sock.close()
                    sock = None
            if sock:
                sock.close()

        threads = [threading.Thread(target=client, daemon=True) for _ in range(CLIENTS)]
        for t in threads:
            t.start()

        def wait_answered(n):
            while state["answered"] < n and time.time() < deadline:
                time.sleep(0.005)

        wait_answered(STOP_AT)
        self.servers[0].stop()
        wait_answered(RESTART_AT)
        self.servers[0] = self.start_meridian(self.ports[0])
        for t in threads:
            t.join(max(0, deadline - time.time()) + 5)

        errors = state["errors"]
        self.assertEqual(len(errors), 0, "%d client errors, first: %r" % (len(errors), errors[:3]))
        self.assertEqual(state["answered"], REQUESTS, "load did not finish in time")
        # Once its health checks pass again, the restarted instance gets clients again.
        restarted = self.servers[0]
        until = time.time() + 15
        while time.time() < until:
            if "GET 127.0.0.1 client /second" in restarted.log_lines():
                break
            status, _, _ = request(front, "/second", source="127.0.0.1")
            self.assertEqual(status, "HTTP/1.1 200 OK")
            time.sleep(0.1)
        self.assertIn("GET 127.0.0.1 client /second", restarted.log_lines())


@unittest.skipUnless(NGINX, "nginx not installed")
class BehindNginx(Deployment):
    def start_nginx(self):
        front = free_port()
        site = rewrite(read_deploy("nginx.conf"), [
            (r"^    listen 80;$", "    listen 127.0.0.1:%d;" % front),
            (r"^    listen \[::\]:80;\n", ""),  # the host may lack IPv6
        ] + self.upstreams())
        with open(os.path.join(self.tmp, "meridian.conf"), "w") as f:
            f.write(site)
        temp = "".join("    %s_temp_path %s;\n" % (k, os.path.join(self.tmp, k))
                       for k in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        main = ("daemon off;\nworker_processes 1;\npid %s/nginx.pid;\nerror_log %s/error.log;\n"
                "events { worker_connections 256; }\n"
                "http {\n    access_log off;\n%s    include %s/meridian.conf;\n}\n"
                % (self.tmp, self.tmp, temp, self.tmp))
        path = os.path.join(self.tmp, "nginx.conf")
        with open(path, "w") as f:
            f.write(main)
        proxy = self.proxy([NGINX, "-e", os.path.join(self.tmp, "error.log"), "-p", self.tmp,
                            "-c", path])
        proxy.wait_port(front)
        return front

    def test_client_address_reaches_the_log(self):
        self.check_client_address(self.start_nginx())

    def test_answers_are_compressed_once(self):
        front = self.start_nginx()
        status, fields, body = request(front, "/notes.txt", headers=[("Accept-Encoding", "gzip")])
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertIn(("Content-Encoding", "gzip"), fields)
        self.assertEqual(gzip.decompress(body), self.text)
        status, _, body = request(front, "/getutcsecstr")
        self.assertRegex(body.decode(), r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")


if __name__ == "__main__":
    unittest.main()
