"""Runs the same loads against nginx and meridian, alternating, and prints ratios.

Both servers run at once on loopback, each logging every request (nginx to its access
log, meridian to standard error redirected to a file), and serve the same generated
tree. Every scenario runs once per round against each server in turn; the table shows
the median over the rounds and the ratio meridian/nginx. Scenarios (run a subset by
naming them; --quick shrinks files, counts and durations):

  second_keepalive  GET /second over keep-alive, wrk 64 connections: requests/s, p99,
                    server CPU time per request (utime+stime of nginx master+workers
                    or meridian, from /proc/PID/stat) and its user-space share
  second_newconn    GET /second with a new connection per request: requests/s
  idle_memory       RSS growth per idle keep-alive connection, 10,000 open, each server
                    started afresh for it (memory kept from an earlier peak would hide it)
  file_4k           a 4 KiB file over keep-alive, 64 connections: requests/s and
                    CPU time per request as above
  file_4k_newconn   the 4 KiB file over HTTP/1.0, a new connection per request, wrk 64
                    connections: requests/s and server CPU time per connection
  file_big          a large random file, 4 connections: MiB/s
  gzip_1m           a 1 MiB text file gzip-compressed, 8 connections: MiB/s
  static_site       a static site of 300 text files of 1 to 64 KiB (HTML, CSS, JS, JSON,
                    SVG) fetched in random order with Accept-Encoding: gzip by wrk, 64
                    keep-alive connections: requests/s and MiB/s
  listing           a directory listing of 1000 entries over 16 and over 64 keep-alive
                    connections: requests/s
  peak_rss          peak RSS while 16 clients download a 1 GiB sparse file
  syscalls          system calls per request at the /second and at the 4 KiB file
                    keep-alive loads, and per connection at the 4 KiB HTTP/1.0 load, counted by strace -f -c on all server processes in a
                    short separate pass and divided by the requests logged in that
                    window; the top calls per request are listed below the table
  paced_latency     p50 and p99 of GET /second over one keep-alive connection, one
                    request every 2 ms, timed per request by the client; the two servers'
                    requests alternate in the same window, so that both see the same noise
  allocations       (meridian only) heap allocations per request in the steady state for
                    /second, /getnanostr and the 4 KiB file over one keep-alive
                    connection, counted by bench/alloc_count.cpp preloaded into a
                    separate meridian
  fairness          median and worst time of 20 fresh GET /second requests (a new
                    connection each) while one gzip download of a 100 MiB random file
                    per core and two plain 1 GiB downloads run flat out (restarted when
                    they end), and the MiB/s those downloads moved meanwhile
  churn_rss         RSS growth of a freshly started server after fetching 3,000 distinct
                    64 KiB text files with Accept-Encoding: gzip (4 curl clients, each
                    over one keep-alive connection): what a cache of answers may cost
  head_scan         (meridian only) server CPU time (schedstat of all its threads) to
                    answer a 1 MB request head sent in one piece and in paced 100-byte
                    pieces, their ratio, and the CPU time per piece (a scan that starts
                    over after every read shows as a cost per piece that grows with
                    the head: the details compare it with a 100 kB head)

Every load is bounded in count and time and talks only to 127.0.0.1.
"""

import argparse
import contextlib
import os
import re
import resource
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

import procstat
import rawhttp

# BENCH_PORT_BASE moves every port, so that two runs can share a machine.
PORT_BASE = int(os.environ.get("BENCH_PORT_BASE", "18080"))
NGINX_PORT = PORT_BASE
MERIDIAN_PORT = PORT_BASE + 10
# Fresh servers of their own serve idle_memory (a server that has held 10,000 connections
# before keeps that memory, which would hide the cost) and allocations (meridian with the
# counting allocator preloaded).
FRESH_PORTS = {"nginx": PORT_BASE + 1, "meridian": PORT_BASE + 12}
COUNTED_MERIDIAN_PORT = PORT_BASE + 11

# How long any one external tool may run beyond its own bounded duration.
TOOL_GRACE_S = 30


def nginx_conf(prefix, root, port):
    return f"""
worker_processes 2;
worker_rlimit_nofile 30000;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log;
events {{ worker_connections 20000; }}
http {{
    access_log {prefix}/access.log;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 1000000;
    keepalive_timeout 300s;
    gzip on;
    gzip_comp_level 6;
    gzip_types *;
    gzip_min_length 0;
    include /etc/nginx/mime.types;
    server {{
        listen 127.0.0.1:{port};
        root {root};
        autoindex on;
        location = /second {{ return 200 $msec; }}
    }}
}}
"""


def start_nginx(prefix, root, port):
    with open(os.path.join(prefix, "nginx.conf"), "w") as f:
        f.write(nginx_conf(prefix, root, port))
    return subprocess.Popen(["nginx", "-p", prefix, "-c", "nginx.conf", "-g", "daemon off;"],
                            stderr=subprocess.DEVNULL)


def start_meridian(binary, root, port, log, env=None):
    return subprocess.Popen([binary, "-p", str(port), "-r", root], stderr=log, env=env)


def server_pids(name, proc):
    """The processes whose CPU and memory count for a server: nginx's master and workers."""
    if name == "meridian":
        return [proc.pid]
    out = subprocess.run(["pgrep", "-P", str(proc.pid)], capture_output=True, text=True,
                         timeout=TOOL_GRACE_S)
    return [proc.pid] + [int(p) for p in out.stdout.split()]


class Servers:
    def __init__(self, meridian_bin, root):
        self.meridian_bin = meridian_bin
        self.root = root
        self.prefix = tempfile.mkdtemp(prefix="bench-nginx-")
        self.nginx = start_nginx(self.prefix, root, NGINX_PORT)
        self.log = open(self.log_path("meridian"), "w")
        self.meridian = start_meridian(meridian_bin, root, MERIDIAN_PORT, self.log)
        for port in (NGINX_PORT, MERIDIAN_PORT):
            wait_port(port)

    def pids(self, name):
        return server_pids(name, self.nginx if name == "nginx" else self.meridian)

    def log_path(self, name):
        return os.path.join(self.prefix, "access.log" if name == "nginx" else "meridian.log")

    @contextlib.contextmanager
    def fresh(self, name, port, env=None):
        """Starts a new server beside the long-running ones and stops it afterwards."""
        workdir = os.path.join(self.prefix, f"fresh-{name}-{port}")
        os.makedirs(workdir, exist_ok=True)
        with open(os.path.join(workdir, "meridian.log"), "w") as log:
            if name == "nginx":
                proc = start_nginx(workdir, self.root, port)
            else:
                proc = start_meridian(self.meridian_bin, self.root, port, log, env)
        try:
            wait_port(port)
            yield proc
        finally:
            stop_process(proc)

    def stop(self):
        for proc in (self.nginx, self.meridian):
            stop_process(proc)
        self.log.close()
        shutil.rmtree(self.prefix, ignore_errors=True)


def stop_process(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def wait_port(port):
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit(f"port {port} never opened")


def parse_size(text):
    units = {"B": 1, "KB": 1024, "MB": 1024**2, "GB": 1024**3}
    m = re.match(r"([\d.]+)([KMG]?B)", text)
    return float(m.group(1)) * units[m.group(2)]


def parse_latency(text):
    m = re.match(r"([\d.]+)(us|ms|s)", text)
    scale = {"us": 1e-3, "ms": 1.0, "s": 1e3}[m.group(2)]
    return float(m.group(1)) * scale


def wrk(port, path, conns, seconds, headers=(), script=None):
    cmd = ["wrk", "-t2", f"-c{conns}", f"-d{seconds}s", "--latency"]
    for h in headers:
        cmd += ["-H", h]
    if script:
        cmd += ["-s", script]
    cmd.append(f"http://127.0.0.1:{port}{path}")
    out = subprocess.run(cmd, capture_output=True, text=True, check=True,
                         timeout=seconds + TOOL_GRACE_S).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    transfer = parse_size(re.search(r"Transfer/sec:\s+(\S+)", out).group(1))
    p99 = parse_latency(re.search(r"\s99%\s+(\S+)", out).group(1))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if errors:
        print(f"  warning: {errors.group(1)} non-2xx answers on {path}", file=sys.stderr)
    return {"rps": rps, "requests": requests, "bytes": transfer, "p99": p99}


def http10_script(prefix, path):
    """A wrk script that asks for `path` over HTTP/1.0: the server closes after each answer."""
    script = os.path.join(prefix, "http10.lua")
    with open(script, "w") as f:
        f.write('request = function()\n'
                f'  return "GET {path} HTTP/1.0\\r\\nHost: 127.0.0.1\\r\\n\\r\\n"\n'
                'end\n')
    return script


def wrk_with_cpu(servers, server, port, path, seconds, script=None):
    """A wrk load of 64 connections, with the server's CPU time per request."""
    pids = servers.pids(server)
    user0, system0 = procstat.cpu_split(pids)
    r = wrk(port, path, 64, seconds, script=script)
    user1, system1 = procstat.cpu_split(pids)
    user, system = user1 - user0, system1 - system0
    r["cpu_us"] = (user + system) / r["requests"] * 1e6
    r["user_pct"] = 100 * user / (user + system) if user + system else float("nan")
    return r


# --- idle connections ---------------------------------------------------------------------

def idle_memory(servers, name, count):
    with servers.fresh(name, FRESH_PORTS[name]) as proc:
        pids = server_pids(name, proc)
        time.sleep(0.5)
        before = procstat.rss_kib(pids)
        socks = []
        request = rawhttp.request_bytes("/second")
        try:
            for _ in range(count):
                s = socket.create_connection(("127.0.0.1", FRESH_PORTS[name]),
                                             timeout=rawhttp.SOCKET_TIMEOUT_S)
                socks.append(s)
                s.sendall(request)
            for s in socks:
                rawhttp.read_answer(s)
            time.sleep(1.0)
            after = procstat.rss_kib(pids)
        finally:
            for s in socks:
                rawhttp.close_at_once(s)
    return (after - before) * 1024 / count


PEAK_RSS_LIMIT_S = 120


def peak_download_rss(servers, name, port, path, clients):
    procs = [subprocess.Popen(["curl", "-s", "-o", "/dev/null", "--max-time", str(PEAK_RSS_LIMIT_S),
                               f"http://127.0.0.1:{port}{path}"])
             for _ in range(clients)]
    peak = 0
    pids = servers.pids(name)
    deadline = time.monotonic() + PEAK_RSS_LIMIT_S + TOOL_GRACE_S
    try:
        while any(p.poll() is None for p in procs) and time.monotonic() < deadline:
            peak = max(peak, procstat.rss_kib(pids))
            time.sleep(0.05)
    finally:
        for p in procs:
            stop_process(p)
    return peak / 1024


# --- system calls ---------------------------------------------------------------------------

STRACE_ATTACH_LIMIT_S = 10


def count_lines_from(path, offset):
    count = 0
    with open(path, "rb") as f:
        f.seek(offset)
        while block := f.read(1 << 20):
            count += block.count(b"\n")
    return count


def wait_attached(proc, processes):
    """Waits until strace reports every process attached (it says so once per process)."""
    deadline = time.monotonic() + STRACE_ATTACH_LIMIT_S
    attached, text = 0, b""
    while attached < processes and time.monotonic() < deadline:
        ready, _, _ = select.select([proc.stderr], [], [], 0.2)
        if ready:
            chunk = os.read(proc.stderr.fileno(), 4096)
            if not chunk:
                break
            text += chunk
            attached = text.count(b" attached")
    if attached < processes:
        raise RuntimeError(f"strace attached {attached} of {processes}: {text.decode()}")


def parse_strace_counts(path):
    """Reads `strace -c -U calls,name` output into {syscall: calls} and the total."""
    counts, total = {}, 0
    with open(path) as f:
        for line in f:
            fields = line.split()
            if len(fields) != 2 or not fields[0].isdigit():
                continue
            if fields[1] == "total":
                total = int(fields[0])
            else:
                counts[fields[1]] = int(fields[0])
    return counts, total


STRACE_SETTLE_S = 0.5


def syscalls_per_request(servers, server, port, seconds, path, script=None):
    """Counts the calls of a steady load: strace attaches once wrk's connections are open
    and detaches before wrk closes them, so only requests are in the window (with a
    script that closes every connection, the connections' calls as well)."""
    pids = servers.pids(server)
    log = servers.log_path(server)
    out = os.path.join(servers.prefix, f"strace-{server}-{path.strip('/')}{'-s' if script else ''}.txt")
    load_s = int(STRACE_SETTLE_S + seconds + STRACE_ATTACH_LIMIT_S) + 1
    load = subprocess.Popen(["wrk", "-t2", "-c64", f"-d{load_s}s", *(["-s", script] if script else []),
                             f"http://127.0.0.1:{port}{path}"], stdout=subprocess.DEVNULL)
    try:
        time.sleep(STRACE_SETTLE_S)
        cmd = ["strace", "-f", "-c", "-U", "calls,name", "-S", "calls", "-o", out]
        for pid in pids:
            cmd += ["-p", str(pid)]
        strace = subprocess.Popen(cmd, stderr=subprocess.PIPE)
        try:
            wait_attached(strace, len(pids))
            offset = os.path.getsize(log)
            time.sleep(seconds)
            requests = count_lines_from(log, offset)
        finally:
            strace.send_signal(signal.SIGINT)
            try:
                strace.wait(timeout=TOOL_GRACE_S)
            except subprocess.TimeoutExpired:
                strace.kill()
                strace.wait()
            strace.stderr.close()
    finally:
        # wrk's duration only bounds the load; the window is over, so end it now.
        load.send_signal(signal.SIGINT)
        try:
            load.wait(timeout=TOOL_GRACE_S)
        except subprocess.TimeoutExpired:
            stop_process(load)
    counts, total = parse_strace_counts(out)
    top = sorted(counts.items(), key=lambda kv: -kv[1])[:6]
    detail = ", ".join(f"{calls / requests:.2f} {name}" for name, calls in top)
    return total / requests, f"{path}: {requests} requests; per request: {detail}"


# --- light paced load -------------------------------------------------------------------------

PACED_INTERVAL_S = 0.002
PACED_WARMUP = 200
PACED_LIMIT_S = 30


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def paced_latency(ports, count):
    """Both servers at once: one client each, their requests alternating, each client
    asking every PACED_INTERVAL_S. Returns the figures by server."""
    clients = {name: rawhttp.KeepAliveClient(port, "/second") for name, port in ports.items()}
    latencies = {name: [] for name in ports}
    try:
        for _ in range(PACED_WARMUP):
            for c in clients.values():
                c.get()
        deadline = time.monotonic() + PACED_LIMIT_S
        next_at = time.perf_counter()
        for _ in range(count):
            if time.monotonic() > deadline:
                break
            next_at += PACED_INTERVAL_S
            for name, client in clients.items():
                pause = next_at - time.perf_counter()
                if pause > 0:
                    time.sleep(pause)
                start = time.perf_counter_ns()
                client.get()
                latencies[name].append(time.perf_counter_ns() - start)
                next_at += PACED_INTERVAL_S / len(clients)
            next_at -= PACED_INTERVAL_S
    finally:
        for c in clients.values():
            c.close()
    return {name: {"p50_us": percentile(l, 0.5) / 1e3, "p99_us": percentile(l, 0.99) / 1e3}
            for name, l in latencies.items()}


# --- allocations --------------------------------------------------------------------------------

# The counters that bench/alloc_count.cpp keeps, in its file's order.
ALLOC_KINDS = ["malloc", "calloc", "realloc", "aligned", "new"]
ALLOC_PATHS = [("second", "/second"), ("getnanostr", "/getnanostr"), ("file_4k", "/4k.bin")]
ALLOC_WARMUP = 1000


def read_alloc_counts(path):
    with open(path, "rb") as f:
        raw = f.read(8 * len(ALLOC_KINDS))
    return [int.from_bytes(raw[i:i + 8], "little") for i in range(0, len(raw), 8)]


def allocations_per_request(servers, counter_lib, count):
    counter_file = os.path.join(servers.prefix, "alloc-counts.bin")
    if os.path.exists(counter_file):
        os.remove(counter_file)
    env = dict(os.environ, LD_PRELOAD=counter_lib, ALLOC_COUNT_FILE=counter_file)
    figures, details = {}, []
    with servers.fresh("meridian", COUNTED_MERIDIAN_PORT, env):
        for label, path in ALLOC_PATHS:
            client = rawhttp.KeepAliveClient(COUNTED_MERIDIAN_PORT, path)
            try:
                for _ in range(ALLOC_WARMUP):
                    if client.get() != 200:
                        raise RuntimeError(f"{path} did not answer 200")
                before = read_alloc_counts(counter_file)
                for _ in range(count):
                    client.get()
                after = read_alloc_counts(counter_file)
            finally:
                client.close()
            per_kind = [(a - b) / count for a, b in zip(after, before)]
            figures[f"allocs_{label}"] = sum(per_kind)
            details.append(f"{path}: " + ", ".join(
                f"{n:.2f} {kind}" for kind, n in zip(ALLOC_KINDS, per_kind)))
    return figures, f"{count} requests each; " + "; ".join(details)


# --- fairness ---------------------------------------------------------------------------------

FAIRNESS_TRIES = 20
FAIRNESS_PAUSE_S = 0.1
FAIRNESS_SETTLE_S = 1.0
FAIRNESS_LIMIT_S = 90


class Downloads:
    """curl downloads that are started again as soon as one ends, counting the bytes moved."""

    def __init__(self, arg_lists):
        self.arg_lists = arg_lists
        self.running = [None] * len(arg_lists)
        self.done_bytes = 0
        self.restarts = 0

    def keep_running(self):
        for i, args in enumerate(self.arg_lists):
            proc = self.running[i]
            if proc is not None and proc.poll() is not None:
                self.done_bytes += int(proc.stdout.read() or 0)
                proc.stdout.close()
                self.restarts += 1
                proc = None
            if proc is None:
                self.running[i] = subprocess.Popen(
                    ["curl", "-s", "-o", "/dev/null", "-w", "%{size_download}",
                     "--max-time", str(FAIRNESS_LIMIT_S)] + args, stdout=subprocess.PIPE)

    def stop(self):
        """Ends every download; returns all bytes moved."""
        total = self.done_bytes
        for proc in self.running:
            if proc is None:
                continue
            if proc.poll() is None:
                # What curl has written to /dev/null so far is what it has received.
                with open(f"/proc/{proc.pid}/io") as f:
                    total += next(int(l.split()[1]) for l in f if l.startswith("wchar:"))
                stop_process(proc)
            else:
                total += int(proc.stdout.read() or 0)
            proc.stdout.close()
        return total


def fairness(port):
    """Fresh GET /second requests while big downloads keep the server busy."""
    url = f"http://127.0.0.1:{port}"
    downloads = Downloads([["-H", "Accept-Encoding: gzip", f"{url}/random100m.bin"]] * os.cpu_count()
                          + [[f"{url}/sparse1g.bin"]] * 2)
    deadline = time.monotonic() + FAIRNESS_LIMIT_S
    times, failures = [], 0
    started = time.monotonic()
    try:
        downloads.keep_running()
        settle_until = time.monotonic() + FAIRNESS_SETTLE_S
        while time.monotonic() < settle_until:
            downloads.keep_running()
            time.sleep(0.05)
        for _ in range(FAIRNESS_TRIES):
            if time.monotonic() > deadline:
                break
            downloads.keep_running()
            ms, ok = rawhttp.fresh_get_ms(port, "/second")
            times.append(ms)
            failures += not ok
            time.sleep(FAIRNESS_PAUSE_S)
    finally:
        moved = downloads.stop()
    elapsed = time.monotonic() - started
    detail = (f"{len(times)} tries, {failures} failed, {downloads.restarts} downloads restarted; "
              f"all ms: {' '.join(f'{t:.1f}' for t in times)}")
    return {"median_ms": statistics.median(times), "max_ms": max(times),
            "downloads_MiB_per_s": moved / elapsed / 2**20}, detail


# --- head scan --------------------------------------------------------------------------------

HEAD_BYTES = 1_000_000  # under the 1 MiB + 4 KiB head limit, so the request is served
HEAD_PIECE_BYTES = 100
# A short busy pause between pieces, so that most pieces arrive as reads of their own.
HEAD_PIECE_PAUSE_NS = 20_000
HEAD_REPEATS = 3


def huge_head(total):
    start = b"GET /second HTTP/1.1\r\nHost: bench\r\n"
    line_bytes = 1000
    lines = []
    size = len(start) + 2
    i = 0
    while size + line_bytes <= total:
        name = f"X-Pad-{i:05d}: ".encode()
        lines.append(name + b"a" * (line_bytes - len(name) - 2) + b"\r\n")
        size += line_bytes
        i += 1
    name = b"X-Pad-last: "
    lines.append(name + b"a" * (total - size - len(name) - 2) + b"\r\n")
    head = start + b"".join(lines) + b"\r\n"
    assert len(head) == total
    return head


def send_in_pieces(sock, head):
    for i in range(0, len(head), HEAD_PIECE_BYTES):
        sock.sendall(head[i:i + HEAD_PIECE_BYTES])
        resume_at = time.perf_counter_ns() + HEAD_PIECE_PAUSE_NS
        while time.perf_counter_ns() < resume_at:
            pass


def timed_head(pid, port, head, send):
    """Server CPU and wall milliseconds from connecting until the answer is read."""
    cpu0, wall0 = procstat.run_ns(pid), time.perf_counter_ns()
    sock = rawhttp.connect(port)
    try:
        send(sock, head)
        status, _ = rawhttp.read_answer(sock)
    finally:
        rawhttp.close_at_once(sock)
    if status != 200:
        raise RuntimeError(f"the 1 MB head got {status}")
    return (procstat.run_ns(pid) - cpu0) / 1e6, (time.perf_counter_ns() - wall0) / 1e6


def head_scan(servers, port):
    pid = servers.meridian.pid
    head = huge_head(HEAD_BYTES)
    whole = [timed_head(pid, port, head, lambda s, h: s.sendall(h)) for _ in range(HEAD_REPEATS)]
    pieces = [timed_head(pid, port, head, send_in_pieces) for _ in range(HEAD_REPEATS)]
    # A tenth of the head in pieces: with a scan that resumes, each piece costs the same.
    small = [timed_head(pid, port, huge_head(HEAD_BYTES // 10), send_in_pieces)
             for _ in range(HEAD_REPEATS)]
    one_cpu = statistics.median(c for c, _ in whole)
    pieces_cpu = statistics.median(c for c, _ in pieces)
    piece_count = HEAD_BYTES // HEAD_PIECE_BYTES
    per_piece_us = pieces_cpu * 1e3 / piece_count
    small_per_piece_us = statistics.median(c for c, _ in small) * 1e3 / (piece_count // 10)
    detail = (f"wall ms: one piece {statistics.median(w for _, w in whole):.1f}, "
              f"{HEAD_PIECE_BYTES}-byte pieces {statistics.median(w for _, w in pieces):.1f}; "
              f"CPU per piece: {per_piece_us:.1f} us for the 1 MB head, "
              f"{small_per_piece_us:.1f} us for a 100 kB head")
    return {"one_piece_cpu_ms": one_cpu, "pieces_cpu_ms": pieces_cpu,
            "pieces_over_one": pieces_cpu / one_cpu if one_cpu else float("nan"),
            "cpu_us_per_piece": per_piece_us}, detail


# --- the tree and the scenarios -----------------------------------------------------------------

SITE_FILES = 300
SITE_KINDS = [(".html", "<p>{}</p>\n"), (".css", ".c{} {{ margin: 0 auto; }}\n"),
              (".js", "function f{}() {{ return 1; }}\n"), (".json", '{{"k{}": [1, 2, 3]}},\n'),
              (".svg", '<path d="M{} 0 L 10 10"/>\n')]
CHURN_FILES = 3000
CHURN_FILE_BYTES = 64 * 1024


def text_of(rng, size, line):
    """Text that compresses like real pages: repeated phrasing with varying words."""
    words = ["alpha", "brick", "cedar", "delta", "ember", "fjord", "grove", "harbor", "ivory",
             "jolt", "kite", "lumen", "mesa", "nadir", "opal", "prism", "quill", "rivet"]
    out, n = [], 0
    while n < size:
        piece = line.format(" ".join(rng.choice(words) for _ in range(rng.randint(1, 6))))
        out.append(piece)
        n += len(piece)
    return "".join(out)[:size].encode()


def make_site(site):
    import random
    rng = random.Random(15)
    os.mkdir(site)
    for i in range(SITE_FILES):
        ext, line = SITE_KINDS[i % len(SITE_KINDS)]
        with open(os.path.join(site, f"f{i:03d}{ext}"), "wb") as f:
            f.write(text_of(rng, rng.randint(1024, 64 * 1024), line))


def make_churn(churn, count):
    import random
    rng = random.Random(3000)
    os.mkdir(churn)
    for i in range(count):
        with open(os.path.join(churn, f"c{i:04d}.html"), "wb") as f:
            f.write(text_of(rng, CHURN_FILE_BYTES, "<p>{}</p>\n"))


def site_script(prefix):
    """A wrk script that asks for the site's files in random order, gzip accepted."""
    path = os.path.join(prefix, "site.lua")
    exts = [ext for ext, _ in SITE_KINDS]
    names = ", ".join(f'"/site/f{i:03d}{exts[i % len(exts)]}"' for i in range(SITE_FILES))
    with open(path, "w") as f:
        f.write(f"""local paths = {{{names}}}
local headers = {{["Accept-Encoding"] = "gzip"}}
math.randomseed(os.time() + tonumber(tostring({{}}):sub(8), 16))
request = function()
  return wrk.format("GET", paths[math.random(#paths)], headers)
end
""")
    return path


def static_site(servers, port, seconds):
    script = site_script(servers.prefix)
    cmd = ["wrk", "-t2", "-c64", f"-d{seconds}s", "-s", script, f"http://127.0.0.1:{port}/"]
    out = subprocess.run(cmd, capture_output=True, text=True, check=True,
                         timeout=seconds + TOOL_GRACE_S).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    transfer = parse_size(re.search(r"Transfer/sec:\s+(\S+)", out).group(1))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if errors:
        print(f"  warning: {errors.group(1)} non-2xx answers on the site", file=sys.stderr)
    return {"rps": rps, "MiB_per_s": transfer / 2**20}


CHURN_CLIENTS = 4
CHURN_LIMIT_S = 300


def churn_rss(servers, name):
    """RSS growth of a fresh server over fetching every churn file once, compressed."""
    port = FRESH_PORTS[name]
    with servers.fresh(name, port) as proc:
        pids = server_pids(name, proc)
        time.sleep(0.5)
        before = procstat.rss_kib(pids)
        configs = []
        for c in range(CHURN_CLIENTS):
            config = os.path.join(servers.prefix, f"churn-{name}-{c}.curl")
            with open(config, "w") as f:
                for i in range(c, CHURN_FILES, CHURN_CLIENTS):
                    f.write(f'url = "http://127.0.0.1:{port}/churn/c{i:04d}.html"\n'
                            'output = "/dev/null"\n')
            configs.append(config)
        clients = [subprocess.Popen(["curl", "-s", "-H", "Accept-Encoding: gzip", "--max-time",
                                     str(CHURN_LIMIT_S), "-K", config]) for config in configs]
        for client in clients:
            try:
                client.wait(timeout=CHURN_LIMIT_S + TOOL_GRACE_S)
            except subprocess.TimeoutExpired:
                stop_process(client)
        time.sleep(0.5)
        after = procstat.rss_kib(pids)
    return {"rss_growth_MiB": (after - before) / 1024}


def make_tree(root, quick):
    # nginx's workers run as an unprivileged user; they must be able to read the tree.
    os.chmod(root, 0o755)
    with open(os.path.join(root, "4k.bin"), "wb") as f:
        f.write(os.urandom(4096))
    words = b"the quick brown fox jumps over the lazy dog meridian serves files\n"
    with open(os.path.join(root, "1m.txt"), "wb") as f:
        f.write((words * (1024 * 1024 // len(words) + 1))[: 1024 * 1024])
    big = 64 if quick else 256
    with open(os.path.join(root, "big.bin"), "wb") as f:
        chunk = os.urandom(1024 * 1024)
        for _ in range(big):
            f.write(chunk)
    # Incompressible throughout: gzip must work on every byte of it.
    with open(os.path.join(root, "random100m.bin"), "wb") as f:
        for _ in range(100):
            f.write(os.urandom(1024 * 1024))
    huge = 256 if quick else 1024
    subprocess.run(["truncate", "-s", f"{huge}M", os.path.join(root, "huge.bin")], check=True)
    subprocess.run(["truncate", "-s", "1G", os.path.join(root, "sparse1g.bin")], check=True)
    make_site(os.path.join(root, "site"))
    make_churn(os.path.join(root, "churn"), CHURN_FILES)
    listing = os.path.join(root, "dir1000")
    os.mkdir(listing)
    for i in range(1000):
        open(os.path.join(listing, f"entry-{i:04d}.txt"), "w").close()


SCENARIOS = ["second_keepalive", "second_newconn", "idle_memory", "file_4k", "file_4k_newconn",
             "file_big",
             "gzip_1m", "static_site", "listing", "peak_rss", "syscalls", "churn_rss",
             "paced_latency", "allocations", "fairness", "head_scan"]
MERIDIAN_ONLY = {"allocations", "head_scan"}


def run_scenario(name, ctx, server, port):
    """Returns the scenario's figures and a line of detail (or None)."""
    seconds, quick, servers = ctx.seconds, ctx.quick, ctx.servers
    if name == "second_keepalive":
        r = wrk_with_cpu(servers, server, port, "/second", seconds)
        return {"rps": r["rps"], "p99_ms": r["p99"], "cpu_us_per_req": r["cpu_us"],
                "user_cpu_pct": r["user_pct"]}, None
    if name == "second_newconn":
        return {"rps": wrk(port, "/second", 64, seconds, ["Connection: close"])["rps"]}, None
    if name == "idle_memory":
        return {"bytes_per_conn": idle_memory(servers, server, 2000 if quick else 10000)}, None
    if name == "file_4k":
        r = wrk_with_cpu(servers, server, port, "/4k.bin", seconds)
        return {"rps": r["rps"], "cpu_us_per_req": r["cpu_us"]}, None
    if name == "file_4k_newconn":
        r = wrk_with_cpu(servers, server, port, "/4k.bin", seconds,
                         script=http10_script(servers.prefix, "/4k.bin"))
        return {"rps": r["rps"], "cpu_us_per_conn": r["cpu_us"]}, None
    if name == "file_big":
        return {"MiB_per_s": wrk(port, "/big.bin", 4, seconds)["bytes"] / 2**20}, None
    if name == "gzip_1m":
        r = wrk(port, "/1m.txt", 8, seconds, ["Accept-Encoding: gzip"])
        return {"MiB_per_s": r["bytes"] / 2**20}, None
    if name == "static_site":
        return static_site(servers, port, seconds), None
    if name == "churn_rss":
        return churn_rss(servers, server), None
    if name == "listing":
        return {"rps_16_conns": wrk(port, "/dir1000/", 16, seconds)["rps"],
                "rps_64_conns": wrk(port, "/dir1000/", 64, seconds)["rps"]}, None
    if name == "peak_rss":
        return {"peak_MiB": peak_download_rss(servers, server, port, "/huge.bin", 16)}, None
    if name == "syscalls":
        window = 1 if quick else 2
        second, second_detail = syscalls_per_request(servers, server, port, window, "/second")
        file4k, file4k_detail = syscalls_per_request(servers, server, port, window, "/4k.bin")
        newconn, newconn_detail = syscalls_per_request(
            servers, server, port, window, "/4k.bin", http10_script(servers.prefix, "/4k.bin"))
        return ({"second_calls_per_req": second, "file_4k_calls_per_req": file4k,
                 "newconn_calls_per_conn": newconn},
                f"{second_detail}\n    {file4k_detail}\n    HTTP/1.0 {newconn_detail}")
    if name == "paced_latency":
        # Measured for both servers when nginx's turn comes; meridian's turn takes its part.
        if server == "nginx" or "meridian" not in ctx.paced:
            ctx.paced = paced_latency({"nginx": NGINX_PORT, "meridian": MERIDIAN_PORT},
                                      1000 if quick else 2000)
        return ctx.paced.pop(server), None
    if name == "allocations":
        return allocations_per_request(servers, ctx.alloc_counter, 2000 if quick else 10000)
    if name == "fairness":
        return fairness(port)
    if name == "head_scan":
        return head_scan(servers, port)
    raise ValueError(name)


def raise_descriptor_limit(needed):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if hard < needed:
        sys.exit(f"open-file limit {hard} is below the {needed} that idle_memory needs")


def print_table(results, details):
    print(f"{'scenario':<18} {'figure':<22} {'nginx':>12} {'meridian':>12} {'meridian/nginx':>15}"
          f" {'rounds':>13}")
    for (scenario, key), by_server in results.items():
        m = statistics.median(by_server["meridian"])
        if "nginx" in by_server:
            n = statistics.median(by_server["nginx"])
            ratio = f"{m / n:>14.2f}x" if n else f"{'nan':>15}"
            rounds = [a / b for a, b in zip(by_server["meridian"], by_server["nginx"]) if b]
            spread = f"{min(rounds):.2f}-{max(rounds):.2f}x" if rounds else "-"
            print(f"{scenario:<18} {key:<22} {n:>12.2f} {m:>12.2f} {ratio} {spread:>13}")
        else:
            print(f"{scenario:<18} {key:<22} {'-':>12} {m:>12.2f} {'-':>15}")
    if details:
        print("\ndetails (last round):")
        for (scenario, server), text in details.items():
            print(f"  {scenario} {server}: {text}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--meridian", required=True)
    ap.add_argument("--alloc-counter", help="the counting allocator (built by run.sh)")
    ap.add_argument("--quick", action="store_true", help="smaller files, shorter runs")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("scenarios", nargs="*", metavar="scenario",
                    help="any of: " + " ".join(SCENARIOS) + " (default: all)")
    args = ap.parse_args()
    unknown = [s for s in args.scenarios if s not in SCENARIOS]
    if unknown:
        ap.error(f"unknown scenario {' '.join(unknown)}; choose from {' '.join(SCENARIOS)}")
    args.scenarios = args.scenarios or SCENARIOS
    if args.quick:
        args.rounds, args.seconds = min(args.rounds, 2), min(args.seconds, 3)
    if "allocations" in args.scenarios and not args.alloc_counter:
        sys.exit("allocations needs --alloc-counter")
    if "idle_memory" in args.scenarios:
        raise_descriptor_limit(10000 + 1000)

    root = tempfile.mkdtemp(prefix="bench-root-")
    make_tree(root, args.quick)
    # A server may keep what a file answers only once the file has been still for a while
    # (its time stamps cannot tell newer writes apart); let the tree settle first.
    time.sleep(2.5)
    servers = Servers(os.path.abspath(args.meridian), root)
    args.servers = servers
    if args.alloc_counter:
        args.alloc_counter = os.path.abspath(args.alloc_counter)
    args.paced = {}
    results, details = {}, {}
    try:
        for _ in range(args.rounds):
            for scenario in args.scenarios:
                runs = [("nginx", NGINX_PORT), ("meridian", MERIDIAN_PORT)]
                if scenario in MERIDIAN_ONLY:
                    runs = runs[1:]
                for server, port in runs:
                    figures, detail = run_scenario(scenario, args, server, port)
                    for key, value in figures.items():
                        results.setdefault((scenario, key), {}).setdefault(server, []).append(value)
                    if detail:
                        details[(scenario, server)] = detail
        meridian_hwm = procstat.hwm_kib(servers.meridian.pid)
    finally:
        servers.stop()
        shutil.rmtree(root, ignore_errors=True)

    print_table(results, details)
    print(f"meridian peak RSS over the whole run: {meridian_hwm / 1024:.1f} MiB")


if __name__ == "__main__":
    main()
