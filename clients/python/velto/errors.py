"""The errors the library raises; every one is a VeltoError."""

from __future__ import annotations

from typing import Optional


class VeltoError(Exception):
    """Base class of every error raised by this library."""


class DaemonNotRunning(VeltoError):
    """No daemon listens on the socket (no socket file, or nobody accepts)."""


class ClosedWithoutReply(VeltoError):
    """The daemon closed the connection before any reply: it refused the
    request (invalid JSON, unknown provider, a token holding control
    characters, a request over 10 MiB, ...). Its debug output says why."""


class TransportError(VeltoError):
    """The connection failed after it was made: a frame cut short or larger
    than the client accepts, a frame that is not JSON, a stream that ended
    before its final frame, a socket error."""


class Timeout(TransportError, TimeoutError):
    """Nothing arrived within the client's timeout."""


class ProviderError(VeltoError):
    """The provider (or the way to it) failed: the daemon's error reply.

    status is the provider's HTTP status when known, retry_after the seconds
    the provider asked to wait before trying again, when it said so.
    """

    def __init__(self, message: str, status: Optional[int] = None,
                 retry_after: Optional[float] = None):
        super().__init__(message)
        self.status = status
        self.retry_after = retry_after


class RequestError(ProviderError):
    """The daemon could not translate the request for the provider and
    answered without asking it (status 400)."""
