"""The shared fixtures (clients/fixtures) through both clients against the
real daemon: each call must send the fixture's request and come to the
fixture's outcome (reply members, deltas, model names, relayed text or the
error class with its status)."""

from __future__ import annotations

from typing import Any, Dict, List, Tuple

import velto
from velto import wire

from .rig import (FIXTURE_TOKEN, AsyncRigTestCase, RigTestCase, fixtures,
                  script_fixture)


def call_arguments(fixture: Dict[str, Any]) -> Tuple[tuple, Dict[str, Any]]:
    """The positional and keyword arguments of the fixture's call."""
    options = dict(fixture["request"])
    if fixture["call"] == "relay":
        return (options,), {}
    if fixture["call"] == "models":
        options.pop("list_models")
        return (options.pop("provider", None),), options
    options.pop("stream", None)
    return (options.pop("provider"), options.pop("messages"),
            options.pop("model", None)), options


def built_request(fixture: Dict[str, Any]) -> Dict[str, Any]:
    args, options = call_arguments(fixture)
    kind = fixture["call"]
    if kind == "relay":
        return args[0]
    if kind == "models":
        return wire.models_request(args[0], options)
    return wire.chat_request(*args, options, stream=kind == "stream")


class Checks:
    """The outcome checks, shared by the blocking and the asyncio tests."""

    def check_outcome(self, fixture: Dict[str, Any], result: Any,
                      deltas: List[str], error: Any) -> None:
        expect = fixture["expect"]
        if "deltas" in expect:
            self.assertEqual(deltas, expect["deltas"])
        if "error" in expect:
            wanted = expect["error"]
            self.assertIsNotNone(error, "no error raised")
            self.assertIs(type(error), getattr(velto, wanted["class"]))
            for key in ("status", "retry_after", "body"):
                if key in wanted:
                    self.assertEqual(getattr(error, key), wanted[key])
            if "message" in wanted:
                self.assertEqual(str(error), wanted["message"])
            self.assertNotIn(FIXTURE_TOKEN, str(error))
            self.assertNotIn(FIXTURE_TOKEN, repr(error))
            return
        if error is not None:
            raise error
        if "reply" in expect:
            for key, value in expect["reply"].items():
                self.assertEqual(getattr(result, key), value, key)
        if "models" in expect:
            self.assertEqual(result, expect["models"])
        if "relay" in expect:
            self.assertEqual(result, expect["relay"])
        if "info" in expect:
            if expect["info"] is None:
                self.assertIsNone(result)
            else:
                for key, value in expect["info"].items():
                    self.assertEqual(result[key], value, key)


class FixturesTest(RigTestCase, Checks):
    def test_each_fixture_sends_its_request(self) -> None:
        for fixture in fixtures():
            with self.subTest(fixture["name"]):
                self.assertEqual(built_request(fixture), fixture["request"])

    def test_each_fixture_through_the_client(self) -> None:
        client = velto.Client(self.rig.socket, timeout=10)
        for fixture in fixtures():
            with self.subTest(fixture["name"]):
                script_fixture(self.rig, fixture)
                args, options = call_arguments(fixture)
                result, deltas, error = None, [], None
                try:
                    if fixture["call"] == "stream":
                        with client.stream(*args, **options) as stream:
                            for piece in stream:
                                deltas.append(piece)
                        result = stream.reply
                    else:
                        result = getattr(client, fixture["call"])(
                            *args, **options)
                except velto.VeltoError as raised:
                    error = raised
                self.check_outcome(fixture, result, deltas, error)


class AsyncFixturesTest(AsyncRigTestCase, Checks):
    async def test_each_fixture_through_the_async_client(self) -> None:
        client = velto.AsyncClient(self.rig.socket, timeout=10)
        for fixture in fixtures():
            with self.subTest(fixture["name"]):
                script_fixture(self.rig, fixture)
                args, options = call_arguments(fixture)
                result, deltas, error = None, [], None
                try:
                    if fixture["call"] == "stream":
                        stream = client.stream(*args, **options)
                        async for piece in stream:
                            deltas.append(piece)
                        result = stream.reply
                    else:
                        result = await getattr(client, fixture["call"])(
                            *args, **options)
                except velto.VeltoError as raised:
                    error = raised
                self.check_outcome(fixture, result, deltas, error)
