"""Wire helpers: checksums, base-62 integers, command codes, payload masking,
session keys and the packet header. All are pure functions of the library;
they keep no state and may be called from any thread."""
from __future__ import annotations

import ctypes
from typing import NamedTuple

from . import _lib
from ._check import U32_MAX, U64_MAX, as_bytes, as_int, as_text
from .errors import ArgumentError, IncompleteBinaryHeader, PacketTooShort

__all__ = [
    "FULL", "HEARTBEAT", "DIFFERENCE",
    "crc8", "crc16", "b62_encode", "b62_decode", "xor_payload", "derive_session_key",
    "is_data_command", "plain_command", "secure_command",
    "PacketHeader", "parse_header",
]

# Plain command codes of the three packet kinds; their secure variants are
# one higher.
FULL, HEARTBEAT, DIFFERENCE = 63, 127, 170

_I64_MIN, _I64_MAX = -(1 << 63), (1 << 63) - 1


def crc8(data: bytes, poly: int = 0x07, init: int = 0x00) -> int:
    """The 8-bit CRC of ``data`` (most significant bit first, no reflection,
    no final XOR). The defaults give the packet body's CRC-8."""
    data = as_bytes(data, "data")
    return int(_lib.crc8(data, len(data), as_int(poly, "poly", 0, 0xFF),
                         as_int(init, "init", 0, 0xFF)))


def crc16(data: bytes, poly: int = 0x1021, init: int = 0xFFFF) -> int:
    """The 16-bit CRC of ``data``. The defaults give a packet's CRC-16."""
    data = as_bytes(data, "data")
    return int(_lib.crc16(data, len(data), as_int(poly, "poly", 0, 0xFFFF),
                          as_int(init, "init", 0, 0xFFFF)))


def b62_encode(number: int) -> str:
    """A signed 64-bit integer as base-62 text ("0-9a-zA-Z", a leading "-"
    for negative numbers)."""
    number = as_int(number, "number", _I64_MIN, _I64_MAX)
    out = ctypes.create_string_buffer(13)
    _lib.b62_encode(number, out, 13)
    return out.value.decode("ascii")


def b62_decode(text: str) -> int:
    """The signed 64-bit integer of a base-62 text. Raises ArgumentError for
    an empty text, a lone "-" or a character outside the alphabet; texts of
    more than 11 digits wrap modulo 2**64 as in the library."""
    raw = as_text(text, "text")
    ok = ctypes.c_int32(0)
    value = _lib.b62_decode(raw, ctypes.byref(ok)) if b"\0" not in raw else 0
    if ok.value != 1:
        raise ArgumentError(f"not a base-62 integer: {text!r}")
    return int(value)


def xor_payload(data: bytes, key: bytes, offset: int = 0) -> bytes:
    """``data`` masked with ``key`` from ``offset`` (only its low 5 bits
    count). Masking twice with the same key and offset restores the data;
    an empty key leaves the data as it is."""
    data, key = as_bytes(data, "data"), as_bytes(key, "key")
    offset = as_int(offset, "offset", 0, U32_MAX)
    if not data:
        return b""
    out = ctypes.create_string_buffer(len(data))
    _lib.xor_payload(data, len(data), key, len(key), offset, out)
    return out.raw


def derive_session_key(factor_a: int, factor_b: int) -> bytes:
    """The 32-byte session key of two unsigned 64-bit factors: the SHA-256
    digest of the decimal text of their product modulo 2**64."""
    a = as_int(factor_a, "factor_a", 0, U64_MAX)
    b = as_int(factor_b, "factor_b", 0, U64_MAX)
    out = ctypes.create_string_buffer(32)
    _lib.derive_session_key(a, b, out)
    return out.raw


def is_data_command(cmd: int) -> bool:
    """True for the six data commands (63, 64, 127, 128, 170, 171)."""
    return bool(_lib.cmd_is_data(as_int(cmd, "cmd", 0, 255)))


def plain_command(cmd: int) -> int:
    """The plain code of a secure data command; any other byte unchanged."""
    return int(_lib.cmd_normalize(as_int(cmd, "cmd", 0, 255)))


def secure_command(cmd: int) -> int:
    """The secure variant of a plain data command; any other byte unchanged."""
    return int(_lib.cmd_secure(as_int(cmd, "cmd", 0, 255)))


class PacketHeader(NamedTuple):
    """The fixed header of a fusion packet."""

    cmd: int
    base_cmd: int
    secure: bool
    route_count: int
    tid_offset: int
    source_aid: int
    tid: int
    timestamp_raw: int
    crc16_ok: bool


def parse_header(packet: bytes) -> PacketHeader:
    """Reads a packet's header. A wrong checksum is not an error (see
    ``crc16_ok``). Raises PacketTooShort below 5 bytes and
    IncompleteBinaryHeader when the packet ends inside its header."""
    packet = as_bytes(packet, "packet")
    slots = (ctypes.c_uint64 * 9)()
    if _lib.parse_header_min(packet, len(packet), slots, 9) != 1:
        raise PacketTooShort() if len(packet) < 5 else IncompleteBinaryHeader()
    s = list(slots)
    return PacketHeader(s[0], s[1], bool(s[2]), s[3], s[4], s[5], s[6], s[7], bool(s[8]))
