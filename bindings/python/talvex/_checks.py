"""Argument checks that run before anything is sent to the reader.

ctypes would silently truncate an out-of-range integer and read past the end of a short buffer,
so every value is checked here first.
"""

from __future__ import annotations

from typing import Union

__all__ = ["ArgumentTypeError", "Bytes", "byte", "integer", "data"]

Bytes = Union[bytes, bytearray, memoryview]


class ArgumentTypeError(TypeError, ValueError):
    """An argument of the wrong type. Both a TypeError and a ValueError, so that callers that
    catch either for a bad argument catch this too."""


def integer(name: str, value: object, low: int, high: int) -> int:
    """value as an int in low..high."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise ArgumentTypeError(f"{name} must be an integer, not {type(value).__name__}")
    if not low <= value <= high:
        raise ValueError(f"{name} must be from {low} to {high}, not {value}")
    return value


def byte(name: str, value: object) -> int:
    """value as one unsigned byte."""
    return integer(name, value, 0, 0xFF)


def data(name: str, value: object, length: int = -1, *, most: int = -1) -> bytes:
    """value as bytes: exactly length bytes, or at most `most` bytes."""
    if not isinstance(value, (bytes, bytearray, memoryview)):
        raise ArgumentTypeError(f"{name} must be bytes, not {type(value).__name__}")
    result = bytes(value)
    if length >= 0 and len(result) != length:
        raise ValueError(f"{name} must be {length} bytes long, not {len(result)}")
    if most >= 0 and len(result) > most:
        raise ValueError(f"{name} can be at most {most} bytes long, not {len(result)}")
    return result
