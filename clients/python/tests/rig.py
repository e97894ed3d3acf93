"""The real daemon and the fake provider for these tests, through
tests/support/daemon_rig (built with the daemon), and the shared fixtures."""

from __future__ import annotations

import json
import os
import subprocess
import unittest
from pathlib import Path
from typing import Any, Dict, List

REPO = Path(__file__).resolve().parents[3]
FIXTURES = REPO / "clients" / "fixtures"
# The token every fixture sends; no error text may show it.
FIXTURE_TOKEN = "sk-fixture-secret"


def rig_program() -> str:
    named = os.environ.get("VELTO_TEST_RIG")
    if named:
        return named
    return str(REPO / "build" / "tests" / "daemon_rig")


def fixtures() -> List[Dict[str, Any]]:
    found = []
    for path in sorted(FIXTURES.glob("*.json")):
        fixture = json.loads(path.read_text(encoding="utf-8"))
        fixture["name"] = path.stem
        found.append(fixture)
    return found


class Rig:
    """daemon_rig running: .socket is the daemon's; commands go to the
    fake provider's control channel."""

    def __init__(self) -> None:
        program = rig_program()
        if not os.access(program, os.X_OK):
            raise unittest.SkipTest(
                f"{program} is not built (VELTO_TEST_RIG names it)")
        self._process = subprocess.Popen(
            [program], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            text=True, encoding="utf-8")
        ready = json.loads(self._process.stdout.readline() or "{}")
        if "socket" not in ready:
            self.stop()
            raise RuntimeError(f"daemon_rig did not start: {ready}")
        self.socket: str = ready["socket"]

    def command(self, **command: Any) -> Dict[str, Any]:
        self._process.stdin.write(json.dumps(command) + "\n")
        self._process.stdin.flush()
        answer = json.loads(self._process.stdout.readline())
        if not answer.get("ok"):
            raise RuntimeError(f"daemon_rig: {answer}")
        return answer

    def script(self, method: str, path: str, answer: Dict[str, Any]) -> None:
        self.command(cmd="script", method=method, path=path, answer=answer)

    def reset(self) -> None:
        self.command(cmd="reset")

    def requests(self) -> List[Dict[str, Any]]:
        return self.command(cmd="requests")["requests"]

    def daemon_stderr(self) -> str:
        return self.command(cmd="stderr")["text"]

    def stop(self) -> int:
        """Stops the daemon; its exit status (0 when it ended cleanly)."""
        self._process.stdin.close()
        status = self._process.wait(timeout=30)
        self._process.stdout.close()
        return status


class RigTestCase(unittest.TestCase):
    """Tests sharing one daemon; the fake forgets its scripts before each."""

    rig: Rig

    @classmethod
    def setUpClass(cls) -> None:
        cls.rig = Rig()

    @classmethod
    def tearDownClass(cls) -> None:
        assert cls.rig.stop() == 0, "veltod did not exit cleanly"

    def setUp(self) -> None:
        self.rig.reset()


class AsyncRigTestCase(unittest.IsolatedAsyncioTestCase):
    rig: Rig

    @classmethod
    def setUpClass(cls) -> None:
        cls.rig = Rig()

    @classmethod
    def tearDownClass(cls) -> None:
        assert cls.rig.stop() == 0, "veltod did not exit cleanly"

    def setUp(self) -> None:
        self.rig.reset()


def script_fixture(rig: Rig, fixture: Dict[str, Any]) -> None:
    rig.reset()
    for step in fixture["script"]:
        rig.script(step["method"], step["path"], step["answer"])
