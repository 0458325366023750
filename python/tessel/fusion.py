"""Sending and receiving readings through the library's fusion contexts."""
from __future__ import annotations

import binascii
import json
import os
from typing import Any, Dict, Iterable, List, Mapping, Optional, Union

from . import _lib
from ._check import U32_MAX, U64_MAX, as_int
from .errors import (ArgumentError, ArgumentTypeError, NoReply, ReplyTooLarge, from_reply)
from .facts import Compressor, fact_aid

__all__ = ["Sender", "Receiver", "REPEAT_MAX"]

_run_json = _lib.run_json
_decompress_json = _lib.decompress_json
_tls = _lib.local
_b2a_base64 = binascii.b2a_base64
_CRC_ERROR_TAIL = b',"error":"CRC16 mismatch"}'

# Loss options of the run request: repeat 1 (send each change once) to
# REPEAT_MAX, refresh 0 (never force a full packet) or a packet count.
REPEAT_MAX = 16

# Room for the library's error texts (the longest is 39 bytes).
_ERROR_ROOM = 64

PathLike = Union[str, "os.PathLike[str]"]


def _registry_root(registry_root: Optional[PathLike]) -> Optional[str]:
    """The registry folder as the tool takes it: made absolute, created
    when missing, and refused unless it is a folder this process may write
    in. ArgumentTypeError for anything but a str or path of str."""
    if registry_root is None:
        return None
    if not isinstance(registry_root, (str, os.PathLike)):
        raise ArgumentTypeError(
            f"registry_root must be a str or path, not {type(registry_root).__name__}")
    root = os.fspath(registry_root)
    if not isinstance(root, str):
        raise ArgumentTypeError(f"registry_root must be a str or path, not {type(root).__name__}")
    if not root or "\0" in root:
        raise ArgumentError(f"registry_root must name a directory, not {root!r}")
    try:
        root.encode("utf-8")
    except UnicodeEncodeError as e:
        raise ArgumentError(f"registry_root is not encodable as UTF-8: {e}") from None
    path = os.path.normpath(os.path.abspath(root))
    try:
        os.makedirs(path, exist_ok=True)
    except OSError as e:
        raise ArgumentError(f"registry_root {root}: {e.strerror}") from None
    if not os.path.isdir(path):
        raise ArgumentError(f"registry_root {root}: Not a directory")
    if not os.access(path, os.W_OK | os.X_OK):
        raise ArgumentError(f"registry_root {root}: Permission denied")
    return path


def _root_member(root: Optional[str]) -> bytes:
    if root is None:
        return b""
    return b',"registry_root":' + json.dumps(root).encode("ascii")


def _sync_member(sync: Optional[bool], root: Optional[str]) -> bytes:
    """The request's registry_sync member; checks the argument."""
    if sync is None:
        return b""
    if not isinstance(sync, bool):
        raise ArgumentTypeError(f"registry_sync must be a bool or None, not {type(sync).__name__}")
    if root is None:
        raise ArgumentError("registry_sync needs a registry_root")
    return b',"registry_sync":true' if sync else b',"registry_sync":false'


# The bytes a JSON string cannot hold as they are.
_ESCAPED = bytes(range(0x20)) + b'"\\'


def _json_text(text: str, name: str) -> bytes:
    """``text`` as a JSON string literal in UTF-8."""
    try:
        raw = text.encode("utf-8")
    except AttributeError:
        raise ArgumentTypeError(f"{name} must be a str, not {type(text).__name__}") from None
    except UnicodeEncodeError as e:
        raise ArgumentError(f"{name} is not encodable as UTF-8: {e}") from None
    if len(raw.translate(None, _ESCAPED)) == len(raw):
        return b'"' + raw + b'"'
    return json.dumps(text, ensure_ascii=False).encode("utf-8")


def _error(reply: bytes) -> Exception:
    try:
        return from_reply(json.loads(reply))
    except ValueError:
        return NoReply(f"unexpected reply from the library: {reply[:80]!r}")


class Sender:
    """The sending side of one fusion context.

    ``ctx_id`` (0 to 2**64-1; 0 and 1 name the same context) chooses the
    library's context, which keeps each source's templates while it is in
    use (a context idle for an hour is dropped). Senders with the same
    ``ctx_id`` share it. ``registry_root`` names a folder where the library
    also keeps each source's templates in a file, so that a later process
    carries on from them.

    Loss options: ``repeat`` (1 to 16, default 1) makes every changed value
    travel in that many packets of its template and the first that many
    packets of a template full ones, so that a receiver that gets at least
    one of every ``repeat`` consecutive packets rebuilds every reading
    exactly; ``refresh`` (default 0, never) makes every ``refresh``-th
    packet of a template a full one. They are put into the request only when
    they differ from these defaults.

    Threads: a Sender may be used from several threads at once; the
    library serialises the calls on one context, and packets of one source
    must then be sent in the order the receiver is to see them.

    ``registry_root`` is checked as the tool checks its --registry folder:
    the folder is created when missing and ``registry_root`` keeps its
    absolute path; ArgumentError when it cannot be created, is no folder
    or may not be written in.

    ``registry_sync`` (needs ``registry_root``): None (the default) saves
    as the library always did, and a failed save only makes the next call
    write the file again. True or False makes a failed save raise
    RegistrySaveFailed instead of giving the packet; True also flushes each
    save (the file, then its folder) to the disk before the call returns,
    so that a power cut cannot leave a file older than the packets sent.

    Raises ArgumentError for a bad argument before any call
    (ArgumentTypeError, also a TypeError, for one of the wrong type).
    """

    def __init__(self, ctx_id: int = 0, registry_root: Optional[PathLike] = None, *,
                 repeat: int = 1, refresh: int = 0,
                 registry_sync: Optional[bool] = None) -> None:
        self.ctx_id = as_int(ctx_id, "ctx_id", 0, U64_MAX)
        self.repeat = as_int(repeat, "repeat", 1, REPEAT_MAX)
        self.refresh = as_int(refresh, "refresh", 0, U64_MAX)
        self.registry_root = _registry_root(registry_root)
        sync = _sync_member(registry_sync, self.registry_root)
        self.registry_sync = registry_sync
        head = (b'{"ctx_id":%d' % self.ctx_id + _root_member(self.registry_root) + sync)
        if self.repeat != 1:
            head += b',"repeat":%d' % self.repeat
        if self.refresh != 0:
            head += b',"refresh":%d' % self.refresh
        self._head = head
        self._plain_head = head + b',"raw_input":"'

    def __repr__(self) -> str:
        extra = "".join(f", {name}={value!r}" for name, value, default in (
            ("registry_root", self.registry_root, None), ("registry_sync", self.registry_sync, None),
            ("repeat", self.repeat, 1), ("refresh", self.refresh, 0)) if value != default)
        return f"{type(self).__name__}(ctx_id={self.ctx_id}{extra})"

    def _run(self, req: bytes) -> bytes:
        """Sends one run request."""
        # A packet is 16 bytes and the reading, which the request holds;
        # error texts are shorter than _ERROR_ROOM.
        # The hot path of a sender: the thread's buffer, grown to fit.
        need = len(req) + _ERROR_ROOM
        buf = _tls.buf
        if buf.cap < need:
            buf = _tls.buf = _lib.Buffer(need)
        view = buf.view
        n = _run_json(req, len(req), view, buf.cap)
        if n <= 0:
            if n < 0:
                raise ReplyTooLarge(-n, "send")
            raise NoReply("no packet: the timestamp token is not 8 base64url characters, "
                          "or the source has run out of template ids")
        reply: bytes = view[:n]
        if reply[0] == 0x7B:  # '{': an error text, never a packet's command byte
            raise _error(reply)
        return reply

    def _request(self, aid: Optional[int], full: bool, text: bytes) -> bytes:
        """The run request for a reading given as a JSON string literal."""
        head = self._head
        if aid is not None:
            head += b',"src_aid":%d' % as_int(aid, "aid", 0, U32_MAX)
        if full:
            head += b',"strategy":"full"'
        return head + b',"raw_input":' + text + b"}"

    def send(self, reading: str, *, aid: Optional[int] = None, full: bool = False) -> bytes:
        """Sends one reading ("[aid;]device.TOKEN|key>v:u|...", TOKEN being 8
        base64url characters of a 48-bit timestamp) and returns its packet:
        a full packet the first time its template is seen (or with
        ``full``), later a difference packet or a heartbeat. ``aid``
        overrides the source id of the reading's prefix.

        Raises AutoDecomposeFailed for a reading without '|' or without '.'
        in its head, NoReply for a bad timestamp token or a source out of
        template ids (the context's state has advanced all the same),
        InvalidJson when the library refuses the request, ArgumentError for
        bad arguments (before any call)."""
        # The common case first: a reading that goes into JSON as it is.
        try:
            raw = reading.encode("utf-8")
            plain = len(raw.translate(None, _ESCAPED)) == len(raw)
        except (AttributeError, UnicodeEncodeError):
            plain = False
        if plain and aid is None and not full:
            return self._run(self._plain_head + raw + b'"}')
        return self._run(self._request(aid, full, _json_text(reading, "reading")))

    def send_fact(self, fact: Mapping[str, Any], compressor: Compressor, *,
                  aid: Optional[int] = None, full: bool = False, strict: bool = False) -> bytes:
        """Compresses ``fact`` and sends it as source ``aid`` (default: the
        fact's ``aid`` member, else 0). The packet is the one the batch call
        makes for the same fact. Errors and warnings (``strict`` included)
        as for ``send`` and ``Compressor.compress``."""
        _, _, compact = compressor.checked(fact, strict)
        aid = fact_aid(fact) if aid is None else as_int(aid, "aid", 0, U32_MAX)
        return self._send_compact(aid, compact, full)

    def _send_compact(self, aid: int, compact: bytes, full: bool) -> bytes:
        # The source travels as the reading's prefix, as in the batch call,
        # so that a receiver splits the text where the sender meant.
        reading = b"%d;" % aid + compact
        text = _json_text(reading.decode("utf-8", "surrogateescape"), "compact text")
        return self._run(self._request(None, full, text))

    def send_batch(self, facts: Iterable[Mapping[str, Any]], compressor: Compressor, *,
                   aid: Optional[int] = None, full: bool = False,
                   strict: bool = False) -> List[bytes]:
        """Compresses and sends many facts in one library call, which holds
        the context for the whole batch; returns one packet per fact, in
        order, or b"" for a fact that produced no packet (the library gives
        none for a fact whose compact text it cannot send; the checks of
        ``Compressor.compress``, made here for every fact before anything
        is sent, refuse such facts). Each fact is sent as ``aid`` or else
        its own ``aid`` member (else 0). Errors and warnings (``strict``
        included) as for ``Compressor.compress``.

        With loss options other than the defaults, or with
        ``registry_sync``, the facts are sent one by one, because the batch
        request has no place for them; the packets are the same as a batch
        would give, and a failed checked save raises RegistrySaveFailed for
        the fact it belongs to, after the packets of the facts before it
        were made."""
        items = []
        for fact in facts:
            rec, bound, compact = compressor.checked(fact, strict)
            item_aid = fact_aid(fact) if aid is None else as_int(aid, "aid", 0, U32_MAX)
            items.append((item_aid, rec, bound, compact))
        handle = compressor.live_handle()
        if self.repeat != 1 or self.refresh != 0 or self.registry_sync is not None:
            return [self._send_compact(a, compact, full) for a, _, _, compact in items]
        root = b"" if self.registry_root is None else self.registry_root.encode("utf-8")
        parts = [b"%s%s%s%s" % (handle.to_bytes(8, "big"), self.ctx_id.to_bytes(8, "big"),
                                len(items).to_bytes(4, "big"), len(root).to_bytes(4, "big")),
                 root]
        force = b"\1" if full else b"\0"
        # Each entry: 4 length bytes and a packet of 16 bytes, a body of at
        # most the source prefix and the compact text, or a difference body
        # (a mask of up to 16 bytes, a length byte per carried value, at most
        # 128 of them, and the values).
        need = 4
        for item_aid, rec, bound, _ in items:
            parts.append(item_aid.to_bytes(4, "big") + force + len(rec).to_bytes(4, "big"))
            parts.append(rec)
            need += 4 + 16 + 16 + 128 + 12 + bound
        req = b"".join(parts)
        buf = _lib.Buffer(need)
        n = _lib.pipeline_batch(req, len(req), buf.view, buf.cap)
        if n < 0:
            raise ReplyTooLarge(-n, "send_batch")
        if n == 0:
            raise NoReply("the library did not run the batch (closed compressor?)")
        data = memoryview(buf.data)[:n]
        packets: List[bytes] = []
        pos = 4
        while pos < n:
            length = int.from_bytes(data[pos:pos + 4], "big")
            packets.append(data[pos + 4:pos + 4 + length].tobytes())
            pos += 4 + length
        # Entries missing at the end (cut-short items) have no packet.
        packets.extend(b"" for _ in range(len(items) - len(packets)))
        return packets


class Receiver:
    """The receiving side of one fusion context.

    ``ctx_id``, ``registry_root`` and ``registry_sync`` as for Sender; a
    receiver needs the full packet of a template (or a registry that knows
    it) before the template's heartbeats and differences. With
    ``registry_sync`` a failed save raises RegistrySaveFailed after the
    packet was applied: the reading is lost to the caller, the template
    state is not.

    Replies: a receive writes its reply into a buffer of the calling thread
    of at least ``reply_capacity`` bytes (default 1 MiB), grown so that the
    reply of any full packet fits (a reading's JSON is less than 32 times
    its text, and a full packet carries the whole text). A heartbeat or
    difference rebuilds its reading from a template the context learned
    earlier, so its reply depends on that reading, not on the packet: one
    whose JSON exceeds the buffer raises ReplyTooLarge after the packet was
    applied (the library is not asked twice, since a second call would
    apply the packet again), and this receiver's capacity grows to fit it
    next time. Give a ``reply_capacity`` above the JSON of the longest
    reading you expect to avoid that.

    ``max_reading_len`` (bytes, default None: no bound) bounds what one
    packet may produce: a packet whose reading (its text after any "aid;"
    prefix) is longer raises ReadingTooLarge. The packet is applied all the
    same, so the context keeps step with the sender and later readings that
    fit come back right. A heartbeat of 16 bytes reproduces its template's
    whole reading: a receiver of packets from publishers it does not fully
    trust sets this.

    Threads: a Receiver may be used from several threads at once; packets
    of one source must then be received in the order they were sent.
    """

    def __init__(self, ctx_id: int = 0, registry_root: Optional[PathLike] = None, *,
                 reply_capacity: int = 1 << 20, registry_sync: Optional[bool] = None,
                 max_reading_len: Optional[int] = None) -> None:
        self.ctx_id = as_int(ctx_id, "ctx_id", 0, U64_MAX)
        capacity = as_int(reply_capacity, "reply_capacity", 256, (1 << 31) - 1)
        self.max_reading_len = (None if max_reading_len is None else
                                as_int(max_reading_len, "max_reading_len", 0, U64_MAX))
        self.registry_root = _registry_root(registry_root)
        sync = _sync_member(registry_sync, self.registry_root)
        self.registry_sync = registry_sync
        bound = (b"" if self.max_reading_len is None else
                 b',"max_reading_len":%d' % self.max_reading_len)
        self._head = (b'{"ctx_id":%d' % self.ctx_id + _root_member(self.registry_root) + sync
                      + bound + b',"packet_b64":"')
        self._capacity = capacity

    def __repr__(self) -> str:
        root = "" if self.registry_root is None else f", registry_root={self.registry_root!r}"
        if self.registry_sync is not None:
            root += f", registry_sync={self.registry_sync!r}"
        if self.max_reading_len is not None:
            root += f", max_reading_len={self.max_reading_len!r}"
        return (f"{type(self).__name__}(ctx_id={self.ctx_id}{root}, "
                f"reply_capacity={self._capacity})")

    def receive(self, packet: bytes) -> Dict[str, Any]:
        """Receives one packet and returns the reading as the library decodes
        it: "id", "s", "t_raw", "s<n>_id", "s<n>_s", "s<n>_u", "s<n>_v",
        "geohash", "url", "msg" (whichever the reading has) and
        "__packet_meta__" (base_cmd, cmd, crc16_ok, secure, source_aid,
        tid, timestamp_raw).

        Raises PacketTooShort, IncompleteBinaryHeader, Crc16Mismatch (with
        the packet meta in ``meta``; nothing changed), UnknownCommand,
        FusionReceiveApplyFailed (template unknown to the context),
        ReadingTooLarge (longer than ``max_reading_len``; the packet was
        applied), OutOfMemory, ReplyTooLarge (see the class), ArgumentError
        for a packet that is not bytes."""
        reading: Dict[str, Any] = json.loads(self.receive_json(packet))
        return reading

    def receive_json(self, packet: bytes) -> bytes:
        """Receives one packet like ``receive`` and returns the library's
        reply, the reading's JSON object as UTF-8 bytes, without parsing it:
        for hosts that pass the JSON on. Raises what ``receive`` raises."""
        try:
            req = self._head + _b2a_base64(packet, newline=False) + b'"}'
        except TypeError:
            raise ArgumentTypeError(
                f"packet must be bytes, not {type(packet).__name__}") from None
        # The reply of a full packet is less than 32 times the packet, 24
        # times its base64 text.
        buf = _tls.buf
        cap = buf.cap
        if cap < self._capacity or cap < 24 * len(req) + 1024:
            buf = _tls.buf = _lib.Buffer(max(self._capacity, 24 * len(req) + 1024))
            cap = buf.cap
        n = _decompress_json(req, len(req), buf.view, cap)
        if n > 0:
            reply: bytes = buf.view[:n]
            # A reading's reply starts with its packet meta ('{"_'). An error
            # reply names its error first, or last after the packet meta of a
            # checksum failure; no reading ends so, as the quotes inside its
            # strings are escaped.
            if reply[2] == 0x5F and not reply.endswith(_CRC_ERROR_TAIL):
                return reply
            raise _error(reply)
        if n < 0:
            self._capacity = -n
            raise ReplyTooLarge(-n, "receive")
        raise NoReply("the library gave no reply")
