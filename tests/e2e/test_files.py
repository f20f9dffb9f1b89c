"""End-to-end tests of the resource file server: file answers, listings,
redirects, conditional and range requests, real clients (curl, wget) and
downloads that clients abandon halfway."""

import email
import email.utils
import html
import os
import random
import re
import resource
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import unittest

from urllib.parse import quote, unquote

from harness import (Server, connect, field, raw, read_response, settled_fd_count,
                     wait_fd_count)

MTIME = 1_700_000_000
MTIME_TEXT = "Tue, 14 Nov 2023 22:13:20 GMT"
PLAIN = "text/plain; charset=utf-8"
HTML = "text/html; charset=utf-8"
NOT_FOUND = b"404 page not found\n"


# ---------------------------------------------------------------- helpers
# (test_gzip and test_traversal import these functions, never the classes)

class Resp:
    def __init__(self, status, fields, body, head):
        self.status, self.fields, self.body, self.head = status, fields, body, head

    def get(self, name):
        return field(self.fields, name)

    def names(self):
        return [n.lower() for n, _ in self.fields]

    def without_date(self):
        return [(n, v) for n, v in self.fields if n.lower() != "date"]


def dechunk(data):
    out = b""
    while True:
        line, sep, data = data.partition(b"\r\n")
        assert sep, "truncated chunked body"
        size = int(line.split(b";")[0], 16)
        if size == 0:
            return out
        out += data[:size]
        assert data[size:size + 2] == b"\r\n", "chunk not followed by CRLF"
        data = data[size + 2:]


def parse(data, body=True):
    head, sep, rest = data.partition(b"\r\n\r\n")
    assert sep, "no complete header block in %r" % data[:300]
    lines = head.split(b"\r\n")
    status = int(lines[0].split()[1])
    fields = []
    for line in lines[1:]:
        name, value = line.split(b":", 1)
        fields.append((name.decode(), value.strip().decode("latin-1")))
    resp = Resp(status, fields, rest, head)
    if body and (resp.get("Transfer-Encoding") or "").lower() == "chunked":
        resp.body = dechunk(rest)
    return resp


def http(port, target, method="GET", headers=(), body=b"", version="HTTP/1.1", timeout=20):
    """One request on a fresh connection that the server closes after the
    answer; the body is everything after the head (de-chunked)."""
    if isinstance(target, str):
        target = target.encode("latin-1")
    req = method.encode() + b" " + target + b" " + version.encode() + b"\r\nHost: test\r\n"
    req += b"Connection: close\r\n"
    for h in headers:
        req += h.encode("latin-1") + b"\r\n"
    if body:
        req += b"Content-Length: %d\r\n" % len(body)
    return parse(raw(port, req + b"\r\n" + body, timeout))


def http_date(ts):
    return email.utils.formatdate(ts, usegmt=True)


def write(path, data, mtime=MTIME):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.utime(path, (mtime, mtime))


def text_bytes(n, seed=1):
    rnd = random.Random(seed)
    words = ["alpha", "beta", "gamma", "delta", "meridian", "file", "range", "zip", "\n"]
    out = []
    size = 0
    while size < n:
        w = rnd.choice(words) + " "
        out.append(w)
        size += len(w)
    return "".join(out).encode()[:n]


def curl(*args, timeout=60):
    p = subprocess.run(["curl", "-s", "-S", *args], capture_output=True, timeout=timeout)
    if p.returncode != 0:
        raise AssertionError("curl %r failed: %s" % (args, p.stderr.decode()))
    return p.stdout


def header_file(path):
    """Parses a curl -D dump: (status, fields) of the last answer in it."""
    with open(path, "rb") as f:
        blocks = [b for b in f.read().split(b"\r\n\r\n") if b.strip()]
    resp = parse(blocks[-1] + b"\r\n\r\n", body=False)
    return resp.status, resp.fields


def multipart_expected(data, ranges, boundary, ctype):
    """The multipart/byteranges body the server documents for these ranges."""
    out = b""
    for i, (first, last) in enumerate(ranges):
        out += (b"" if i == 0 else b"\r\n") + b"--" + boundary + b"\r\n"
        out += b"Content-Range: bytes %d-%d/%d\r\n" % (first, last, len(data))
        out += b"Content-Type: " + ctype.encode() + b"\r\n\r\n"
        out += data[first:last + 1]
    return out + b"\r\n--" + boundary + b"--\r\n"


BOUNDARY_TYPE = re.compile(r"^multipart/byteranges; boundary=([0-9a-f]{60})$")


# ---------------------------------------------------------------- answers

class FileAnswers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="meridian-files-")
        site = os.path.join(cls.tmp, "site")
        cls.index = b"<!doctype html><title>home</title><p>welcome</p>\n"
        cls.atxt = b"just a text file\n"
        cls.k1000 = bytes(random.Random(7).randrange(256) for _ in range(1000))
        write(os.path.join(site, "index.html"), cls.index)
        write(os.path.join(site, "a.txt"), cls.atxt)
        write(os.path.join(site, "k1000.bin"), cls.k1000)
        write(os.path.join(site, "empty"), b"")
        write(os.path.join(site, "docs", "sub", "x.txt"), b"x\n")
        os.makedirs(os.path.join(site, "void"))

        aw = os.path.join(cls.tmp, "aw")
        os.makedirs(os.path.join(aw, "img"))
        for name in ["B", "a b?.txt", "x:y", "<b>.txt", "#h", "100%", ".env", "\u00fc",
                     "q\"'&.txt", "*"]:
            write(os.path.join(aw, name), name.encode() + b"\n")
        os.symlink("img", os.path.join(aw, "lnk"))
        os.utime(aw, (MTIME, MTIME))

        cls.site = Server(["-r", site])
        cls.aw = Server(["-r", aw])

    @classmethod
    def tearDownClass(cls):
        cls.site.stop()
        cls.aw.stop()
        shutil.rmtree(cls.tmp)

    def get(self, target, **kw):
        return http(self.site.port, target, **kw)

    def test_root_serves_index_html_with_file_headers(self):
        r = self.get("/")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body, self.index)
        self.assertEqual(r.get("Content-Type"), HTML)
        self.assertEqual(r.get("Last-Modified"), MTIME_TEXT)
        self.assertEqual(r.get("Accept-Ranges"), "bytes")
        self.assertEqual(r.get("Content-Length"), str(len(self.index)))

    def test_root_without_index_gives_exact_listing(self):
        r = http(self.aw.port, "/")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.get("Content-Type"), HTML)
        self.assertEqual(r.get("Last-Modified"), MTIME_TEXT)
        expected = (
            "<pre>\n"
            '<a href="%23h">#h</a>\n'
            '<a href="*">*</a>\n'
            '<a href=".env">.env</a>\n'
            '<a href="100%25">100%</a>\n'
            '<a href="%3Cb%3E.txt">&lt;b&gt;.txt</a>\n'
            '<a href="B">B</a>\n'
            '<a href="a%20b%3F.txt">a b?.txt</a>\n'
            '<a href="img/">img/</a>\n'
            '<a href="lnk">lnk</a>\n'
            '<a href="q%22%27&amp;.txt">q&#34;&#39;&amp;.txt</a>\n'
            '<a href="./x:y">x:y</a>\n'
            '<a href="%C3%BC">\u00fc</a>\n'
            "</pre>\n").encode()
        self.assertEqual(r.body, expected)

    def test_empty_directory_listing(self):
        r = self.get("/void/")
        self.assertEqual((r.status, r.body), (200, b"<pre>\n</pre>\n"))
        self.assertEqual(r.get("Content-Type"), HTML)

    def test_canonical_path_redirects(self):
        cases = [
            ("/index.html", "./"),
            ("/index.html?x=1", "./?x=1"),
            ("/no/such/dir/index.html", "./"),
            ("/docs", "docs/"),
            ("/docs?a=b", "docs/?a=b"),
            ("/docs/sub", "sub/"),
            ("/a.txt/", "../a.txt"),
            ("/docs/sub/x.txt/?q=%20", "../x.txt?q=%20"),
        ]
        for target, location in cases:
            for method in ("GET", "POST"):
                with self.subTest(target=target, method=method):
                    r = self.get(target, method=method)
                    self.assertEqual(r.status, 301)
                    self.assertEqual(r.get("Location"), location)
                    self.assertIsNone(r.get("Content-Type"))
                    self.assertEqual(r.body, b"")

    def test_missing_and_through_file_paths_are_404(self):
        for target in ["/missing", "/a.txt/b", "/docs/nope/deeper", "/Index.html"]:
            with self.subTest(target=target):
                r = self.get(target)
                self.assertEqual(r.status, 404)
                self.assertEqual(r.body, NOT_FOUND)
                self.assertEqual(r.get("Content-Type"), PLAIN)
                self.assertEqual(r.get("X-Content-Type-Options"), "nosniff")

    def test_head_has_get_headers_and_no_body(self):
        for target in ["/", "/a.txt", "/k1000.bin", "/docs/", "/missing", "/docs"]:
            with self.subTest(target=target):
                g = self.get(target)
                h = self.get(target, method="HEAD")
                self.assertEqual(h.status, g.status)
                expected = g.without_date()
                if g.status == 301:  # nothing written: no length for HEAD
                    expected = [(n, v) for n, v in expected if n != "Content-Length"]
                self.assertEqual(h.without_date(), expected)
                self.assertEqual(h.body, b"")

    def test_other_methods_answer_like_get(self):
        get = self.get("/a.txt")
        for method in ["POST", "PUT", "DELETE", "OPTIONS", "PATCH"]:
            with self.subTest(method=method):
                r = self.get("/a.txt", method=method, body=b"payload=1")
                self.assertEqual((r.status, r.without_date(), r.body),
                                 (get.status, get.without_date(), get.body))

    def test_empty_file_is_plain_text_of_length_zero(self):
        r = self.get("/empty")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.get("Content-Length"), "0")
        self.assertEqual(r.get("Content-Type"), PLAIN)
        self.assertEqual(r.body, b"")

    def test_if_modified_since(self):
        r = self.get("/a.txt", headers=["If-Modified-Since: " + MTIME_TEXT])
        self.assertEqual(r.status, 304)
        self.assertEqual(r.get("Last-Modified"), MTIME_TEXT)
        self.assertNotIn("content-type", r.names())
        self.assertNotIn("content-length", r.names())
        self.assertEqual(r.body, b"")
        earlier = self.get("/a.txt", headers=["If-Modified-Since: " + http_date(MTIME - 1)])
        self.assertEqual((earlier.status, earlier.body), (200, self.atxt))

    def test_if_none_match_star(self):
        for method, status in [("GET", 304), ("HEAD", 304), ("POST", 412)]:
            with self.subTest(method=method):
                r = self.get("/a.txt", method=method, headers=["If-None-Match: *"])
                self.assertEqual(r.status, status)
                self.assertEqual(r.body, b"")
                self.assertEqual(r.get("Last-Modified"), MTIME_TEXT)

    def test_range_starting_at_end_is_416(self):
        r = self.get("/k1000.bin", headers=["Range: bytes=1000-"])
        self.assertEqual(r.status, 416)
        self.assertEqual(r.get("Content-Range"), "bytes */1000")
        self.assertEqual(r.body, b"invalid range: failed to overlap\n")
        self.assertEqual(r.get("Content-Type"), PLAIN)
        self.assertEqual(r.get("Last-Modified"), MTIME_TEXT)

    def test_too_many_ranges_get_the_whole_file(self):
        def ranges(n):
            return "Range: bytes=" + ",".join("%d-%d" % (i, i) for i in range(n))
        whole = self.get("/k1000.bin", headers=[ranges(101)])
        self.assertEqual((whole.status, whole.body), (200, self.k1000))
        self.assertIsNone(whole.get("Content-Range"))
        r = self.get("/k1000.bin", headers=[ranges(100)])
        self.assertEqual(r.status, 206)
        m = BOUNDARY_TYPE.match(r.get("Content-Type") or "")
        self.assertIsNotNone(m, r.get("Content-Type"))
        expected = multipart_expected(self.k1000, [(i, i) for i in range(100)],
                                      m.group(1).encode(), whole.get("Content-Type"))
        self.assertEqual(r.body, expected)

    def test_keep_alive_connection_serves_file_after_file(self):
        with connect(self.site.port, timeout=10) as s:
            for target, body in [("/a.txt", self.atxt), ("/k1000.bin", self.k1000),
                                 ("/a.txt", self.atxt)]:
                s.sendall(b"GET " + target.encode() + b" HTTP/1.1\r\nHost: t\r\n\r\n")
                buf = b""
                while b"\r\n\r\n" not in buf or len(buf.split(b"\r\n\r\n", 1)[1]) < len(body):
                    chunk = s.recv(65536)
                    self.assertTrue(chunk, "connection closed early")
                    buf += chunk
                r = parse(buf)
                self.assertEqual((r.status, r.body), (200, body))


# ---------------------------------------------------------------- real clients

class RealClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="meridian-clients-")
        cls.root = os.path.join(cls.tmp, "root")
        rnd = random.Random(42)
        cls.files = {
            "k1000.bin": rnd.randbytes(1000),
            "with space.txt": b"space\n",
            "q?mark.txt": b"question\n",
            "co:lon.txt": b"colon\n",
            "<b>.txt": b"bold\n",
            "#hash.txt": b"hash\n",
            "100%.txt": b"percent\n",
            "a&b.txt": b"amp\n",
            "&copy.txt": b"not the copyright sign\n",
            "x&y.txt": b"x and y\n",
            "\u00fcn\u00efc\u00f6de \u2713.txt": "unicode \u2713\n".encode(),
            ".env": b"SECRET=not-really\n",
            "empty": b"",
            "big.bin": rnd.randbytes(3 * 1024 * 1024),
            "site/index.html": b'<html><body><a href="other.txt">other</a></body></html>\n',
            "site/other.txt": b"reached through the index page\n",
            "d1/d2/d3/deep.txt": b"deep\n",
            "d1/d2/sp ace/#x?y.txt": b"nested awkward\n",
            "d1/empty dir/.keep": b"",
        }
        for rel, data in cls.files.items():
            write(os.path.join(cls.root, rel), data)
        cls.server = Server(["-r", cls.root])
        cls.base = "http://127.0.0.1:%d" % cls.server.port

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.tmp)

    def curl_to_files(self, *args):
        hdr = os.path.join(self.tmp, "hdr")
        out = os.path.join(self.tmp, "out")
        curl("-D", hdr, "-o", out, *args)
        status, fields = header_file(hdr)
        with open(out, "rb") as f:
            return status, fields, f.read()

    def test_curl_single_ranges_match_file_bytes(self):
        data = self.files["k1000.bin"]
        cases = [("0-99", 0, 99), ("-100", 900, 999), ("100-", 100, 999), ("990-2000", 990, 999)]
        for ranges_text, first, last in cases:
            with self.subTest(range=ranges_text):
                status, fields, body = self.curl_to_files("-r", ranges_text, self.base + "/k1000.bin")
                self.assertEqual(status, 206)
                self.assertEqual(body, data[first:last + 1])
                self.assertEqual(field(fields, "Content-Range"), "bytes %d-%d/1000" % (first, last))
                self.assertEqual(field(fields, "Content-Length"), str(last - first + 1))
                self.assertEqual(field(fields, "Accept-Ranges"), "bytes")
                self.assertEqual(field(fields, "Content-Type"), "application/octet-stream")

    def test_curl_multi_range_is_exact_multipart(self):
        data = self.files["k1000.bin"]
        for ranges_text, ranges in [("0-9,20-29", [(0, 9), (20, 29)]),
                             ("500-599,0-0,-3", [(500, 599), (0, 0), (997, 999)])]:
            with self.subTest(range=ranges_text):
                status, fields, body = self.curl_to_files("-r", ranges_text, self.base + "/k1000.bin")
                self.assertEqual(status, 206)
                m = BOUNDARY_TYPE.match(field(fields, "Content-Type") or "")
                self.assertIsNotNone(m, field(fields, "Content-Type"))
                self.assertEqual(field(fields, "Content-Length"), str(len(body)))
                self.assertIsNone(field(fields, "Content-Range"))
                self.assertEqual(body, multipart_expected(data, ranges, m.group(1).encode(),
                                                          "application/octet-stream"))
                # a generic MIME reader sees the same parts
                msg = email.message_from_bytes(
                    b"Content-Type: " + field(fields, "Content-Type").encode() + b"\r\n\r\n" + body)
                parts = msg.get_payload()
                self.assertEqual([p.get_payload(decode=True) for p in parts],
                                 [data[a:b + 1] for a, b in ranges])

    def test_curl_fetches_every_file_byte_for_byte(self):
        for rel, data in self.files.items():
            if rel.endswith("index.html"):
                continue
            with self.subTest(file=rel):
                body = curl(self.base + "/" + quote(rel))
                self.assertTrue(body == data, "%d bytes, expected %d" % (len(body), len(data)))

    def test_listing_hrefs_decode_to_the_names(self):
        # what a browser does with an href: HTML character references, then the URL path
        r = http(self.server.port, "/")
        self.assertEqual(r.status, 200)
        hrefs = re.findall(r'<a href="([^"]*)">', r.body.decode())
        names = sorted(n + "/" if os.path.isdir(os.path.join(self.root, n)) else n
                       for n in os.listdir(self.root))
        decoded = sorted(unquote(html.unescape(h)).removeprefix("./") for h in hrefs)
        self.assertEqual(decoded, names)
        self.assertIn('<a href="&amp;copy.txt">&amp;copy.txt</a>', r.body.decode())

    def test_wget_mirror_reproduces_tree(self):
        out = os.path.join(self.tmp, "mirror")
        os.makedirs(out)
        p = subprocess.run(["wget", "-q", "-r", "-np", "-nH", "-l", "inf", "-e", "robots=off",
                            "--restrict-file-names=nocontrol", self.base + "/"],
                           cwd=out, capture_output=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        got = {}
        for d, _, names in os.walk(out):
            for n in names:
                rel = os.path.relpath(os.path.join(d, n), out)
                with open(os.path.join(d, n), "rb") as f:
                    got[rel] = f.read()
        for rel, data in self.files.items():
            with self.subTest(file=rel):
                self.assertIn(rel, sorted(got))
                self.assertTrue(got[rel] == data, "%s differs: %d bytes, expected %d"
                                % (rel, len(got[rel]), len(data)))
        # wget stores the listing of a directory without index page as its
        # index.html; nothing else may appear
        extras = sorted(set(got) - set(self.files))
        for rel in extras:
            with self.subTest(extra=rel):
                self.assertEqual(os.path.basename(rel), "index.html")
                self.assertNotIn(os.path.join(os.path.dirname(rel), "index.html"), self.files)
                self.assertTrue(got[rel].startswith(b"<pre>\n") and got[rel].endswith(b"</pre>\n"))
        self.assertIn("index.html", extras)
        self.assertIn(os.path.join("d1", "d2", "sp ace", "index.html"), extras)


# ---------------------------------------------------------------- abandoned downloads

class AbortedDownloads(unittest.TestCase):
    def test_abandoned_downloads_release_every_descriptor(self):
        tmp = tempfile.mkdtemp(prefix="meridian-abort-")
        self.addCleanup(shutil.rmtree, tmp)
        block = random.Random(3).randbytes(1 << 20)
        with open(os.path.join(tmp, "huge.bin"), "wb") as f:
            for _ in range(64):
                f.write(block)
        text = text_bytes(1 << 20)
        write(os.path.join(tmp, "text.txt"), text)
        with Server(["-r", tmp]) as srv:
            self.assertEqual(http(srv.port, "/text.txt").body, text)
            baseline = settled_fd_count(srv)
            before = srv.fd_targets()
            requests = [
                ("/huge.bin", []),
                ("/huge.bin", ["Accept-Encoding: gzip"]),
                ("/huge.bin", ["Range: bytes=0-999,1000000-40000000,50000000-"]),
                ("/huge.bin", ["Range: bytes=0-999,1000000-40000000", "Accept-Encoding: gzip"]),
                ("/huge.bin", ["Range: bytes=100-"]),
                ("/text.txt", ["Accept-Encoding: gzip"]),
                ("/text.txt", []),
            ]
            socks = []
            for i in range(42):
                target, headers = requests[i % len(requests)]
                s = connect(srv.port, timeout=10)
                version = "HTTP/1.0" if i % 5 == 4 else "HTTP/1.1"
                s.sendall(("GET %s %s\r\nHost: t\r\n%s\r\n" % (
                    target, version, "".join(h + "\r\n" for h in headers))).encode())
                got = s.recv(4096)
                self.assertTrue(got.startswith(b"HTTP/1."), got[:100])
                socks.append(s)
            self.assertGreater(srv.fd_count(), baseline)
            for i, s in enumerate(socks):
                if i % 2:  # reset instead of an orderly close
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                s.close()
            # Generous for a machine busy with other tests; a descriptor that is never
            # given back misses it all the same.
            self.assertLessEqual(wait_fd_count(srv, baseline, timeout=15), baseline,
                                 (before, srv.fd_targets()))
            self.assertIsNone(srv.proc.poll())
            r = http(srv.port, "/text.txt", headers=["Range: bytes=10-19"])
            self.assertEqual((r.status, r.body), (206, text[10:20]))


class OutOfDescriptors(unittest.TestCase):
    """A file that cannot be opened for want of descriptors is a passing 500, never
    a 404 that a cache would keep."""

    HEADROOM = 12  # descriptors left to the server above what it holds when idle

    def test_existing_file_is_500_while_descriptors_are_exhausted(self):
        tmp = tempfile.mkdtemp(prefix="meridian-nofile-")
        self.addCleanup(shutil.rmtree, tmp)
        data = b"present all along\n"
        write(os.path.join(tmp, "a.txt"), data)
        request = b"GET /a.txt HTTP/1.1\r\nHost: t\r\n\r\n"
        with Server(["-r", tmp]) as srv, connect(srv.port, timeout=10) as c:
            c.sendall(request)
            status, _, body = read_response(c)
            self.assertEqual((status, body), ("HTTP/1.1 200 OK", data))
            time.sleep(0.2)
            idle_count = srv.fd_count()
            limit = idle_count + self.HEADROOM
            resource.prlimit(srv.proc.pid, resource.RLIMIT_NOFILE, (limit, limit))

            idle = []
            try:
                # more than the server can take: the rest wait in the listen backlog
                for _ in range(self.HEADROOM + 4):
                    idle.append(connect(srv.port, timeout=10))
                srv.wait_log(lambda l: "Accept error" in l and "too many open files" in l,
                             timeout=10)
                c.sendall(request)
                status, fields, body = read_response(c)
                self.assertEqual(status, "HTTP/1.1 500 Internal Server Error")
                self.assertEqual(body, b"500 Internal Server Error\n")
                self.assertEqual(field(fields, "Content-Type"), PLAIN)
            finally:
                for s in idle:
                    s.close()

            deadline = time.time() + 10
            while srv.fd_count() > idle_count and time.time() < deadline:
                time.sleep(0.05)
            self.assertLessEqual(srv.fd_count(), idle_count)
            c.sendall(request)
            status, _, body = read_response(c)
            self.assertEqual((status, body), ("HTTP/1.1 200 OK", data))


if __name__ == "__main__":
    unittest.main()
