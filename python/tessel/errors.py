"""The exceptions of the tessel package.

Every exception the package raises on purpose is a :class:`Error`. The
library reports some failures as fixed JSON error texts; each text has a
class of its own here, and the instance keeps the text in ``text``.
"""
from __future__ import annotations

from typing import Any, Dict, Optional, Tuple, Type

__all__ = [
    "Error",
    "ArgumentError",
    "ArgumentTypeError",
    "LibraryError",
    "NoReply",
    "ReplyTooLarge",
    "InvalidJson",
    "AutoDecomposeFailed",
    "InvalidPacketB64",
    "PacketTooShort",
    "IncompleteBinaryHeader",
    "UnknownCommand",
    "FusionReceiveApplyFailed",
    "JsonEncodeFailed",
    "Crc16Mismatch",
    "ReadingTooLarge",
    "OutOfMemory",
]


class Error(Exception):
    """Base class of every error this package raises."""


class ArgumentError(Error, ValueError):
    """A bad argument, found before the library was called: nothing was
    sent, received or changed."""


class ArgumentTypeError(ArgumentError, TypeError):
    """An argument of the wrong type, found before the library was called."""


class LibraryError(Error):
    """The library refused a call. ``text`` is the library's error text, or
    None for a failure the library reports without text."""

    text: Optional[str] = None

    def __init__(self, message: Optional[str] = None) -> None:
        super().__init__(message if message is not None else self.text)


class NoReply(LibraryError):
    """The library gave no reply (result 0): for example a timestamp token
    that is not 8 base64url characters, a source out of template ids, an
    unknown template in a fusion state, or a closed handle. Stateful calls
    may have changed their state all the same; the library's header says
    which."""


class ReplyTooLarge(LibraryError):
    """A stateful call's reply did not fit the buffer set aside for it. The
    call's work is done (its state changed) and the reply is lost; it is
    not asked for again because a second call would change the state again.
    ``needed`` is the reply's length; the buffer has been grown to it."""

    def __init__(self, needed: int, what: str) -> None:
        super().__init__(f"{what}: the reply of {needed} bytes did not fit; "
                         "the call's work is done and its reply is lost")
        self.needed = needed


class InvalidJson(LibraryError):
    """The library refused the request record (``invalid_json``)."""

    text = "invalid_json"


class AutoDecomposeFailed(LibraryError):
    """The reading has no ``|`` or its head no ``.``
    (``auto_decompose_failed``)."""

    text = "auto_decompose_failed"


class InvalidPacketB64(LibraryError):
    """The packet's base64 form was refused (``invalid_packet_b64``)."""

    text = "invalid_packet_b64"


class PacketTooShort(LibraryError):
    """Fewer than 5 packet bytes (``Packet too short``)."""

    text = "Packet too short"


class IncompleteBinaryHeader(LibraryError):
    """The packet ends inside its header (``Incomplete Binary Header``)."""

    text = "Incomplete Binary Header"


class UnknownCommand(LibraryError):
    """Not a full, heartbeat or difference packet (``unknown_command``)."""

    text = "unknown_command"


class FusionReceiveApplyFailed(LibraryError):
    """A heartbeat or difference for a template the receiving context does
    not know, or a body that does not fit it
    (``fusion_receive_apply_failed``)."""

    text = "fusion_receive_apply_failed"


class JsonEncodeFailed(LibraryError):
    """The library could not write its reply (``json_encode_failed``)."""

    text = "json_encode_failed"


class Crc16Mismatch(LibraryError):
    """The packet's CRC-16 does not match (``CRC16 mismatch``); nothing
    changed. ``meta`` holds the packet meta object of the reply."""

    text = "CRC16 mismatch"

    def __init__(self, meta: Optional[Dict[str, Any]] = None) -> None:
        super().__init__()
        self.meta = meta if meta is not None else {}


class ReadingTooLarge(LibraryError):
    """The packet's reading is longer than the receiver's
    ``max_reading_len`` (``reading_too_large``). The packet was applied (the
    context keeps step with the sender); only this reading is refused."""

    text = "reading_too_large"


class OutOfMemory(LibraryError, MemoryError):
    """The library ran out of memory during the call (``out_of_memory``).
    Nothing the call had half done stays: a source it was working on is
    forgotten, so a sender sends its next readings whole and a receiver
    refuses heartbeats and differences until full packets teach it again."""

    text = "out_of_memory"


class RegistrySaveFailed(LibraryError):
    """A checked registry save failed (``registry_save_failed``), asked for
    by ``registry_sync``. ``reason`` is the failed step and the system's
    reason, e.g. "rename: No space left on device". A send gives no packet
    and the source's templates go whole again; a receive applied the packet
    all the same. The next call for the source writes its file again."""

    text = "registry_save_failed"

    def __init__(self, reason: str = "") -> None:
        super().__init__(f"{self.text}: {reason}" if reason else None)
        self.reason = reason


_TEXT_CLASSES: Tuple[Type[LibraryError], ...] = (
    InvalidJson, AutoDecomposeFailed, InvalidPacketB64, PacketTooShort, IncompleteBinaryHeader,
    UnknownCommand, FusionReceiveApplyFailed, JsonEncodeFailed, Crc16Mismatch,
    RegistrySaveFailed, ReadingTooLarge, OutOfMemory)

# The library's error texts and their classes.
BY_TEXT: Dict[str, Type[LibraryError]] = {
    cls.text: cls for cls in _TEXT_CLASSES if cls.text is not None
}


def from_reply(reply: Dict[str, Any]) -> LibraryError:
    """The exception for an error reply of the library."""
    text = reply.get("error")
    cls = BY_TEXT.get(text) if isinstance(text, str) else None
    if cls is Crc16Mismatch:
        return Crc16Mismatch(reply.get("__packet_meta__"))
    if cls is RegistrySaveFailed:
        reason = reply.get("reason")
        return RegistrySaveFailed(reason if isinstance(reason, str) else "")
    if cls is not None:
        return cls()
    return LibraryError(str(text))
