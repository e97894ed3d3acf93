"""Behaviour beyond the fixtures, against the real daemon: streaming as the
provider sends, large replies and the frame cap, the daemon missing, time
limits and abandoned requests, for both clients."""

from __future__ import annotations

import asyncio
import json
import os
import socket
import tempfile
import time
import unittest
from typing import Any, Dict
from unittest import mock

import velto

from .rig import AsyncRigTestCase, Rig, RigTestCase

CHAT_PATH = "/v1/chat/completions"
HI = [{"role": "user", "content": "Hi"}]
BIG_TEXT = "0123456789abcdef" * (10 * 1024 * 1024 // 16)  # 10 MiB


def event(delta: Dict[str, Any], finish: Any = None) -> Dict[str, Any]:
    chunk = {"choices": [{"delta": delta, "finish_reason": finish}]}
    return {"body": f"data: {json.dumps(chunk)}\n\n"}


def answer(text: str) -> Dict[str, Any]:
    return {"body": json.dumps(
        {"choices": [{"message": {"content": text},
                      "finish_reason": "stop"}]})}


# The rest of the answer waits for the test to release it.
HELD_STREAM = {"chunks": [
    event({"content": "first "}),
    dict(event({"content": "second"}, "stop"), hold=True),
    {"body": "data: [DONE]\n\n"},
]}


def wait_until(rig: Rig, condition: Any, timeout: float = 10) -> None:
    deadline = time.monotonic() + timeout
    while not condition(rig.requests()):
        if time.monotonic() > deadline:
            raise AssertionError("the fake provider never saw it")
        time.sleep(0.02)


def aborted(requests: Any) -> bool:
    # Over HTTP/1.1 (the plain "ollama" row) an abandoned transfer closes
    # its connection at once; HTTP/2 resets the stream only with the
    # connection's next traffic.
    return len(requests) == 1 and requests[0]["aborted"]


class ClientTest(RigTestCase):
    def client(self, **settings: Any) -> velto.Client:
        settings.setdefault("timeout", 10)
        return velto.Client(self.rig.socket, **settings)

    def test_stream_gives_the_first_piece_before_the_rest_is_sent(self):
        self.rig.script("POST", CHAT_PATH, HELD_STREAM)
        stream = self.client().stream("openai", HI, token="t")
        self.assertEqual(next(stream), "first ")  # the rest is held back
        self.rig.command(cmd="release")

        def rest():
            reply = yield from stream
            return reply

        pieces = rest()
        self.assertEqual(list(pieces), ["second"])
        self.assertEqual(stream.reply.text, "first second")
        self.assertEqual(stream.reply.finish_reason, "stop")

    def test_closing_a_stream_abandons_the_provider_transfer(self):
        self.rig.script("POST", CHAT_PATH, HELD_STREAM)
        with self.client().stream("ollama", HI) as stream:
            self.assertEqual(next(stream), "first ")
        wait_until(self.rig, aborted)
        self.assertIsNone(stream.reply)

    def test_a_10_mib_reply_and_the_frame_cap(self):
        self.rig.script("POST", CHAT_PATH, answer(BIG_TEXT))
        self.assertEqual(self.client().chat("openai", HI).text, BIG_TEXT)
        small = self.client(max_frame_bytes=1024 * 1024)
        with self.assertRaisesRegex(velto.TransportError, "over the"):
            small.chat("openai", HI)

    def test_a_request_over_10_mib_is_refused_without_a_reply(self):
        messages = [{"role": "user", "content": "x" * (10 * 1024 * 1024)}]
        with self.assertRaises(velto.ClosedWithoutReply):
            self.client().chat("openai", messages)

    def test_no_daemon(self):
        with tempfile.TemporaryDirectory() as directory:
            missing = os.path.join(directory, "velto.sock")
            with mock.patch.dict(os.environ, {"VELTO_SOCKET": missing}):
                with self.assertRaises(velto.DaemonNotRunning) as raised:
                    velto.Client().models()
            self.assertIn(missing, str(raised.exception))
            # A socket file nobody listens on, left by a killed daemon.
            with socket.socket(socket.AF_UNIX) as stale:
                stale.bind(missing)
            with self.assertRaises(velto.DaemonNotRunning):
                velto.Client(missing).chat("openai", HI)

    def test_timeout_ends_the_request(self):
        # The first piece shows the transfer under way; the held rest never
        # comes within the time limit.
        self.rig.script("POST", CHAT_PATH, HELD_STREAM)
        stream = self.client(timeout=0.5).stream("ollama", HI)
        self.assertEqual(next(stream), "first ")
        started = time.monotonic()
        with self.assertRaises(velto.Timeout) as raised:
            next(stream)
        self.assertLess(time.monotonic() - started, 5)
        self.assertIsInstance(raised.exception, TimeoutError)
        self.assertIsInstance(raised.exception, velto.TransportError)
        wait_until(self.rig, aborted)

    def test_info_is_the_daemons_or_none(self):
        info = self.client().info()
        if info is not None:
            self.assertEqual(info["name"], "veltod")
            self.assertIsInstance(info["protocol"], int)


    def test_a_row_of_the_providers_file_is_named_like_any(self):
        # The rig's daemon has one, "own", under /own/v1.
        self.rig.script("POST", "/own/v1/chat/completions",
                        answer("from own"))
        client = self.client()
        self.assertEqual(client.chat("own", HI, token="t").text, "from own")
        self.assertEqual([seen["path"] for seen in self.rig.requests()],
                         ["/own/v1/chat/completions"])
        with self.assertRaises(velto.UnknownProvider) as raised:
            client.chat("own2", HI)
        self.assertEqual(raised.exception.known[-2:], ["mlx", "own"])
        self.assertEqual(len(self.rig.requests()), 1)


class AsyncClientTest(AsyncRigTestCase):
    def client(self, **settings: Any) -> velto.AsyncClient:
        settings.setdefault("timeout", 10)
        return velto.AsyncClient(self.rig.socket, **settings)

    async def test_stream_gives_the_first_piece_before_the_rest_is_sent(self):
        self.rig.script("POST", CHAT_PATH, HELD_STREAM)
        async with self.client().stream("openai", HI, token="t") as stream:
            pieces = stream.__aiter__()
            self.assertEqual(await pieces.__anext__(), "first ")
            self.rig.command(cmd="release")
            self.assertEqual([piece async for piece in pieces], ["second"])
        self.assertEqual(stream.reply.text, "first second")

    async def test_a_10_mib_reply_and_the_frame_cap(self):
        self.rig.script("POST", CHAT_PATH, answer(BIG_TEXT))
        reply = await self.client().chat("openai", HI)
        self.assertEqual(reply.text, BIG_TEXT)
        small = self.client(max_frame_bytes=1024 * 1024)
        with self.assertRaisesRegex(velto.TransportError, "over the"):
            await small.chat("openai", HI)

    async def test_a_request_over_10_mib_is_refused_without_a_reply(self):
        messages = [{"role": "user", "content": "x" * (10 * 1024 * 1024)}]
        with self.assertRaises(velto.ClosedWithoutReply):
            await self.client().chat("openai", messages)

    async def test_cancelling_a_call_abandons_the_provider_transfer(self):
        self.rig.script("POST", CHAT_PATH, {"never": True})
        call = asyncio.ensure_future(self.client().chat("ollama", HI))
        await asyncio.get_running_loop().run_in_executor(
            None, wait_until, self.rig, lambda seen: len(seen) == 1)
        call.cancel()
        with self.assertRaises(asyncio.CancelledError):
            await call
        await asyncio.get_running_loop().run_in_executor(
            None, wait_until, self.rig, aborted)

    async def test_timeout_and_no_daemon(self):
        self.rig.script("POST", CHAT_PATH, {"never": True})
        with self.assertRaises(velto.Timeout):
            await self.client(timeout=0.3).chat("openai", HI)
        with tempfile.TemporaryDirectory() as directory:
            with self.assertRaises(velto.DaemonNotRunning):
                await velto.AsyncClient(
                    os.path.join(directory, "none")).models()


if __name__ == "__main__":
    unittest.main()
