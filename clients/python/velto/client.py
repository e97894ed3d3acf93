"""The blocking client: one connection per call, as the protocol has it."""

from __future__ import annotations

import socket as _socket
from typing import Any, Dict, Generator, Iterable, List, Optional

from . import wire
from .errors import (ClosedWithoutReply, DaemonNotRunning, Timeout,
                     TransportError, UnknownProvider)
from .reply import (Reply, delta_of, error_of, is_daemon_error, models_of,
                    parse_frame, reply_of, secrets_of)

_READ_PIECE = 1 << 20


class _Connection:
    """One request's connection: connect, send the frame, read frames."""

    def __init__(self, path: str, timeout: Optional[float],
                 max_frame_bytes: int):
        self._timeout = timeout
        self._max = max_frame_bytes
        self._sock = _socket.socket(_socket.AF_UNIX, _socket.SOCK_STREAM)
        self._sock.settimeout(timeout)
        try:
            self._sock.connect(path)
        except (FileNotFoundError, ConnectionRefusedError):
            self.close()
            raise DaemonNotRunning(f"no daemon listens on {path}") from None
        except _socket.timeout:
            self.close()
            raise Timeout(f"connecting to {path} took over {timeout} s") \
                from None
        except OSError as error:
            self.close()
            raise TransportError(
                f"cannot connect to {path}: {error.strerror or error}") \
                from None

    def send(self, frame: bytes) -> None:
        try:
            self._sock.sendall(frame)
        except _socket.timeout:
            raise Timeout(f"the daemon took no data for {self._timeout} s") \
                from None
        except (BrokenPipeError, ConnectionResetError):
            pass  # it refused the request and closed: reading tells
        except OSError as error:
            raise TransportError(f"sending failed: {error.strerror}") \
                from None

    def read_frame(self) -> Optional[bytes]:
        """The next frame's payload; None at the end before a frame."""
        header = self._read(wire.HEADER.size)
        if not header:
            return None
        if len(header) < wire.HEADER.size:
            raise TransportError("the reply was cut short")
        (length,) = wire.HEADER.unpack(header)
        if length > self._max:
            raise TransportError(
                f"a reply frame of {length} bytes is over the "
                f"{self._max} bytes accepted")
        payload = self._read(length)
        if len(payload) < length:
            raise TransportError("the reply was cut short")
        return payload

    def _read(self, count: int) -> bytes:
        # Pieces as they come, so a length announced but never sent costs
        # no memory ahead of the bytes.
        pieces: List[bytes] = []
        got = 0
        while got < count:
            try:
                piece = self._sock.recv(min(count - got, _READ_PIECE))
            except _socket.timeout:
                raise Timeout(
                    f"nothing from the daemon for {self._timeout} s") \
                    from None
            except ConnectionResetError:
                piece = b""  # the daemon closed with our bytes unread
            except OSError as error:
                raise TransportError(f"reading failed: {error.strerror}") \
                    from None
            if not piece:
                break
            pieces.append(piece)
            got += len(piece)
        return b"".join(pieces)

    def close(self) -> None:
        self._sock.close()


def _pieces(connection: _Connection,
            secrets: List[str]) -> Generator[str, None, Reply]:
    """Yields the delta texts; returns the Reply of the final frame."""
    try:
        first = True
        while True:
            payload = connection.read_frame()
            if payload is None:
                if first:
                    raise ClosedWithoutReply(
                        "the daemon closed the connection without a reply")
                raise TransportError(
                    "the connection ended before the final reply frame")
            first = False
            frame = parse_frame(payload)
            delta = delta_of(frame)
            if delta is None:
                return reply_of(frame, secrets)
            yield delta
    finally:
        connection.close()


class Stream:
    """A streamed chat. Iterating it yields the text as it arrives; the
    iteration's final value (``reply = yield from stream``), also kept in
    ``stream.reply``, is the whole Reply. Closing it, or leaving its ``with``
    block, abandons the request."""

    def __init__(self, connection: _Connection, secrets: List[str]):
        self.reply: Optional[Reply] = None
        self._connection = connection
        self._generator = self._run(connection, secrets)

    def _run(self, connection: _Connection,
             secrets: List[str]) -> Generator[str, None, Reply]:
        self.reply = yield from _pieces(connection, secrets)
        return self.reply

    def __iter__(self) -> Generator[str, None, Reply]:
        return self._generator

    def __next__(self) -> str:
        return next(self._generator)

    def close(self) -> None:
        self._generator.close()
        self._connection.close()  # also when the iteration never began

    def __enter__(self) -> "Stream":
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.close()


Messages = Iterable[Dict[str, Any]]


class Client:
    """Talks to veltod over its Unix socket.

    socket: the socket's path; default $VELTO_SOCKET, else
    $HOME/.velto.sock. timeout: seconds to wait for each step (connecting,
    sending, every piece of the reply); None waits for ever. The daemon
    times the provider itself, so a chat may take minutes.
    max_frame_bytes: larger reply frames are refused with TransportError.
    """

    def __init__(self, socket: Optional[str] = None,
                 timeout: Optional[float] = wire.DEFAULT_TIMEOUT,
                 max_frame_bytes: int = wire.MAX_FRAME_BYTES):
        self.socket = wire.socket_path(socket)
        self.timeout = timeout
        self.max_frame_bytes = max_frame_bytes
        self._known: Optional[List[str]] = None  # the daemon's rows

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, *exc_info: Any) -> None:
        pass  # no connection outlives a call

    def _check_provider(self, request: Dict[str, Any]) -> None:
        """Refuses a provider the daemon does not have, before sending: the
        daemon would close without a word. Its rows are asked once."""
        if not isinstance(request.get("provider"), str):
            return
        if self._known is None:
            self._known = wire.known_rows(self.info())
        provider = wire.unknown_provider(request, self._known)
        if provider is not None:
            raise UnknownProvider(provider, self._known)

    def _send(self, request: Dict[str, Any]) -> _Connection:
        frame = wire.request_frame(request)  # a value JSON cannot hold fails
        self._check_provider(request)
        connection = _Connection(self.socket, self.timeout,
                                 self.max_frame_bytes)
        try:
            connection.send(frame)
        except BaseException:
            connection.close()
            raise
        return connection

    def chat(self, provider: str, messages: Messages,
             model: Optional[str] = None, **options: Any) -> Reply:
        """One chat; options (token, temperature, tools, ...) go into the
        request as they stand. Raises ProviderError for the provider's
        errors."""
        request = wire.chat_request(provider, messages, model, options,
                                    stream=False)
        pieces = _pieces(self._send(request), secrets_of(request))
        try:
            while True:
                next(pieces)  # an older daemon never sends deltas here
        except StopIteration as end:
            return end.value

    def stream(self, provider: str, messages: Messages,
               model: Optional[str] = None, **options: Any) -> Stream:
        """A chat whose text comes as it is made: see Stream."""
        request = wire.chat_request(provider, messages, model, options,
                                    stream=True)
        return Stream(self._send(request), secrets_of(request))

    def models(self, provider: Optional[str] = None,
               **options: Any) -> List[str]:
        """The provider's model names (the daemon's own list without one)."""
        request = wire.models_request(provider, options)
        return models_of(parse_frame(self._only_frame(request)),
                         secrets_of(request))

    def relay(self, request: Dict[str, Any]) -> str:
        """Sends request as it stands and returns the reply's payload as
        text: for a "command", the provider's answer byte for byte. Raises
        ProviderError when the daemon could not reach the provider."""
        payload = self._only_frame(request)
        if is_daemon_error(payload):
            error = error_of(parse_frame(payload), secrets_of(request))
            if error is not None:
                raise error
        return payload.decode("utf-8", errors="replace")

    def info(self) -> Optional[Dict[str, Any]]:
        """What the daemon says about itself (version, protocol, features,
        providers, counters); None from a daemon without info requests."""
        try:
            payload = self._only_frame(wire.INFO_REQUEST)
            return wire.info_of(parse_frame(payload))
        except Timeout:
            raise
        except TransportError:
            return None  # an older daemon relays it: any answer at all

    def _only_frame(self, request: Dict[str, Any]) -> bytes:
        """The last frame before the daemon hangs up."""
        connection = self._send(request)
        try:
            last = connection.read_frame()
            if last is None:
                raise ClosedWithoutReply(
                    "the daemon closed the connection without a reply")
            while True:
                more = connection.read_frame()
                if more is None:
                    return last
                last = more
        finally:
            connection.close()
