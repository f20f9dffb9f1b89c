"""cpack -G DEB from the build folder: the package holds what an installation
holds, depends on zlib and carries proper maintainer fields."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from install_support import BUILD_DIR, CPACK, INSTALLED, SERVICES, unit_lines


@unittest.skipUnless(shutil.which("dpkg-deb"), "dpkg-deb not installed")
class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.out = tempfile.mkdtemp(prefix="meridian-deb-")
        r = subprocess.run([CPACK, "-G", "DEB", "-B", cls.out], cwd=BUILD_DIR,
                           capture_output=True, text=True, timeout=240)
        assert r.returncode == 0, r.stdout + r.stderr
        debs = [f for f in os.listdir(cls.out) if f.endswith(".deb")]
        assert len(debs) == 1, debs
        cls.deb = os.path.join(cls.out, debs[0])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.out)

    def dpkg_deb(self, *args):
        r = subprocess.run(["dpkg-deb", *args, self.deb], capture_output=True, text=True,
                           timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def test_contents(self):
        files = [line.split()[-1] for line in self.dpkg_deb("-c").splitlines()
                 if not line.startswith("d")]
        self.assertEqual(sorted(files), sorted("./usr/" + f for f in INSTALLED))

    def test_control_fields(self):
        fields = dict(re.findall(r"^(\S+): (.*)$", self.dpkg_deb("-f"), re.M))
        self.assertEqual(fields["Package"], "meridian")
        self.assertRegex(fields["Version"], r"^\d+\.\d+\.\d+$")
        self.assertRegex(fields["Maintainer"], r"^[^<>]+ <[^@<>\s]+@[^@<>\s]+>$")
        self.assertEqual(fields["Section"], "httpd")
        self.assertTrue(fields["Description"])
        depends = [d.split()[0] for d in fields["Depends"].split(", ")]
        self.assertIn("zlib1g", depends)
        arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True)
        if arch.returncode == 0:
            self.assertEqual(fields["Architecture"], arch.stdout.strip())

    def test_unpacked_files_work(self):
        root = os.path.join(self.out, "root")
        subprocess.run(["dpkg-deb", "-x", self.deb, root], check=True, timeout=60)
        for name in SERVICES:
            service = unit_lines(os.path.join(root, "usr/lib/systemd/system", name))
            self.assertIn("ExecStart=/usr/bin/meridian -r /srv/meridian", service)
        r = subprocess.run([os.path.join(root, "usr/bin/meridian"), "-h"], capture_output=True,
                           text=True, timeout=10)
        self.assertEqual(r.returncode, 0)
        self.assertIn("-user string", r.stderr)


if __name__ == "__main__":
    unittest.main()
