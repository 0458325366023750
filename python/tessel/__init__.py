"""tessel: sensor readings to fusion packets and back, in Python.

The package wraps the C functions of the lumbravexion_tessel library (the
file that is also the ``lumbravexion_tessel`` extension module), loaded from
beside the package or, failing that, from the system's library folders.

- Sender / Receiver: the sending and receiving sides of a fusion context.
- Compressor: facts (dicts) to compact text.
- FusionState: the handle API, for hosts that keep their own state and do
  their own framing; ``decompose`` splits readings for it.
- parse_header and the wire helpers crc8, crc16, b62_encode, b62_decode,
  xor_payload, derive_session_key.
- Errors: everything raised on purpose is a tessel.Error.

Every function may be called from any thread; see each class for its
thread rules.
"""
from __future__ import annotations

import ctypes as _ctypes

from . import _lib
from .errors import (ArgumentError, ArgumentTypeError, AutoDecomposeFailed, Crc16Mismatch,
                     Error, FusionReceiveApplyFailed, IncompleteBinaryHeader, InvalidJson,
                     InvalidPacketB64, JsonEncodeFailed, LibraryError, NoReply, PacketTooShort,
                     OutOfMemory, ReadingTooLarge, RegistrySaveFailed, ReplyTooLarge,
                     UnknownCommand)
from .facts import (Codes, Compressor, Fact, FactRefused, LossyConversion,
                    LossyConversionWarning, Sensor)
from .fusion import REPEAT_MAX, Receiver, Sender
from .state import Decomposed, Frame, FusionState, Template, decompose
from .wire import (DIFFERENCE, FULL, HEARTBEAT, PacketHeader, b62_decode, b62_encode, crc8,
                   crc16, derive_session_key, is_data_command, parse_header, plain_command,
                   secure_command, xor_payload)

__all__ = [
    "library_version", "library_path",
    "Sender", "Receiver", "REPEAT_MAX",
    "Compressor", "Codes", "Fact", "Sensor", "FactRefused", "LossyConversion",
    "LossyConversionWarning",
    "FusionState", "Frame", "Template", "Decomposed", "decompose",
    "PacketHeader", "parse_header", "crc8", "crc16", "b62_encode", "b62_decode",
    "xor_payload", "derive_session_key", "is_data_command", "plain_command", "secure_command",
    "FULL", "HEARTBEAT", "DIFFERENCE",
    "Error", "ArgumentError", "ArgumentTypeError", "LibraryError", "NoReply", "ReplyTooLarge",
    "InvalidJson", "AutoDecomposeFailed", "InvalidPacketB64", "PacketTooShort",
    "IncompleteBinaryHeader", "UnknownCommand", "FusionReceiveApplyFailed", "JsonEncodeFailed",
    "Crc16Mismatch", "RegistrySaveFailed", "ReadingTooLarge", "OutOfMemory",
]

#: The file the package loaded.
library_path: str = _lib.path


def library_version() -> str:
    """The library's version text, for example "lumbravexion_tessel/1.2.0"."""
    out = _ctypes.create_string_buffer(32)
    if _lib.version(out, 32) != 1:  # pragma: no cover - 32 bytes always suffice
        raise NoReply("lx_tessel_version failed")
    return out.value.decode("ascii")


__version__ = library_version().rpartition("/")[2]
