"""Facts and the fact compressor.

A fact is a plain dict in the shape of the tool's fact JSON lines::

    {"id": "D1", "state": "ONLINE", "timestamp": 1700000000.0,
     "sensors": [{"id": "t1", "state": "ok", "value": 21.5, "unit": "Celsius"}],
     "geohash": None, "url": "https://example.org/d1", "msg": "hello", "aid": 7}

``geohash``, ``url``, ``msg`` (a str or None) and ``aid`` (the source id,
0 to 4294967295) may be left out; other members are refused.
"""
from __future__ import annotations

import ctypes
import json
import os
import struct
from typing import Any, Dict, List, Mapping, Optional, Tuple, TypedDict, Union

from . import _lib
from ._check import U32_MAX, as_int, as_number, as_text
from .errors import ArgumentError, ArgumentTypeError, NoReply

__all__ = ["Sensor", "Fact", "Codes", "Compressor"]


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

    def compress(self, fact: Mapping[str, Any]) -> str:
        """The compact text of ``fact``. Raises ArgumentError for a fact of
        the wrong shape and NoReply when the library refuses the fact."""
        rec, bound = self.record(fact)
        handle = self.live_handle()
        # A name cut inside a multi-byte character is kept as it is.
        return compress_record(handle, rec, bound).decode("utf-8", "surrogateescape")


def compress_record(handle: int, rec: bytes, bound: int) -> bytes:
    """Compresses a fact record; the call is stateless, so a reply that does
    not fit the bound is simply asked for again with the right size."""
    buf = ctypes.create_string_buffer(bound)
    n = _lib.compress_fact(handle, rec, len(rec), buf, bound)
    if n < 0:
        buf = ctypes.create_string_buffer(-n)
        n = _lib.compress_fact(handle, rec, len(rec), buf, -n)
    if n <= 0:
        raise NoReply("the library did not compress the fact (closed compressor?)")
    return buf.raw[:n]
