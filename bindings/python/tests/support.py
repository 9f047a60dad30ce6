"""Fixtures shared by the suites: card images, an emulated reader per test, and a guard that
proves nothing reached the library."""

from __future__ import annotations

import contextlib
import os
import tempfile
import unittest
from pathlib import Path
from typing import Dict, Iterator, List, Optional, Sequence

import talvex
from talvex import _library

TRANSPORT_KEY = b"\xFF" * 6
TRANSPORT_TRAILER = TRANSPORT_KEY + bytes([0xFF, 0x07, 0x80, 0x69]) + TRANSPORT_KEY


def access_bytes(groups: Sequence[int]) -> bytes:
    """Bytes 6 to 8 of a trailer for the C1C2C3 bits of the four access groups."""
    c1 = c2 = c3 = 0
    for group, bits in enumerate(groups):
        c1 |= ((bits >> 2) & 1) << group
        c2 |= ((bits >> 1) & 1) << group
        c3 |= (bits & 1) << group
    return bytes([((~c2 & 0xF) << 4) | (~c1 & 0xF), (c1 << 4) | (~c3 & 0xF), (c3 << 4) | c2])


def classic_1k(uid: bytes, blocks: Dict[int, bytes] = None) -> bytes:
    """A raw 1K image: block 0 with the UID and its BCC, transport trailers, other blocks."""
    memory = bytearray(1024)
    bcc = uid[0] ^ uid[1] ^ uid[2] ^ uid[3]
    memory[0:16] = uid + bytes([bcc, 0x08, 0x04, 0x00]) + bytes(8)
    for sector in range(16):
        memory[(sector * 4 + 3) * 16:(sector * 4 + 4) * 16] = TRANSPORT_TRAILER
    for block, data in (blocks or {}).items():
        memory[block * 16:block * 16 + 16] = data
    return bytes(memory)


def classic_4k_with_mad2(uid: bytes, ndef_sectors: Sequence[int]) -> bytes:
    """A raw 4K image whose second application directory (sector 16) gives the sectors listed
    (17 to 39) to NDEF, the directories under the public directory key, NDEF sectors under the
    public NDEF key, the rest under transport keys."""
    memory = bytearray(4096)
    bcc = uid[0] ^ uid[1] ^ uid[2] ^ uid[3]
    memory[0:16] = uid + bytes([bcc, 0x18, 0x02, 0x00]) + bytes(8)

    def trailer(sector: int, key_a: bytes, gpb: int = 0x69) -> None:
        block = sector * 4 + 3 if sector < 32 else 128 + (sector - 32) * 16 + 15
        memory[block * 16:block * 16 + 16] = key_a + bytes([0xFF, 0x07, 0x80, gpb]) + TRANSPORT_KEY

    for sector in range(40):
        trailer(sector, TRANSPORT_KEY)
    mad1 = bytearray(32)
    mad1[1] = 0x01
    mad1[0] = talvex.cards.mad_crc(bytes(mad1[1:]))
    memory[16:48] = mad1
    trailer(0, talvex.cards.MAD_KEY, 0xC2)  # directory version 2
    mad2 = bytearray(48)
    mad2[1] = 0x01
    for sector in ndef_sectors:
        mad2[2 + 2 * (sector - 17):4 + 2 * (sector - 17)] = b"\x03\xE1"
        trailer(sector, talvex.cards.NDEF_KEY)
    mad2[0] = talvex.cards.mad_crc(bytes(mad2[1:]))
    memory[64 * 16:67 * 16] = mad2
    trailer(16, talvex.cards.MAD_KEY)
    first = ndef_sectors[0] * 4 if ndef_sectors[0] < 32 else 128 + (ndef_sectors[0] - 32) * 16
    memory[first * 16:first * 16 + 3] = bytes([0x03, 0x00, 0xFE])  # an empty message
    return bytes(memory)


def ultralight(uid: bytes, pages: Dict[int, bytes] = None) -> bytes:
    """A raw Ultralight image (16 pages): the UID and its check bytes in pages 0 to 2."""
    memory = bytearray(64)
    memory[0:4] = uid[0:3] + bytes([0x88 ^ uid[0] ^ uid[1] ^ uid[2]])
    memory[4:8] = uid[3:7]
    memory[8] = uid[3] ^ uid[4] ^ uid[5] ^ uid[6]
    for page, data in (pages or {}).items():
        memory[page * 4:page * 4 + 4] = data
    return bytes(memory)


@contextlib.contextmanager
def environment(name: str, value: str) -> Iterator[None]:
    """The link library reads PELLAM_LINK whenever the link is opened, so a test can set it."""
    old = os.environ.get(name)
    os.environ[name] = value
    try:
        yield
    finally:
        if old is None:
            del os.environ[name]
        else:
            os.environ[name] = old


class _Refusing:
    """Stands in for the loaded library: any export called fails the test."""

    def __init__(self, real: object) -> None:
        self._real = real
        self.calls: List[str] = []

    def __getattr__(self, name: str) -> object:
        def called(*args: object) -> object:
            self.calls.append(name)
            raise AssertionError(f"{name} was called: something was sent")
        return called


@contextlib.contextmanager
def nothing_sent() -> Iterator[_Refusing]:
    """Fails the test when any export is called inside the block."""
    real = _library.load()
    guard = _Refusing(real)
    _library._lib = guard  # type: ignore[assignment]
    try:
        yield guard
    finally:
        _library._lib = real


class EmulatorTest(unittest.TestCase):
    """Each test writes its card images into a temporary folder and opens an emulated reader
    holding them (a fresh reader for every open)."""

    def setUp(self) -> None:
        self._folder = tempfile.TemporaryDirectory()
        self.folder = Path(self._folder.name)
        self.addCleanup(self._folder.cleanup)

    def image(self, name: str, content: bytes) -> Path:
        path = self.folder / name
        path.write_bytes(content)
        return path

    def open_reader(self, *images: Path, demo: bool = False,
                    out: Optional[Path] = None, rw: bool = False) -> talvex.Reader:
        """An open emulated reader; out names the file of UIDs taken out of the field, rw has
        every change saved to its image."""
        options = ["rw"] if rw else []
        if images:
            options.append("cards=" + ";".join(str(p) for p in images))
        if demo:
            options.append("demo")
        if out is not None:
            options.append(f"out={out}")
        reader = talvex.Reader(device="emulator:" + ",".join(options) if options else "emulator")
        reader.open()
        self.addCleanup(reader.close)
        return reader

    def only_card(self, reader: talvex.Reader) -> talvex.Card:
        cards = reader.scan()
        card = next(cards)
        self.addCleanup(cards.close)
        return card
