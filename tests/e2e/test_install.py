"""cmake --install: the binary, the man page and the systemd units, under any prefix
and DESTDIR; the man page renders cleanly and the units pass systemd's checks."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import BIN
from install_support import BUILD_DIR, CMAKE, INSTALLED, SERVICES, unit_lines

TIME_PATHS = ["/gettime", "/second", "/ms", "/getnanostr", "/getsecstr", "/getutcnanostr",
              "/getutcsecstr"]


def install(prefix, destdir=None):
    env = dict(os.environ)
    env.pop("DESTDIR", None)
    if destdir:
        env["DESTDIR"] = destdir
    r = subprocess.run([CMAKE, "--install", BUILD_DIR, "--prefix", prefix], env=env,
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr


class Install(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="meridian-install-")
        self.addCleanup(shutil.rmtree, self.root)

    def test_destdir_and_prefixes(self):
        for prefix in ("/usr", "/usr/local", "/opt/meridian"):
            with self.subTest(prefix=prefix):
                dest = os.path.join(self.root, prefix.strip("/").replace("/", "_"))
                install(prefix, dest)
                base = dest + prefix
                found = sorted(os.path.relpath(os.path.join(d, f), base)
                               for d, _, files in os.walk(dest) for f in files)
                self.assertEqual(found, sorted(INSTALLED))
                self.assertTrue(os.access(os.path.join(base, "bin/meridian"), os.X_OK))
                for name in SERVICES:
                    service = unit_lines(os.path.join(base, "lib/systemd/system", name))
                    self.assertIn("ExecStart=%s/bin/meridian -r /srv/meridian" % prefix, service)

    def test_installed_binary_runs(self):
        install(self.root)
        r = subprocess.run([os.path.join(self.root, "bin/meridian"), "-h"],
                           capture_output=True, text=True, timeout=10)
        self.assertEqual(r.returncode, 0)
        self.assertIn("-user string", r.stderr)


class ManPage(unittest.TestCase):
    page = os.path.join(os.path.dirname(__file__), "../../doc/meridian.1")

    @unittest.skipUnless(shutil.which("groff"), "groff not installed")
    def test_groff_finds_nothing_to_warn_about(self):
        r = subprocess.run(["groff", "-man", "-ww", "-z", self.page], capture_output=True,
                           text=True, timeout=30)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))

    @unittest.skipUnless(shutil.which("man"), "man not installed")
    def test_man_renders_every_section(self):
        env = dict(os.environ, MANWIDTH="80", MAN_KEEP_FORMATTING="0")
        r = subprocess.run(["man", "-l", self.page], capture_output=True, text=True,
                           timeout=30, env=env)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        text = re.sub(r".\x08", "", r.stdout)
        for section in ("NAME", "SYNOPSIS", "OPTIONS", "TIME PATHS", "RESOURCE DIRECTORY",
                        "AUTHENTICATION", "LOG", "SOCKET ACTIVATION", "SIGNALS",
                        "EXIT STATUS", "ENVIRONMENT", "FILES", "EXAMPLES"):
            self.assertRegex(text, re.compile("^" + section + "$", re.M))

    def test_documents_every_option_and_time_path(self):
        usage = subprocess.run([BIN, "-h"], capture_output=True, text=True, timeout=10).stderr
        options = re.findall(r"^  (-\w+) string$", usage, re.M)
        self.assertEqual(len(options), 4, usage)
        with open(self.page) as f:
            page = f.read().replace("\\-", "-")
        for option in options:
            self.assertRegex(page, re.compile(r"^\.BI " + option + " ", re.M))
        for path in TIME_PATHS:
            self.assertRegex(page, re.compile(r"^\.B " + path + "$", re.M))


class Units(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="meridian-units-")
        self.addCleanup(shutil.rmtree, self.root)
        install(self.root)  # no DESTDIR: ExecStart names a binary that exists
        self.units = os.path.join(self.root, "lib/systemd/system")

    @unittest.skipUnless(shutil.which("systemd-analyze"), "systemd-analyze not installed")
    def test_systemd_analyze_verify_is_clean(self):
        """The plain units, and an instance of the templates (systemd reads the
        template for it, the instance name in place of %i)."""
        env = dict(os.environ, MANPATH=os.path.join(self.root, "share/man"))
        for units in (("meridian.socket", "meridian.service"),
                      ("meridian@9091.socket", "meridian@9091.service")):
            with self.subTest(units[0]):
                r = subprocess.run(["systemd-analyze", "verify", *units], cwd=self.units,
                                   env=env, capture_output=True, text=True, timeout=60)
                self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))

    def test_sockets_and_hardening(self):
        """meridian.socket takes clients on every address; an instance's socket on
        127.0.0.1 alone, at the port that names it. Each service is started by its
        own socket and runs with the same hardening."""
        for name, lines in (("meridian.socket", ("ListenStream=9090", "BindIPv6Only=both")),
                            ("meridian@.socket", ("ListenStream=127.0.0.1:%i",))):
            socket_unit = unit_lines(os.path.join(self.units, name))
            for line in lines + ("WantedBy=sockets.target",):
                self.assertIn(line, socket_unit, name)
        for name, socket_unit in zip(SERVICES, ("meridian.socket", "meridian@%i.socket")):
            service = unit_lines(os.path.join(self.units, name))
            for line in ("Requires=" + socket_unit, "After=" + socket_unit, "Also=" + socket_unit,
                         "DynamicUser=yes", "NoNewPrivileges=yes",
                         "ProtectSystem=strict", "ProtectHome=yes", "PrivateTmp=yes",
                         "PrivateDevices=yes", "CapabilityBoundingSet=",
                         "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK",
                         "SystemCallFilter=@system-service", "LimitNOFILE=65536"):
                self.assertIn(line, service, name)


if __name__ == "__main__":
    unittest.main()
