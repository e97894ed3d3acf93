"""Frames the daemon of this tree does not send on its own (clients/fixtures/
replay/frames.json: members other versions add, cut and broken frames),
replayed by a stand-in on a socket, through both clients."""

from __future__ import annotations

import json
import socket
import struct
import tempfile
import threading
import unittest
from pathlib import Path
from typing import Any, Dict, List

import velto

from .rig import FIXTURES
from .test_fixtures import Checks

HI = [{"role": "user", "content": "Hi"}]


def replayed_cases() -> List[Dict[str, Any]]:
    path = FIXTURES / "replay" / "frames.json"
    return json.loads(path.read_text(encoding="utf-8"))["cases"]


def wire_bytes(frames: List[Any]) -> bytes:
    out = b""
    for frame in frames:
        if isinstance(frame, str):
            payload = frame.encode("utf-8")
            out += struct.pack(">I", len(payload)) + payload
        else:
            out += bytes.fromhex(frame["hex"])
    return out


def receive(connection: socket.socket, count: int) -> bytes:
    data = b""
    while len(data) < count:
        piece = connection.recv(count - len(data))
        if not piece:
            break
        data += piece
    return data


# What the stand-in says of itself when a client asks which rows it has.
INFO = {"name": "veltod", "version": "0.2.0", "protocol": 2,
        "providers": [{"name": "openai", "default_model": "m",
                       "has_key": False}]}


class Replayer:
    """Takes one connection, reads the request frame, sends data, closes;
    with answer_info, an info request on a connection before that one is
    answered first, as the daemon would."""

    def __init__(self, data: bytes, leave_request_unread: bool = False,
                 answer_info: bool = True):
        self._directory = tempfile.TemporaryDirectory()
        self.path = str(Path(self._directory.name) / "replay.sock")
        self._listener = socket.socket(socket.AF_UNIX)
        self._listener.bind(self.path)
        self._listener.listen(1)
        self._thread = threading.Thread(
            target=self._serve, args=(data, leave_request_unread, answer_info))
        self._thread.start()

    def _serve(self, data: bytes, leave_request_unread: bool,
               answer_info: bool) -> None:
        self._listener.settimeout(10)
        if answer_info:
            connection, _ = self._listener.accept()
            with connection:
                connection.settimeout(10)
                (length,) = struct.unpack(">I", receive(connection, 4))
                receive(connection, length)
                payload = json.dumps(INFO).encode()
                connection.sendall(struct.pack(">I", len(payload)) + payload)
        connection, _ = self._listener.accept()
        with connection:
            connection.settimeout(10)
            (length,) = struct.unpack(">I", receive(connection, 4))
            if not leave_request_unread:
                receive(connection, length)
            try:
                connection.sendall(data)
            except OSError:
                pass  # the client gave up first (a frame over its cap)

    def close(self) -> None:
        self._thread.join(10)
        self._listener.close()
        self._directory.cleanup()


def call_with(client: Any, kind: str) -> Any:
    if kind == "models":
        return client.models("openai")
    if kind == "relay":
        return client.relay({"provider": "openai", "command": None})
    if kind == "info":
        return client.info()
    if kind == "stream":
        return client.stream("openai", HI)
    return client.chat("openai", HI)


class ReplayedTest(unittest.TestCase, Checks):
    def test_each_replayed_case_through_the_client(self) -> None:
        for case in replayed_cases():
            with self.subTest(case["name"]):
                replayer = Replayer(wire_bytes(case["frames"]),
                                    case.get("leave_request_unread", False),
                                    case["call"] != "info")
                client = velto.Client(replayer.path, timeout=10)
                result, deltas, error = None, [], None
                try:
                    if case["call"] == "stream":
                        stream = call_with(client, "stream")
                        for piece in stream:
                            deltas.append(piece)
                        result = stream.reply
                    else:
                        result = call_with(client, case["call"])
                except velto.VeltoError as raised:
                    error = raised
                finally:
                    replayer.close()
                self.check_outcome(case, result, deltas, error)


class AsyncReplayedTest(unittest.IsolatedAsyncioTestCase, Checks):
    async def test_each_replayed_case_through_the_async_client(self) -> None:
        for case in replayed_cases():
            with self.subTest(case["name"]):
                replayer = Replayer(wire_bytes(case["frames"]),
                                    case.get("leave_request_unread", False),
                                    case["call"] != "info")
                client = velto.AsyncClient(replayer.path, timeout=10)
                result, deltas, error = None, [], None
                try:
                    if case["call"] == "stream":
                        stream = call_with(client, "stream")
                        async for piece in stream:
                            deltas.append(piece)
                        result = stream.reply
                    else:
                        result = await call_with(client, case["call"])
                except velto.VeltoError as raised:
                    error = raised
                finally:
                    replayer.close()
                self.check_outcome(case, result, deltas, error)


class UnknownProviderTest(unittest.IsolatedAsyncioTestCase):
    """The daemon's rows are asked once per client; a provider not among
    them is refused with nothing sent. The stand-in answers one info
    request and then one chat: asking again, or sending the refused
    request, would leave nothing for the last chat."""

    def test_refused_before_sending_the_rows_asked_once(self) -> None:
        replayer = Replayer(wire_bytes(['{"content":"hello"}']))
        client = velto.Client(replayer.path, timeout=10)
        try:
            for _ in range(2):
                with self.assertRaises(velto.UnknownProvider) as raised:
                    client.chat("opnai", HI)
                self.assertEqual(raised.exception.known, ["openai"])
                self.assertIsInstance(raised.exception,
                                      velto.ClosedWithoutReply)
            self.assertEqual(client.chat("openai", HI).text, "hello")
        finally:
            replayer.close()

    async def test_the_async_client_likewise(self) -> None:
        replayer = Replayer(wire_bytes(['{"content":"hello"}']))
        client = velto.AsyncClient(replayer.path, timeout=10)
        try:
            for _ in range(2):
                with self.assertRaises(velto.UnknownProvider):
                    await client.chat("opnai", HI)
            reply = await client.chat("openai", HI)
            self.assertEqual(reply.text, "hello")
        finally:
            replayer.close()
