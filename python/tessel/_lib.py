"""Loads the lumbravexion_tessel library and declares the C functions the package
calls (their contract is include/lumbravexion_tessel.h)."""
from __future__ import annotations

import ctypes
import os
import threading
import weakref
from importlib.machinery import EXTENSION_SUFFIXES
from typing import Any, Callable, List, Tuple, TypeVar

from .errors import ArgumentError

_NAME = "lumbravexion_tessel"
# The library's SONAME: the name the system loader knows it by.
_SONAME = "liblumbravexion_tessel.so.1"


def _candidates() -> List[str]:
    # The library beside the package, under any name CPython imports the
    # module by (the build tree's lib folder and an installation's
    # site-packages hold lumbravexion_tessel.so, a wheel the name with the
    # interpreter's tag), then the one the system loader finds.
    folder = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    beside = [os.path.join(folder, _NAME + suffix) for suffix in EXTENSION_SUFFIXES]
    return beside + [_SONAME]


def _load() -> ctypes.CDLL:
    errors = []
    for path in _candidates():
        if os.sep in path and not os.path.exists(path):
            continue
        try:
            return ctypes.CDLL(path)
        except OSError as e:
            errors.append(f"{path}: {e}")
    raise ImportError("tessel: cannot load the library " + _NAME + ": " +
                      "; ".join(errors or ["not found"]))


lib = _load()
path: str = lib._name

_u8p = ctypes.c_char_p
_vp = ctypes.c_void_p
_size = ctypes.c_size_t
_i32 = ctypes.c_int32
_i64 = ctypes.c_int64
_u64 = ctypes.c_uint64
_u32 = ctypes.c_uint32
_u16 = ctypes.c_uint16
_u8 = ctypes.c_uint8


# The C functions: ctypes converts their results to Python ints (or None).
CFunction = Callable[..., Any]


def _declare(name: str, restype: Any, *argtypes: Any) -> CFunction:
    fn = getattr(lib, name)
    fn.restype = restype
    fn.argtypes = list(argtypes)
    declared: CFunction = fn
    return declared


# Byte-reply functions: (in, in_len, out, out_cap) -> int32.
run_json = _declare("lx_fusion_run_json_v1", _i32, _u8p, _size, _vp, _size)
decompress_json = _declare("lx_fusion_decompress_json_v1", _i32, _u8p, _size, _vp, _size)
auto_decompose = _declare("lx_auto_decompose_input", _i32, _u8p, _size, _vp, _size)
pipeline_batch = _declare("lx_pipeline_batch_v1", _i32, _u8p, _size, _vp, _size)

compressor_create = _declare("lx_compressor_create_v1", _u64, _u8p, _size)
compressor_free = _declare("lx_compressor_free_v1", _i32, _u64)
compress_fact = _declare("lx_compress_fact_v1", _i32, _u64, _u8p, _size, _vp, _size)

state_create = _declare("lx_fusion_state_create_v1", _u64)
state_free = _declare("lx_fusion_state_free_v1", _i32, _u64)
state_seed = _declare("lx_fusion_state_seed_v1", _i32, _u64, _u8p, _size)
state_apply = _declare("lx_fusion_state_apply_v1", _i32, _u64, _u8p, _size, _vp, _size)
state_receive = _declare("lx_fusion_state_receive_apply_v1", _i32, _u64, _u8p, _size, _vp, _size)

parse_header_min = _declare("lx_parse_header_min", _i32, _u8p, _size, ctypes.POINTER(_u64), _size)
crc8 = _declare("lx_crc8", _u8, _u8p, _size, _u16, _u8)
crc16 = _declare("lx_crc16_ccitt", _u16, _u8p, _size, _u16, _u16)
b62_encode = _declare("lx_b62_encode_i64", _i32, _i64, _vp, _size)
b62_decode = _declare("lx_b62_decode_i64", _i64, _u8p, ctypes.POINTER(_i32))
cmd_is_data = _declare("lx_cmd_is_data", _u8, _u8)
cmd_normalize = _declare("lx_cmd_normalize_data", _u8, _u8)
cmd_secure = _declare("lx_cmd_secure_variant", _u8, _u8)
xor_payload = _declare("lx_xor_payload", None, _u8p, _size, _u8p, _size, _u32, _vp)
derive_session_key = _declare("lx_derive_session_key", None, _u64, _u64, _vp)
version = _declare("lx_tessel_version", _i32, _vp, _size)


class Buffer:
    """A reusable reply buffer: a bytearray and the ctypes view the calls
    write into. Slicing ``data`` copies only the reply."""

    __slots__ = ("data", "view", "cap")

    def __init__(self, cap: int) -> None:
        self.cap = cap
        self.data = bytearray(cap)
        # Any: slicing a c_char array gives bytes, which ctypes' stubs do
        # not say.
        self.view: Any = (ctypes.c_char * cap).from_buffer(self.data)


def call_stateless(fn: CFunction, *args: Any) -> bytes:
    """Calls a stateless byte-reply function, growing the buffer once when
    the reply does not fit (a stateless call may be repeated). Returns the
    reply, or b"" when there is none."""
    buf = ctypes.create_string_buffer(256)
    n = fn(*args, buf, 256)
    if n < 0:
        buf = ctypes.create_string_buffer(-n)
        n = fn(*args, buf, -n)
    return buf.raw[:n] if n > 0 else b""


_Self = TypeVar("_Self", bound="Owned")


class Owned:
    """An object of the library behind a handle, freed by ``close()``, by
    leaving a ``with`` block or when the Python object is collected."""

    _what = "object"

    def __init__(self, handle: int, free: CFunction) -> None:
        self._handle = handle
        self._finalizer = weakref.finalize(self, free, handle)

    @property
    def handle(self) -> int:
        """The library's handle (0 once closed)."""
        return self._handle

    def close(self) -> None:
        """Frees the object in the library; later calls raise ArgumentError.
        Closing twice does nothing."""
        self._handle = 0
        self._finalizer()

    def __enter__(self: _Self) -> _Self:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = f"handle {self._handle}" if self._handle else "closed"
        return f"<tessel.{type(self).__name__} {state}>"

    def live_handle(self) -> int:
        """The handle, or ArgumentError when the object is closed."""
        handle = self._handle
        if handle == 0:
            raise ArgumentError(f"the {self._what} is closed")
        return handle


class _ThreadBuffer(threading.local):
    def __init__(self) -> None:
        self.buf = Buffer(4096)


# Each thread's reply buffer. Calls on one thread follow each other, so one
# buffer serves all the package's stateful calls of a thread, and threads
# never share one. A caller grows it (replaces local.buf) to the reply size
# it needs before the call.
local = _ThreadBuffer()
