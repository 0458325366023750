"""Argument checks shared by the package's modules. They raise
ArgumentError / ArgumentTypeError before any library call."""
from __future__ import annotations

from typing import Any

from .errors import ArgumentError, ArgumentTypeError

U32_MAX = 0xFFFFFFFF
U64_MAX = 0xFFFFFFFFFFFFFFFF


def as_bytes(value: Any, name: str) -> bytes:
    """bytes, bytearray or memoryview as bytes."""
    if isinstance(value, bytes):
        return value
    if isinstance(value, (bytearray, memoryview)):
        return bytes(value)
    raise ArgumentTypeError(f"{name} must be bytes, not {type(value).__name__}")


def as_int(value: Any, name: str, low: int, high: int) -> int:
    """An int (not a bool) from low to high."""
    if not isinstance(value, int) or isinstance(value, bool):
        raise ArgumentTypeError(f"{name} must be an integer, not {type(value).__name__}")
    if not low <= value <= high:
        raise ArgumentError(f"{name} must be from {low} to {high}, not {value}")
    return value


def as_text(value: Any, name: str) -> bytes:
    """A str as UTF-8 bytes."""
    if not isinstance(value, str):
        raise ArgumentTypeError(f"{name} must be a str, not {type(value).__name__}")
    try:
        return value.encode("utf-8")
    except UnicodeEncodeError as e:
        raise ArgumentError(f"{name} is not encodable as UTF-8: {e}") from None


def as_number(value: Any, name: str) -> float:
    """An int or float (not a bool) as a float."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise ArgumentTypeError(f"{name} must be a number, not {type(value).__name__}")
    try:
        return float(value)
    except OverflowError:
        raise ArgumentError(f"{name} is too large for a binary64 number") from None
