"""Starts the real meridian binary on a free loopback port and talks to it."""

import fcntl
import os
import random
import re
import resource
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import weakref

BIN = os.environ.get("MERIDIAN_BIN", os.path.join(os.path.dirname(__file__), "../../build/meridian"))
STAMP = re.compile(rb"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")


# Ports handed out below the kernel's ephemeral range, so that no client socket of a
# test running beside this one can be given the same port (and no probe of a closed
# port can connect to itself). A lock file per port, held for the life of the process,
# keeps test processes running side by side from handing out the same one.
PORT_LOCKS = os.path.join(tempfile.gettempdir(), "meridian-test-ports")
PORTS_HELD = {}


def ephemeral_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(x) for x in f.read().split())
        return low, high
    except (OSError, ValueError):
        return 32768, 60999


def free_port():
    low, high = ephemeral_range()
    first, last = (20000, 32000) if low > 32000 else (high + 1, min(high + 12000, 65535))
    os.makedirs(PORT_LOCKS, exist_ok=True)
    for _ in range(1000):
        port = random.randrange(first, last)
        if port in PORTS_HELD:
            continue
        fd = os.open(os.path.join(PORT_LOCKS, str(port)), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            continue
        try:
            with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
                s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
                s.bind(("::", port))
        except OSError:
            os.close(fd)
            continue
        PORTS_HELD[port] = fd
        return port
    raise RuntimeError("no free port in %d-%d" % (first, last))


def sanitized_binary():
    """Whether the binary was built with a sanitizer (linked statically or not)."""
    with open(BIN, "rb") as f:
        return re.search(rb"__(asan|tsan)_init", f.read()) is not None


def start_bare(stderr, preexec_fn=None):
    """Starts the binary with `stderr` as its standard error and nothing else of the
    harness's own; returns (process, port) once it listens."""
    port = free_port()
    proc = subprocess.Popen([BIN, "-p", str(port)], stderr=stderr, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, preexec_fn=preexec_fn)
    deadline = time.time() + 10
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return proc, port
        except OSError:
            if proc.poll() is not None or time.time() > deadline:
                proc.kill()
                proc.wait()
                raise RuntimeError("server did not listen")
            time.sleep(0.02)


class Server:
    """A running meridian; stderr goes to a file that `log_lines` reads."""

    def __init__(self, args=(), env=None, port=None, wait=True, stdin=None, preexec_fn=None,
                 launcher=(), pass_fds=(), command=None):
        """`launcher` is a command line that runs the binary (its arguments follow), such
        as a service manager's; `pass_fds` are descriptors the process inherits;
        `command`, when given, is the whole command line instead (`port` is then where
        it listens)."""
        self.port = free_port() if port is None else port
        self.log = tempfile.NamedTemporaryFile(prefix="meridian-log-", delete=False)
        self.out = tempfile.NamedTemporaryFile(prefix="meridian-out-", delete=False)
        full_env = dict(os.environ)
        full_env.pop("TZ", None)
        if env:
            for k, v in env.items():
                if v is None:
                    full_env.pop(k, None)
                else:
                    full_env[k] = v
        argv = command or [*launcher, BIN, "-p", str(self.port), *args]
        self.proc = subprocess.Popen(argv, stdout=self.out, stderr=self.log, env=full_env,
                                     stdin=subprocess.DEVNULL if stdin is None else stdin,
                                     preexec_fn=preexec_fn, pass_fds=pass_fds)
        if wait:
            self.wait_listening()

    def wait_listening(self, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.5).close()
                return
            except OSError:
                if self.proc.poll() is not None:
                    raise RuntimeError("server exited: " + self.log_text())
                time.sleep(0.02)
        raise RuntimeError("server did not listen: " + self.log_text())

    def log_text(self):
        with open(self.log.name, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def log_lines(self):
        """Log lines with their time stamps removed (every line must carry one)."""
        with open(self.log.name, "rb") as f:
            lines = f.read().split(b"\n")
        out = []
        for line in lines[:-1]:
            assert STAMP.match(line), line
            out.append(line[20:].decode("utf-8", "replace"))
        return out

    def wait_log(self, predicate, timeout=5):
        deadline = time.time() + timeout
        while time.time() < deadline:
            lines = self.log_lines()
            if any(predicate(l) for l in lines):
                return lines
            time.sleep(0.02)
        raise AssertionError("log line not found in: %r" % self.log_lines())

    def stdout_bytes(self):
        with open(self.out.name, "rb") as f:
            return f.read()

    def fd_count(self):
        return len(os.listdir("/proc/%d/fd" % self.proc.pid))

    def fd_targets(self):
        """What each open descriptor of the server is, for a failure's message."""
        out = []
        base = "/proc/%d/fd" % self.proc.pid
        for name in sorted(os.listdir(base), key=int):
            try:
                out.append("%s -> %s" % (name, os.readlink(os.path.join(base, name))))
            except OSError:
                pass
        return out

    def rss_kib(self):
        """Resident memory of the server process, in KiB."""
        return self._status_kib("VmRSS")

    def peak_rss_kib(self):
        """The most resident memory the server process has had, in KiB."""
        return self._status_kib("VmHWM")

    def _status_kib(self, name):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith(name + ":"):
                    return int(line.split()[1])
        raise AssertionError("no %s for the server" % name)

    def sanitized(self):
        """Whether the binary runs under a sanitizer runtime, whose shadow memory and
        quarantine make its resident size no measure of the server's own, and which
        runs many times slower."""
        if getattr(self, "_sanitized", None) is None:
            with open("/proc/%d/maps" % self.proc.pid) as f:
                found = re.search(r"lib(asan|tsan|ubsan)", f.read()) is not None
            self._sanitized = found or sanitized_binary()
        return self._sanitized

    def stop(self, sig=signal.SIGTERM, timeout=10):
        """Sends `sig` and returns the exit status. A server that has not exited
        after `timeout` seconds is killed, and TimeoutExpired is raised."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise
        finally:
            os.unlink(self.log.name)
            os.unlink(self.out.name)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for f in (self.log.name, self.out.name):
            if os.path.exists(f):
                os.unlink(f)


def raise_own_descriptor_limit(need):
    """Lets this process open `need` descriptors; skips the test when the hard limit is
    lower."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < need:
        raise unittest.SkipTest("needs %d descriptors, the hard limit is %d" % (need, hard))
    if soft != resource.RLIM_INFINITY and soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE, (need, hard))


def wait_fd_count(server, want, timeout=5):
    """Waits until the server holds at most `want` descriptors; returns the count."""
    deadline = time.time() + timeout
    while True:
        n = server.fd_count()
        if n <= want or time.time() > deadline:
            return n
        time.sleep(0.05)


def settled_fd_count(server, timeout=3):
    """The descriptor count once it has stopped changing for 0.3 s."""
    deadline = time.time() + timeout
    last = server.fd_count()
    while time.time() < deadline:
        time.sleep(0.3)
        now = server.fd_count()
        if now == last:
            return now
        last = now
    return last


def connect(port, timeout=5):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    return s


_LEFT = weakref.WeakKeyDictionary()  # socket -> bytes read past the last answer


def _recv_more(sock):
    chunk = sock.recv(65536)
    if not chunk:
        raise EOFError("closed inside a chunked body")
    return chunk


def read_response(sock, head_only=False):
    """Reads one answer: returns (status line, [(name, value)], body). Handles
    Content-Length, chunked and close-delimited bodies. Bytes read past the
    answer are kept for the next call on the same socket (pipelining)."""
    buf = _LEFT.pop(sock, b"")
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            raise EOFError("closed before head: %r" % buf)
        buf += chunk
    head, rest = buf.split(b"\r\n\r\n", 1)
    lines = head.split(b"\r\n")
    status = lines[0].decode()
    fields = []
    for line in lines[1:]:
        name, value = line.split(b":", 1)
        fields.append((name.decode(), value.strip().decode("latin-1")))
    names = {n.lower(): v for n, v in fields}
    if head_only:
        _LEFT[sock] = rest
        return status, fields, rest
    code = int(status.split()[1])
    if code in (204, 304) or 100 <= code < 200:
        return status, fields, b""
    if "content-length" in names:
        n = int(names["content-length"])
        while len(rest) < n:
            chunk = sock.recv(65536)
            if not chunk:
                break
            rest += chunk
        _LEFT[sock] = rest[n:]
        return status, fields, rest[:n]
    if names.get("transfer-encoding") == "chunked":
        body = b""
        while True:
            while b"\r\n" not in rest:
                rest += _recv_more(sock)
            size_line, rest = rest.split(b"\r\n", 1)
            size = int(size_line.split(b";")[0], 16)
            while len(rest) < size + 2:
                rest += _recv_more(sock)
            body += rest[:size]
            rest = rest[size + 2:]
            if size == 0:
                _LEFT[sock] = rest
                return status, fields, body
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return status, fields, rest
        rest += chunk


def raw(port, data, timeout=5):
    """Sends `data` and returns everything the server sends until it closes (a reset
    counts as a close); fails when nothing ends the connection within `timeout`."""
    with connect(port, timeout) as s:
        s.sendall(data)
        out = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            except socket.timeout:
                raise AssertionError("connection still open after %ss; got %r" % (timeout, out[:200]))
            if not chunk:
                break
            out += chunk
        return out


def field(fields, name):
    for n, v in fields:
        if n.lower() == name.lower():
            return v
    return None


def read_until_close(sock, timeout=5):
    """Reads until the peer closes; fails when it stays open past `timeout`.
    A reset counts as a close."""
    sock.settimeout(timeout)
    out = _LEFT.pop(sock, b"")
    while True:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            return out
        except socket.timeout:
            raise AssertionError("connection still open after %ss; got %r" % (timeout, out[:200]))
        if not chunk:
            return out
        out += chunk


def raw_closed(port, data, timeout=5):
    """Sends `data` and returns everything until the server closes; fails when
    the server keeps the connection open."""
    with connect(port, timeout) as s:
        s.sendall(data)
        return read_until_close(s, timeout)


def is_open(sock, wait=0.3):
    """True when the peer has neither closed nor sent anything within `wait`."""
    old = sock.gettimeout()
    sock.settimeout(wait)
    try:
        sock.recv(1, socket.MSG_PEEK)
        return False
    except socket.timeout:
        return True
    except OSError:
        return False
    finally:
        sock.settimeout(old)


def send_background(sock, data):
    """Sends `data` from a thread, ignoring a peer that closes early; returns
    the thread."""
    import threading

    def run():
        try:
            sock.sendall(data)
        except OSError:
            pass
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t


def head_names(head_bytes):
    """Field names of a raw header block, in order."""
    return [l.split(b":", 1)[0].decode() for l in head_bytes.split(b"\r\n")[1:] if l]
