"""Reading the daemon's reply frames: the Reply type and the error forms."""

from __future__ import annotations

import json
import re
from dataclasses import dataclass, field
from typing import Any, Dict, Iterable, List, Optional

from .errors import ProviderError, RequestError, TransportError

# Error texts made from an HTTP error status start this way (after the prefix).
_HTTP_STATUS = re.compile(r"^Provider [Ee]rror: HTTP (\d{3})\b")
_PROVIDER_ERROR = "Provider Error: "
_REQUEST_ERROR = "Request Error: "
_HIDDEN = "[hidden]"


@dataclass(frozen=True)
class Reply:
    """A chat's reply. Members the daemon did not send are None (or [])."""

    text: str
    tool_calls: List[Dict[str, Any]] = field(default_factory=list)
    refusal: Optional[str] = None
    finish_reason: Optional[str] = None
    usage: Optional[Dict[str, Any]] = None
    status: Optional[int] = None
    function_call: Optional[Dict[str, Any]] = None
    provider: Optional[str] = None  # the row that answered, after a fallback
    model: Optional[str] = None
    raw: Dict[str, Any] = field(default_factory=dict, repr=False)


def hide_secrets(text: str, secrets: Iterable[str]) -> str:
    """text with every secret (the request's token) replaced."""
    for secret in secrets:
        if secret:
            text = text.replace(secret, _HIDDEN)
    return text


def secrets_of(request: Dict[str, Any]) -> List[str]:
    token = request.get("token")
    return [token] if isinstance(token, str) and token else []


def parse_frame(payload: bytes) -> Any:
    try:
        return json.loads(payload.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        raise TransportError("a reply frame is not JSON text") from None


def _number(value: Any) -> Optional[float]:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    return value


def _status(frame: Dict[str, Any], message: str) -> Optional[int]:
    status = frame.get("status")
    if isinstance(status, int) and not isinstance(status, bool):
        return status
    found = _HTTP_STATUS.match(message)
    return int(found.group(1)) if found else None


def _member(frame: Dict[str, Any], key: str, kind: type) -> Any:
    value = frame.get(key)
    return value if isinstance(value, kind) else None


def _message_in(value: Any, depth: int = 0) -> Optional[str]:
    """The message inside a provider's error value: {"message": ...}, an
    {"error": ...} around it, or a string; None when it has none."""
    if isinstance(value, str):
        return value
    if not isinstance(value, dict) or depth > 2:
        return None
    if isinstance(value.get("message"), str):
        return value["message"]
    if "error" in value:
        return _message_in(value["error"], depth + 1)
    return None


def provider_message(text: str) -> str:
    """What a person reads of an error text, as velto shows it: for the
    provider's own error ("Provider Error: " and its JSON) the message in
    it, else the words after the prefix; any other text as it stands."""
    if not text.startswith(_PROVIDER_ERROR):
        return text
    rest = text[len(_PROVIDER_ERROR):]
    try:
        message = _message_in(json.loads(rest))
    except ValueError:
        message = None
    return rest if message is None else message


def error_of(frame: Any, secrets: Iterable[str]) -> Optional[ProviderError]:
    """The error a final frame stands for, or None when it is an answer."""
    if not isinstance(frame, dict):
        return None
    content = frame.get("content")
    if isinstance(content, str):
        if content.startswith(_REQUEST_ERROR):
            return RequestError(hide_secrets(content, secrets),
                                _status(frame, content) or 400)
        if not content.startswith(_PROVIDER_ERROR):
            return None
        message = content
    elif "error" in frame:
        error = frame["error"]
        message = error if isinstance(error, str) else json.dumps(error)
    else:
        return None
    return ProviderError(hide_secrets(provider_message(message), secrets),
                         _status(frame, message),
                         _number(frame.get("retry_after")),
                         body=hide_secrets(message, secrets))


def reply_of(frame: Any, secrets: Iterable[str]) -> Reply:
    """The Reply a chat's final frame stands for; raises its error."""
    error = error_of(frame, secrets)
    if error is not None:
        raise error
    if not isinstance(frame, dict):
        raise TransportError("the reply is not a JSON object")
    status = frame.get("status")
    return Reply(
        text=_member(frame, "content", str) or "",
        tool_calls=_member(frame, "tool_calls", list) or [],
        refusal=_member(frame, "refusal", str),
        finish_reason=_member(frame, "finish_reason", str),
        usage=_member(frame, "usage", dict),
        status=status if isinstance(status, int) and not isinstance(
            status, bool) else None,
        function_call=_member(frame, "function_call", dict),
        provider=_member(frame, "provider", str),
        model=_member(frame, "model", str),
        raw=frame,
    )


def models_of(frame: Any, secrets: Iterable[str]) -> List[str]:
    """The names of a model-list reply; raises its error."""
    error = error_of(frame, secrets)
    if error is not None:
        raise error
    if not isinstance(frame, dict) or not isinstance(frame.get("models"),
                                                     list):
        raise TransportError("the reply is not a model list")
    return [name for name in frame["models"] if isinstance(name, str)]


def delta_of(frame: Any) -> Optional[str]:
    """The text of a delta frame; None for the final frame."""
    if not isinstance(frame, dict) or "delta" not in frame:
        return None
    delta = frame["delta"]
    if not isinstance(delta, str):
        raise TransportError("a delta frame without text")
    return delta


def is_daemon_error(payload: bytes) -> bool:
    """A relayed answer that is the daemon's own error object (the provider
    could not be reached), not bytes from the provider."""
    return payload.startswith(b'{ "error": "Provider error: ')
