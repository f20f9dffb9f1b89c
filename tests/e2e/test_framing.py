"""Request framing at the edges, over raw sockets: requests that can never become
valid, chunked bodies that break the rules, bodies past the discard limit, and
padding before the request line."""

import socket
import time
import unittest

from harness import Server, connect, field, is_open, read_response, read_until_close, send_background

BAD_REQUEST = (b"HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
               b"Connection: close\r\n\r\n400 Bad Request")
GET_SECOND = b"GET /second HTTP/1.1\r\nHost: x\r\n\r\n"


class Framing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def exchange_without_end(self, data, timeout=3):
        """Sends `data` and keeps the sending side open: the answer must come from
        what was sent alone."""
        with connect(self.server.port) as s:
            s.sendall(data)
            return read_until_close(s, timeout)

    def test_request_line_that_cannot_become_valid_is_refused_at_once(self):
        cases = {
            "tls_client_hello": bytes.fromhex("160301020001000001fc0303") + b"\x00" * 32,
            "binary_method": b"\x00\x01\x02 / HTTP/1.1",
            "space_first": b" GET / HTTP/1.1\r\n",
            "method_with_slash": b"GE/T / HTTP/1.1\r\nHost: x\r\n",
            "bad_version_text": b"GET / HTTX/1.1\r\nHost: x\r\n",
        }
        for name, data in cases.items():
            with self.subTest(name):
                self.assertEqual(self.exchange_without_end(data), BAD_REQUEST)

    def test_chunked_bodies_that_break_the_rules_get_raw_400(self):
        head = b"POST /second HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        cases = {
            "bare_lf_after_size": b"5\nhello\r\n0\r\n\r\n",
            "bare_lf_after_data": b"5\r\nhello\n0\r\n\r\n",
            "extension_without_name": b"5;\r\nhello\r\n0\r\n\r\n",
            "extension_with_control_byte": b"5;a=\x01\r\nhello\r\n0\r\n\r\n",
            "extension_with_open_quote": b'5;a="x\r\nhello\r\n0\r\n\r\n',
            "trailer_without_colon": b"0\r\nNoColon\r\n\r\n",
            "trailer_space_before_colon": b"0\r\nX-T : 1\r\n\r\n",
            "trailer_control_byte": b"0\r\nX-T: a\x01b\r\n\r\n",
        }
        for name, body in cases.items():
            with self.subTest(name):
                got = self.exchange_without_end(head + body + GET_SECOND)
                self.assertEqual(got, BAD_REQUEST)

    def test_valid_chunk_extensions_and_trailers_are_accepted(self):
        body = (b'5;name;a=b;q="quoted \\" value"\r\nhello\r\n'
                b"0\r\nX-Checksum: abc\r\nOther:\r\n\r\n")
        with connect(self.server.port) as s:
            s.sendall(b"POST /second HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                      + body + GET_SECOND)
            for _ in range(2):
                status, fields, _ = read_response(s)
                self.assertEqual(status, "HTTP/1.1 200 OK")
                self.assertIsNone(field(fields, "Connection"))

    def test_chunked_body_past_the_limit_closes_after_the_answer(self):
        big_chunk = b"%x\r\n" % (256 * 1024 + 1) + b"a" * (256 * 1024 + 1) + b"\r\n0\r\n\r\n"
        trailers = b"0\r\n" + b"X-Pad: " + b"p" * 100 + b"\r\n" + (b"X-Pad: " + b"p" * 100 + b"\r\n") * 3000
        for name, body in {"one_large_chunk": big_chunk, "many_trailer_lines": trailers}.items():
            with self.subTest(name), connect(self.server.port) as s:
                s.sendall(b"POST /second HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n")
                sender = send_background(s, body)
                status, fields, _ = read_response(s)
                self.assertEqual(status, "HTTP/1.1 200 OK")
                self.assertEqual(field(fields, "Connection"), "close")
                read_until_close(s)
                sender.join(5)

    def test_empty_lines_before_the_request_line(self):
        with connect(self.server.port) as s:
            s.sendall(b"\r\n" * 10000 + GET_SECOND)
            status, _, body = read_response(s)
            self.assertEqual(status, "HTTP/1.1 200 OK")
            self.assertTrue(is_open(s))
        with connect(self.server.port) as s:
            sender = send_background(s, b"\r\n" * 600000)
            answer = read_until_close(s)
            sender.join(5)
            self.assertTrue(answer.startswith(b"HTTP/1.1 431 Request Header Fields Too Large\r\n"),
                            answer[:80])

    def test_head_in_small_pieces_is_served(self):
        with connect(self.server.port) as s:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            head = b"GET /second HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"y" * 20000 + b"\r\n\r\n"
            for i in range(0, len(head), 100):
                s.sendall(head[i:i + 100])
            status, _, _ = read_response(s)
            self.assertEqual(status, "HTTP/1.1 200 OK")

    def test_lingering_close_reads_what_the_client_still_sends(self):
        # The client goes on sending after its head was refused; it still reads the
        # whole answer and then the end of the stream, not a reset.
        with connect(self.server.port) as s:
            sender = send_background(s, b"X" * (1100 * 1024) + b"\r\n\r\n" + b"Y" * (2 << 20))
            answer = read_until_close(s, timeout=5)
            sender.join(5)
        self.assertTrue(answer.startswith(b"HTTP/1.1 431 "), answer[:60])
        self.assertTrue(answer.endswith(b"431 Request Header Fields Too Large"))


if __name__ == "__main__":
    unittest.main()
