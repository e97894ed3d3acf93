"""A client for veltod, the local daemon that speaks to LLM providers.

    import velto

    client = velto.Client()            # $VELTO_SOCKET or ~/.velto.sock
    reply = client.chat("openai", [{"role": "user", "content": "Hi"}],
                        token=os.environ["OPENAI_API_KEY"])
    print(reply.text)

    with client.stream("anthropic", messages, token=key) as stream:
        for piece in stream:
            print(piece, end="", flush=True)
    print(stream.reply.finish_reason)

AsyncClient has the same calls for asyncio. Every error is a VeltoError:
DaemonNotRunning, ClosedWithoutReply (and UnknownProvider, raised before
anything is sent), ProviderError (status, retry_after, body), TransportError
(and its Timeout). The wire protocol is in docs/protocol.md.
"""

from .aio import AsyncClient, AsyncStream
from .client import Client, Stream
from .errors import (ClosedWithoutReply, DaemonNotRunning, ProviderError,
                     RequestError, Timeout, TransportError, UnknownProvider,
                     VeltoError)
from .reply import Reply
from .wire import MAX_FRAME_BYTES

__all__ = [
    "AsyncClient", "AsyncStream", "Client", "ClosedWithoutReply",
    "DaemonNotRunning", "MAX_FRAME_BYTES", "ProviderError", "Reply",
    "RequestError", "Stream", "Timeout", "TransportError", "UnknownProvider",
    "VeltoError",
]
__version__ = "0.1.0"
