"""velto chat on a real terminal: two exchanges of one conversation, an
answer cancelled with Ctrl-C between them (the chat goes on), Ctrl-C at the
prompt, /model, a line continued with a backslash, Ctrl-D to end; keys typed
while an answer arrives, and Ctrl-C while velto is held away from its read. A
stand-in daemon on a Unix socket answers the info request and each chat as
the test scripts it; velto runs in a pseudo-terminal that is its controlling
terminal.

Usage: python3 chat_test.py (VELTO_BINARY names velto)."""

import fcntl
import json
import os
import queue
import signal
import socket
import sqlite3
import stat
import struct
import tempfile
import termios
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

STOP_OUTPUT, INTERRUPT, END = b"\x13", b"\x03", b"\x04"  # Ctrl-S, -C, -D


class ScriptedDaemon:
    """Serves connections one after another: info requests at once, each
    chat with the next list of steps: a frame to send, an Event to wait for,
    or None: hold the connection until the client hangs up. Every chat
    request is put on self.chats."""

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
                    if isinstance(step, threading.Event):
                        step.wait(TIMEOUT)
                        continue
                    connection.sendall(frame(step))

    def close(self):
        self.listener.close()


class ChatOnTerminal:
    """velto chat -p ollama on a pseudo-terminal. The test holds both
    sides: it types on one, and asks the other how much velto has not read
    yet."""

    def __init__(self, test, answers):
        home = tempfile.TemporaryDirectory()
        test.addCleanup(home.cleanup)
        self.home = home.name
        sock = os.path.join(self.home, "s.sock")
        self.daemon = ScriptedDaemon(sock, answers)
        test.addCleanup(self.daemon.close)
        self.test = test
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "TERM": "dumb",
            "XDG_CONFIG_HOME": os.path.join(self.home, "config"),
            "XDG_STATE_HOME": os.path.join(self.home, "state"),
            "VELTO_SOCKET": sock,
        }
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        self.terminal, self.inner = os.openpty()
        test.addCleanup(os.close, self.terminal)
        test.addCleanup(os.close, self.inner)
        self.settings = termios.tcgetattr(self.inner)
        self.pid = os.fork()
        if self.pid == 0:
            try:
                os.close(self.terminal)
                os.login_tty(self.inner)
                os.execve(VELTO, [VELTO, "chat", "-p", "ollama"], env)
            finally:
                os._exit(127)
        self.deadline = time.monotonic() + TIMEOUT
        self.shown = b""
        self.pending = b""  # shown after the text last waited for

    def wait_for(self, text):
        while text not in self.pending and time.monotonic() < self.deadline:
            seen = read_until(self.terminal, text, time.monotonic() + 0.1)
            self.shown += seen
            self.pending += seen
        self.test.assertIn(text, self.pending, self.shown)
        self.pending = self.pending[self.pending.index(text) + len(text):]

    def type(self, keys):
        os.write(self.terminal, keys)

    def type_line(self, text):
        self.type(text + b"\r")

    def unread(self):
        """How many typed bytes velto has not read yet."""
        count = fcntl.ioctl(self.inner, termios.FIONREAD, b"\0\0\0\0")
        return struct.unpack("i", count)[0]

    def wait_until(self, condition, what):
        while not condition() and time.monotonic() < self.deadline:
            time.sleep(0.01)
        self.test.assertTrue(condition(), what)

    def assert_ended_well(self, why):
        """velto ends (after why) with status 0 and gives the terminal back
        as it found it."""
        while True:
            done, status = os.waitpid(self.pid, os.WNOHANG)
            if done:
                break
            if time.monotonic() > self.deadline:
                os.kill(self.pid, 9)
                os.waitpid(self.pid, 0)
                self.test.fail("velto chat did not end on %s: %r" %
                               (why, self.shown))
            self.shown += read_until(self.terminal, b"\x00",
                                     time.monotonic() + 0.1)
        self.test.assertTrue(os.WIFEXITED(status), status)
        self.test.assertEqual(os.WEXITSTATUS(status), 0, self.shown)
        self.test.assertEqual(termios.tcgetattr(self.inner), self.settings)


class ChatTest(unittest.TestCase):
    def test_two_turns_a_cancelled_answer_and_a_model_change(self):
        chat = ChatOnTerminal(self, [
            [{"delta": "Hi "}, {"delta": "there"},
             {"content": "Hi there",
              "usage": {"input_tokens": 5, "output_tokens": 2}}],
            [{"delta": "Once upon"}, None],
            [{"content": "done"}],
        ])
        daemon = chat.daemon
        chat.wait_for(b"Chat with ollama, model llama3 (default).")
        chat.wait_for(b"> ")
        # Ctrl-C at the prompt drops what was typed, not the chat.
        chat.type(b"draft")
        chat.wait_for(b"draft")
        chat.type(INTERRUPT)
        chat.wait_for(b"> ")
        chat.type_line(b"hello")
        chat.wait_for(b"Hi there")
        first = daemon.chats.get(timeout=TIMEOUT)
        self.assertIs(first["stream"], True)
        self.assertEqual(first["messages"],
                         [{"role": "user", "content": "hello"}])

        # Ctrl-C while the answer comes: velto hangs up, the chat goes on.
        chat.wait_for(b"> ")
        chat.type_line(b"tell me a story")
        chat.wait_for(b"Once upon")
        chat.type(INTERRUPT)
        chat.wait_for(b"answer cancelled")
        self.assertTrue(daemon.hung_up.wait(TIMEOUT))
        chat.wait_for(b"> ")
        chat.type_line(b"/model big-one")
        chat.wait_for(b"model big-one on ollama")
        chat.wait_for(b"> ")
        chat.type_line(b"line one \\")
        chat.wait_for(b"... ")
        chat.type_line(b"line two")
        chat.wait_for(b"done")
        chat.wait_for(b"> ")
        chat.type(END)  # at an empty prompt
        chat.assert_ended_well("Ctrl-D")

        # The cancelled exchange is not part of the conversation.
        daemon.chats.get(timeout=1)  # the cancelled one
        last = daemon.chats.get(timeout=1)
        self.assertEqual(last["model"], "big-one")
        self.assertEqual(last["messages"], [
            {"role": "user", "content": "hello"},
            {"role": "assistant", "content": "Hi there"},
            {"role": "user", "content": "line one \nline two"},
        ])

        state = os.path.join(chat.home, "state", "velto")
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

    def test_keys_typed_while_an_answer_arrives_wait_for_the_prompt(self):
        # A line and Ctrl-D typed ahead: the line is the next prompt, shown
        # once, and Ctrl-D then ends the chat.
        go_on = threading.Event()
        chat = ChatOnTerminal(self, [
            [{"delta": "Once upon"}, go_on, {"content": "Once upon a time"}],
            [{"content": "The end"}],
        ])
        chat.wait_for(b"> ")
        chat.type_line(b"tell me a story")
        chat.wait_for(b"Once upon")
        chat.type(b"and then?\r" + END)
        chat.wait_until(lambda: chat.unread() >= len(b"and then?\n"),
                        "the typed keys reach the terminal")
        go_on.set()
        chat.wait_for(b"The end")
        chat.assert_ended_well("a Ctrl-D typed ahead")
        self.assertEqual(chat.shown.count(b"and then?"), 1, chat.shown)
        chat.daemon.chats.get(timeout=1)
        second = chat.daemon.chats.get(timeout=1)
        self.assertEqual(second["messages"][-1],
                         {"role": "user", "content": "and then?"})

    def test_ctrl_c_while_the_prompt_is_held_writing(self):
        # Ctrl-S holds velto's output: the key velto takes, it cannot echo,
        # so Ctrl-C comes while velto is away from its read. velto is
        # stopped while the key is typed, so that the key is seen to wait
        # before velto takes it.
        chat = ChatOnTerminal(self, [[{"content": "Hi there"}]])
        chat.wait_for(b"> ")
        os.kill(chat.pid, signal.SIGSTOP)
        os.waitpid(chat.pid, os.WUNTRACED)
        chat.type(STOP_OUTPUT + b"x")
        chat.wait_until(lambda: chat.unread() == 1, "the key waits")
        os.kill(chat.pid, signal.SIGCONT)
        chat.wait_until(lambda: chat.unread() == 0, "velto takes the key")
        chat.type(INTERRUPT)  # the terminal lets the output go again too
        chat.wait_for(b"> ")
        chat.type_line(b"hello")
        chat.wait_for(b"Hi there")
        self.assertEqual(chat.daemon.chats.get(timeout=1)["messages"],
                         [{"role": "user", "content": "hello"}])
        chat.wait_for(b"> ")
        chat.type(END)
        chat.assert_ended_well("Ctrl-D")


if __name__ == "__main__":
    unittest.main()
