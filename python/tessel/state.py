"""The fusion-state handle API: a fusion state of the host's own, without
JSON, contexts or registry files. The host frames packets itself (see
``wire``) and carries frames, timestamps and templates between states."""
from __future__ import annotations

import ctypes
import struct
import threading
from typing import Dict, Iterable, List, NamedTuple, Sequence, Tuple, Union

from . import _lib
from ._check import U32_MAX, as_bytes, as_int, as_text
from .errors import AutoDecomposeFailed, NoReply, OutOfMemory, ReplyTooLarge
from .wire import DIFFERENCE, FULL, HEARTBEAT

__all__ = ["Decomposed", "decompose", "Frame", "Template", "FusionState"]

_U32 = struct.Struct(">I")
_HEAD3 = struct.Struct(">III")


class Decomposed(NamedTuple):
    """A reading split the way the library splits it: the timestamp token,
    the template signature (every value position is the byte 0x01, the
    token is "{TS}") and the values."""

    token: str
    signature: bytes
    values: Tuple[bytes, ...]


def decompose(reading: str) -> Decomposed:
    """Splits a reading ("[aid;]device.TOKEN|key>a:b|..."; the prefix is not
    part of the template). Stateless. Raises AutoDecomposeFailed for a
    reading without '|' or without '.' in its head."""
    raw = as_text(reading, "reading")
    rec = _lib.call_stateless(_lib.auto_decompose, raw, len(raw)) if raw else b""
    if not rec:
        raise AutoDecomposeFailed()
    ts_len, sig_len, count = _HEAD3.unpack_from(rec)
    pos = 12 + ts_len + sig_len
    token, signature = rec[12:12 + ts_len], rec[12 + ts_len:pos]
    values = []
    for _ in range(count):
        (n,) = _U32.unpack_from(rec, pos)
        values.append(rec[pos + 4:pos + 4 + n])
        pos += 4 + n
    return Decomposed(token.decode("utf-8", "surrogateescape"), signature, tuple(values))


class Frame(NamedTuple):
    """What the encoder decided for one reading: ``cmd`` (63 full, 127
    heartbeat, 170 difference), the template id, the flags and the payload
    (the difference body; empty for full frames and heartbeats)."""

    cmd: int
    tid: int
    flags: int
    payload: bytes

    @property
    def new_template(self) -> bool:
        return bool(self.flags & 1)

    @property
    def values_changed(self) -> bool:
        return bool(self.flags & 2)

    @property
    def full(self) -> bool:
        return bool(self.flags & 4)

    @property
    def kind(self) -> str:
        """"full", "heartbeat" or "difference"."""
        return {FULL: "full", HEARTBEAT: "heartbeat", DIFFERENCE: "difference"}.get(
            self.cmd, str(self.cmd))


class Template(NamedTuple):
    """A template as a state holds it: its id, signature and last values."""

    tid: int
    signature: bytes
    values: Sequence[bytes]


def _signature_and_values(parts: List[bytes], signature: bytes, values: Sequence[bytes]) -> int:
    """Appends the signature and values fields; returns the values' length."""
    parts.append(_U32.pack(len(signature)))
    parts.append(signature)
    parts.append(_U32.pack(len(values)))
    total = 0
    for i, v in enumerate(values):
        v = as_bytes(v, f"value {i}")
        parts.append(_U32.pack(len(v)))
        parts.append(v)
        total += len(v)
    return total


class FusionState(_lib.Owned):
    """A fusion state of the host's own (the library's handle API).

    ``apply`` encodes a reading against the state and returns its Frame;
    ``receive`` applies a heartbeat or difference and returns the rebuilt
    reading; ``seed`` replaces a source's templates (this is how a receiving
    state learns the template of a full frame). The library serialises calls
    on one state, so a FusionState may be used from several threads;
    different states work in parallel. ``close()`` (or leaving a ``with``
    block) frees the state; it is also freed when the object is collected.

    Reply sizes: the state remembers, per source and template, the
    signature length and a bound of the values' length, so every reply
    buffer is sized before the call (a stateful call is never repeated).
    """

    _what = "fusion state"

    def __init__(self) -> None:
        handle = _lib.state_create()
        if handle == 0:  # pragma: no cover - only when memory ran out
            raise OutOfMemory("the library ran out of memory creating a fusion state")
        super().__init__(handle, _lib.state_free)
        self._lock = threading.Lock()
        # (aid, tid) -> [signature length, bound of the values' total length]
        self._sizes: Dict[Tuple[int, int], List[int]] = {}

    def apply(self, aid: int, reading: Union[str, Decomposed], *, full: bool = False) -> Frame:
        """Encodes a reading (text, or as ``decompose`` gives it) for source
        ``aid`` and returns the frame: full the first time its signature is
        seen (or with ``full``), then difference or heartbeat. Raises
        AutoDecomposeFailed for a reading that does not split, NoReply when
        the library refuses the record (a signature with more 0x01 bytes
        than values, or "{TS}" twice in its head). Changes a difference
        cannot carry (any change in a template of more than 128 values, a
        changed value longer than 255 bytes) give full frames."""
        aid = as_int(aid, "aid", 0, U32_MAX)
        d = reading if isinstance(reading, Decomposed) else decompose(reading)
        signature = as_bytes(d.signature, "signature")
        parts = [struct.pack(">IB", aid, 1 if full else 0)]
        values_len = _signature_and_values(parts, signature, d.values)
        rec = b"".join(parts)
        # A frame is at most 10 bytes, a 16-byte mask and a length byte and
        # the text of every value.
        cap = 10 + 16 + len(d.values) + values_len
        out = ctypes.create_string_buffer(cap)
        with self._lock:
            n = _lib.state_apply(self.live_handle(), rec, len(rec), out, cap)
            if n > 0:
                cmd, tid, flags, payload_len = struct.unpack_from(">BIBI", out.raw)
                self._sizes[(aid, tid)] = [len(signature), values_len]
        if n < 0:
            raise ReplyTooLarge(-n, "apply")
        if n == 0:
            raise NoReply("the library refused the reading (a signature with more 0x01 "
                          "bytes than values, or \"{TS}\" twice in its head)")
        return Frame(cmd, tid, flags, out.raw[10:10 + payload_len])

    def receive(self, aid: int, cmd: int, tid: int, timestamp: str,
                payload: bytes = b"") -> str:
        """Applies a heartbeat (``cmd`` 127) or difference (170) of template
        ``tid`` from source ``aid`` and returns the rebuilt reading, with
        ``timestamp`` (the packet's 8-character token) in place of "{TS}"
        and without a source prefix. Raises NoReply for an unknown source or
        template, another ``cmd``, or a payload that does not fit."""
        aid = as_int(aid, "aid", 0, U32_MAX)
        cmd = as_int(cmd, "cmd", 0, 255)
        tid = as_int(tid, "tid", 0, U32_MAX)
        ts = as_text(timestamp, "timestamp")
        payload = as_bytes(payload, "payload")
        rec = b"".join((struct.pack(">IBI", aid, cmd, tid), _U32.pack(len(ts)), ts,
                        _U32.pack(len(payload)), payload))
        with self._lock:
            size = self._sizes.get((aid, tid))
            # The rebuilt text is at most the signature, the timestamp and
            # the values; a difference's new values are inside its payload.
            cap = 64 + len(ts) + len(payload) + (size[0] + size[1] if size else 0)
            out = ctypes.create_string_buffer(cap)
            n = _lib.state_receive(self.live_handle(), rec, len(rec), out, cap)
            if n > 0 and size is not None:
                size[1] = min(size[1] + len(payload), n)
        if n < 0:
            raise ReplyTooLarge(-n, "receive")
        if n == 0:
            raise NoReply("the state cannot apply this frame (unknown source or template, "
                          "a command other than 127 or 170, or a payload that does not fit)")
        return out.raw[:n].decode("utf-8", "surrogateescape")

    def seed(self, aid: int, templates: Iterable[Template]) -> None:
        """Replaces all templates of source ``aid`` with ``templates``. Raises
        NoReply when the library refuses the record."""
        aid = as_int(aid, "aid", 0, U32_MAX)
        items = list(templates)
        parts = [struct.pack(">II", aid, len(items))]
        sizes = {}
        for t in items:
            tid = as_int(t[0], "tid", 0, U32_MAX)
            signature = as_bytes(t[1], "signature")
            parts.append(_U32.pack(tid))
            sizes[(aid, tid)] = [len(signature), _signature_and_values(parts, signature, t[2])]
        rec = b"".join(parts)
        with self._lock:
            ok = _lib.state_seed(self.live_handle(), rec, len(rec))
            if ok == 1:
                for key in [k for k in self._sizes if k[0] == aid]:
                    del self._sizes[key]
                self._sizes.update(sizes)
        if ok != 1:
            raise NoReply("the library refused the seed record")
