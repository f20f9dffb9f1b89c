"""A short concurrent load for a sanitized server: many connections at once on the time
paths, files, gzip and ranges, some kept alive and some new for every request. Every
answer is checked; at the end the server must stop on SIGTERM with status 0 and must
not have reported anything. Loopback only, bounded in requests and in time.

    python3 tests/e2e/concurrent_load.py BINARY [--connections N] [--requests N] [--seconds N]
"""

import argparse
import gzip
import os
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

FILE = b"".join(b"line %05d of a file served whole, compressed and in ranges\n" % i
                for i in range(2000))


def requests():
    """(request bytes, expected status, check of the body) for each kind of request."""
    def get(path, *fields):
        return ("GET %s HTTP/1.1\r\nHost: load\r\n%s\r\n" % (path, "".join(f + "\r\n" for f in fields))).encode()

    def digits(body):
        return body.strip(b"$").isdigit()

    def rfc3339(body):
        return body[:4].isdigit() and b"T" in body

    out = [(get(p), 200, check) for p, check in [
        ("/gettime", digits), ("/second", digits), ("/ms", digits), ("/getnanostr", rfc3339),
        ("/getsecstr", rfc3339), ("/getutcnanostr", rfc3339), ("/getutcsecstr", rfc3339)]]
    out += [
        (get("/file.txt"), 200, lambda b: b == FILE),
        (get("/file.txt", "Accept-Encoding: gzip"), 200, lambda b: gzip.decompress(b) == FILE),
        (get("/file.txt", "Range: bytes=100-199"), 206, lambda b: b == FILE[100:200]),
        (get("/file.txt", "Range: bytes=0-9,-10"), 206, lambda b: FILE[:10] in b and FILE[-10:] in b),
        (get("/file.txt", "Range: bytes=5-50", "Accept-Encoding: gzip"), 206,
         lambda b: gzip.decompress(b) == FILE[5:51]),
        (get("/"), 200, lambda b: b.startswith(b"<pre>")),
        (get("/missing"), 404, lambda b: b == b"404 page not found\n"),
    ]
    return out


class Client(threading.Thread):
    def __init__(self, port, count, deadline, keep_alive, offset):
        super().__init__(daemon=True)
        self.port, self.count, self.deadline = port, count, deadline
        self.keep_alive, self.offset = keep_alive, offset
        self.done, self.errors = 0, []

    def run(self):
        kinds = requests()
        conn = None
        try:
            for i in range(self.count):
                if time.time() > self.deadline:
                    break
                data, want, check = kinds[(i + self.offset) % len(kinds)]
                if conn is None:
                    conn = harness.connect(self.port, timeout=30)
                conn.sendall(data)
                status, _, body = harness.read_response(conn)
                if int(status.split()[1]) != want or not check(body):
                    self.errors.append("%r -> %s %r" % (data.split(b"\r\n")[0], status, body[:80]))
                self.done += 1
                if not self.keep_alive:
                    conn.close()
                    conn = None
        except Exception as e:  # a broken connection is a finding too
            self.errors.append(repr(e))
        finally:
            if conn is not None:
                conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--connections", type=int, default=32)
    parser.add_argument("--requests", type=int, default=150, help="per connection")
    parser.add_argument("--seconds", type=int, default=120)
    args = parser.parse_args()
    harness.BIN = os.path.abspath(args.binary)

    with tempfile.TemporaryDirectory(prefix="meridian-load-") as root:
        with open(os.path.join(root, "file.txt"), "wb") as f:
            f.write(FILE)
        with harness.Server(args=("-r", root)) as server:
            start = time.time()
            deadline = start + args.seconds
            clients = [Client(server.port, args.requests, deadline, i % 2 == 0, i)
                       for i in range(args.connections)]
            for c in clients:
                c.start()
            for c in clients:
                c.join(max(1, deadline - time.time() + 30))
            took = time.time() - start
            errors = [e for c in clients for e in c.errors]
            errors += ["client still running at the deadline" for c in clients if c.is_alive()]
            done = sum(c.done for c in clients)
            log = server.log_text()
            status = server.stop()
    reports = [l for l in log.splitlines() if "Sanitizer" in l or l.startswith("SUMMARY")]
    print("concurrent load: %d requests on %d connections in %.1f s, exit status %d"
          % (done, args.connections, took, status))
    for e in (errors + reports)[:20]:
        print("  " + e)
    if errors or reports or status != 0 or done < args.connections * args.requests:
        sys.exit(1)


if __name__ == "__main__":
    main()
