"""The HTTP/1.x layer over raw sockets: connection reuse, framing, raw error
answers, bodies, the router's own answers and robustness."""

import os
import re
import shutil
import socket
import struct
import tempfile
import time
import unittest

from harness import (Server, connect, field, head_names, is_open, raw_closed,
                     read_response, read_until_close, send_background, settled_fd_count,
                     wait_fd_count)

TIME_BODY = re.compile(rb"^[1-9]\d{9}$")


def raw_answer(status, body=None):
    """A raw error answer as the connection layer writes it."""
    body = status if body is None else body
    return (b"HTTP/1.1 " + status + b"\r\nContent-Type: text/plain; charset=utf-8\r\n"
            b"Connection: close\r\n\r\n" + body)


def bad(reason):
    text = b"400 Bad Request: " + reason
    return raw_answer(text)


def sync_log(server, tag):
    """Makes one logged request and waits for its line, so that every line of
    earlier requests is already written."""
    with connect(server.port) as c:
        c.sendall(b"GET /second?" + tag + b" HTTP/1.1\r\nHost: sync\r\n\r\n")
        read_response(c)
    return server.wait_log(lambda l: l.endswith("/second?" + tag.decode()))


class SharedServerTest(unittest.TestCase):
    """One server with default options for all tests of a class."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server()

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__()


class ConnectionReuse(SharedServerTest):
    def test_http11_keeps_alive(self):
        with connect(self.server.port) as c:
            for _ in range(3):
                c.sendall(b"GET /second HTTP/1.1\r\nHost: x\r\n\r\n")
                status, fields, body = read_response(c)
                self.assertEqual(status, "HTTP/1.1 200 OK")
                self.assertIsNone(field(fields, "Connection"))
                self.assertRegex(body, TIME_BODY)
            self.assertTrue(is_open(c))

    def test_http10_without_keep_alive_is_closed(self):
        with connect(self.server.port) as c:
            c.sendall(b"GET /second HTTP/1.0\r\n\r\n")
            status, fields, body = read_response(c)
            self.assertEqual(status, "HTTP/1.0 200 OK")
            self.assertEqual(field(fields, "Content-Length"), str(len(body)))
            self.assertIsNone(field(fields, "Connection"))
            self.assertRegex(body, TIME_BODY)
            self.assertEqual(read_until_close(c), b"")

    def test_http10_with_keep_alive_stays_open(self):
        with connect(self.server.port) as c:
            for _ in range(2):
                c.sendall(b"GET /second HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
                status, fields, body = read_response(c)
                self.assertEqual(status, "HTTP/1.0 200 OK")
                self.assertEqual(field(fields, "Connection"), "keep-alive")
                self.assertEqual(field(fields, "Content-Length"), str(len(body)))
            self.assertTrue(is_open(c))

    def test_connection_close_on_http11(self):
        with connect(self.server.port) as c:
            c.sendall(b"GET /second HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            status, fields, body = read_response(c)
            self.assertEqual(status, "HTTP/1.1 200 OK")
            self.assertEqual(field(fields, "Connection"), "close")
            self.assertEqual(read_until_close(c), b"")

    def test_pipelined_requests_answered_in_order(self):
        with connect(self.server.port) as c:
            c.sendall(b"GET /gettime HTTP/1.1\r\nHost: x\r\n\r\n"
                      b"GET /getutcsecstr HTTP/1.1\r\nHost: x\r\n\r\n"
                      b"GET /second HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            bodies = [read_response(c)[2] for _ in range(3)]
            self.assertRegex(bodies[0], rb"^\$\d+\$$")
            self.assertRegex(bodies[1], rb"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
            self.assertRegex(bodies[2], TIME_BODY)
            self.assertEqual(read_until_close(c), b"")


class RawErrors(SharedServerTest):
    def test_raw_error_answers_byte_for_byte(self):
        g = b"GET /second HTTP/1.1\r\n"
        cases = [
            ("missing host", g + b"\r\n", bad(b"missing required Host header")),
            ("host with space", g + b"Host: a b\r\n\r\n", bad(b"malformed Host header")),
            ("host with brace", g + b"Host: x{y}\r\n\r\n", bad(b"malformed Host header")),
            ("space before colon", g + b"Host: x\r\nFoo : bar\r\n\r\n", bad(b"invalid header name")),
            ("name with slash", g + b"Host: x\r\nA/B: c\r\n\r\n", bad(b"invalid header name")),
            ("control byte in value", g + b"Host: x\r\nX-A: a\x01b\r\n\r\n", bad(b"invalid header value")),
            ("DEL in value", g + b"Host: x\r\nX-A: a\x7fb\r\n\r\n", bad(b"invalid header value")),
            ("HTTP/3.0", b"GET /second HTTP/3.0\r\nHost: x\r\n\r\n",
             raw_answer(b"505 HTTP Version Not Supported: unsupported protocol version")),
            ("te gzip", g + b"Host: x\r\nTransfer-Encoding: gzip\r\n\r\n",
             raw_answer(b"501 Not Implemented", b"Unsupported transfer encoding")),
            ("two te fields", g + b"Host: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
             raw_answer(b"501 Not Implemented", b"Unsupported transfer encoding")),
            ("garbage line", b"GARBAGE\r\n\r\n", raw_answer(b"400 Bad Request")),
            ("bad version text", b"GET /second HTTP/1.x\r\nHost: x\r\n\r\n", raw_answer(b"400 Bad Request")),
            ("two host fields", g + b"Host: x\r\nHost: y\r\n\r\n", raw_answer(b"400 Bad Request")),
            ("folded header", g + b"Host: x\r\nX-A: a\r\n  b\r\n\r\n", raw_answer(b"400 Bad Request")),
            ("cl and te", b"POST /second HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
                          b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", raw_answer(b"400 Bad Request")),
        ]
        for length in (b"1, 0", b"+1", b"0x10", b"-1", b"99999999999999999999999", b"1 1", b""):
            cases.append(("content-length %r" % length,
                          b"POST /second HTTP/1.1\r\nHost: x\r\nContent-Length: " + length + b"\r\n\r\n0",
                          raw_answer(b"400 Bad Request")))
        cases.append(("two content-lengths", b"POST /second HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n"
                                             b"Content-Length: 2\r\n\r\n00", raw_answer(b"400 Bad Request")))
        mark = len(self.server.log_lines())
        for name, request, want in cases:
            with self.subTest(name):
                self.assertEqual(raw_closed(self.server.port, request), want)
        # none of these reached a handler
        lines = sync_log(self.server, b"after-raw-errors")[mark:]
        self.assertEqual([l for l in lines if l.startswith(("GET ", "POST "))],
                         ["GET 127.0.0.1 sync /second?after-raw-errors"])

    def test_valid_fine_points_accepted(self):
        cases = [
            b"GET /second HTTP/1.0\r\n\r\n",  # 1.0 needs no Host
            b"GET /second HTTP/1.1\r\nHost: [::1]:80\r\nConnection: close\r\n\r\n",
            b"GET /second HTTP/1.1\r\nHost: a!$%&'()*+,-.:;=_~z\r\nConnection: close\r\n\r\n",
            b"GET /second HTTP/1.1\r\nHost: x\r\nX-A: tab\there\r\nConnection: close\r\n\r\n",
            b"GET /second HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:  Chunked \r\nConnection: close\r\n\r\n0\r\n\r\n",
            b"GET /second HTTP/1.1\r\nhOsT: x\r\nconnection: CLOSE\r\n\r\n",
        ]
        for request in cases:
            with self.subTest(request=request):
                out = raw_closed(self.server.port, request)
                self.assertRegex(out, rb"^HTTP/1\.[01] 200 OK\r\n")
                self.assertRegex(out, rb"\r\n\r\n[1-9]\d{9}$")

    def test_head_of_2mib_gets_raw_431_and_close(self):
        with connect(self.server.port, timeout=10) as c:
            sender = send_background(c, b"GET /second HTTP/1.1\r\nHost: x\r\nX-Big: " +
                                     b"a" * (2 << 20) + b"\r\n\r\n")
            out = read_until_close(c, timeout=10)
            sender.join(10)
        self.assertEqual(out, raw_answer(b"431 Request Header Fields Too Large"))

    def test_head_just_under_limit_is_served(self):
        start = b"GET /second HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Big: "
        pad = 1052672 - len(start) - 4 - 200
        out = raw_closed(self.server.port, start + b"a" * pad + b"\r\n\r\n", timeout=10)
        self.assertRegex(out, rb"^HTTP/1\.1 200 OK\r\n")

    def test_request_line_that_cannot_become_valid_gets_raw_400_at_once(self):
        # The head never ends: the answer must come from the request line alone.
        cases = [
            ("tls client hello", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"),
            ("garbage", b"\x00\x01garbage"),
            ("bad version text", b"GET / HTTPS/1.1"),
            ("bad target in a whole line", b"GET /a%zz HTTP/1.1\r\nHost: x\r\n"),
        ]
        for name, data in cases:
            with self.subTest(name), connect(self.server.port) as c:
                c.sendall(data)
                self.assertEqual(read_until_close(c, timeout=5), raw_answer(b"400 Bad Request"))

    def test_head_behind_20000_bytes_of_empty_lines_is_served(self):
        out = raw_closed(self.server.port, b"\r\n" * 10000 +
                         b"GET /second HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        self.assertRegex(out, rb"^HTTP/1\.1 200 OK\r\n")
        self.assertRegex(out, rb"\r\n\r\n[1-9]\d{9}$")

    def test_empty_lines_past_the_limit_get_raw_431(self):
        with connect(self.server.port, timeout=10) as c:
            sender = send_background(c, b"\r\n" * (1052672 // 2 + 1) + b"GET /second HTTP/1.1\r\n")
            out = read_until_close(c, timeout=10)
            sender.join(10)
        self.assertEqual(out, raw_answer(b"431 Request Header Fields Too Large"))


class Bodies(SharedServerTest):
    def test_expect_other_than_continue_gets_417(self):
        port = self.server.port
        with connect(port) as c:
            c.sendall(b"GET /second?expect HTTP/1.1\r\nHost: x\r\nExpect: something-else\r\n\r\n")
            status, fields, body = read_response(c)
            self.assertEqual(status, "HTTP/1.1 417 Expectation Failed")
            self.assertEqual(field(fields, "Connection"), "close")
            self.assertEqual(body, b"")
            self.assertEqual(read_until_close(c), b"")
        lines = sync_log(self.server, b"after-417")
        self.assertFalse([l for l in lines if "/second?expect" in l], lines)

    def test_expect_continue_with_unsent_body(self):
        with connect(self.server.port) as c:
            c.sendall(b"POST /second HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n"
                      b"Expect: 100-continue\r\n\r\n")
            status, fields, body = read_response(c)
            self.assertEqual(status, "HTTP/1.1 200 OK")
            self.assertEqual(field(fields, "Connection"), "close")
            self.assertRegex(body, TIME_BODY)
            self.assertEqual(read_until_close(c), b"")

    def test_large_unread_body_closes_connection(self):
        with connect(self.server.port, timeout=10) as c:
            sender = send_background(c, b"POST /second HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n" +
                                     b"b" * 1048576)
            status, fields, body = read_response(c)
            self.assertEqual(status, "HTTP/1.1 200 OK")
            self.assertEqual(field(fields, "Connection"), "close")
            self.assertRegex(body, TIME_BODY)
            self.assertEqual(read_until_close(c, timeout=10), b"")
            sender.join(10)

    def test_small_unread_body_keeps_connection(self):
        with connect(self.server.port) as c:
            c.sendall(b"POST /second HTTP/1.1\r\nHost: x\r\nContent-Length: 1024\r\n\r\n" + b"c" * 1024)
            status, fields, body = read_response(c)
            self.assertEqual(status, "HTTP/1.1 200 OK")
            self.assertIsNone(field(fields, "Connection"))
            c.sendall(b"GET /gettime HTTP/1.1\r\nHost: x\r\n\r\n")
            status, fields, body = read_response(c)
            self.assertEqual(status, "HTTP/1.1 200 OK")
            self.assertRegex(body, rb"^\$\d+\$$")

    def test_unread_body_not_taken_as_next_request(self):
        cases = [
            ("content-length", b"GET /second HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n"
                               b"GET /"),
            ("chunked", b"POST /second HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                        b"5;ext=1\r\nGET /\r\n19\r\nGET /gettime HTTP/1.1\r\n\r\n\r\n0\r\nTrailer: t\r\n\r\n"),
        ]
        for name, first in cases:
            with self.subTest(name), connect(self.server.port) as c:
                c.sendall(first + b"GET /gettime HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                status, fields, body = read_response(c)
                self.assertEqual(status, "HTTP/1.1 200 OK")
                self.assertRegex(body, TIME_BODY)
                status, fields, body = read_response(c)
                self.assertEqual(status, "HTTP/1.1 200 OK")
                self.assertRegex(body, rb"^\$\d+\$$")
                self.assertEqual(read_until_close(c), b"")

    def test_malformed_chunk_size_gets_raw_400(self):
        for size in (b"zz", b"-1", b"1 2", b"fffffffffffffffffffff"):
            with self.subTest(size=size):
                out = raw_closed(self.server.port,
                                 b"POST /second HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                 size + b"\r\nabc\r\n0\r\n\r\nGET /gettime HTTP/1.1\r\nHost: x\r\n\r\n")
                self.assertEqual(out, raw_answer(b"400 Bad Request"))

    def test_chunked_framing_refusals_get_raw_400_and_nothing_after(self):
        cases = [
            ("bare line feed after size", b"3\nabc\r\n0\r\n\r\n"),
            ("bare line feed after data", b"3\r\nabc\n0\r\n\r\n"),
            ("extension name not a token", b"3;a@b\r\nabc\r\n0\r\n\r\n"),
            ("control byte in extension", b"3;a=\"\x01\"\r\nabc\r\n0\r\n\r\n"),
            ("trailer without colon", b"0\r\nNoColon\r\n\r\n"),
            ("blank before trailer colon", b"0\r\nX-T : 1\r\n\r\n"),
            ("control byte in trailer", b"0\r\nX-T: a\x01\r\n\r\n"),
        ]
        for name, body in cases:
            with self.subTest(name):
                out = raw_closed(self.server.port,
                                 b"POST /second HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                 body + b"GET /gettime HTTP/1.1\r\nHost: x\r\n\r\n")
                self.assertEqual(out, raw_answer(b"400 Bad Request"))


class Router(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="meridian-res-")
        for name, text in (("gettime", b"file gettime"), ("GETTIME", b"file GETTIME")):
            with open(os.path.join(cls.dir, name), "wb") as f:
                f.write(text)
        cls.server = Server(["-r", cls.dir])

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__()
        shutil.rmtree(cls.dir)

    def ask(self, request, head_only=False):
        with connect(self.server.port) as c:
            c.sendall(request)
            return read_response(c, head_only=head_only)

    def test_exact_paths_and_resource_fallback(self):
        cases = [
            (b"GET /get%74ime HTTP/1.1", rb"^\$\d+\$$"),
            (b"GET /gettime?x=1 HTTP/1.1", rb"^\$\d+\$$"),
            (b"CONNECT /gettime HTTP/1.1", rb"^\$\d+\$$"),
            (b"GET /GETTIME HTTP/1.1", rb"^file GETTIME$"),
            (b"CONNECT //gettime HTTP/1.1", rb"^file gettime$"),
        ]
        for line, pattern in cases:
            with self.subTest(line=line):
                status, fields, body = self.ask(line + b"\r\nHost: x\r\n\r\n")
                self.assertEqual(status, "HTTP/1.1 200 OK")
                self.assertRegex(body, pattern)
        status, fields, body = self.ask(b"GET /gettime/ HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertEqual((status, field(fields, "Location")), ("HTTP/1.1 301 Moved Permanently", "../gettime"))

    def test_cleaning_redirect_for_get(self):
        with connect(self.server.port) as c:
            c.sendall(b"GET //gettime?x=1 HTTP/1.1\r\nHost: x\r\n\r\n")
            status, fields, body = read_response(c)
            self.assertEqual(status, "HTTP/1.1 301 Moved Permanently")
            self.assertEqual(head_names_of(fields), ["Content-Type", "Location", "Date", "Content-Length"])
            self.assertEqual(field(fields, "Location"), "/gettime?x=1")
            self.assertEqual(field(fields, "Content-Type"), "text/html; charset=utf-8")
            self.assertEqual(body, b'<a href="/gettime?x=1">Moved Permanently</a>.\n\n')
            self.assertEqual(field(fields, "Content-Length"), str(len(body)))
            self.assertTrue(is_open(c))
        lines = sync_log(self.server, b"after-redirect")
        self.assertFalse([l for l in lines if "gettime" in l], lines)

    def test_cleaning_redirect_for_post_and_head(self):
        status, fields, body = self.ask(b"POST //gettime?x=1 HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertEqual(status, "HTTP/1.1 301 Moved Permanently")
        self.assertEqual(field(fields, "Location"), "/gettime?x=1")
        self.assertIsNone(field(fields, "Content-Type"))
        self.assertEqual(field(fields, "Content-Length"), "0")
        self.assertEqual(body, b"")
        with connect(self.server.port) as c:
            c.sendall(b"HEAD //gettime?x=1 HTTP/1.1\r\nHost: x\r\n\r\n"
                      b"GET /second HTTP/1.1\r\nHost: x\r\n\r\n")
            status, fields, _ = read_response(c, head_only=True)
            self.assertEqual(status, "HTTP/1.1 301 Moved Permanently")
            self.assertEqual(field(fields, "Location"), "/gettime?x=1")
            self.assertEqual(field(fields, "Content-Type"), "text/html; charset=utf-8")
            self.assertIsNone(field(fields, "Content-Length"))
            status, fields, body = read_response(c)  # no body came between the two answers
            self.assertEqual(status, "HTTP/1.1 200 OK")
            self.assertRegex(body, TIME_BODY)

    def test_cleaning_redirect_targets(self):
        cases = [
            (b"/x/../second", "/second"),
            (b"/./second", "/second"),
            (b"/%2e%2e/second", "/second"),
            (b"/a%20b//c", "/a%20b/c"),
            (b"/a//b/", "/a/b/"),
            (b"/..", "/"),
            (b"/a/./b?q=%zz&r", "/a/b?q=%zz&r"),
            (b"//x?", "/x"),
        ]
        for target, location in cases:
            with self.subTest(target=target):
                status, fields, body = self.ask(b"GET " + target + b" HTTP/1.1\r\nHost: x\r\n\r\n")
                self.assertEqual(status, "HTTP/1.1 301 Moved Permanently")
                self.assertEqual(field(fields, "Location"), location)

    def test_connect_to_authority_not_found(self):
        status, fields, body = self.ask(b"CONNECT 10.0.0.1:443 HTTP/1.1\r\nHost: 10.0.0.1:443\r\n\r\n")
        self.assertEqual(status, "HTTP/1.1 404 Not Found")
        self.assertEqual(field(fields, "Content-Type"), "text/plain; charset=utf-8")
        self.assertEqual(field(fields, "X-Content-Type-Options"), "nosniff")
        self.assertEqual(body, b"404 page not found\n")

    def test_options_star_200_and_other_star_400_close(self):
        with connect(self.server.port) as c:
            c.sendall(b"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n")
            status, fields, body = read_response(c)
            self.assertEqual(status, "HTTP/1.1 200 OK")
            self.assertEqual(field(fields, "Content-Length"), "0")
            self.assertEqual(body, b"")
            self.assertTrue(is_open(c))
        for request in (b"GET * HTTP/1.1\r\nHost: x\r\n\r\n", b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"):
            with self.subTest(request=request), connect(self.server.port) as c:
                c.sendall(request)
                status, fields, body = read_response(c)
                self.assertEqual(status, "HTTP/1.1 400 Bad Request")
                self.assertEqual(field(fields, "Connection"), "close")
                self.assertEqual(field(fields, "Content-Length"), "0")
                self.assertEqual(read_until_close(c), b"")


def head_names_of(fields):
    return [n for n, _ in fields]


class LogLines(SharedServerTest):
    def test_semicolon_query_warning(self):
        with connect(self.server.port) as c:
            c.sendall(b"GET /ms?a=1;b=2 HTTP/1.1\r\nHost: semi\r\n\r\n")
            status, fields, body = read_response(c)
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertRegex(body, rb"^[1-9]\d{12}$")
        warning = ("http: URL query contains semicolon, which is no longer a supported separator; "
                   "parts of the query may be stripped when parsed")
        lines = self.server.wait_log(lambda l: l.startswith(warning))
        at = lines.index("GET 127.0.0.1 semi /ms?a=1;b=2")
        self.assertTrue(lines[at + 1].startswith(warning), lines)

    def test_client_address_in_log(self):
        cases = [
            (b"X-Forwarded-For: 10.1.1.1, 10.2.2.2\r\n", "GET 10.1.1.1, 10.2.2.2 xff /second"),
            (b"X-Forwarded-For: \r\nX-Real-IP: 10.3.3.3\r\n", "GET 10.3.3.3 xff /second"),
            (b"X-Real-IP: [2001:db8::1]:80\r\n", "GET 2001:db8::1 xff /second"),
            (b"X-Forwarded-For: [2001:db8::2]\r\n", "GET 2001:db8::2 xff /second"),
            (b"X-Forwarded-For: 2001:db8::3\r\n", "GET 2001:db8::3 xff /second"),
            (b"X-Forwarded-For: 10.4.4.4:8080\r\n", "GET 10.4.4.4 xff /second"),
            (b"X-Forwarded-For: proxy.example:8080\r\n", "GET proxy.example xff /second"),
            (b"X-Forwarded-For: 2001:db8::4, 10.5.5.5\r\n", "GET 2001 xff /second"),
        ]
        for extra, want in cases:
            with self.subTest(want=want):
                with connect(self.server.port) as c:
                    c.sendall(b"GET /second HTTP/1.1\r\nHost: xff\r\n" + extra + b"\r\n")
                    read_response(c)
                self.server.wait_log(lambda l: l == want)

    def test_ipv6_loopback_client_logs_its_address(self):
        try:
            c = socket.create_connection(("::1", self.server.port), timeout=5)
        except OSError as e:
            self.skipTest("no IPv6 loopback: %s" % e)
        with c:
            c.sendall(b"GET /second HTTP/1.1\r\nHost: six\r\n\r\n")
            status, fields, body = read_response(c)
            self.assertEqual(status, "HTTP/1.1 200 OK")
        self.server.wait_log(lambda l: l == "GET ::1 six /second")


class LongBodies(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="meridian-res-")
        big = os.path.join(cls.dir, "big")
        os.mkdir(big)
        for i in range(120):
            open(os.path.join(big, "entry-with-a-fairly-long-name-%03d.txt" % i), "wb").close()
        small = os.path.join(cls.dir, "small")
        os.mkdir(small)
        open(os.path.join(small, "one.txt"), "wb").close()
        cls.server = Server(["-r", cls.dir])

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__()
        shutil.rmtree(cls.dir)

    def check_listing(self, body):
        self.assertTrue(body.startswith(b"<pre>\n"), body[:50])
        self.assertTrue(body.endswith(b"</pre>\n"), body[-50:])
        self.assertEqual(body.count(b"<a href="), 120)
        self.assertGreater(len(body), 2048)

    def test_long_listing_chunked_on_http11(self):
        with connect(self.server.port) as c:
            c.sendall(b"GET /big/ HTTP/1.1\r\nHost: x\r\n\r\n")
            status, fields, body = read_response(c)
            self.assertEqual(status, "HTTP/1.1 200 OK")
            self.assertEqual(field(fields, "Transfer-Encoding"), "chunked")
            self.assertIsNone(field(fields, "Content-Length"))
            self.check_listing(body)
            c.sendall(b"GET /second HTTP/1.1\r\nHost: x\r\n\r\n")  # framing left the connection usable
            self.assertRegex(read_response(c)[2], TIME_BODY)

    def test_long_listing_close_delimited_on_http10(self):
        for extra in (b"", b"Connection: keep-alive\r\n"):
            with self.subTest(extra=extra), connect(self.server.port) as c:
                c.sendall(b"GET /big/ HTTP/1.0\r\n" + extra + b"\r\n")
                out = read_until_close(c)
                head, _, body = out.partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(b"HTTP/1.0 200 OK\r\n"), head)
                names = head_names(head)
                self.assertNotIn("Content-Length", names)
                self.assertNotIn("Transfer-Encoding", names)
                self.assertNotIn("Connection", names)
                self.check_listing(body)

    def test_short_listing_has_length(self):
        with connect(self.server.port) as c:
            c.sendall(b"GET /small/ HTTP/1.1\r\nHost: x\r\n\r\n")
            status, fields, body = read_response(c)
            self.assertEqual(status, "HTTP/1.1 200 OK")
            self.assertEqual(field(fields, "Content-Length"), str(len(body)))
            self.assertIsNone(field(fields, "Transfer-Encoding"))
            self.assertEqual(body, b'<pre>\n<a href="one.txt">one.txt</a>\n</pre>\n')


class Robustness(unittest.TestCase):
    def test_bad_and_aborted_clients_leave_no_descriptors(self):
        with Server() as s:
            port = s.port
            with connect(port) as c:
                c.sendall(b"GET /second HTTP/1.1\r\nHost: x\r\n\r\n")
                read_response(c)
            baseline = settled_fd_count(s)
            for _ in range(3):
                with connect(port, timeout=10) as c:  # 2 MiB head
                    t = send_background(c, b"GET / HTTP/1.1\r\nX: " + b"a" * (2 << 20) + b"\r\n\r\n")
                    read_until_close(c, timeout=10)
                    t.join(10)
                raw_closed(port, b"\x00\xff garbage \r\n\r\n")
                with connect(port) as c:  # half a request, then close
                    c.sendall(b"GET /second HTTP/1.1\r\nHos")
                with connect(port):  # connect and close
                    pass
                c = connect(port)  # reset with SO_LINGER 0
                c.sendall(b"GET /second HTTP/1.1\r\nHost: x\r\n\r\n")
                c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                c.close()
                c = connect(port)  # reset in the middle of a request
                c.sendall(b"POST /second HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc")
                c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                c.close()
            self.assertEqual(wait_fd_count(s, baseline, timeout=5), baseline)
            with connect(port) as c:
                c.sendall(b"GET /second HTTP/1.1\r\nHost: x\r\n\r\n")
                self.assertRegex(read_response(c)[2], TIME_BODY)

    def test_half_sent_request_does_not_block_others(self):
        with Server() as s:
            stalled = [connect(s.port) for _ in range(3)]
            try:
                for c in stalled:
                    c.sendall(b"POST /second HTTP/1.1\r\nHost: x\r\nContent-")
                for _ in range(5):
                    with connect(s.port) as c:
                        c.sendall(b"GET /gettime HTTP/1.1\r\nHost: x\r\n\r\n")
                        self.assertRegex(read_response(c)[2], rb"^\$\d+\$$")
                for c in stalled:
                    self.assertTrue(is_open(c))
                # the stalled requests still complete when their clients go on
                for c in stalled:
                    c.sendall(b"Length: 0\r\n\r\n")
                    self.assertRegex(read_response(c)[2], TIME_BODY)
            finally:
                for c in stalled:
                    c.close()


if __name__ == "__main__":
    unittest.main()
