"""The seven time endpoints over the wire: bodies, header blocks, methods,
Basic authentication and the request log line."""

import base64
import datetime
import http.client
import re
import subprocess
import time
import unittest
import zoneinfo

from harness import Server, connect, field, read_response

PATHS = ["/gettime", "/second", "/ms", "/getnanostr", "/getsecstr", "/getutcnanostr", "/getutcsecstr"]

DATE = r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}"
FRAC = r"(\.\d{0,8}[1-9])?"
IMF_FIXDATE = re.compile(r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{2} "
                         r"(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} "
                         r"\d{2}:\d{2}:\d{2} GMT$")


def body_patterns(zone_suffix):
    return {
        "/gettime": r"\$[1-9]\d*\$",
        "/second": r"[1-9]\d*",
        "/ms": r"[1-9]\d*",
        "/getnanostr": DATE + FRAC + zone_suffix,
        "/getsecstr": DATE + zone_suffix,
        "/getutcnanostr": DATE + FRAC + "Z",
        "/getutcsecstr": DATE + "Z",
    }


def current_suffix(name):
    off = datetime.datetime.now(zoneinfo.ZoneInfo(name)).utcoffset()
    minutes = int(off.total_seconds()) // 60
    sign = "+" if minutes >= 0 else "-"
    return "%s%02d:%02d" % (sign, abs(minutes) // 60, abs(minutes) % 60)


def get(port, path, method="GET", extra=b"", version=b"HTTP/1.1"):
    with connect(port) as c:
        c.sendall(method.encode() + b" " + path.encode() + b" " + version +
                  b"\r\nHost: 127.0.0.1\r\n" + extra + b"\r\n")
        return read_response(c, head_only=(method == "HEAD"))


def raw_head(port, request):
    """Sends one request and returns (head bytes, body bytes) of the answer,
    the body taken by its Content-Length."""
    with connect(port) as c:
        c.sendall(request)
        buf = b""
        while b"\r\n\r\n" not in buf:
            chunk = c.recv(65536)
            if not chunk:
                break
            buf += chunk
        head, _, body = buf.partition(b"\r\n\r\n")
        m = re.search(rb"\r\nContent-Length: (\d+)", head)
        if m:
            while len(body) < int(m.group(1)):
                chunk = c.recv(65536)
                if not chunk:
                    break
                body += chunk
        return head, body


class Bodies(unittest.TestCase):
    def check_zone(self, tz, suffix):
        with Server(env={"TZ": tz}) as s:
            for path, pattern in body_patterns(suffix).items():
                with self.subTest(tz=tz, path=path):
                    status, fields, body = get(s.port, path)
                    self.assertEqual(status, "HTTP/1.1 200 OK")
                    self.assertRegex(body.decode("ascii"), "^" + pattern + "$")

    def test_bodies_under_utc_end_in_z(self):
        self.check_zone("UTC", "Z")

    def test_bodies_under_tokyo_carry_plus_nine(self):
        self.check_zone("Asia/Tokyo", r"\+09:00")

    def test_bodies_under_new_york_carry_west_offset(self):
        suffix = current_suffix("America/New_York")
        self.assertIn(suffix, ("-05:00", "-04:00"))
        self.check_zone("America/New_York", suffix)

    def test_values_agree_with_the_clock(self):
        with Server(env={"TZ": "Asia/Tokyo"}) as s:
            for _ in range(3):  # retry when a second boundary falls between the two requests
                a = get(s.port, "/gettime")[2].decode()
                b = get(s.port, "/second")[2].decode()
                if a == "$%s$" % b:
                    break
            self.assertEqual(a, "$%s$" % b)
            before = int(time.time() * 1000)
            ms = int(get(s.port, "/ms")[2])
            after = int(time.time() * 1000)
            self.assertLessEqual(before - 1, ms)
            self.assertLessEqual(ms, after + 1)
            now = time.time()
            sec = get(s.port, "/getsecstr")[2].decode()
            parsed = datetime.datetime.fromisoformat(sec)
            self.assertLess(abs(parsed.timestamp() - now), 2)
            self.assertEqual(parsed.utcoffset(), datetime.timedelta(hours=9))
            utc = get(s.port, "/getutcnanostr")[2].decode()
            parsed = datetime.datetime.fromisoformat(re.sub(r"\.\d+", "", utc).replace("Z", "+00:00"))
            self.assertLess(abs(parsed.timestamp() - time.time()), 2)

    def test_whole_second_bodies_have_fixed_length(self):
        for tz, n in (("UTC", 20), ("Asia/Tokyo", 25)):
            with Server(env={"TZ": tz}) as s:
                for path in ("/getsecstr", "/getutcsecstr"):
                    with self.subTest(tz=tz, path=path):
                        want = 20 if path == "/getutcsecstr" else n
                        self.assertEqual(len(get(s.port, path)[2]), want)


class HeaderBlock(unittest.TestCase):
    def test_exact_header_block(self):
        with Server(env={"TZ": "UTC"}) as s:
            for path in PATHS:
                with self.subTest(path=path):
                    head, body = raw_head(s.port, b"GET " + path.encode() +
                                          b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                    lines = head.decode().split("\r\n")
                    self.assertEqual(lines[0], "HTTP/1.1 200 OK")
                    self.assertEqual(lines[1], "Access-Control-Allow-Origin: *")
                    self.assertTrue(lines[2].startswith("Date: "), lines)
                    self.assertRegex(lines[2][6:], IMF_FIXDATE)
                    self.assertEqual(lines[3], "Content-Length: %d" % len(body))
                    self.assertEqual(lines[4], "Content-Type: text/plain; charset=utf-8")
                    self.assertEqual(len(lines), 5, lines)
                    self.assertFalse(body.endswith(b"\n"))

    def test_date_is_now(self):
        with Server() as s:
            date = field(get(s.port, "/second")[1], "Date")
            sent = datetime.datetime.strptime(date, "%a, %d %b %Y %H:%M:%S GMT")
            sent = sent.replace(tzinfo=datetime.timezone.utc)
            self.assertLess(abs(sent.timestamp() - time.time()), 3)

    def test_head_gets_same_header_block_and_no_body(self):
        with Server(env={"TZ": "Asia/Tokyo"}) as s:
            for path, length in (("/second", 10), ("/getsecstr", 25), ("/getutcsecstr", 20)):
                with self.subTest(path=path), connect(s.port) as c:
                    # HEAD then GET on one connection: the GET answer must follow the
                    # HEAD header block directly, so no body bytes were sent.
                    c.sendall(b"HEAD " + path.encode() + b" HTTP/1.1\r\nHost: x\r\n\r\n")
                    status, fields, rest = read_response(c, head_only=True)
                    self.assertEqual(status, "HTTP/1.1 200 OK")
                    self.assertEqual([n for n, _ in fields],
                                     ["Access-Control-Allow-Origin", "Date", "Content-Length", "Content-Type"])
                    self.assertEqual(field(fields, "Content-Length"), str(length))
                    self.assertEqual(field(fields, "Content-Type"), "text/plain; charset=utf-8")
                    c.sendall(b"GET " + path.encode() + b" HTTP/1.1\r\nHost: x\r\n\r\n")
                    status, fields, body = read_response(c)
                    self.assertEqual(status, "HTTP/1.1 200 OK")
                    self.assertEqual(len(body), length)

    def test_every_method_answered(self):
        with Server() as s:
            for method in ("GET", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"):
                for path in ("/second", "/second?x=1"):
                    with self.subTest(method=method, path=path):
                        status, fields, body = get(s.port, path, method)
                        self.assertEqual(status, "HTTP/1.1 200 OK")
                        self.assertRegex(body.decode(), r"^[1-9]\d{9}$")
                        self.assertEqual(field(fields, "Access-Control-Allow-Origin"), "*")
            with connect(s.port) as c:  # a request body changes nothing
                c.sendall(b"POST /second HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc")
                status, fields, body = read_response(c)
                self.assertEqual(status, "HTTP/1.1 200 OK")
                self.assertRegex(body.decode(), r"^[1-9]\d{9}$")

    def test_options_preflight_gets_only_allow_origin(self):
        with Server() as s:
            status, fields, body = get(s.port, "/ms", "OPTIONS",
                                       b"Origin: http://example.com\r\n"
                                       b"Access-Control-Request-Method: GET\r\n")
            self.assertEqual(status, "HTTP/1.1 200 OK")
            self.assertEqual([n for n, _ in fields if n.lower().startswith("access-control")],
                             ["Access-Control-Allow-Origin"])
            self.assertRegex(body.decode(), r"^[1-9]\d{12}$")

    def test_gzip_not_applied_to_time_answers(self):
        with Server(env={"TZ": "UTC"}) as s:
            for path, pattern in body_patterns("Z").items():
                with self.subTest(path=path):
                    status, fields, body = get(s.port, path, extra=b"Accept-Encoding: gzip, deflate\r\n")
                    self.assertIsNone(field(fields, "Content-Encoding"))
                    self.assertRegex(body.decode("ascii"), "^" + pattern + "$")


class Authentication(unittest.TestCase):
    USER, PASSWORD = "admin", "secret"

    def auth(self, user, password):
        return b"Authorization: Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()) + b"\r\n"

    def test_no_credentials_get_exact_401(self):
        with Server(["-user", self.USER, "-pass", self.PASSWORD]) as s:
            for path in PATHS:
                with self.subTest(path=path):
                    head, body = raw_head(s.port, b"GET " + path.encode() + b" HTTP/1.1\r\nHost: x\r\n\r\n")
                    lines = head.decode().split("\r\n")
                    self.assertEqual(lines[0], "HTTP/1.1 401 Unauthorized")
                    self.assertEqual(lines[1:4], [
                        "Content-Type: text/plain; charset=utf-8",
                        'Www-Authenticate: Basic realm="Restricted"',
                        "X-Content-Type-Options: nosniff",
                    ])
                    self.assertRegex(lines[4], r"^Date: ")
                    self.assertEqual(lines[5:], ["Content-Length: 13"])
                    self.assertEqual(body, b"Unauthorized\n")

    def test_basic_credentials_table(self):
        cases = [
            (self.auth("admin", "secret"), 200),
            (self.auth("admin", "secret").replace(b"Basic", b"bAsIc"), 200),
            (self.auth("admin", "wrong"), 401),
            (self.auth("Admin", "secret"), 401),
            (self.auth("admin", "secret").replace(b"Basic ", b"Basic  "), 401),
            (self.auth("admin", "secret").replace(b"Basic", b"Bearer"), 401),
            (b"Authorization: Basic !!!\r\n", 401),
            (b"Authorization: Basic YWRtaW46c2VjcmV0\r\nAuthorization: Basic eDp5\r\n", 200),
            (b"Authorization: Basic eDp5\r\nAuthorization: Basic YWRtaW46c2VjcmV0\r\n", 401),
        ]
        with Server(["-user", self.USER, "-pass", self.PASSWORD]) as s:
            for extra, code in cases:
                with self.subTest(extra=extra):
                    status, fields, body = get(s.port, "/second", extra=extra)
                    self.assertEqual(int(status.split()[1]), code, status)
                    if code == 200:
                        self.assertRegex(body.decode(), r"^[1-9]\d{9}$")
                        self.assertEqual(field(fields, "Access-Control-Allow-Origin"), "*")
                    else:
                        self.assertEqual(body, b"Unauthorized\n")
                        self.assertIsNone(field(fields, "Access-Control-Allow-Origin"))

    def test_curl_basic_auth(self):
        with Server(["-user", self.USER, "-pass", self.PASSWORD]) as s:
            url = "http://127.0.0.1:%d/gettime" % s.port
            ok = subprocess.run(["curl", "-s", "-m", "5", "-u", "admin:secret", url],
                                capture_output=True, timeout=10)
            self.assertRegex(ok.stdout.decode(), r"^\$[1-9]\d*\$$")
            bad = subprocess.run(["curl", "-s", "-m", "5", "-u", "admin:nope", "-w", "%{http_code}", url],
                                 capture_output=True, timeout=10)
            self.assertEqual(bad.stdout, b"Unauthorized\n401")

    def test_log_never_shows_password(self):
        with Server(["-user", self.USER, "-pass", self.PASSWORD]) as s:
            cred = self.auth("admin", "secret")
            for extra in (b"", cred, self.auth("admin", "wrong")):
                get(s.port, "/ms?x=1", extra=extra)
            deadline = time.time() + 5
            while time.time() < deadline:
                requests = [l for l in s.log_lines() if l.startswith("GET ")]
                if len(requests) >= 3:
                    break
                time.sleep(0.02)
            self.assertEqual(requests, ["GET 127.0.0.1 127.0.0.1 /ms?x=1"] * 3)
            text = s.log_text()
            self.assertNotIn("secret", text)
            self.assertNotIn(base64.b64encode(b"admin:secret").decode(), text)
            self.assertNotIn("Basic", text)


class RequestLog(unittest.TestCase):
    def test_log_line_shape(self):
        with Server() as s:
            with connect(s.port) as c:
                c.sendall(b"GET /ms?x=1 HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % s.port)
                read_response(c)
                c.sendall(b"GET /second? HTTP/1.1\r\nHost: h\r\n\r\n")
                read_response(c)
            want = ["GET 127.0.0.1 127.0.0.1:%d /ms?x=1" % s.port, "GET 127.0.0.1 h /second?"]
            lines = s.wait_log(lambda l: l == want[1])
            self.assertEqual([l for l in lines if l.startswith("GET ")], want)


class Clients(unittest.TestCase):
    def test_curl_and_http_client_read_all_endpoints(self):
        with Server(env={"TZ": "Asia/Tokyo"}) as s:
            patterns = body_patterns(r"\+09:00")
            conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=5)
            try:
                for path in PATHS:  # one keep-alive connection for all seven
                    with self.subTest(client="http.client", path=path):
                        conn.request("GET", path)
                        resp = conn.getresponse()
                        body = resp.read().decode()
                        self.assertEqual(resp.status, 200)
                        self.assertEqual(resp.getheader("Content-Type"), "text/plain; charset=utf-8")
                        self.assertEqual(resp.getheader("Content-Length"), str(len(body)))
                        self.assertRegex(body, "^" + patterns[path] + "$")
            finally:
                conn.close()
            for path in PATHS:
                with self.subTest(client="curl", path=path):
                    out = subprocess.run(["curl", "-s", "-m", "5", "-i", "http://127.0.0.1:%d%s" % (s.port, path)],
                                         capture_output=True, timeout=10)
                    self.assertEqual(out.returncode, 0)
                    head, _, body = out.stdout.partition(b"\r\n\r\n")
                    self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\n"), head)
                    self.assertRegex(body.decode(), "^" + patterns[path] + "$")


if __name__ == "__main__":
    unittest.main()
