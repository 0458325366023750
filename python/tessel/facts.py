"""Facts and the fact compressor.

A fact is a plain dict in the shape of the tool's fact JSON lines::

    {"id": "D1", "state": "ONLINE", "timestamp": 1700000000.0,
     "sensors": [{"id": "t1", "state": "ok", "value": 21.5, "unit": "Celsius"}],
     "geohash": None, "url": "https://example.org/d1", "msg": "hello", "aid": 7}

``geohash``, ``url``, ``msg`` (a str or None) and ``aid`` (the source id,
0 to 4294967295) may be left out; other members are refused.
"""
from __future__ import annotations

import binascii
import ctypes
import json
import math
import os
import struct
import warnings
from typing import Any, Callable, Dict, List, Mapping, Optional, Tuple, TypedDict, Union

from . import _lib
from ._check import U32_MAX, as_int, as_number, as_text
from .errors import ArgumentError, ArgumentTypeError, NoReply

__all__ = ["Sensor", "Fact", "Codes", "Compressor", "FactRefused", "LossyConversion",
           "LossyConversionWarning"]


class FactRefused(ArgumentError):
    """The library refused a fact: one of its texts (``field``, for example
    ``"id"`` or ``"sensor 2: 'unit'"``) holds what the receiving side would
    split or read differently (docs/formats.md lists the bytes each field
    may not hold). Nothing was sent."""

    def __init__(self, message: str, field: str) -> None:
        super().__init__(message)
        self.field = field


class LossyConversionWarning(UserWarning):
    """A number of a fact comes back from the compact text as another
    number (a value not finite, too large or at another precision, a
    timestamp outside 0 to 2^48-1 milliseconds), or a sensor's unit ``""``
    or ``"unknown"`` comes back as ``"Z"``, the code for no unit, which a
    unit named ``"Z"`` gives too."""


class LossyConversion(ArgumentError):
    """``strict=True`` and a number of the fact would come back as another
    number, or a unit as the code for no unit (see LossyConversionWarning);
    ``problems`` holds one text per such number or unit. Nothing was sent."""

    def __init__(self, problems: List[str]) -> None:
        super().__init__("; ".join(problems))
        self.problems = problems


class Sensor(TypedDict):
    """One reading of a fact."""

    id: str
    state: str
    value: float
    unit: str


class Fact(TypedDict, total=False):
    """A standardized device report (``id``, ``state``, ``timestamp`` and
    ``sensors`` are required)."""

    id: str
    state: str
    timestamp: float
    sensors: List[Sensor]
    geohash: Optional[str]
    url: Optional[str]
    msg: Optional[str]
    aid: int


class Codes(TypedDict, total=False):
    """A compressor's configuration, the tool's codes file as a dict."""

    precision: int
    ts_seconds_to_ms: bool
    units: Dict[str, str]
    states: Dict[str, str]


_FACT_KEYS = frozenset(("aid", "id", "state", "timestamp", "sensors", "geohash", "url", "msg"))
_SENSOR_KEYS = ("id", "state", "value", "unit")
_CODES_KEYS = frozenset(("precision", "ts_seconds_to_ms", "units", "states"))
_ABSENT = struct.pack(">I", 0xFFFFFFFF)
_U32 = struct.Struct(">I")
_F64 = struct.Struct(">d")


def _text(parts: List[bytes], value: bytes) -> None:
    parts.append(_U32.pack(len(value)))
    parts.append(value)


def _member(obj: Mapping[str, Any], key: str, where: str) -> Any:
    try:
        return obj[key]
    except KeyError:
        raise ArgumentError(f"{where}missing member {key!r}") from None


def _code_pairs(codes: Any, name: str) -> List[Tuple[bytes, bytes]]:
    if not isinstance(codes, Mapping):
        raise ArgumentTypeError(f"codes[{name!r}] must be a mapping of names to codes")
    return [(as_text(k, f"{name} name"), as_text(v, f"{name} code")) for k, v in codes.items()]


def fact_aid(fact: Mapping[str, Any]) -> int:
    """The fact's ``aid`` member, 0 when it has none."""
    aid = fact.get("aid", 0)
    return as_int(aid, "fact member 'aid'", 0, U32_MAX)


class Compressor(_lib.Owned):
    """Turns facts into compact text, the reading form that a Sender sends.

    ``codes`` is a mapping like the tool's codes file: ``precision``
    (decimal places kept, 0 to 18, default 4; receivers read values with 4),
    ``ts_seconds_to_ms`` (default False: timestamps below 1e11 are taken as
    seconds when True), ``units`` and ``states`` (name to code; names match
    in any letter case, a name without a code is written as it is).

    A compressor is immutable and may be used from any number of threads at
    once. ``close()`` (or leaving a ``with`` block) frees it in the library;
    it is also freed when the object is collected. Raises ArgumentError for
    a malformed configuration.
    """

    _what = "compressor"

    def __init__(self, codes: Optional[Mapping[str, Any]] = None) -> None:
        codes = {} if codes is None else codes
        if not isinstance(codes, Mapping):
            raise ArgumentTypeError(f"codes must be a mapping, not {type(codes).__name__}")
        unknown = sorted(set(codes) - _CODES_KEYS)
        if unknown:
            raise ArgumentError(f"unknown member of codes: {unknown[0]!r}")
        precision = as_int(codes.get("precision", 4), "codes['precision']", 0, 18)
        seconds = codes.get("ts_seconds_to_ms", False)
        if not isinstance(seconds, bool):
            raise ArgumentTypeError("codes['ts_seconds_to_ms'] must be True or False")
        units = _code_pairs(codes.get("units", {}), "units")
        states = _code_pairs(codes.get("states", {}), "states")
        parts = [struct.pack(">IB", precision, 1 if seconds else 0)]
        for pairs in (units, states):
            parts.append(_U32.pack(len(pairs)))
            for name, code in pairs:
                _text(parts, name)
                _text(parts, code)
        blob = b"".join(parts)
        handle = _lib.compressor_create(blob, len(blob))
        if handle == 0:
            raise ArgumentError("the library refused the codes")
        super().__init__(handle, _lib.compressor_free)
        self._codes: Codes = {"precision": precision, "ts_seconds_to_ms": seconds,
                              "units": dict(codes.get("units", {})),
                              "states": dict(codes.get("states", {}))}
        # Longest codes, for the bound of a fact's compact text.
        self._unit_code_max = max((len(c) for _, c in units), default=0)
        self._state_code_max = max((len(c) for _, c in states), default=0)

    @classmethod
    def from_file(cls, path: "Union[str, os.PathLike[str]]") -> "Compressor":
        """A compressor from a codes file (JSON) as the tool reads it. Raises
        OSError when the file cannot be read, ArgumentError when it is not
        JSON of the documented form."""
        with open(path, encoding="utf-8") as f:
            text = f.read()
        try:
            codes = json.loads(text)
        except ValueError as e:
            raise ArgumentError(f"{os.fspath(path)}: not JSON: {e}") from None
        return cls(codes)

    @property
    def codes(self) -> Codes:
        """A copy of the configuration the compressor was made from."""
        c = self._codes
        return {"precision": c["precision"], "ts_seconds_to_ms": c["ts_seconds_to_ms"],
                "units": dict(c["units"]), "states": dict(c["states"])}

    def record(self, fact: Mapping[str, Any]) -> Tuple[bytes, int]:
        """The library's binary record of ``fact`` and an upper bound of the
        length of its compact text. Raises ArgumentError for a fact that is
        not of the documented shape."""
        if not isinstance(fact, Mapping):
            raise ArgumentTypeError(f"a fact must be a mapping, not {type(fact).__name__}")
        for key in fact:
            if key not in _FACT_KEYS:
                raise ArgumentError(f"unknown member of a fact: {key!r}")
        state_max, unit_max = self._state_code_max, self._unit_code_max
        parts: List[bytes] = []
        dev_id = as_text(_member(fact, "id", ""), "fact member 'id'")
        dev_state = as_text(_member(fact, "state", ""), "fact member 'state'")
        _text(parts, dev_id)
        _text(parts, dev_state)
        parts.append(_F64.pack(as_number(_member(fact, "timestamp", ""), "fact member 'timestamp'")))
        # The compact text's bound: every text's bytes, the longest code
        # in place of a coded name, the separators, 8 timestamp characters
        # and at most 12 characters per base-62 number.
        bound = 64 + len(dev_id) + max(len(dev_state), state_max)
        sensors = _member(fact, "sensors", "")
        if not isinstance(sensors, (list, tuple)):
            raise ArgumentTypeError("fact member 'sensors' must be a list")
        parts.append(_U32.pack(len(sensors)))
        for i, sensor in enumerate(sensors, 1):
            where = f"sensor {i}: "
            if not isinstance(sensor, Mapping):
                raise ArgumentTypeError(f"{where}must be a mapping")
            for key in sensor:
                if key not in _SENSOR_KEYS:
                    raise ArgumentError(f"{where}unknown member {key!r}")
            sid = as_text(_member(sensor, "id", where), where + "'id'")
            sstate = as_text(_member(sensor, "state", where), where + "'state'")
            value = as_number(_member(sensor, "value", where), where + "'value'")
            unit = as_text(_member(sensor, "unit", where), where + "'unit'")
            _text(parts, sid)
            _text(parts, sstate)
            parts.append(_F64.pack(value))
            _text(parts, unit)
            # A unit is written piece by piece between its '/'s: a number of
            # at most 12 characters, a ',' and a coded name, or the piece's
            # own bytes (a name cut to 68 bytes, a prefix of 2 added).
            pieces = unit.count(b"/") + 1
            bound += (len(sid) + max(len(sstate), state_max) + 20
                      + pieces * (16 + unit_max) + 3 * len(unit))
        for key in ("geohash", "url", "msg"):
            member = fact.get(key)
            if member is None:
                parts.append(_ABSENT)
                continue
            raw = as_text(member, f"fact member {key!r}")
            _text(parts, raw)
            bound += 4 + (len(raw) if key == "geohash" else (4 * len(raw) + 2) // 3)
        return b"".join(parts), bound

    def __repr__(self) -> str:
        if not self.handle:
            return "<tessel.Compressor closed>"
        return f"Compressor({self._codes!r})"

    def compress(self, fact: Mapping[str, Any], strict: bool = False) -> str:
        """The compact text of ``fact``.

        Raises ArgumentError for a fact of the wrong shape, FactRefused for
        a text the receiving side would read back differently, and NoReply
        when the library gives no text (a closed compressor). A number that
        comes back as another number (see LossyConversionWarning) gives a
        ``warnings.warn`` of LossyConversionWarning per number, or, with
        ``strict=True``, raises LossyConversion."""
        _, _, compact = self.checked(fact, strict)
        # A name cut inside a multi-byte character is refused by the library,
        # so the text is UTF-8.
        return compact.decode("utf-8")

    def checked(self, fact: Mapping[str, Any], strict: bool) -> Tuple[bytes, int, bytes]:
        """The record of ``fact``, its bound (see ``record``) and its compact
        text, after the checks of ``compress``."""
        rec, bound = self.record(fact)
        handle = self.live_handle()
        buf = ctypes.create_string_buffer(bound)
        n = _lib.compress_fact(handle, rec, len(rec), buf, bound)
        if n < 0:
            buf = ctypes.create_string_buffer(-n)
            n = _lib.compress_fact(handle, rec, len(rec), buf, -n)
        if n == 0:
            if self.handle == 0:
                raise NoReply("the library did not compress the fact (closed compressor?)")
            raise _refusal(handle, fact)
        compact = buf.raw[:n]
        problems = _lossy(fact, self._codes, _read_back(compact))
        if problems and strict:
            raise LossyConversion(problems)
        for problem in problems:
            warnings.warn(problem, LossyConversionWarning, stacklevel=3)
        return rec, bound, compact


# The fields a probe can hold a text in, by name: each builds the record of
# a fact whose only text is the given one.
_Probe = Callable[[bytes], bytes]


def _probe_record(dev_id: bytes = b"", state: bytes = b"",
                  sensor: Optional[Tuple[bytes, bytes, bytes]] = None,
                  geohash: Optional[bytes] = None, url: Optional[bytes] = None) -> bytes:
    parts: List[bytes] = []
    _text(parts, dev_id)
    _text(parts, state)
    parts.append(_F64.pack(0.0))
    parts.append(_U32.pack(0 if sensor is None else 1))
    if sensor is not None:
        _text(parts, sensor[0])
        _text(parts, sensor[1])
        parts.append(_F64.pack(0.0))
        _text(parts, sensor[2])
    for opt in (geohash, url, None):
        if opt is None:
            parts.append(_ABSENT)
        else:
            _text(parts, opt)
    return b"".join(parts)


def _text_fields(fact: Mapping[str, Any]) -> List[Tuple[str, str, _Probe]]:
    """Each text of the fact: its name in messages, its value, and how to
    build a probe record holding a text in its place."""
    fields: List[Tuple[str, str, _Probe]] = [
        ("id", fact["id"], lambda t: _probe_record(dev_id=t)),
        ("state", fact["state"], lambda t: _probe_record(state=t)),
    ]
    for i, s in enumerate(fact["sensors"], 1):
        fields += [
            (f"sensor {i}: 'id'", s["id"], lambda t: _probe_record(sensor=(t, b"", b""))),
            (f"sensor {i}: 'state'", s["state"], lambda t: _probe_record(sensor=(b"", t, b""))),
            (f"sensor {i}: 'unit'", s["unit"], lambda t: _probe_record(sensor=(b"", b"", t))),
        ]
    for key in ("geohash", "url"):
        if fact.get(key) is not None:
            fields.append((key, fact[key], (lambda t: _probe_record(geohash=t)) if key == "geohash"
                           else (lambda t: _probe_record(url=t))))
    return fields


def _refusal(handle: int, fact: Mapping[str, Any]) -> FactRefused:
    """Why the library refused ``fact``: the first field it refuses on its
    own, and the shortest start of that text it refuses."""
    def refused(rec: bytes) -> bool:
        return bool(_lib.compress_fact(handle, rec, len(rec), None, 0) == 0)

    for name, value, probe in _text_fields(fact):
        if not refused(probe(value.encode("utf-8"))):
            continue
        what = f"fact member {name} {value!r} would come back differently from the compact text"
        if name == "url":
            return FactRefused(what + ": a URL must begin with 'https://', which receivers "
                               "put before every URL", name)
        low, high = 1, len(value)  # the shortest refused start has `high` characters
        while low < high:
            mid = (low + high) // 2
            if refused(probe(value[:mid].encode("utf-8"))):
                high = mid
            else:
                low = mid + 1
        start = value[:high]
        if start.endswith("{TS}"):
            at = "'{TS}', which stands for the timestamp in a template"
        elif high == 1 and start in "#&":
            at = f"its first character {start!r}, which marks a URL or geohash item"
        else:
            at = f"{start[-1]!r} at position {high}"
        return FactRefused(f"{what}: it holds {at} (see docs/formats.md for the characters "
                           "each field may not hold)", name)
    return FactRefused("the library refused the fact's compact text", "fact")


# A full packet that carries the compact text to the library's receiving
# call: source 0, template 0, and after the text's header an item holding
# the byte 0x01, which the reader skips (no '>') and which makes the packet
# one that no sender could make: the library answers it with its reading
# and neither teaches nor takes a context.
def _read_back(compact: bytes) -> Dict[str, Any]:
    head, bar, rest = compact.partition(b"|")
    body = b"0;" + head + bar + b"\x01|" + rest
    packet = bytearray(b"\x3f\x01\x00\x00\x00\x00\x00" + bytes(6) + body)
    packet.append(_lib.crc8(body, len(body), 0x07, 0x00))
    crc = _lib.crc16(bytes(packet), len(packet), 0x1021, 0xFFFF)
    packet += crc.to_bytes(2, "big")
    req = b'{"ctx_id":0,"packet_b64":"' + binascii.b2a_base64(bytes(packet), newline=False) + b'"}'
    n, view = _lib.thread_call(_lib.decompress_json, req, 32 * len(packet) + 1024)
    if n <= 0:  # pragma: no cover - a full packet with a valid CRC is always answered
        raise NoReply("the library did not read the compact text back")
    reply: Dict[str, Any] = json.loads(bytes(view[:n]).decode("utf-8"))
    return reply


# The units the compressor writes as the code for no unit.
_NO_UNIT = ("", "unknown")


def _lossy(fact: Mapping[str, Any], codes: Codes, back: Mapping[str, Any]) -> List[str]:
    """A text per number of ``fact`` that the reader gives back as another
    number: a value beyond half a unit of the compressor's precision (the
    reader reads four places), a timestamp other than its milliseconds; and
    per unit that is written as the code for no unit ("" and "unknown")."""
    problems: List[str] = []
    precision = codes["precision"]
    for i, sensor in enumerate(fact["sensors"], 1):
        if sensor["unit"] in _NO_UNIT:
            problems.append(f"sensor {i} ({sensor['id']!r}): unit {sensor['unit']!r} comes back "
                            f"as {back.get(f's{i}_u')!r}, the code for no unit, which a unit of "
                            "that name gives too")
        value = float(sensor["value"])
        got = back.get(f"s{i}_v")
        tolerance = 0.5 * 10.0 ** -precision * (1 + 1e-9) + abs(value) * 2.0 ** -50
        if not isinstance(got, float) or not math.isfinite(value) or \
                abs(got - value) > tolerance:
            problems.append(f"sensor {i} ({sensor['id']!r}): value {value!r} comes back as "
                            f"{got!r} (precision {precision}, read with 4 decimal places)")
    t = float(fact["timestamp"])
    ms = t * 1000 if codes["ts_seconds_to_ms"] and t < 1e11 else t
    t_raw = back.get("t_raw")
    if not math.isfinite(ms) or int(ms) != t_raw:
        problems.append(f"timestamp {t!r} comes back as {t_raw!r} milliseconds "
                        "(only 0 to 2^48-1 ms travel)")
    return problems
