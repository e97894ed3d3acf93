"""The package builds without network access from the build tools at hand
(Debian's python3-setuptools and python3-wheel): the build backend that
pip install --no-build-isolation runs, called directly."""

from __future__ import annotations

import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile
from pathlib import Path

PROJECT = Path(__file__).resolve().parents[1]



def builder() -> str:
    """This interpreter, else the system's, when it has the build tools."""
    for python in (sys.executable, "/usr/bin/python3"):
        try:
            subprocess.run([python, "-c", "import setuptools, wheel"],
                           check=True, capture_output=True)
            return python
        except (OSError, subprocess.CalledProcessError):
            continue
    return ""


class PackageTest(unittest.TestCase):
    def test_the_wheel_builds_offline_and_holds_the_package(self):
        python = builder()
        if not python:
            self.skipTest("no python3 with setuptools and wheel")
        with tempfile.TemporaryDirectory() as directory:
            # A copy, so the build leaves nothing in the source tree.
            source = Path(directory) / "velto"
            shutil.copytree(PROJECT, source,
                            ignore=shutil.ignore_patterns("tests", "build",
                                                          "*.egg-info"))
            subprocess.run(
                [python, "-c", "import sys\n"
                 "from setuptools import build_meta\n"
                 "build_meta.build_wheel(sys.argv[1])", directory],
                cwd=source, check=True, capture_output=True)
            wheels = list(Path(directory).glob("velto-*.whl"))
            self.assertEqual(len(wheels), 1)
            names = set(zipfile.ZipFile(wheels[0]).namelist())
            for module in ("__init__", "client", "aio", "reply", "wire",
                           "errors"):
                self.assertIn(f"velto/{module}.py", names)
            self.assertIn("velto/py.typed", names)
