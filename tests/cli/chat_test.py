"""velto chat on a real terminal: two exchanges of one conversation, an
answer cancelled with Ctrl-C between them (the chat goes on), Ctrl-C at the
prompt, /model, a line continued with a backslash, Ctrl-D to end. A stand-in daemon on a Unix
socket answers the info request and each chat as the test scripts it; velto
runs in a pseudo-terminal that is its controlling terminal.

Usage: python3 chat_test.py (VELTO_BINARY names velto)."""

import json
import os
import pty
import queue
import socket
import sqlite3
import stat
import struct
import tempfile
import threading
import time
import unittest

from interrupt_test import frame, read_until

VELTO = os.environ.get("VELTO_BINARY", "velto")
TIMEOUT = 10

INFO = {"name": "veltod", "version": "0", "protocol": 2,
        "features": ["info", "stream"],
        "providers": [{"name": "ollama", "default_model": "llama3",
                       "has_key": False}]}


class ScriptedDaemon:
    """Serves connections one after another: info requests at once, each
    chat with the next list of frames (None: hold the connection until the
    client hangs up). Every chat request is put on self.chats."""

    def __init__(self, path, answers):
        self.answers = list(answers)
        self.chats = queue.Queue()
        self.hung_up = threading.Event()
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        self.listener.listen(4)
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            with connection:
                header = connection.recv(4, socket.MSG_WAITALL)
                (length,) = struct.unpack(">I", header)
                request = json.loads(connection.recv(length, socket.MSG_WAITALL))
                if request.get("info") is True:
                    connection.sendall(frame(INFO))
                    continue
                self.chats.put(request)
                for step in self.answers.pop(0):
                    if step is None:
                        if connection.recv(1) == b"":
                            self.hung_up.set()
                        break
                    connection.sendall(frame(step))

    def close(self):
        self.listener.close()


class ChatTest(unittest.TestCase):
    def test_two_turns_a_cancelled_answer_and_a_model_change(self):
        with tempfile.TemporaryDirectory() as home:
            sock = os.path.join(home, "s.sock")
            daemon = ScriptedDaemon(sock, [
                [{"delta": "Hi "}, {"delta": "there"},
                 {"content": "Hi there",
                  "usage": {"input_tokens": 5, "output_tokens": 2}}],
                [{"delta": "Once upon"}, None],
                [{"content": "done"}],
            ])
            self.addCleanup(daemon.close)
            env = {
                "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                "HOME": home,
                "TERM": "dumb",
                "XDG_CONFIG_HOME": os.path.join(home, "config"),
                "XDG_STATE_HOME": os.path.join(home, "state"),
                "VELTO_SOCKET": sock,
            }
            for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
                if name in os.environ:
                    env[name] = os.environ[name]
            pid, terminal = pty.fork()
            if pid == 0:
                os.execve(VELTO, [VELTO, "chat", "-p", "ollama"], env)
            deadline = time.monotonic() + TIMEOUT
            shown = b""
            pending = b""  # shown after the text last waited for

            def wait_for(text):
                nonlocal shown, pending
                while text not in pending and time.monotonic() < deadline:
                    seen = read_until(terminal, text, time.monotonic() + 0.1)
                    shown += seen
                    pending += seen
                self.assertIn(text, pending, shown)
                pending = pending[pending.index(text) + len(text):]

            def type_line(text):
                os.write(terminal, text + b"\r")

            wait_for(b"Chat with ollama, model llama3 (default).")
            wait_for(b"> ")
            # Ctrl-C at the prompt drops what was typed, not the chat.
            os.write(terminal, b"draft")
            wait_for(b"draft")
            os.write(terminal, b"\x03")
            wait_for(b"> ")
            type_line(b"hello")
            wait_for(b"Hi there")
            first = daemon.chats.get(timeout=TIMEOUT)
            self.assertIs(first["stream"], True)
            self.assertEqual(first["messages"],
                             [{"role": "user", "content": "hello"}])

            # Ctrl-C while the answer comes: velto hangs up, the chat goes on.
            wait_for(b"> ")
            type_line(b"tell me a story")
            wait_for(b"Once upon")
            os.write(terminal, b"\x03")
            wait_for(b"answer cancelled")
            self.assertTrue(daemon.hung_up.wait(TIMEOUT))
            wait_for(b"> ")
            type_line(b"/model big-one")
            wait_for(b"model big-one on ollama")
            wait_for(b"> ")
            type_line(b"line one \\")
            wait_for(b"... ")
            type_line(b"line two")
            wait_for(b"done")
            wait_for(b"> ")
            os.write(terminal, b"\x04")  # Ctrl-D at an empty prompt
            while True:
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    break
                if time.monotonic() > deadline:
                    os.kill(pid, 9)
                    os.waitpid(pid, 0)
                    self.fail("velto chat did not end on Ctrl-D: %r" % shown)
                read_until(terminal, b"\x00", time.monotonic() + 0.1)
            os.close(terminal)
            self.assertTrue(os.WIFEXITED(status), status)
            self.assertEqual(os.WEXITSTATUS(status), 0, shown)

            # The cancelled exchange is not part of the conversation.
            daemon.chats.get(timeout=1)  # the cancelled one
            last = daemon.chats.get(timeout=1)
            self.assertEqual(last["model"], "big-one")
            self.assertEqual(last["messages"], [
                {"role": "user", "content": "hello"},
                {"role": "assistant", "content": "Hi there"},
                {"role": "user", "content": "line one \nline two"},
            ])

            state = os.path.join(home, "state", "velto")
            with sqlite3.connect(os.path.join(state, "history.db")) as db:
                rows = db.execute(
                    "SELECT conversation, model, prompt, input_tokens "
                    "FROM exchanges ORDER BY id").fetchall()
            self.assertEqual(len(rows), 2, rows)
            self.assertEqual(rows[0][0], rows[1][0])
            self.assertEqual(rows[0][1:], ("llama3", "hello", 5))
            self.assertEqual(rows[1][1:],
                             ("big-one", "line one \nline two", None))
            # The typed lines are kept for the next chat, privately.
            inputs = os.path.join(state, "chat_history")
            self.assertEqual(stat.S_IMODE(os.stat(inputs).st_mode), 0o600)
            with open(inputs, "rb") as kept:
                self.assertIn(b"hello", kept.read())


if __name__ == "__main__":
    unittest.main()
