"""The build folder and CMake's tools, as CTest hands them to the tests."""

import os
import shutil

from harness import BIN

BUILD_DIR = os.environ.get("MERIDIAN_BUILD_DIR", os.path.dirname(os.path.abspath(BIN)))
CMAKE = os.environ.get("MERIDIAN_CMAKE") or shutil.which("cmake") or "cmake"
CPACK = os.environ.get("MERIDIAN_CPACK") or shutil.which("cpack") or "cpack"

# What an installation lays out under its prefix.
INSTALLED = ["bin/meridian", "share/man/man1/meridian.1",
             "lib/systemd/system/meridian.service", "lib/systemd/system/meridian.socket",
             "lib/systemd/system/meridian@.service", "lib/systemd/system/meridian@.socket"]
# The plain service and the template of the instances behind a proxy.
SERVICES = ("meridian.service", "meridian@.service")


def unit_lines(path):
    """The settings of a unit file, comments and blank lines left out."""
    with open(path) as f:
        return [l.strip() for l in f if l.strip() and not l.lstrip().startswith("#")]
