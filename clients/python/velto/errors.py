"""The errors the library raises; every one is a VeltoError."""

from __future__ import annotations

from typing import Optional, Sequence


class VeltoError(Exception):
    """Base class of every error raised by this library."""


class DaemonNotRunning(VeltoError):
    """No daemon listens on the socket (no socket file, or nobody accepts)."""


class ClosedWithoutReply(VeltoError):
    """The daemon closed the connection before any reply: it refused the
    request (invalid JSON, unknown provider, a token holding control
    characters, a request over 10 MiB, ...). Its debug output says why."""


class UnknownProvider(ClosedWithoutReply):
    """The request names a provider the daemon does not have (its rows, from
    one info request a client makes and keeps, are in known). Raised before
    anything is sent; a ClosedWithoutReply still, which is what the daemon's
    refusal was before the client knew the rows."""

    def __init__(self, provider: str, known: Sequence[str]):
        super().__init__(
            f"unknown provider '{provider}' (known: {', '.join(known)})")
        self.provider = provider
        self.known = list(known)


class TransportError(VeltoError):
    """The connection failed after it was made: a frame cut short or larger
    than the client accepts, a frame that is not JSON, a stream that ended
    before its final frame, a socket error."""


class Timeout(TransportError, TimeoutError):
    """Nothing arrived within the client's timeout."""


class ProviderError(VeltoError):
    """The provider (or the way to it) failed: the daemon's error reply.

    The message is the provider's own words, found in the error it sent as
    velto shows them ("Incorrect API key provided"); body is the daemon's
    error text whole ("Provider Error: {...}"). status is the provider's
    HTTP status when known, retry_after the seconds the provider asked to
    wait before trying again, when it said so.
    """

    def __init__(self, message: str, status: Optional[int] = None,
                 retry_after: Optional[float] = None,
                 body: Optional[str] = None):
        super().__init__(message)
        self.status = status
        self.retry_after = retry_after
        self.body = message if body is None else body


class RequestError(ProviderError):
    """The daemon could not translate the request for the provider and
    answered without asking it (status 400)."""
