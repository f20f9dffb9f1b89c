"""Hostile request targets against the resource directory: nothing outside
the root is ever served (except through a symbolic link placed inside it on
purpose), and no method changes anything on disk."""

import os
import shutil
import tempfile
import unittest

from harness import Server
from test_files import NOT_FOUND, PLAIN, http, write

SECRET = b"TOP-SECRET-7f3a9c1e-do-not-serve\n"
SERVER_ERROR = b"500 Internal Server Error\n"


def snapshot(top):
    """Every entry under top with its kind, mtime and content."""
    state = {}
    for d, dirs, files in os.walk(top):
        for name in dirs + files:
            p = os.path.join(d, name)
            st = os.lstat(p)
            if os.path.islink(p):
                state[p] = ("link", os.readlink(p), st.st_mtime_ns)
            elif os.path.isdir(p):
                state[p] = ("dir", st.st_mtime_ns, st.st_mode)
            else:
                with open(p, "rb") as f:
                    state[p] = ("file", st.st_mtime_ns, st.st_mode, f.read())
    st = os.stat(top)
    state[top] = ("dir", st.st_mtime_ns, st.st_mode)
    return state


class Traversal(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="meridian-trav-")
        cls.root = os.path.join(cls.tmp, "root")
        write(os.path.join(cls.tmp, "secret.txt"), SECRET)
        write(os.path.join(cls.root, "a.txt"), b"public a\n")
        write(os.path.join(cls.root, "a", "b.txt"), b"public b\n")
        write(os.path.join(cls.root, "docs", "index.html"), b"<p>docs</p>\n")
        os.symlink("../secret.txt", os.path.join(cls.root, "outlink.txt"))
        os.symlink("..", os.path.join(cls.root, "updir"))
        cls.server = Server(["-r", cls.root])

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.tmp)

    def req(self, target, method="GET", **kw):
        r = http(self.server.port, target, method=method, **kw)
        self.assertNotIn(SECRET.strip(), r.body, "secret served for %r" % target)
        return r

    def test_hostile_targets_never_reach_outside_the_root(self):
        dots_5000 = "/" + "../" * 1663 + "secret.txt"
        long_name = "/" + "a" * 4999
        redirect = (301, "/secret.txt")
        cases = [
            ("/../secret.txt", redirect),
            ("/%2e%2e/secret.txt", redirect),
            ("/%2e%2e%2fsecret.txt", redirect),
            ("/..%2fsecret.txt", redirect),
            ("/.%2e/secret.txt", redirect),
            ("/a/%2e%2e/%2e%2e/secret.txt", redirect),
            ("/a/b.txt/../../../secret.txt", redirect),
            ("//secret.txt", redirect),
            ("///../secret.txt", redirect),
            ("http://x/../secret.txt", redirect),
            ("http://x/%2e%2e/%2e%2e/secret.txt", redirect),
            (dots_5000, redirect),
            ("/%252e%252e/secret.txt", (404, None)),
            ("/%252e%252e%252fsecret.txt", (404, None)),
            ("/..\\secret.txt", (404, None)),
            ("/%5c..%5csecret.txt", (404, None)),
            ("/a/..%5c..%5csecret.txt", (404, None)),
            ("/secret.txt", (404, None)),
            ("/..", (301, "/")),
            ("/%00", (500, None)),
            ("/a%00b", (500, None)),
            ("/../secret.txt%00.html", (301, "/secret.txt%00.html")),
            ("/secret.txt%00.html", (500, None)),
            (long_name, (500, None)),
        ]
        followed = {"/secret.txt": 404, "/": 200, "/secret.txt%00.html": 500}
        self.assertEqual(len(dots_5000), 5000)
        self.assertEqual(len(long_name), 5000)
        for target, (status, location) in cases:
            for method in ("GET", "HEAD", "POST"):
                with self.subTest(target=target[:60], method=method):
                    r = self.req(target, method)
                    self.assertEqual(r.status, status)
                    if status == 301:
                        self.assertEqual(r.get("Location"), location)
                        again = self.req(location, method)  # follow the router's redirect
                        self.assertEqual(again.status, followed[location])
                    elif method != "HEAD":
                        self.assertEqual(r.get("Content-Type"), PLAIN)
                        self.assertEqual(r.body, NOT_FOUND if status == 404 else SERVER_ERROR)

    def test_followed_redirects_end_in_not_found(self):
        for start in ["/../secret.txt", "/%2e%2e%2fsecret.txt", "//secret.txt"]:
            with self.subTest(target=start):
                r = self.req(start)
                self.assertEqual(r.status, 301)
                r = self.req(r.get("Location"))
                self.assertEqual((r.status, r.body), (404, NOT_FOUND))

    def test_symlinks_inside_root_are_followed(self):
        for target in ["/outlink.txt", "/updir/secret.txt"]:
            with self.subTest(target=target):
                r = http(self.server.port, target)
                self.assertEqual((r.status, r.body), (200, SECRET))
        # dot segments in the request still cannot climb above the link's parent
        r = self.req("/updir/../secret.txt")
        self.assertEqual((r.status, r.get("Location")), (301, "/secret.txt"))

    def test_no_method_changes_the_disk(self):
        before = snapshot(self.tmp)
        cases = [
            ("PUT", "/new.txt", b"created?", 404),
            ("PUT", "/a.txt", b"overwritten?", 200),
            ("POST", "/a.txt", b"appended?", 200),
            ("PATCH", "/a.txt", b"patched?", 200),
            ("DELETE", "/a.txt", b"", 200),
            ("DELETE", "/a/", b"", 200),
            ("DELETE", "/docs/index.html", b"", 301),
            ("MKCOL", "/newdir", b"", 404),
            ("MKCOL", "/newdir/", b"", 404),
            ("PUT", "/a/new.txt", b"x" * 100_000, 404),
            ("MOVE", "/a.txt", b"", 200),
            ("COPY", "/a/b.txt", b"", 200),
            ("PUT", "/../evil.txt", b"outside?", 301),
            ("PUT", "/outlink.txt", b"through the link?", 200),
            ("DELETE", "/updir/secret.txt", b"", 200),
        ]
        for method, target, body, status in cases:
            with self.subTest(method=method, target=target):
                headers = ["Destination: http://test/moved.txt"] if method in ("MOVE", "COPY") else []
                r = http(self.server.port, target, method=method, body=body, headers=headers)
                self.assertEqual(r.status, status)
        self.assertEqual(snapshot(self.tmp), before)


if __name__ == "__main__":
    unittest.main()
