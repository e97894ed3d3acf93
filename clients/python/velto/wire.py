"""The frame format and the requests, shared by Client and AsyncClient."""

from __future__ import annotations

import json
import os
import struct
from typing import Any, Dict, Iterable, List, Optional

# Reply frames announced as longer than this are refused (the connection is
# closed), so a broken or hostile peer cannot make the client allocate
# without bound. The daemon's own largest answer is far below it.
MAX_FRAME_BYTES = 256 * 1024 * 1024

# A chat may take minutes: the daemon times the provider, the client only
# guards against a daemon that stopped making progress.
DEFAULT_TIMEOUT = 600.0

HEADER = struct.Struct(">I")


def socket_path(path: Optional[str] = None) -> str:
    """The argument, else $VELTO_SOCKET, else $HOME/.velto.sock."""
    if path:
        return os.fspath(path)
    from_env = os.environ.get("VELTO_SOCKET")
    if from_env:
        return from_env
    return os.path.join(os.path.expanduser("~"), ".velto.sock")


def request_frame(request: Dict[str, Any]) -> bytes:
    payload = json.dumps(request, ensure_ascii=False, allow_nan=False,
                         separators=(",", ":")).encode("utf-8")
    return HEADER.pack(len(payload)) + payload


def chat_request(provider: str, messages: Iterable[Dict[str, Any]],
                 model: Optional[str], options: Dict[str, Any],
                 stream: bool) -> Dict[str, Any]:
    request: Dict[str, Any] = {"provider": provider,
                               "messages": list(messages)}
    if model:
        request["model"] = model
    request.update(options)
    if stream:
        request["stream"] = True
    return request


def models_request(provider: Optional[str],
                   options: Dict[str, Any]) -> Dict[str, Any]:
    request: Dict[str, Any] = {"list_models": True}
    if provider is not None:
        request["provider"] = provider
    request.update(options)
    return request


INFO_REQUEST = {"info": True}


def known_rows(info: Optional[Dict[str, Any]]) -> List[str]:
    """The provider names an info reply lists; [] without one (an older
    daemon), when nothing can be checked."""
    providers = info.get("providers") if info else None
    if not isinstance(providers, list):
        return []
    return [row["name"] for row in providers
            if isinstance(row, dict) and isinstance(row.get("name"), str)]


def unknown_provider(request: Dict[str, Any],
                     known: List[str]) -> Optional[str]:
    """The request's provider when the daemon's rows (known) lack it."""
    provider = request.get("provider")
    if known and isinstance(provider, str) and provider not in known:
        return provider
    return None


def info_of(frame: Any) -> Optional[Dict[str, Any]]:
    """The daemon's description of itself; None from a daemon too old to
    answer info requests (it relays them to its backend instead)."""
    if (isinstance(frame, dict) and frame.get("name") == "veltod"
            and isinstance(frame.get("protocol"), int)
            and not isinstance(frame.get("protocol"), bool)):
        return frame
    return None
