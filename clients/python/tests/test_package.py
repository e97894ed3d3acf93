"""The package builds without network access from the build tools at hand
(Debian's python3-setuptools and python3-wheel): the build backend that
pip install --no-build-isolation runs, called directly; and the README's
command for a machine that reaches no package index installs it into a
virtual environment."""

from __future__ import annotations

import shutil
import subprocess
import sys
import tempfile
import unittest
import os
import zipfile
from pathlib import Path

PROJECT = Path(__file__).resolve().parents[1]
SYSTEM_PYTHON = "/usr/bin/python3"


def copy_of_project(directory: str) -> Path:
    """A copy, so that a build leaves nothing in the source tree."""
    source = Path(directory) / "velto"
    shutil.copytree(PROJECT, source,
                    ignore=shutil.ignore_patterns("tests", "build",
                                                  "*.egg-info"))
    return source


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
            source = copy_of_project(directory)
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

    def test_the_offline_command_installs_it_into_a_virtual_environment(self):
        # The README's command: a virtual environment that sees the
        # system's packages (Debian's python3-venv, python3-setuptools and
        # python3-wheel), and pip told to build with them and fetch nothing.
        probe = subprocess.run(
            [SYSTEM_PYTHON, "-c", "import ensurepip, setuptools, wheel"],
            capture_output=True) if os.path.exists(SYSTEM_PYTHON) else None
        if probe is None or probe.returncode != 0:
            self.skipTest("no system python3 with venv, setuptools and wheel")
        with tempfile.TemporaryDirectory() as directory:
            source = copy_of_project(directory)
            venv = Path(directory) / "venv"
            subprocess.run([SYSTEM_PYTHON, "-m", "venv",
                            "--system-site-packages", str(venv)],
                           check=True, capture_output=True)
            environment = dict(os.environ, PIP_DISABLE_PIP_VERSION_CHECK="1",
                               PIP_NO_CACHE_DIR="1")
            environment.pop("PYTHONPATH", None)
            installed = subprocess.run(
                [str(venv / "bin" / "pip"), "install", "--no-build-isolation",
                 "--no-index", str(source)],
                capture_output=True, text=True, env=environment)
            self.assertEqual(installed.returncode, 0, installed.stderr)
            found = subprocess.run(
                [str(venv / "bin" / "python"), "-c",
                 "import velto; print(velto.__file__)"],
                cwd=directory, check=True, capture_output=True, text=True,
                env=environment)
            self.assertTrue(found.stdout.startswith(str(venv)), found.stdout)
