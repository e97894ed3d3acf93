"""The asyncio client: the same calls as Client, awaited."""

from __future__ import annotations

import asyncio
from typing import Any, Dict, List, Optional

from . import wire
from .client import Messages
from .errors import (ClosedWithoutReply, DaemonNotRunning, Timeout,
                     TransportError, UnknownProvider)
from .reply import (Reply, delta_of, error_of, is_daemon_error, models_of,
                    parse_frame, reply_of, secrets_of)


# Bytes read ahead of what the caller asked for before reading pauses.
_READ_AHEAD = 1 << 20


class _Receiver(asyncio.Protocol):
    """The connection's bytes as they come. Unlike asyncio's StreamReader,
    which drops what it holds once the peer resets the connection, a reset
    here only ends the bytes: a daemon that closes with the request unread
    resets the connection right after a whole reply."""

    def __init__(self) -> None:
        self.transport: Optional[asyncio.Transport] = None
        self._buffer = bytearray()
        self._wanted = 0
        self._ended = False
        self._error: Optional[BaseException] = None
        self._waiter: Optional[asyncio.Future] = None
        self._paused = False

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        self.transport = transport  # type: ignore[assignment]

    def data_received(self, data: bytes) -> None:
        self._buffer += data
        if (len(self._buffer) >= self._wanted + _READ_AHEAD
                and not self._paused and self.transport is not None):
            self.transport.pause_reading()
            self._paused = True
        self._wake()

    def eof_received(self) -> bool:
        self._ended = True
        self._wake()
        return False

    def connection_lost(self, error: Optional[BaseException]) -> None:
        self._ended = True
        # A reset or a broken pipe means the daemon closed: the bytes end.
        if not isinstance(error, (ConnectionResetError, BrokenPipeError)):
            self._error = error
        self._wake()

    def _wake(self) -> None:
        if self._waiter is not None and not self._waiter.done():
            self._waiter.set_result(None)

    async def read(self, count: int) -> bytes:
        """count bytes; fewer only when the connection ended first."""
        self._wanted = count
        while len(self._buffer) < count and not self._ended:
            if self._paused and self.transport is not None:
                self.transport.resume_reading()
                self._paused = False
            self._waiter = asyncio.get_running_loop().create_future()
            await self._waiter
        if len(self._buffer) < count and self._error is not None:
            raise TransportError(f"reading failed: {self._error}")
        data = bytes(self._buffer[:count])
        del self._buffer[:count]
        return data


class _Connection:
    def __init__(self, receiver: _Receiver, timeout: Optional[float],
                 max_frame_bytes: int):
        self._receiver = receiver
        self._timeout = timeout
        self._max = max_frame_bytes

    @classmethod
    async def open(cls, path: str, timeout: Optional[float],
                   max_frame_bytes: int) -> "_Connection":
        loop = asyncio.get_running_loop()
        try:
            _, receiver = await asyncio.wait_for(
                loop.create_unix_connection(_Receiver, path), timeout)
        except (FileNotFoundError, ConnectionRefusedError):
            raise DaemonNotRunning(f"no daemon listens on {path}") from None
        except asyncio.TimeoutError:
            raise Timeout(f"connecting to {path} took over {timeout} s") \
                from None
        except OSError as error:
            raise TransportError(
                f"cannot connect to {path}: {error.strerror or error}") \
                from None
        return cls(receiver, timeout, max_frame_bytes)

    def send(self, frame: bytes) -> None:
        # Written as the socket takes it; a daemon that refuses the request
        # and closes ends the reading side too, which then tells.
        assert self._receiver.transport is not None
        self._receiver.transport.write(frame)

    async def read_frame(self) -> Optional[bytes]:
        """The next frame's payload; None at the end before a frame."""
        header = await self._read(wire.HEADER.size)
        if not header:
            return None
        if len(header) < wire.HEADER.size:
            raise TransportError("the reply was cut short")
        (length,) = wire.HEADER.unpack(header)
        if length > self._max:
            raise TransportError(
                f"a reply frame of {length} bytes is over the "
                f"{self._max} bytes accepted")
        payload = await self._read(length)
        if len(payload) < length:
            raise TransportError("the reply was cut short")
        return payload

    async def _read(self, count: int) -> bytes:
        try:
            return await asyncio.wait_for(self._receiver.read(count),
                                          self._timeout)
        except asyncio.TimeoutError:
            raise Timeout(f"nothing from the daemon for {self._timeout} s") \
                from None

    def close(self) -> None:
        # At once: after the reply nothing is left to write, and an
        # abandoned request's unsent bytes are not wanted.
        if self._receiver.transport is not None:
            self._receiver.transport.abort()


class AsyncStream:
    """A streamed chat: ``async for piece in stream`` yields the text as it
    arrives; afterwards ``stream.reply`` is the whole Reply. The request is
    sent at the first iteration (or on entering ``async with``); leaving the
    block, or ``await stream.aclose()``, abandons it."""

    def __init__(self, client: "AsyncClient", request: Dict[str, Any]):
        self.reply: Optional[Reply] = None
        self._client = client
        self._request = request
        self._connection: Optional[_Connection] = None
        self._first = True
        self._done = False

    def __aiter__(self) -> "AsyncStream":
        return self

    async def __anext__(self) -> str:
        if self._done:
            raise StopAsyncIteration
        try:
            if self._connection is None:
                self._connection = await self._client._send(self._request)
            payload = await self._connection.read_frame()
            if payload is None:
                if self._first:
                    raise ClosedWithoutReply(
                        "the daemon closed the connection without a reply")
                raise TransportError(
                    "the connection ended before the final reply frame")
            self._first = False
            frame = parse_frame(payload)
            delta = delta_of(frame)
            if delta is not None:
                return delta
            self.reply = reply_of(frame, secrets_of(self._request))
        except BaseException:
            await self.aclose()
            raise
        await self.aclose()
        raise StopAsyncIteration

    async def aclose(self) -> None:
        self._done = True
        if self._connection is not None:
            self._connection.close()
            self._connection = None

    async def __aenter__(self) -> "AsyncStream":
        if self._connection is None and not self._done:
            self._connection = await self._client._send(self._request)
        return self

    async def __aexit__(self, *exc_info: Any) -> None:
        await self.aclose()


class AsyncClient:
    """Client's calls as coroutines; the same arguments, errors and
    results. stream() returns an AsyncStream (no await)."""

    def __init__(self, socket: Optional[str] = None,
                 timeout: Optional[float] = wire.DEFAULT_TIMEOUT,
                 max_frame_bytes: int = wire.MAX_FRAME_BYTES):
        self.socket = wire.socket_path(socket)
        self.timeout = timeout
        self.max_frame_bytes = max_frame_bytes
        self._known: Optional[List[str]] = None  # the daemon's rows

    async def __aenter__(self) -> "AsyncClient":
        return self

    async def __aexit__(self, *exc_info: Any) -> None:
        pass  # no connection outlives a call

    async def _send(self, request: Dict[str, Any]) -> _Connection:
        frame = wire.request_frame(request)  # a value JSON cannot hold fails
        if isinstance(request.get("provider"), str):
            # As Client does: the daemon's rows, asked once.
            if self._known is None:
                self._known = wire.known_rows(await self.info())
            provider = wire.unknown_provider(request, self._known)
            if provider is not None:
                raise UnknownProvider(provider, self._known)
        connection = await _Connection.open(self.socket, self.timeout,
                                            self.max_frame_bytes)
        connection.send(frame)
        return connection

    async def chat(self, provider: str, messages: Messages,
                   model: Optional[str] = None, **options: Any) -> Reply:
        stream = AsyncStream(self, wire.chat_request(
            provider, messages, model, options, stream=False))
        async for _ in stream:
            pass  # an older daemon never sends deltas here
        assert stream.reply is not None
        return stream.reply

    def stream(self, provider: str, messages: Messages,
               model: Optional[str] = None, **options: Any) -> AsyncStream:
        return AsyncStream(self, wire.chat_request(
            provider, messages, model, options, stream=True))

    async def models(self, provider: Optional[str] = None,
                     **options: Any) -> List[str]:
        request = wire.models_request(provider, options)
        return models_of(parse_frame(await self._only_frame(request)),
                         secrets_of(request))

    async def relay(self, request: Dict[str, Any]) -> str:
        payload = await self._only_frame(request)
        if is_daemon_error(payload):
            error = error_of(parse_frame(payload), secrets_of(request))
            if error is not None:
                raise error
        return payload.decode("utf-8", errors="replace")

    async def info(self) -> Optional[Dict[str, Any]]:
        try:
            payload = await self._only_frame(wire.INFO_REQUEST)
            return wire.info_of(parse_frame(payload))
        except Timeout:
            raise
        except TransportError:
            return None  # an older daemon relays it: any answer at all

    async def _only_frame(self, request: Dict[str, Any]) -> bytes:
        connection = await self._send(request)
        try:
            last = await connection.read_frame()
            if last is None:
                raise ClosedWithoutReply(
                    "the daemon closed the connection without a reply")
            while True:
                more = await connection.read_frame()
                if more is None:
                    return last
                last = more
        finally:
            connection.close()
