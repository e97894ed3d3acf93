"""velto on a real terminal: Ctrl-C while an answer streams ends the line
and exits 130. A stand-in daemon on a Unix socket sends the first piece and
then holds the answer; velto runs in a pseudo-terminal that is its
controlling terminal, so Ctrl-C there is the terminal's own SIGINT.

Usage: python3 interrupt_test.py (VELTO_BINARY names velto)."""

import json
import os
import pty
import select
import socket
import sqlite3
import struct
import tempfile
import threading
import time
import unittest

VELTO = os.environ.get("VELTO_BINARY", "velto")
TIMEOUT = 10


def frame(payload):
    data = json.dumps(payload).encode()
    return struct.pack(">I", len(data)) + data


class HoldingDaemon:
    """Answers one chat with a delta frame, then holds the connection."""

    def __init__(self, path):
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        self.listener.listen(1)
        self.connection = None
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        self.connection, _ = self.listener.accept()
        header = self.connection.recv(4, socket.MSG_WAITALL)
        (length,) = struct.unpack(">I", header)
        self.connection.recv(length, socket.MSG_WAITALL)
        self.connection.sendall(frame({"delta": "Hel"}))

    def close(self):
        if self.connection is not None:
            self.connection.close()
        self.listener.close()


def read_until(fd, wanted, deadline):
    """What the terminal shows until wanted appears (or the deadline)."""
    seen = b""
    while wanted not in seen and time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.1)
        if ready:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk
    return seen


class InterruptTest(unittest.TestCase):
    def test_ctrl_c_mid_stream_ends_the_line_and_exits_130(self):
        with tempfile.TemporaryDirectory() as home:
            daemon = HoldingDaemon(os.path.join(home, "s.sock"))
            self.addCleanup(daemon.close)
            env = {
                "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                "HOME": home,
                "XDG_CONFIG_HOME": os.path.join(home, "config"),
                "XDG_STATE_HOME": os.path.join(home, "state"),
                "VELTO_SOCKET": os.path.join(home, "s.sock"),
                "VELTO_PROVIDER": "ollama",
            }
            for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
                if name in os.environ:
                    env[name] = os.environ[name]
            pid, terminal = pty.fork()
            if pid == 0:
                os.execve(VELTO, [VELTO, "hi"], env)
            deadline = time.monotonic() + TIMEOUT
            shown = read_until(terminal, b"Hel", deadline)
            self.assertIn(b"Hel", shown)
            os.write(terminal, b"\x03")  # Ctrl-C, as typed
            rest = b""
            while time.monotonic() < deadline:
                chunk = read_until(terminal, b"\x00", time.monotonic() + 0.2)
                rest += chunk
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    break
            else:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                self.fail("velto did not end on Ctrl-C")
            rest += read_until(terminal, b"\x00", time.monotonic() + 0.2)
            os.close(terminal)
            self.assertTrue(os.WIFEXITED(status), status)
            self.assertEqual(os.WEXITSTATUS(status), 130)
            # The terminal echoes ^C; the line of text is ended after it.
            self.assertTrue((shown + rest).endswith(b"\r\n"), shown + rest)
            history = os.path.join(home, "state", "velto", "history.db")
            if os.path.exists(history):
                with sqlite3.connect(history) as db:
                    stored = db.execute("SELECT count(*) FROM exchanges")
                    self.assertEqual(stored.fetchone()[0], 0,
                                     "an interrupted exchange was stored")


if __name__ == "__main__":
    unittest.main()
