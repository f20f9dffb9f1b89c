"""Process life of meridian: start-up lines, zone report, options, listening
errors and the end of the wait on a termination signal."""

import datetime
import re
import signal
import socket
import time
import unittest
import zoneinfo

from harness import BIN, STAMP, Server, connect, free_port, read_response

USAGE = (
    "Usage of %s:\n"
    "  -p string\n"
    "    \tserver port default 9090 (default \"9090\")\n"
    "  -pass string\n"
    "    \tauth password\n"
    "  -r string\n"
    "    \tres dir (default \"./\")\n"
    "  -user string\n"
    "    \tauth user\n" % BIN
)

UTC_ZONE_LINE = "time zone name: [UTC], offset: [0], location: [UTC]"


def zone_line(name, location):
    now = datetime.datetime.now(zoneinfo.ZoneInfo(name))
    offset = int(now.utcoffset().total_seconds())
    return "time zone name: [%s], offset: [%d], location: [%s]" % (now.tzname(), offset, location)


def host_zone_is_utc():
    try:
        with open("/etc/localtime", "rb") as f:
            data = f.read()
    except OSError:
        return False
    return data.rstrip(b"\n").endswith(b"\nUTC0")


def wait_exit(server, timeout=10):
    try:
        return server.proc.wait(timeout=timeout)
    except Exception:
        raise AssertionError("process did not exit; log: %r" % server.log_text())


def split_stderr(text):
    """First stamped line (stamp removed) and the rest of stderr verbatim."""
    first, _, rest = text.partition("\n")
    m = STAMP.match(first.encode())
    assert m, first
    return first[20:], rest


class StartUpLines(unittest.TestCase):
    def check_start_lines(self, lines, port, config):
        self.assertGreaterEqual(len(lines), 4, lines)
        self.assertTrue(lines[0].startswith("time zone name: ["), lines)
        self.assertEqual(lines[1], config)
        rest = lines[2:]
        if rest[0].startswith("localIps: "):
            m = re.fullmatch(r"localIps: \[([0-9. ]+)\], use first: ([0-9.]+)", rest[0])
            self.assertIsNotNone(m, rest[0])
            ips = m.group(1).split(" ")
            self.assertEqual(ips[0], m.group(2))
            for ip in ips:
                socket.inet_aton(ip)
                self.assertEqual(len(ip.split(".")), 4, ip)
                self.assertFalse(ip.startswith("127."), ip)
            first = m.group(2)
            rest = rest[1:]
        else:
            first = ""
        self.assertEqual(rest[:2], ["start server :%s" % port, "http://%s:%s" % (first, port)])
        return rest[2:]

    def test_start_lines_in_order(self):
        with Server() as s:
            lines = s.wait_log(lambda l: l.startswith("http://"))
            extra = self.check_start_lines(lines, s.port, "resDir: [./], user: [], password: []")
            self.assertEqual(extra, [])

    def test_configuration_line_masks_password(self):
        password = "hunter2-Pw9"
        with Server(["-r", "/tmp", "-user", "admin", "-pass", password]) as s:
            lines = s.wait_log(lambda l: l.startswith("http://"))
            self.assertRegex(lines[1], r"^resDir: \[/tmp\], user: \[admin\], password: \[.+\]$")
            self.check_start_lines(lines, s.port, lines[1])
            # a request with the password in it must not bring it to the log either
            with connect(s.port) as c:
                c.sendall(b"GET /second HTTP/1.1\r\nHost: x\r\n\r\n")
                read_response(c)
            s.wait_log(lambda l: l.startswith("GET "))
            self.assertNotIn(password, s.log_text())
            self.assertNotIn(password.encode(), s.stdout_bytes())
            self.assertEqual(s.stop(), 0)

    def test_user_without_password_shows_empty_password(self):
        with Server(["-user", "admin"]) as s:
            lines = s.wait_log(lambda l: l.startswith("http://"))
            self.assertEqual(lines[1], "resDir: [./], user: [admin], password: []")


class ZoneReport(unittest.TestCase):
    def zone_of(self, tz):
        with Server(env={"TZ": tz}) as s:
            return s.wait_log(lambda l: l.startswith("http://"))[0]

    def test_unset_tz_on_utc_host_reads_local(self):
        if not host_zone_is_utc():
            self.skipTest("/etc/localtime is not UTC on this host")
        with Server(env={"TZ": None}) as s:
            lines = s.wait_log(lambda l: l.startswith("http://"))
        self.assertEqual(lines[0], "time zone name: [UTC], offset: [0], location: [Local]")

    def test_tz_values(self):
        berlin = "/usr/share/zoneinfo/Europe/Berlin"
        cases = [
            ("", UTC_ZONE_LINE),
            ("UTC", UTC_ZONE_LINE),
            (":UTC", UTC_ZONE_LINE),
            ("No/Such_Zone", UTC_ZONE_LINE),
            ("/no/such/zone/file", UTC_ZONE_LINE),
            ("America/New_York", zone_line("America/New_York", "America/New_York")),
            ("Asia/Tokyo", "time zone name: [JST], offset: [32400], location: [Asia/Tokyo]"),
            (":Asia/Tokyo", "time zone name: [JST], offset: [32400], location: [Asia/Tokyo]"),
            (berlin, zone_line("Europe/Berlin", berlin)),
        ]
        for tz, want in cases:
            with self.subTest(tz=tz):
                self.assertEqual(self.zone_of(tz), want)

    def test_tz_path_to_etc_localtime_reads_local(self):
        if not host_zone_is_utc():
            self.skipTest("/etc/localtime is not UTC on this host")
        self.assertEqual(self.zone_of("/etc/localtime"),
                         "time zone name: [UTC], offset: [0], location: [Local]")

    def test_west_zone_offset_is_negative(self):
        line = self.zone_of("America/New_York")
        self.assertRegex(line, r"offset: \[-1[48]000\]")


class Signals(unittest.TestCase):
    def test_termination_signal_during_wait_exits_zero_silently(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGQUIT):
            with self.subTest(sig=sig.name), Server() as s:
                s.wait_log(lambda l: l.startswith("http://"))
                with connect(s.port) as c:  # the service answers before the signal
                    c.sendall(b"GET /second HTTP/1.1\r\nHost: x\r\n\r\n")
                    self.assertEqual(read_response(c)[0], "HTTP/1.1 200 OK")
                s.wait_log(lambda l: l.startswith("GET "))
                time.sleep(0.2)  # the start lines may come before the main task waits
                before = s.log_text()
                s.proc.send_signal(sig)
                self.assertEqual(wait_exit(s), 0)
                self.assertEqual(s.log_text(), before)
                self.assertEqual(s.stdout_bytes(), b"")

    def test_signal_with_open_connection_still_exits_zero(self):
        with Server() as s:
            with connect(s.port) as c:
                c.sendall(b"GET /second HTTP/1.1\r\nHo")  # half a request, left hanging
                time.sleep(0.2)
                s.proc.send_signal(signal.SIGTERM)
                self.assertEqual(wait_exit(s), 0)

    def test_sigint_ignored_at_start_still_ends_wait(self):
        with Server(preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN)) as s:
            s.wait_log(lambda l: l.startswith("http://"))
            time.sleep(0.2)  # the start lines may come before the main task waits
            before = s.log_text()
            s.proc.send_signal(signal.SIGINT)
            self.assertEqual(wait_exit(s), 0)
            self.assertEqual(s.log_text(), before)


class CommandLine(unittest.TestCase):
    def run_to_end(self, args):
        with Server(args, wait=False) as s:
            status = wait_exit(s)
            return status, s.log_text(), s.stdout_bytes()

    def test_help_request_prints_usage_and_exits_zero(self):
        for args in (["-h"], ["--help"], ["-help=x"], ["-p", "80", "-h"], ["--h=1", "-x"]):
            with self.subTest(args=args):
                status, err, out = self.run_to_end(args)
                self.assertEqual(status, 0)
                self.assertEqual(out, b"")
                first, rest = split_stderr(err)
                self.assertTrue(first.startswith("time zone name: ["), first)
                self.assertEqual(rest, USAGE)
                self.assertNotIn("resDir:", err)

    def test_command_line_errors_exit_two(self):
        cases = [
            (["-x"], "flag provided but not defined: -x"),
            (["-P", "80"], "flag provided but not defined: -P"),
            (["-port=80"], "flag provided but not defined: -port"),
            (["-p"], "flag needs an argument: -p"),
            (["-user"], "flag needs an argument: -user"),
            (["---p"], "bad flag syntax: ---p"),
            (["-=80"], "bad flag syntax: -=80"),
            (["-x", "-h"], "flag provided but not defined: -x"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                status, err, out = self.run_to_end(args)
                self.assertEqual(status, 2)
                self.assertEqual(out, b"")
                first, rest = split_stderr(err)
                self.assertTrue(first.startswith("time zone name: ["), first)
                self.assertEqual(rest, message + "\n" + USAGE)

    def test_option_forms_set_the_port(self):
        cases = [
            lambda p: ["-p", p],
            lambda p: ["-p=" + p],
            lambda p: ["--p", p],
            lambda p: ["--p=" + p],
            lambda p: ["-p", "1", "-p", p],
            lambda p: ["-p", p, "serve", "-p", "1"],
        ]
        for make in cases:
            port = str(free_port())
            args = make(port)
            with self.subTest(args=args), Server(args, wait=False) as s:
                s.port = int(port)  # the later -p wins over the harness's own
                s.wait_listening()
                lines = s.wait_log(lambda l: l.startswith("http://"))
                self.assertIn("start server :%s" % port, lines)
                with socket.create_connection(("127.0.0.1", int(port)), timeout=5) as c:
                    c.sendall(b"GET /second HTTP/1.1\r\nHost: x\r\n\r\n")
                    self.assertEqual(read_response(c)[0], "HTTP/1.1 200 OK")


class ListenErrors(unittest.TestCase):
    def check_listen_error(self, port, message):
        with Server(port=port, wait=False) as s:
            lines = s.wait_log(lambda l: l == message)
            self.assertEqual(lines[-3], "start server :%s" % port)
            self.assertRegex(lines[-2], r"^http://[0-9.]*:%s$" % re.escape(str(port)))
            self.assertEqual(lines[-1], message)
            time.sleep(0.3)
            self.assertIsNone(s.proc.poll(), "process ended after a listening error")
            self.assertEqual(s.log_lines()[-1], message)
            self.assertEqual(s.stop(signal.SIGTERM), 0)

    def test_bad_port_texts(self):
        cases = [
            ("70000", "listen tcp: address 70000: invalid port"),
            ("abc", "listen tcp: address tcp/abc: unknown port"),
            ("1:2", "listen tcp: address :1:2: too many colons in address"),
            ("8]0", "listen tcp: address :8]0: unexpected ']' in address"),
        ]
        for port, message in cases:
            with self.subTest(port=port):
                self.check_listen_error(port, message)

    def test_port_in_use(self):
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as taken:
            taken.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            taken.bind(("::", 0))
            taken.listen(1)
            port = taken.getsockname()[1]
            self.check_listen_error(port, "listen tcp :%d: bind: address already in use" % port)


if __name__ == "__main__":
    unittest.main()
