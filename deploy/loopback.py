#!/usr/bin/env python3
"""Runs deploy/haproxy.cfg or deploy/nginx.conf as shipped, but on loopback ports that
need no privileges and with a throwaway certificate, in front of the two meridian
instances the file sends to, meridian@9091 and meridian@9092, each started as its
socket and service units say (systemd-socket-activate on the socket's ListenStream,
the service's ExecStart), serving the current folder:

    python3 deploy/loopback.py haproxy      (or: nginx)

HTTPS (HTTP/2 and HTTP/1.1) is on 127.0.0.1:8443 and [::1]:8443, plain HTTP on port
8000 of both (it redirects to HTTPS on 8443), the metrics where the file puts them.
Ctrl-C stops everything. The binary is $MERIDIAN_BIN (MERIDIAN_BIN=/usr/bin/meridian
for the installed one), else build/meridian, else meridian on the PATH.
tests/e2e/test_deploy.py runs the proxies and the instances through the same
functions, on ports chosen at test time."""

import collections
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

DEPLOY = os.path.dirname(os.path.abspath(__file__))
HAPROXY = shutil.which("haproxy") or shutil.which("haproxy", path="/usr/sbin:/sbin")
NGINX = shutil.which("nginx") or shutil.which("nginx", path="/usr/sbin:/sbin")
SOCKET_ACTIVATE = shutil.which("systemd-socket-activate")
# Added to the environment of an instance's command: systemd-socket-activate tells
# only what goes wrong, so the output is meridian's log.
QUIET = {"SYSTEMD_LOG_LEVEL": "warning"}

# The instances both files send to, as "On the internet" in the README enables them:
# meridian@9091.socket and meridian@9092.socket.
INSTANCES = ("9091", "9092")

# Where the shipped files listen and where they look for the certificate.
HAPROXY_CERT = r"/etc/ssl/meridian/haproxy\.pem"
NGINX_CERT = r"/etc/ssl/meridian/fullchain\.pem"
NGINX_KEY = r"/etc/ssl/meridian/privkey\.pem"
HAPROXY_METRICS = 8405
NGINX_METRICS = 8080

# https, http: the public ports; metrics: the loopback-only one; upstreams: the names
# of meridian's instances, which are their ports; acme: where certbot answers
# challenges behind HAProxy.
Ports = collections.namedtuple("Ports", "https http metrics upstreams acme")


def rewrite(text, replacements):
    """Applies each (pattern, replacement); every pattern must match, so a changed
    configuration fails here instead of being run half changed."""
    for pattern, replacement in replacements:
        text, n = re.subn(pattern, replacement, text, flags=re.M)
        assert n > 0, "no match for %r" % pattern
    return text


def read_deploy(name):
    with open(os.path.join(DEPLOY, name)) as f:
        return f.read()


def write(path, text):
    with open(path, "w") as f:
        f.write(text)
    return path


def unit_settings(name, key):
    """The values of `key` in the unit file deploy/`name`, in order."""
    return re.findall(r"^%s=(.*)$" % re.escape(key), read_deploy(name), flags=re.M)


def instance_address(name):
    """Where meridian@`name`.socket listens: its ListenStream with the instance name in
    place of %i."""
    listen = unit_settings("meridian@.socket", "ListenStream")
    assert len(listen) == 1, listen
    return listen[0].replace("%i", name)


def instance_command(binary, name, folder):
    """meridian@`name` as systemd runs it, serving `folder`: the service's ExecStart,
    given the socket of meridian@`name`.socket by systemd-socket-activate."""
    start = unit_settings("meridian.service.in", "ExecStart")
    assert len(start) == 1, start
    argv = [binary if a == "@MERIDIAN_BINARY@" else folder if a == "/srv/meridian" else a
            for a in shlex.split(start[0])]
    # systemd-socket-activate passes on only the environment it is told to.
    passed = ["-E", "MERIDIAN_EVENT_LOOP"] if "MERIDIAN_EVENT_LOOP" in os.environ else []
    return [SOCKET_ACTIVATE, "-l", instance_address(name)] + passed + argv


def has_ipv6_loopback():
    """Whether ::1 can be listened on (a host or container may have IPv6 off)."""
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def make_certificate(folder):
    """A self-signed certificate for localhost, 127.0.0.1 and ::1, valid for a day:
    returns the paths of the certificate, of its key, and of both in one file (HAProxy's
    form)."""
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec",
                    "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1",
                    "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1",
                    "-keyout", key, "-out", cert],
                   check=True, capture_output=True, timeout=30)
    with open(cert) as c, open(key) as k:
        both = write(os.path.join(folder, "cert+key.pem"), c.read() + k.read())
    return cert, key, both


def upstreams(ports):
    """The shipped instances' addresses, which the file must name as their socket units
    listen, in place of those of the instances named in `ports`."""
    return [(re.escape(instance_address(shipped)), instance_address(str(name)))
            for shipped, name in zip(INSTANCES, ports.upstreams)]


def public(ports, ipv6, v4, v6, loopback6):
    """Moves the shipped file's listening lines on ports 80 and 443 of every IPv4 and
    every IPv6 address (`v4` and `v6` before the port) to 127.0.0.1 and `loopback6`
    (::1 as the proxy writes it) on `ports`; the IPv6 lines go when `ipv6` is false.
    Each of the four lines must be there."""
    out = []
    for shipped, port in ((80, ports.http), (443, ports.https)):
        out.append((r"^(    \w+) %s%d\b" % (v4, shipped), r"\g<1> 127.0.0.1:%d" % port))
        out.append((r"^(    \w+) %s%d\b(.*\n)" % (v6, shipped),
                    r"\g<1> %s:%d\g<2>" % (loopback6, port) if ipv6 else ""))
    return out


def haproxy_config(folder, ports, both, extra=(), ipv6=True):
    """deploy/haproxy.cfg on `ports` of 127.0.0.1 and ::1 (not ::1 when `ipv6` is
    false), without the system logger, chroot or user switch; the redirect to HTTPS
    names its port; `extra` replacements follow. Returns the command line that runs it
    in the foreground."""
    text = rewrite(read_deploy("haproxy.cfg"), public(ports, ipv6, ":", ":::", "::1") + [
        (r"^\s*(log /dev/log|chroot|user|group) .*\n", ""),
        (HAPROXY_CERT, both),
        (r"(redirect location https://\S*)(%\[capture\.req\.uri\])",
         r"\g<1>:%d\g<2>" % ports.https),
        # The address stays as shipped: loopback only.
        (r"^(    bind 127\.0\.0\.1:)%d$" % HAPROXY_METRICS, r"\g<1>%d" % ports.metrics),
        (r"^(    server certbot 127\.0\.0\.1:)8888$", r"\g<1>%d" % ports.acme),
    ] + upstreams(ports) + list(extra))
    return [HAPROXY, "-db", "-f", write(os.path.join(folder, "haproxy.cfg"), text)]


def nginx_config(folder, ports, cert, key, extra=(), ipv6=True):
    """deploy/nginx.conf on `ports` of 127.0.0.1 and [::1] (not [::1] when `ipv6` is
    false), inside a main configuration of its own that keeps every file in `folder`;
    the redirect to HTTPS names its port; `extra` replacements follow. Returns the
    command line that runs it in the foreground."""
    site = rewrite(read_deploy("nginx.conf"), public(ports, ipv6, "", r"\[::\]:", "[::1]") + [
        (r"https://\$host\$request_uri", "https://$host:%d$request_uri" % ports.https),
        (r"^(    listen 127\.0\.0\.1:)%d;$" % NGINX_METRICS, r"\g<1>%d;" % ports.metrics),
        (NGINX_CERT, cert),
        (NGINX_KEY, key),
        (r"/var/www/letsencrypt", acme_root(folder)),
    ] + upstreams(ports) + list(extra))
    return nginx_main(folder, write(os.path.join(folder, "meridian.conf"), site))


def acme_root(folder):
    """The folder of the test copy of nginx.conf where certbot would write challenges."""
    return os.path.join(folder, "acme")


def nginx_main(folder, site):
    temp = "".join("    %s_temp_path %s;\n" % (k, os.path.join(folder, k))
                   for k in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    log = os.path.join(folder, "error.log")
    main = write(os.path.join(folder, "nginx.conf"),
                 "daemon off;\nworker_processes 2;\npid %s;\nerror_log %s;\n"
                 "events { worker_connections 256; }\n"
                 "http {\n    access_log off;\n%s    include %s;\n}\n"
                 % (os.path.join(folder, "nginx.pid"), log, temp, site))
    return [NGINX, "-e", log, "-p", folder, "-c", main]


def processes_of(pid):
    """`pid` and its children (nginx's workers), as far as /proc shows them."""
    found = [pid]
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(entry))
    return found


def alive(pid, name):
    """True while `pid` exists, is not a zombie, and still runs the program `name`
    (a number used again by another program does not count)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            command = f.read()
    except OSError:
        return False
    return state != "Z" and name.encode() in command


class Proxy:
    """A proxy run in the foreground, in a session of its own (a Ctrl-C meant for the
    caller does not reach it); its output goes to `output`. `stop` ends it with its
    graceful signal: SIGUSR1 for HAProxy, SIGQUIT for nginx."""

    def __init__(self, argv, output):
        self.name = os.path.basename(argv[0])
        self.graceful = signal.SIGQUIT if self.name == "nginx" else signal.SIGUSR1
        self.output = output
        self.seen = set()  # every process of the proxy found so far
        with open(output, "wb") as out:
            self.proc = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL, start_new_session=True)

    def text(self):
        with open(self.output, errors="replace") as f:
            return f.read()

    def wait_port(self, port, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("%s exited: %s" % (self.name, self.text()))
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
                self.processes()
                return
            except OSError:
                time.sleep(0.05)
        raise AssertionError("%s not listening on %d: %s" % (self.name, port, self.text()))

    def processes(self):
        """The proxy's processes alive now (nginx: the master first, then workers)."""
        found = processes_of(self.proc.pid) if self.proc.poll() is None else []
        self.seen.update(found)
        return found

    def stop(self, timeout=10):
        """Stops gracefully and waits for every process of the proxy; returns those
        still alive after `timeout` seconds (then killed), an empty list when all
        ended. A proxy that ended before is checked the same way: its workers may
        have outlived it."""
        if self.processes():
            self.proc.send_signal(self.graceful)
        pids = sorted(self.seen)
        deadline = time.time() + timeout
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            pass
        while time.time() < deadline and any(alive(p, self.name) for p in pids):
            time.sleep(0.02)
        left = [p for p in pids if alive(p, self.name)]
        for p in left:
            try:
                os.kill(p, signal.SIGKILL)
            except OSError:
                pass
        self.proc.wait()
        return left


def meridian_binary():
    built = os.path.join(DEPLOY, "../build/meridian")
    return os.environ.get("MERIDIAN_BIN") or (built if os.path.exists(built) else
                                              shutil.which("meridian"))


def main(argv):
    if len(argv) != 2 or argv[1] not in ("haproxy", "nginx"):
        sys.exit("usage: %s haproxy|nginx" % argv[0])
    binary = meridian_binary()
    if not binary:
        sys.exit("no meridian binary: build it (make run) or set MERIDIAN_BIN")
    if not SOCKET_ACTIVATE:
        sys.exit("no systemd-socket-activate: install the systemd package")
    folder = tempfile.mkdtemp(prefix="meridian-loopback-")
    os.chmod(folder, 0o755)  # nginx workers drop to an unprivileged user
    haproxy = argv[1] == "haproxy"
    ports = Ports(https=8443, http=8000, metrics=HAPROXY_METRICS if haproxy else NGINX_METRICS,
                  upstreams=INSTANCES, acme=8888)
    ipv6 = has_ipv6_loopback()
    instances, proxy = [], None
    try:
        cert, key, both = make_certificate(folder)
        for name in ports.upstreams:
            instances.append(subprocess.Popen(instance_command(binary, name, os.getcwd()),
                                              env=dict(os.environ, **QUIET),
                                              start_new_session=True))
        argv = (haproxy_config(folder, ports, both, ipv6=ipv6) if haproxy
                else nginx_config(folder, ports, cert, key, ipv6=ipv6))
        proxy = Proxy(argv, os.path.join(folder, "proxy.out"))
        proxy.wait_port(ports.https)
        print("HTTPS   https://localhost:%d/  (curl -k, or --cacert %s)" % (ports.https, cert))
        print("HTTP    http://localhost:%d/  (redirects to HTTPS on %d)" % (ports.http, ports.https))
        if not ipv6:
            print("IPv4 only: this host has no ::1")
        print("metrics http://127.0.0.1:%d/%s" % (ports.metrics,
                                                  "metrics" if haproxy else "stub_status"))
        print("Ctrl-C stops all", flush=True)
        while proxy.proc.poll() is None and all(i.poll() is None for i in instances):
            time.sleep(0.2)
        print(proxy.text(), file=sys.stderr)
    except KeyboardInterrupt:
        pass
    finally:
        left = proxy.stop() if proxy else []
        for i in instances:
            i.terminate()
            i.wait()
        shutil.rmtree(folder, True)
    if left:
        sys.exit("%s processes killed after a graceful stop: %s" % (proxy.name, left))


if __name__ == "__main__":
    main(sys.argv)
