"""End-to-end tests of gzip compression of resource answers."""

import base64
import os
import random
import shutil
import struct
import tempfile
import unittest
import zlib

from harness import Server
from test_files import (BOUNDARY_TYPE, MTIME_TEXT, NOT_FOUND, PLAIN, curl, header_file, http,
                        multipart_expected, text_bytes, write)

MEMBER_HEADER = bytes.fromhex("1f8b08000000000000ff")
GZ = "Accept-Encoding: gzip"


def gunzip_one_member(test, body):
    """Checks that body is exactly one gzip member with the fixed header and
    a matching trailer, and returns its uncompressed content."""
    test.assertEqual(body[:10], MEMBER_HEADER)
    d = zlib.decompressobj(wbits=31)
    out = d.decompress(body) + d.flush()
    test.assertTrue(d.eof, "gzip member is not complete")
    test.assertEqual(d.unused_data, b"", "bytes after the gzip member")
    crc, isize = struct.unpack("<II", body[-8:])
    test.assertEqual((crc, isize), (zlib.crc32(out), len(out) & 0xFFFFFFFF))
    return out


class Gzip(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="meridian-gzip-")
        rnd = random.Random(11)
        cls.css = b"body { color: #333; }\n" * 20
        cls.big = text_bytes(1 << 20, seed=5)
        cls.k1000 = rnd.randbytes(1000)
        cls.bin = rnd.randbytes(300_000)
        for name, data in [("style.css", cls.css), ("big.txt", cls.big), ("k1000.bin", cls.k1000),
                           ("blob.bin", cls.bin), ("empty", b""), ("docs/x.txt", b"x\n")]:
            write(os.path.join(cls.tmp, name), data)
        cls.server = Server(["-r", cls.tmp])

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.tmp)

    def get(self, target, *headers, method="GET"):
        return http(self.server.port, target, method=method, headers=headers)

    def test_file_is_one_gzip_member_of_its_bytes(self):
        for target, data, ctype in [("/style.css", self.css, "text/css; charset=utf-8"),
                                    ("/big.txt", self.big, PLAIN),
                                    ("/blob.bin", self.bin, "application/octet-stream")]:
            with self.subTest(target=target):
                r = self.get(target, GZ)
                self.assertEqual(r.status, 200)
                self.assertEqual(r.get("Content-Encoding"), "gzip")
                self.assertEqual(r.get("Content-Type"), ctype)
                self.assertEqual(r.get("Accept-Ranges"), "bytes")
                self.assertEqual(r.get("Last-Modified"), MTIME_TEXT)
                self.assertEqual(r.get("Vary"), "Accept-Encoding")
                # a length, when the server frames with one, is the compressed length
                self.assertIn(r.get("Content-Length"), (None, str(len(r.body))))
                self.assertTrue(gunzip_one_member(self, r.body) == data)
        big = self.get("/big.txt", GZ)
        self.assertIsNone(big.get("Content-Length"))
        self.assertEqual(big.get("Transfer-Encoding"), "chunked")

    def test_empty_file_is_a_complete_empty_member(self):
        r = self.get("/empty", GZ)
        self.assertEqual(r.status, 200)
        self.assertEqual(r.get("Content-Encoding"), "gzip")
        self.assertEqual(r.get("Content-Type"), PLAIN)
        self.assertEqual(gunzip_one_member(self, r.body), b"")
        self.assertEqual(r.body[-8:], bytes(8))

    def test_not_found_is_compressed_plain_text(self):
        r = self.get("/missing", GZ)
        self.assertEqual(r.status, 404)
        self.assertEqual(r.get("Content-Encoding"), "gzip")
        self.assertEqual(r.get("Content-Type"), PLAIN)
        self.assertEqual(r.get("X-Content-Type-Options"), "nosniff")
        self.assertEqual(gunzip_one_member(self, r.body), NOT_FOUND)

    def test_directory_redirect_carries_empty_member_and_no_type(self):
        r = self.get("/docs?a=1", GZ)
        self.assertEqual(r.status, 301)
        self.assertEqual(r.get("Location"), "docs/?a=1")
        self.assertEqual(r.get("Content-Encoding"), "gzip")
        self.assertIsNone(r.get("Content-Type"))
        self.assertEqual(gunzip_one_member(self, r.body), b"")

    def test_listing_is_compressed(self):
        r = self.get("/docs/", GZ)
        self.assertEqual(r.status, 200)
        self.assertEqual(r.get("Content-Type"), "text/html; charset=utf-8")
        self.assertEqual(gunzip_one_member(self, r.body),
                         b'<pre>\n<a href="x.txt">x.txt</a>\n</pre>\n')

    def test_not_modified_with_gzip_is_headers_only(self):
        for target in ["/style.css", "/big.txt"]:
            with self.subTest(target=target):
                r = self.get(target, GZ, "If-Modified-Since: " + MTIME_TEXT)
                self.assertEqual(r.status, 304)
                self.assertEqual(r.get("Content-Encoding"), "gzip")
                self.assertEqual(r.get("Last-Modified"), MTIME_TEXT)
                self.assertNotIn("content-type", r.names())
                self.assertNotIn("content-length", r.names())
                self.assertNotIn("transfer-encoding", r.names())
                self.assertEqual(r.body, b"")

    def test_head_with_gzip_states_no_length_for_a_file(self):
        # GET sends a member of the whole file; the empty member's 20 bytes would be a lie
        for target in ["/style.css", "/big.txt", "/empty"]:
            with self.subTest(target=target):
                r = self.get(target, GZ, method="HEAD")
                self.assertEqual(r.status, 200)
                self.assertEqual(r.get("Content-Encoding"), "gzip")
                self.assertEqual(r.get("Vary"), "Accept-Encoding")
                self.assertIsNone(r.get("Content-Length"))
                self.assertIsNone(r.get("Transfer-Encoding"))
                self.assertEqual(r.body, b"")

    def test_head_with_gzip_of_a_listing_states_the_length_get_sends(self):
        g = self.get("/docs/", GZ)
        h = self.get("/docs/", GZ, method="HEAD")
        self.assertEqual((h.status, h.body), (200, b""))
        self.assertEqual(g.get("Content-Length"), str(len(g.body)))
        self.assertEqual(h.get("Content-Length"), g.get("Content-Length"))
        self.assertEqual(h.get("Content-Encoding"), "gzip")

    def test_every_resource_answer_varies_on_accept_encoding(self):
        cases = [
            ("/style.css", [], 200),
            ("/k1000.bin", ["Range: bytes=0-9"], 206),
            ("/k1000.bin", ["Range: bytes=0-9,20-29"], 206),
            ("/style.css", ["If-Modified-Since: " + MTIME_TEXT], 304),
            ("/missing", [], 404),
            ("/k1000.bin", ["Range: bytes=5000-"], 416),
            ("/docs", [], 301),
            ("/docs/", [], 200),
        ]
        for target, headers, status in cases:
            for extra in ([], [GZ]):
                with self.subTest(target=target, headers=headers + extra):
                    r = self.get(target, *(headers + extra))
                    self.assertEqual(r.status, status)
                    self.assertEqual(r.get("Vary"), "Accept-Encoding")
                    self.assertEqual(r.get("Content-Encoding"), "gzip" if extra else None)

    def test_range_with_gzip_compresses_the_selection(self):
        cases = [("/k1000.bin", self.k1000, "bytes=100-199", 100, 199),
                 ("/big.txt", self.big, "bytes=1000-700000", 1000, 700000),
                 ("/big.txt", self.big, "bytes=-50", len(self.big) - 50, len(self.big) - 1)]
        for target, data, ranges_text, first, last in cases:
            with self.subTest(target=target, range=ranges_text):
                r = self.get(target, GZ, "Range: " + ranges_text)
                self.assertEqual(r.status, 206)
                self.assertEqual(r.get("Content-Encoding"), "gzip")
                self.assertEqual(r.get("Content-Range"), "bytes %d-%d/%d" % (first, last, len(data)))
                self.assertNotEqual(r.get("Content-Length"), str(last - first + 1))
                self.assertIn(r.get("Content-Length"), (None, str(len(r.body))))
                self.assertTrue(gunzip_one_member(self, r.body) == data[first:last + 1])
        self.assertIsNone(self.get("/big.txt", GZ, "Range: bytes=1000-700000").get("Content-Length"))

    def test_multi_range_with_gzip_is_one_member(self):
        r = self.get("/k1000.bin", GZ, "Range: bytes=0-9,500-520")
        self.assertEqual(r.status, 206)
        self.assertEqual(r.get("Content-Encoding"), "gzip")
        m = BOUNDARY_TYPE.match(r.get("Content-Type") or "")
        self.assertIsNotNone(m, r.get("Content-Type"))
        self.assertEqual(gunzip_one_member(self, r.body),
                         multipart_expected(self.k1000, [(0, 9), (500, 520)], m.group(1).encode(),
                                            "application/octet-stream"))

    def test_416_with_gzip_is_compressed(self):
        r = self.get("/k1000.bin", GZ, "Range: bytes=5000-")
        self.assertEqual(r.status, 416)
        self.assertEqual(r.get("Content-Encoding"), "gzip")
        self.assertEqual(r.get("Content-Range"), "bytes */1000")
        self.assertEqual(gunzip_one_member(self, r.body), b"invalid range: failed to overlap\n")

    def test_accept_encoding_values(self):
        cases = [
            (["Accept-Encoding: gzip, deflate"], True),
            (["Accept-Encoding: deflate, gzip"], True),
            (["Accept-Encoding: x-gzip"], True),
            (["Accept-Encoding: gzip;q=0"], True),
            (["Accept-Encoding: GZIP"], False),
            (["Accept-Encoding: Gzip, br"], False),
            (["Accept-Encoding: identity"], False),
            ([], False),
            (["Accept-Encoding: identity", "Accept-Encoding: gzip"], False),
            (["accept-encoding: gzip"], True),
        ]
        for headers, compressed in cases:
            with self.subTest(headers=headers):
                r = self.get("/style.css", *headers)
                self.assertEqual(r.status, 200)
                if compressed:
                    self.assertEqual(r.get("Content-Encoding"), "gzip")
                    self.assertEqual(gunzip_one_member(self, r.body), self.css)
                else:
                    self.assertNotIn("content-encoding", r.names())
                    self.assertEqual(r.get("Content-Length"), str(len(self.css)))
                    self.assertEqual(r.body, self.css)

    def test_curl_compressed_round_trips(self):
        for name, data in [("big.txt", self.big), ("blob.bin", self.bin), ("empty", b"")]:
            with self.subTest(file=name):
                url = "http://127.0.0.1:%d/%s" % (self.server.port, name)
                got = curl("--compressed", url)
                self.assertTrue(got == data, "%d bytes, expected %d" % (len(got), len(data)))

    def test_curl_sees_raw_gzip_member_for_large_file(self):
        fd, hdr = tempfile.mkstemp(prefix="meridian-gzip-hdr-")
        os.close(fd)
        self.addCleanup(os.unlink, hdr)
        url = "http://127.0.0.1:%d/big.txt" % self.server.port
        body = curl("-D", hdr, "-H", GZ, url)
        status, fields = header_file(hdr)
        names = [n.lower() for n, _ in fields]
        self.assertEqual(status, 200)
        self.assertIn(("Content-Encoding", "gzip"), fields)
        self.assertNotIn("content-length", names)
        self.assertEqual(body[:10], MEMBER_HEADER)
        self.assertTrue(gunzip_one_member(self, body) == self.big)


class GzipBehindAuthentication(unittest.TestCase):
    def test_refused_request_gets_plain_401(self):
        tmp = tempfile.mkdtemp(prefix="meridian-gzip-auth-")
        self.addCleanup(shutil.rmtree, tmp)
        write(os.path.join(tmp, "a.txt"), b"guarded\n")
        with Server(["-r", tmp, "-user", "u", "-pass", "p"]) as srv:
            for auth in [None, "u:wrong", "U:p", "u:p "]:
                with self.subTest(credentials=auth):
                    headers = [GZ]
                    if auth:
                        headers.append("Authorization: Basic " + base64.b64encode(auth.encode()).decode())
                    r = http(srv.port, "/a.txt", headers=headers)
                    self.assertEqual(r.status, 401)
                    self.assertNotIn("content-encoding", r.names())
                    self.assertNotIn("vary", r.names())
                    self.assertEqual(r.get("Www-Authenticate"), 'Basic realm="Restricted"')
                    self.assertEqual(r.get("Content-Type"), PLAIN)
                    self.assertEqual(r.body, b"Unauthorized\n")
            ok = http(srv.port, "/a.txt", headers=[GZ, "Authorization: Basic " +
                                                   base64.b64encode(b"u:p").decode()])
            self.assertEqual(ok.status, 200)
            self.assertEqual(ok.get("Content-Encoding"), "gzip")
            self.assertEqual(gunzip_one_member(self, ok.body), b"guarded\n")


if __name__ == "__main__":
    unittest.main()
