"""Runs the same loads against nginx and meridian, alternating, and prints ratios."""

import argparse
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

NGINX_PORT = 18080
MERIDIAN_PORT = 18090


def nginx_conf(prefix, root):
    return f"""
worker_processes 2;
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
        listen 127.0.0.1:{NGINX_PORT};
        root {root};
        autoindex on;
        location = /second {{ return 200 $msec; }}
    }}
}}
"""


class Servers:
    def __init__(self, meridian_bin, root):
        self.prefix = tempfile.mkdtemp(prefix="bench-nginx-")
        with open(os.path.join(self.prefix, "nginx.conf"), "w") as f:
            f.write(nginx_conf(self.prefix, root))
        self.nginx = subprocess.Popen(["nginx", "-p", self.prefix, "-c", "nginx.conf",
                                       "-g", "daemon off;"], stderr=subprocess.DEVNULL)
        self.log = open(os.path.join(self.prefix, "meridian.log"), "w")
        self.meridian = subprocess.Popen([meridian_bin, "-p", str(MERIDIAN_PORT), "-r", root],
                                         stderr=self.log)
        for port in (NGINX_PORT, MERIDIAN_PORT):
            wait_port(port)

    def pids(self, name):
        if name == "meridian":
            return [self.meridian.pid]
        out = subprocess.run(["pgrep", "-P", str(self.nginx.pid)], capture_output=True, text=True)
        return [self.nginx.pid] + [int(p) for p in out.stdout.split()]

    def stop(self):
        self.nginx.terminate()
        self.meridian.terminate()
        self.nginx.wait()
        self.meridian.wait()
        shutil.rmtree(self.prefix, ignore_errors=True)


def wait_port(port):
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit(f"port {port} never opened")


def rss_kib(pids):
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
    return total


def hwm_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def parse_size(text):
    units = {"B": 1, "KB": 1024, "MB": 1024**2, "GB": 1024**3}
    m = re.match(r"([\d.]+)([KMG]?B)", text)
    return float(m.group(1)) * units[m.group(2)]


def parse_latency(text):
    m = re.match(r"([\d.]+)(us|ms|s)", text)
    scale = {"us": 1e-3, "ms": 1.0, "s": 1e3}[m.group(2)]
    return float(m.group(1)) * scale


def wrk(port, path, conns, seconds, headers=()):
    cmd = ["wrk", "-t2", f"-c{conns}", f"-d{seconds}s", "--latency"]
    for h in headers:
        cmd += ["-H", h]
    cmd.append(f"http://127.0.0.1:{port}{path}")
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    transfer = parse_size(re.search(r"Transfer/sec:\s+(\S+)", out).group(1))
    p99 = parse_latency(re.search(r"\s99%\s+(\S+)", out).group(1))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if errors:
        print(f"  warning: {errors.group(1)} non-2xx answers on {path}", file=sys.stderr)
    return {"rps": rps, "bytes": transfer, "p99": p99}


def idle_memory(servers, name, port, count):
    pids = servers.pids(name)
    time.sleep(0.5)
    before = rss_kib(pids)
    socks = []
    request = b"GET /second HTTP/1.1\r\nHost: x\r\n\r\n"
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(request)
        socks.append(s)
    for s in socks:
        data = b""
        while b"\r\n\r\n" not in data:
            data += s.recv(4096)
    time.sleep(1.0)
    after = rss_kib(pids)
    for s in socks:
        s.close()
    return (after - before) * 1024 / count


def peak_download_rss(servers, name, port, path, clients):
    procs = [subprocess.Popen(["curl", "-s", "-o", "/dev/null", f"http://127.0.0.1:{port}{path}"])
             for _ in range(clients)]
    peak = 0
    pids = servers.pids(name)
    while any(p.poll() is None for p in procs):
        peak = max(peak, rss_kib(pids))
        time.sleep(0.05)
    return peak / 1024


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
    huge = 256 if quick else 1024
    subprocess.run(["truncate", "-s", f"{huge}M", os.path.join(root, "huge.bin")], check=True)
    listing = os.path.join(root, "dir1000")
    os.mkdir(listing)
    for i in range(1000):
        open(os.path.join(listing, f"entry-{i:04d}.txt"), "w").close()


SCENARIOS = ["second_keepalive", "second_newconn", "idle_memory", "file_4k", "file_big",
             "gzip_1m", "listing", "peak_rss"]


def run_scenario(name, servers, server, port, seconds, quick):
    if name == "second_keepalive":
        r = wrk(port, "/second", 64, seconds)
        return {"rps": r["rps"], "p99_ms": r["p99"]}
    if name == "second_newconn":
        return {"rps": wrk(port, "/second", 64, seconds, ["Connection: close"])["rps"]}
    if name == "idle_memory":
        return {"bytes_per_conn": idle_memory(servers, server, port, 2000 if quick else 5000)}
    if name == "file_4k":
        return {"rps": wrk(port, "/4k.bin", 64, seconds)["rps"]}
    if name == "file_big":
        return {"MiB_per_s": wrk(port, "/big.bin", 4, seconds)["bytes"] / 2**20}
    if name == "gzip_1m":
        return {"MiB_per_s": wrk(port, "/1m.txt", 8, seconds, ["Accept-Encoding: gzip"])["bytes"] / 2**20}
    if name == "listing":
        return {"rps": wrk(port, "/dir1000/", 64, seconds)["rps"]}
    if name == "peak_rss":
        return {"peak_MiB": peak_download_rss(servers, server, port, "/huge.bin", 16)}
    raise ValueError(name)


# For each figure: True when more is better.
HIGHER_IS_BETTER = {"rps": True, "p99_ms": False, "bytes_per_conn": False, "MiB_per_s": True,
                    "peak_MiB": False}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--meridian", required=True)
    ap.add_argument("--quick", action="store_true", help="smaller files, shorter runs")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("scenarios", nargs="*", default=SCENARIOS)
    args = ap.parse_args()
    if args.quick:
        args.rounds, args.seconds = min(args.rounds, 2), min(args.seconds, 3)

    root = tempfile.mkdtemp(prefix="bench-root-")
    make_tree(root, args.quick)
    servers = Servers(os.path.abspath(args.meridian), root)
    results = {}
    try:
        for _ in range(args.rounds):
            for scenario in args.scenarios:
                for server, port in (("nginx", NGINX_PORT), ("meridian", MERIDIAN_PORT)):
                    figures = run_scenario(scenario, servers, server, port, args.seconds, args.quick)
                    for key, value in figures.items():
                        results.setdefault((scenario, key), {}).setdefault(server, []).append(value)
        meridian_hwm = hwm_kib(servers.meridian.pid)
    finally:
        servers.stop()
        shutil.rmtree(root, ignore_errors=True)

    print(f"{'scenario':<18} {'figure':<15} {'nginx':>12} {'meridian':>12} {'meridian/nginx':>15}")
    for (scenario, key), by_server in results.items():
        n = statistics.median(by_server["nginx"])
        m = statistics.median(by_server["meridian"])
        ratio = m / n if n else float("nan")
        print(f"{scenario:<18} {key:<15} {n:>12.1f} {m:>12.1f} {ratio:>14.2f}x")
    print(f"meridian peak RSS over the whole run: {meridian_hwm / 1024:.1f} MiB")


if __name__ == "__main__":
    main()
