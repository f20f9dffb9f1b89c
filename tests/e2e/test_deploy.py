"""A rehearsal of the way to production: the shipped proxy configurations, run on
loopback through deploy/loopback.py with a certificate made for the run, in front of
the two meridian instances they send to, each started as its shipped socket and
service units say, on ports chosen for the run. HTTPS with HTTP/2 and HTTP/1.1 over
IPv4 and IPv6, with HSTS; plain HTTP redirected; slow heads and bodies cut at the edge;
the instances reachable only where the proxy reaches them; metrics on loopback only;
the real client address in meridian's log; and no process left behind. Behind HAProxy
the instances keep answering while one of them is stopped and started again."""

import gzip
import http.server
import os
import re
import select
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

from harness import BIN, Server, free_port, read_response, settled_fd_count

DEPLOY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../deploy")
README = os.path.join(DEPLOY, "../README.md")
sys.path.insert(0, DEPLOY)
import loopback  # noqa: E402  (lives with the configurations it runs)
from loopback import HAPROXY, NGINX, SOCKET_ACTIVATE, Ports, Proxy, rewrite  # noqa: E402

REQUESTS = 20000
CLIENTS = 4
STOP_AT = 5000      # requests answered when the first instance is stopped...
RESTART_AT = 10000  # ...and when it is started again
LOAD_DEADLINE = 60  # seconds for the whole load
CLIENT_ADDRESS = "127.0.0.2"  # the proxies reach meridian from 127.0.0.1
SPOOFED = "198.51.100.66"     # what a client claims in its own X-Forwarded-For
HEAD_TIMEOUT = 1    # seconds: the request-head time-out of the test copies...
SLOW_CLIENTS = 12   # ...and how many clients are slow at once
REQUEST_TIMEOUT = 10  # seconds: the time-out of the shipped files for a whole request
SLOW_BODIES = 100     # clients that announce a large body...
BYTE_EVERY = 3        # ...and send one byte of it every so many seconds
CURL = ["curl", "--silent", "--show-error", "--max-time", "10"]
IPV6 = loopback.has_ipv6_loopback()
NO_IPV6 = "no ::1 on this host (IPv6 off): the IPv6 listening lines are not tried"
# The families the proxies listen on: a loopback address of each.
FAMILIES = (("IPv4", "127.0.0.1"), ("IPv6", "::1"))


def host_addresses():
    """The host's addresses that are not loopback ones, IPv4 and IPv6."""
    r = subprocess.run(["ip", "-o", "addr", "show", "scope", "global"], capture_output=True,
                       text=True, timeout=10)
    return re.findall(r"\binet6? ([0-9a-f.:]+)/", r.stdout)


def refused(address, port):
    """Whether a connection to `address`:`port` is refused (nothing listens there)."""
    try:
        socket.create_connection((address, port), timeout=5).close()
        return False
    except ConnectionRefusedError:
        return True


@unittest.skipUnless(SOCKET_ACTIVATE, "systemd-socket-activate not installed")
class Deployment:
    """What both proxies must do; a subclass starts its proxy and reads its metrics."""

    def setUp(self):
        # Cleanups run last first: this one, after every process was stopped.
        self.pids, self.ports = [], []
        self.addCleanup(self.nothing_left)
        self.tmp = tempfile.mkdtemp(prefix="meridian-deploy-")
        os.chmod(self.tmp, 0o755)  # nginx workers drop to an unprivileged user
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.res = os.path.join(self.tmp, "res")
        os.mkdir(self.res)
        self.text = b"".join(b"line %d of a file worth compressing\n" % i for i in range(200))
        with open(os.path.join(self.res, "notes.txt"), "wb") as f:
            f.write(self.text)
        self.cert, self.key, self.both = loopback.make_certificate(self.tmp)
        self.tls = ssl.create_default_context(cafile=self.cert)
        self.upstream_ports = [free_port(), free_port()]
        self.servers = [self.start_meridian(p) for p in self.upstream_ports]

    def start_meridian(self, port):
        """The instance meridian@`port`, as its socket and service units start it."""
        command = loopback.instance_command(BIN, str(port), self.res)
        server = Server(command=command, port=port, env=loopback.QUIET)
        self.addCleanup(server.__exit__)
        self.pids.append(server.proc.pid)
        self.ports.append(port)
        # The socket listens before meridian runs: wait for meridian itself.
        server.wait_log(lambda l: l == "start server :%d" % port, timeout=10)
        return server

    def nothing_left(self):
        """No instance outlives the run (the proxy's processes are checked as it
        stops), and none of its ports is still open."""
        for pid in self.pids:
            self.assertFalse(loopback.alive(pid, "meridian"), "process %d still running" % pid)
        for port in self.ports:
            self.assertTrue(refused("127.0.0.1", port), "port %d still open" % port)

    def start(self, extra=()):
        """Starts the proxy on free ports, with `extra` replacements in its
        configuration; it is stopped gracefully at the end of the test, and the test
        fails when any of its processes outlives that."""
        self.at = Ports(https=free_port(), http=free_port(), metrics=free_port(),
                        upstreams=self.upstream_ports, acme=free_port())
        self.proxy = Proxy(self.command(extra), os.path.join(self.tmp, "proxy.out"))
        self.addCleanup(self.stop_proxy)
        self.ports += [self.at.https, self.at.http, self.at.metrics]
        for port in (self.at.https, self.at.http, self.at.metrics):
            self.proxy.wait_port(port)
        return self.at

    def stop_proxy(self):
        left = self.proxy.stop()
        self.assertEqual(left, [], "%s processes outlived a graceful stop" % self.proxy.name)

    def curl(self, path, *args, address="127.0.0.1"):
        """Fetches https://localhost:PORT/path with the run's certificate, localhost
        being `address`: returns the HTTP version, the status, the fields (names in
        lower case) and the body."""
        port = self.at.https
        fields = os.path.join(self.tmp, "fields")
        body = os.path.join(self.tmp, "body")
        r = subprocess.run(CURL + ["--cacert", self.cert, "--resolve",
                                   "localhost:%d:%s" % (port, address), "-D", fields, "-o", body,
                                   "-w", "%{http_version} %{http_code}", *args,
                                   "https://localhost:%d%s" % (port, path)],
                           capture_output=True, text=True, timeout=20)
        self.assertEqual(r.returncode, 0, r.stderr)
        version, status = r.stdout.split()
        with open(fields, errors="replace") as f:
            names = dict((n.strip().lower(), v.strip()) for n, _, v in
                         (line.partition(":") for line in f.read().splitlines()[1:] if line))
        with open(body, "rb") as f:
            return version, int(status), names, f.read()

    def tls_connect(self, port=None):
        sock = socket.create_connection(("127.0.0.1", port or self.at.https), timeout=5)
        return self.tls.wrap_socket(sock, server_hostname="localhost")

    def need(self, family):
        """Skips the rest of a subtest on IPv6, saying why, when the host has no ::1."""
        if family == "IPv6" and not IPV6:
            self.skipTest(NO_IPV6)

    def plain_connect(self, port=None):
        return socket.create_connection(("127.0.0.1", port or self.at.http), timeout=5)

    def served_by_meridian(self, path):
        return any(path in line for s in self.servers for line in s.log_lines())

    def test_configuration_is_valid(self):
        """The shipped file as it is, with only the placeholder certificate replaced,
        passes the proxy's own check without a warning."""
        r = subprocess.run(self.check_command(), capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertNotRegex(r.stdout + r.stderr, r"(?i)\[?warn")

    def test_https_answers_over_http2_and_http11(self):
        """Over IPv4 and IPv6, HTTP/2 and HTTP/1.1: whole, compressed and partial
        answers and the time, each with HSTS and no proxy version."""
        self.start()
        for family, address in FAMILIES:
            for flag, version in (("--http2", "2"), ("--http1.1", "1.1")):
                with self.subTest(family=family, http=version):
                    self.need(family)
                    self.check_https(flag, version, address)

    def check_https(self, flag, version, address):
        def curl(path, *args):
            got = self.curl(path, flag, *args, address=address)
            self.assertRegex(got[2].get("strict-transport-security", ""), r"^max-age=[1-9]")
            self.assertNotRegex(got[2].get("server", ""), r"\d")
            return got

        self.assertEqual(curl("/notes.txt")[::3], (version, self.text))
        got, status, fields, body = curl("/notes.txt", "-H", "Accept-Encoding: gzip")
        self.assertEqual((got, status, fields.get("content-encoding")), (version, 200, "gzip"))
        self.assertEqual(gzip.decompress(body), self.text)
        got, status, fields, body = curl("/notes.txt", "-r", "100-299")
        self.assertEqual((got, status, body), (version, 206, self.text[100:300]))
        self.assertEqual(fields.get("content-range"), "bytes 100-299/%d" % len(self.text))
        got, status, _, body = curl("/second")
        self.assertEqual((got, status), (version, 200))
        self.assertLess(abs(int(body) - time.time()), 5)
        # An answer of the proxy's own carries them too.
        self.assertEqual(curl("/x", "-X", "POST", "--data-binary", "x" * 2000)[1], 413)

    def test_plain_http_redirects_to_https_but_for_challenges(self):
        """Port 80 redirects to HTTPS on the same host, without HSTS (a browser would
        not believe it over plain HTTP), over IPv4 and IPv6, except for Let's
        Encrypt's challenges, which reach certbot (its web root behind nginx, its own
        server behind HAProxy)."""
        self.start()
        for family, address in FAMILIES:
            with self.subTest(family):
                self.need(family)
                host = "[%s]" % address if ":" in address else address
                r = subprocess.run(CURL + ["-o", "/dev/null", "-D", "-", "http://%s:%d/notes.txt?a=1"
                                           % (host, self.at.http)],
                                   capture_output=True, text=True, timeout=20)
                self.assertRegex(r.stdout, r"^HTTP/1\.1 301 ")
                fields = dict((n.strip().lower(), v.strip()) for n, _, v in
                              (line.partition(":") for line in r.stdout.splitlines()[1:]))
                self.assertEqual(fields.get("location"), "https://%s:%d/notes.txt?a=1"
                                 % (host, self.at.https))
                self.assertNotIn("strict-transport-security", fields)
                self.assertNotRegex(fields.get("server", ""), r"\d")
        self.serve_challenge("t0k-en_1", b"t0k-en_1.thumbprint")
        r = subprocess.run(CURL + ["-w", " %{http_code}", "http://127.0.0.1:%d/.well-known/"
                                   "acme-challenge/t0k-en_1" % self.at.http],
                           capture_output=True, text=True, timeout=20)
        self.assertEqual(r.stdout, "t0k-en_1.thumbprint 200")
        self.assertFalse(self.served_by_meridian("/notes.txt"))
        self.assertFalse(self.served_by_meridian("t0k-en_1"))

    def test_client_address_reaches_the_log_through_tls(self):
        self.start()
        for flag, version in (("--http2", "2"), ("--http1.1", "1.1")):
            path = "/notes.txt?via=%s" % version
            got = self.curl(path, flag, "--interface", CLIENT_ADDRESS, "-H",
                            "X-Forwarded-For: %s" % SPOOFED)
            self.assertEqual(got[:2], (version, 200))
            line = re.compile(r"^GET %s \S+ %s$" % (re.escape(CLIENT_ADDRESS), re.escape(path)))
            deadline = time.time() + 5
            while not any(line.match(l) for s in self.servers for l in s.log_lines()):
                self.assertLess(time.time(), deadline, [s.log_lines()[-3:] for s in self.servers])
                time.sleep(0.05)

    def test_slow_clients_are_cut_at_the_edge(self):
        """Clients that send half a request head and stop, over TLS and over plain
        HTTP, or send nothing, or stop inside the TLS handshake, are closed by the
        proxy after its time-out (shortened for the run); meanwhile others are served
        and meridian holds no more connections."""
        self.start(self.short_timeouts())
        self.curl("/second")  # the proxy's connections to the instances, if it keeps any
        before = [settled_fd_count(s) for s in self.servers]
        half = b"GET /notes.txt?slow=1 HTTP/1.1\r\nHost: localhost\r\nAcc"
        # Before the close, nothing or a 408 answer; nothing or a TLS alert.
        http = rb"^(|HTTP/1\.[01] 408 [^\r]*\r\n[\s\S]*)$"
        kinds = [("half a head over TLS", self.tls_connect, half, HEAD_TIMEOUT, http),
                 ("half a head", self.plain_connect, half, HEAD_TIMEOUT, http),
                 ("nothing", self.plain_connect, b"", HEAD_TIMEOUT, http),
                 # The first bytes of a ClientHello.
                 ("half a handshake", lambda: self.plain_connect(self.at.https),
                  b"\x16\x03\x01\x02\x00\x01", self.HANDSHAKE_TIMEOUT, rb"^(|\x15[\s\S]*)$")]
        slow = []
        for _ in range(SLOW_CLIENTS // len(kinds)):
            for name, connect, data, timeout, answer in kinds:
                sock = connect()
                sock.sendall(data)
                slow.append((Cut(name, sock, timeout), answer))
        self.assertEqual(self.curl("/notes.txt", "--http2")[1::2], (200, self.text))
        during = [s.fd_count() for s in self.servers]
        for cut, answer in slow:
            cut.join()
            # Cut by the time-out: not at once, nor long after it.
            self.assertGreater(cut.waited, cut.timeout * 0.5, (cut.name, cut.answer))
            self.assertLess(cut.waited, cut.timeout + 1.5, (cut.name, cut.answer))
            self.assertRegex(cut.answer, answer, cut.name)
        self.assertFalse(self.served_by_meridian("slow="))
        # A health check, or a connection another nginx worker keeps for the client
        # that was served, may add one or two: far fewer than the slow clients.
        for b, d, s in zip(before, during, self.servers):
            self.assertLessEqual(d, b + 2)
            self.assertLessEqual(settled_fd_count(s), b + 2)
        self.assertEqual(self.curl("/second", "--http1.1")[1], 200)

    def test_slow_bodies_are_cut_at_the_edge(self):
        """A crowd of clients that announce a large body and send a byte of it every
        few seconds is closed by the proxy within the shipped request time-out, with
        nothing or a 408 or 413 answer; meanwhile meridian holds no more connections
        and answers at once."""
        self.start()
        self.curl("/second")  # the proxy's connections to the instances, if it keeps any
        before = [settled_fd_count(s) for s in self.servers]
        slow = SlowBodies(self.tls_connect, SLOW_BODIES, REQUEST_TIMEOUT + 5)
        time.sleep(BYTE_EVERY + 0.5)  # the body has begun to come
        during = [s.fd_count() for s in self.servers]
        self.assertEqual(self.curl("/second", "--max-time", "2")[1], 200)
        slow.join()
        answer = re.compile(rb"^(|HTTP/1\.1 (408|413) [^\r]*\r\n[\s\S]*)$")
        for cut, got in zip(slow.cut, slow.answers):
            self.assertIsNotNone(cut, "still open: %r" % got[:80])
            self.assertLess(cut, REQUEST_TIMEOUT + 3, got[:80])
            self.assertRegex(got, answer)
        self.assertFalse(self.served_by_meridian("slow-body="))
        # A health check, or a connection another nginx worker keeps for the client
        # that was served, may add one or two: far fewer than the slow clients.
        for b, d, s in zip(before, during, self.servers):
            self.assertLessEqual(d, b + 2)
            self.assertLessEqual(settled_fd_count(s), b + 2)

    def test_instances_answer_only_where_the_proxy_reaches_them(self):
        """Each instance listens where its socket unit says, which is where the proxy
        sends, and on no other address: not another loopback one, not IPv6, not the
        host's own; a client cannot reach meridian past the proxy."""
        self.start()
        for i in range(4):  # round robin: both instances get some
            self.assertEqual(self.curl("/second?reach=%d" % i)[1], 200)
        for server in self.servers:
            self.assertTrue(any("/second?reach=" in l for l in server.log_lines()))
        others = [("another loopback address", "127.0.0.2"), ("IPv6 loopback", "::1")]
        others += [("the host's address", a) for a in host_addresses()]
        if len(others) == 2:
            with self.subTest("the host's address"):
                self.skipTest("the host has no address but loopback ones")
        for port in self.upstream_ports:
            for name, address in others:
                with self.subTest(name, address=address, port=port):
                    self.need("IPv6" if address == "::1" else "IPv4")
                    self.assertTrue(refused(address, port), "meridian answers there")

    def test_request_heads_are_capped(self):
        """A head as large as a browser's with many cookies passes; one several times
        larger is refused at the edge."""
        self.start()
        for size, passes in ((6000, True), (40000, False)):
            with self.subTest(size=size), self.tls_connect() as sock:
                path = "/notes.txt?head=%d" % size
                head = (b"GET %s HTTP/1.1\r\nHost: localhost\r\nCookie: %s\r\n"
                        b"Connection: close\r\n\r\n" % (path.encode(), b"c" * size))
                if passes:
                    sock.sendall(head)
                    self.assertEqual(read_response(sock)[0], "HTTP/1.1 200 OK")
                    continue
                # The proxy may answer and close before the whole head is in, so the
                # send can fail; the refusal is then read, or the close is the answer.
                try:
                    sock.sendall(head)
                except (ssl.SSLError, OSError):
                    pass
                try:
                    status = read_response(sock)[0]
                except (ssl.SSLError, OSError, EOFError):
                    status = ""
                if status:
                    self.assertRegex(status, r"^HTTP/1\.1 4(00|14|31|94) ")
                self.assertFalse(self.served_by_meridian(path))

    def test_metrics_count_requests_on_loopback_only(self):
        self.start()
        before = self.metrics()
        for i in range(5):
            self.assertEqual(self.curl("/second?n=%d" % i, "--http2")[1], 200)
        self.check_metrics(before, self.metrics(), 5)
        # Not on the public ports: there the path is meridian's, or redirected.
        got = self.curl(self.METRICS_PATH, "--http2")
        self.assertEqual(got[1], 404)
        self.assertNotIn(self.METRICS_WORD, got[3])
        r = subprocess.run(CURL + ["-o", "/dev/null", "-w", "%{http_code}",
                                   "http://127.0.0.1:%d%s" % (self.at.http, self.METRICS_PATH)],
                           capture_output=True, text=True, timeout=20)
        self.assertEqual(r.stdout, "301")
        # The shipped address is 127.0.0.1 alone, not every address of the host.
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.2", self.at.metrics), timeout=5).close()

    def metrics(self):
        url = "http://127.0.0.1:%d%s" % (self.at.metrics, self.METRICS_PATH)
        with urllib.request.urlopen(url, timeout=5) as r:
            self.assertEqual(r.status, 200)
            return r.read().decode()


def read_until_closed(sock, timeout):
    """What the peer sends until it closes (a reset, or a TLS connection ended without
    its closing alert, counts as a close); fails when it stays open past `timeout`."""
    sock.settimeout(timeout)
    out = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except (ConnectionResetError, ssl.SSLEOFError, ssl.SSLZeroReturnError):
            return out
        except socket.timeout:
            raise AssertionError("connection still open after %ss" % timeout)
        if not chunk:
            return out
        out += chunk


class SlowBodies(threading.Thread):
    """`n` clients, connected with `connect`, that each announce a body of 100000 bytes
    and send one byte of it every BYTE_EVERY seconds for as long as they are kept, at
    most `limit` seconds: `cut` holds for each the seconds from its head to the close
    (None: still open), and `answers` what came before."""

    def __init__(self, connect, n, limit):
        super().__init__(daemon=True)
        self.socks, self.began = [], []
        for i in range(n):
            sock = connect()
            sock.sendall(b"POST /second?slow-body=%d HTTP/1.1\r\nHost: localhost\r\n"
                         b"Content-Length: 100000\r\n\r\n" % i)
            sock.setblocking(False)
            self.socks.append(sock)
            self.began.append(time.monotonic())
        self.cut, self.answers = [None] * n, [b""] * n
        self.end = time.monotonic() + limit
        self.start()

    def run(self):
        next_byte = time.monotonic() + BYTE_EVERY
        try:
            while time.monotonic() < self.end:
                kept = [i for i, c in enumerate(self.cut) if c is None]
                if not kept:
                    break
                ready, _, _ = select.select([self.socks[i] for i in kept], [], [], 0.1)
                for sock in ready:
                    self.read(self.socks.index(sock))
                if time.monotonic() >= next_byte:
                    next_byte += BYTE_EVERY
                    for i in kept:
                        self.send(i)
        finally:
            for sock in self.socks:
                sock.close()

    def read(self, i):
        while self.cut[i] is None:
            try:
                data = self.socks[i].recv(65536)
            except (ssl.SSLWantReadError, BlockingIOError):
                return
            except OSError:  # a reset, or a TLS connection ended without its alert
                data = b""
            if not data:
                self.cut[i] = time.monotonic() - self.began[i]
            self.answers[i] += data

    def send(self, i):
        if self.cut[i] is not None:
            return
        try:
            self.socks[i].send(b"x")
        except (ssl.SSLWantWriteError, BlockingIOError):
            pass
        except OSError:
            self.cut[i] = time.monotonic() - self.began[i]


class Cut:
    """Waits in a thread for the peer to close `sock`: `waited` is the time from
    now until then, `answer` what came before."""

    def __init__(self, name, sock, timeout):
        self.name, self.sock, self.timeout = name, sock, timeout
        self.sent = time.monotonic()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        try:
            self.answer = read_until_closed(self.sock, self.timeout + 4)
            self.waited = time.monotonic() - self.sent
        except (AssertionError, OSError) as e:
            self.answer, self.waited = repr(e).encode(), float("inf")
        finally:
            self.sock.close()

    def join(self):
        self.thread.join()


class Steps(unittest.TestCase):
    def test_the_readme_enables_the_instances_the_proxies_send_to(self):
        """"On the internet" enables the sockets of the instances that both files send
        to, where those listen, and stops meridian.socket, which takes clients on
        every address."""
        with open(README) as f:
            text = f.read()
        section = text.split("\n## On the internet\n")[1].split("\n## ")[0]
        commands = re.findall(r"^sudo systemctl (.*)$", section, flags=re.M)
        enabled = [c.split()[2:] for c in commands if c.startswith("enable --now ")]
        self.assertEqual(enabled, [["meridian@%s.socket" % i for i in loopback.INSTANCES]])
        self.assertIn("disable --now meridian.socket", " ".join(commands))
        for name in ("haproxy.cfg", "nginx.conf"):
            servers = re.findall(r"^    server (?:\w+ )?([\d.:]+)", loopback.read_deploy(name),
                                 flags=re.M)
            self.assertEqual(servers[:2], [loopback.instance_address(i) for i in loopback.INSTANCES],
                             name)


def counters(text, pattern):
    """The value of each line of the Prometheus `text` whose name and labels match."""
    return {m.group(1): float(m.group(2)) for m in
            re.finditer(r"^(%s) (\S+)$" % pattern, text, flags=re.M)}


@unittest.skipUnless(HAPROXY, "haproxy not installed")
class BehindHAProxy(Deployment, unittest.TestCase):
    METRICS_PATH = "/metrics"
    METRICS_WORD = b"haproxy_"

    def command(self, extra):
        return loopback.haproxy_config(self.tmp, self.at, self.both, extra, IPV6)

    def check_command(self):
        path = os.path.join(self.tmp, "shipped.cfg")
        loopback.write(path, rewrite(loopback.read_deploy("haproxy.cfg"),
                                     [(loopback.HAPROXY_CERT, self.both)]))
        return [HAPROXY, "-c", "-f", path]

    # This HAProxy has no time-out of its own for the TLS handshake: `timeout client`
    # bounds it.
    HANDSHAKE_TIMEOUT = 3

    def short_timeouts(self):
        return [(r"^    timeout http-request 10s$", "    timeout http-request %ds" % HEAD_TIMEOUT),
                (r"^    timeout client 30s$", "    timeout client %ds" % self.HANDSHAKE_TIMEOUT)]

    def start(self, extra=()):
        at = super().start(extra)
        # Both instances answer health checks before the test goes on.
        for server in self.servers:
            server.wait_log(lambda l: l.endswith(" meridian /second"), timeout=10)
        return at

    def serve_challenge(self, token, answer):
        """A stand-in for certbot --standalone on the port HAProxy forwards to."""
        class Challenge(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                found = self.path == "/.well-known/acme-challenge/" + token
                self.send_response(200 if found else 404)
                self.send_header("Content-Length", str(len(answer) if found else 0))
                self.end_headers()
                self.wfile.write(answer if found else b"")

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", self.at.acme), Challenge)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)

    def check_metrics(self, before, after, n):
        # Requests the public frontend took, and answers per instance.
        front = r'haproxy_frontend_http_requests_total\{proxy="public"\}'
        per_instance = r'haproxy_server_http_responses_total\{proxy="meridian",server="\w+",code="2xx"\}'
        self.assertEqual(sum(counters(after, front).values()) - sum(counters(before, front).values()), n)
        grown = {k: v - counters(before, per_instance)[k]
                 for k, v in counters(after, per_instance).items()}
        self.assertEqual(len(grown), 2, after)
        self.assertEqual(sum(grown.values()), n, grown)
        self.assertTrue(all(v > 0 for v in grown.values()), grown)  # round robin
        up = r'haproxy_server_status\{proxy="meridian",server="\w+",state="UP"\}'
        self.assertEqual(list(counters(after, up).values()), [1, 1])

    def test_instance_stopped_and_restarted_under_load(self):
        front = self.start().https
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
                        sock = self.tls_connect(front)
                    sock.sendall(b"GET /second HTTP/1.1\r\nHost: client\r\n\r\n")
                    status, _, body = read_response(sock)
                    ok = status == "HTTP/1.1 200 OK" and body.isdigit()
                    with lock:
                        state["answered"] += 1
                        if not ok:
                            state["errors"].append((status, body[:80]))
                except (OSError, EOFError) as e:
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
        self.servers[0] = self.start_meridian(self.upstream_ports[0])
        for t in threads:
            t.join(max(0, deadline - time.time()) + 5)

        errors = state["errors"]
        self.assertEqual(len(errors), 0, "%d client errors, first: %r" % (len(errors), errors[:3]))
        self.assertEqual(state["answered"], REQUESTS, "load did not finish in time")
        # Once its health checks pass again, the restarted instance gets clients again.
        restarted = self.servers[0]
        until = time.time() + 15
        while time.time() < until:
            if any(re.match(r"GET 127\.0\.0\.1 \S+ /second$", l) and "meridian" not in l
                   for l in restarted.log_lines()):
                return
            self.assertEqual(self.curl("/second", "--http1.1")[1], 200)
            time.sleep(0.1)
        self.fail("the restarted instance got no client: %r" % restarted.log_lines()[-5:])


@unittest.skipUnless(NGINX, "nginx not installed")
class BehindNginx(Deployment, unittest.TestCase):
    METRICS_PATH = "/stub_status"
    METRICS_WORD = b"Active connections"

    def command(self, extra):
        return loopback.nginx_config(self.tmp, self.at, self.cert, self.key, extra, IPV6)

    def check_command(self):
        site = loopback.write(os.path.join(self.tmp, "shipped.conf"), rewrite(
            loopback.read_deploy("nginx.conf"),
            [(loopback.NGINX_CERT, self.cert), (loopback.NGINX_KEY, self.key)]))
        argv = loopback.nginx_main(self.tmp, site)
        return argv[:1] + ["-t"] + argv[1:]

    HANDSHAKE_TIMEOUT = HEAD_TIMEOUT  # client_header_timeout bounds the handshake too

    def short_timeouts(self):
        return [(r"^    client_header_timeout 10s;$", "    client_header_timeout %ds;" % HEAD_TIMEOUT)]

    def serve_challenge(self, token, answer):
        """What certbot --webroot writes."""
        folder = os.path.join(loopback.acme_root(self.tmp), ".well-known/acme-challenge")
        os.makedirs(folder)
        with open(os.path.join(folder, token), "wb") as f:
            f.write(answer)

    def check_metrics(self, before, after, n):
        requests = re.compile(r"^ *(\d+) (\d+) (\d+) *$", re.M)
        # Reading the status is a request too.
        self.assertEqual(int(requests.search(after).group(3))
                         - int(requests.search(before).group(3)), n + 1, after)

    def test_workers_end_with_the_master(self):
        self.start()
        deadline = time.time() + 5
        while len(self.proxy.processes()) < 3 and time.time() < deadline:
            time.sleep(0.02)  # the master forks its workers once it listens
        workers = self.proxy.processes()[1:]
        self.assertEqual(len(workers), 2, self.proxy.processes())
        self.assertEqual(self.proxy.stop(), [])
        self.assertFalse([p for p in workers if loopback.alive(p, "nginx")])


if __name__ == "__main__":
    unittest.main()
