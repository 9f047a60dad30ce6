"""Cards found by Reader.scan(): one class per family, each speaking in bytes and ints."""

from __future__ import annotations

import enum
from typing import Optional, Tuple, Union

from . import _checks as check
from . import raw
from ._library import LOCK, atomic
from ._checks import Bytes
from .errors import (NO_CARD, AccessDenied, AuthError, TalvexError, ValueFormatError,
                     error_for, raise_for_status)

__all__ = ["CardType", "KeyType", "Card", "ClassicCard", "PageCard", "Shc1102Card",
           "IsoDepCard", "access_bits_consistent"]

WUPA = 0x52
SEL_LEVELS = (0x93, 0x95, 0x97)
CASCADE_TAG = 0x88
SAK_UID_INCOMPLETE = 0x04
NVB_WHOLE_UID = 0x20


class CardType(enum.Enum):
    """The family of a card, from its SAK and UID length."""
    CLASSIC_MINI = "Classic Mini"
    CLASSIC_1K = "Classic 1K"
    CLASSIC_4K = "Classic 4K"
    PAGE = "page card"
    SHC1102 = "SHC1102"
    ISO_DEP = "ISO 14443-4"
    UNKNOWN = "unknown"


class KeyType(enum.Enum):
    """Which key of a Classic sector; the value is the mode byte's key-B bit."""
    A = 0x00
    B = 0x04


def _key_type(value: Union[KeyType, str]) -> KeyType:
    if isinstance(value, KeyType):
        return value
    if isinstance(value, str) and value.upper() in ("A", "B"):
        return KeyType[value.upper()]
    raise check.ArgumentTypeError(f"key_type must be KeyType.A, KeyType.B, 'A' or 'B', "
                                  f"not {value!r}")


def _select(uid: bytes) -> int:
    """Wakes every card and selects the one with this UID, level by level: its final SAK."""
    with LOCK:
        raise_for_status(raw.TALVEX_request(WUPA)[0], "waking the card")
        return select_levels(uid)


def select_levels(uid: bytes) -> int:
    """Selects the READY card with this UID, level by level: its final SAK."""
    sak = 0
    for level, part in enumerate(_cascade_parts(uid)):
        result, sak = raw.TALVEX_CaseSelect(SEL_LEVELS[level], int.from_bytes(part, "little"))
        raise_for_status(result, f"selecting card {uid.hex().upper()}")
    return int(sak or 0)


def _cascade_parts(uid: bytes) -> Tuple[bytes, ...]:
    """The four bytes sent at each cascade level for a 4-, 7- or 10-byte UID."""
    if len(uid) == 4:
        return (uid,)
    if len(uid) == 7:
        return (bytes([CASCADE_TAG]) + uid[:3], uid[3:])
    return (bytes([CASCADE_TAG]) + uid[:3], bytes([CASCADE_TAG]) + uid[3:6], uid[6:])


class Card:
    """A card in the field: its UID, ATQA and SAK, as found when it was selected.

    atqa is the card's own answer to a request, taken by Reader.scan() while the card answered
    alone (when several cards answer one request the reader reports the OR of their answers).
    """

    type: CardType = CardType.UNKNOWN

    def __init__(self, uid: bytes, atqa: int, sak: int) -> None:
        self.uid = uid
        self.atqa = atqa
        self.sak = sak

    def __repr__(self) -> str:
        return (f"<{type(self).__name__} {self.type.value} uid={self.uid.hex().upper()} "
                f"atqa=0x{self.atqa:04X} sak=0x{self.sak:02X}>")

    def select(self) -> None:
        """Selects this card afresh: after halt, after a failed authentication, or to end an
        authentication. Whatever card is selected now is halted first, since a selected card
        does not answer the wake-up."""
        with LOCK:
            self._release()
            _select(self.uid)
            self._selected()

    def _selected(self) -> None:
        """Called once the card is selected afresh: forget what the card forgot."""

    def halt(self) -> None:
        """Puts the card to sleep until it is woken again."""
        raise_for_status(raw.TALVEX_halt(), "halting the card")

    def _release(self) -> None:
        """Puts the card out of the way of the next round of a scan; a card already gone is
        no fault."""
        result = raw.TALVEX_halt()
        if result != NO_CARD:
            raise_for_status(result, "halting the card")


# ---- Classic ----------------------------------------------------------------------------------

_SECTORS = {CardType.CLASSIC_MINI: 5, CardType.CLASSIC_1K: 16, CardType.CLASSIC_4K: 40}


def access_bits_consistent(trailer: bytes) -> bool:
    """Whether bytes 6 to 8 of a sector trailer hold access bits and their inverted copies.

    A card accepts a trailer whose copies disagree and locks the sector for good.
    """
    b6, b7, b8 = trailer[6], trailer[7], trailer[8]
    c1, c2, c3 = b7 >> 4, b8 & 0x0F, b8 >> 4
    return (b6 & 0x0F) == (~c1 & 0x0F) and (b6 >> 4) == (~c2 & 0x0F) and \
        (b7 & 0x0F) == (~c3 & 0x0F)


def _key_b_readable(trailer: bytes) -> bool:
    """Whether the trailer's access conditions let key B be read (and so not used as a key)."""
    if not access_bits_consistent(trailer):
        return False
    c1, c2, c3 = (trailer[7] >> 7) & 1, (trailer[8] >> 3) & 1, (trailer[8] >> 7) & 1
    return (c1, c2, c3) in ((0, 0, 0), (0, 1, 0), (0, 0, 1))


class ClassicCard(Card):
    """A Classic card: sectors of 16-byte blocks guarded by key A and key B.

    Sectors 0 to 31 have 4 blocks, sectors 32 to 39 (4K only) have 16; the last block of a
    sector is its trailer (key A, access bits, key B).
    """

    def __init__(self, uid: bytes, atqa: int, sak: int, card_type: CardType) -> None:
        super().__init__(uid, atqa, sak)
        self.type = card_type
        self.sectors = _SECTORS[card_type]
        self.blocks = self.first_block(self.sectors - 1) + self.blocks_in(self.sectors - 1)
        self._authenticated: Optional[Tuple[int, KeyType, bytes]] = None

    @staticmethod
    def first_block(sector: int) -> int:
        """The number of the first block of sector."""
        return sector * 4 if sector < 32 else 128 + (sector - 32) * 16

    @staticmethod
    def blocks_in(sector: int) -> int:
        """How many blocks sector has."""
        return 4 if sector < 32 else 16

    @staticmethod
    def sector_of(block: int) -> int:
        """The sector that holds block."""
        return block // 4 if block < 128 else 32 + (block - 128) // 16

    def trailer_of(self, sector: int) -> int:
        """The number of sector's trailer block."""
        return self.first_block(sector) + self.blocks_in(sector) - 1

    def is_trailer(self, block: int) -> bool:
        """Whether block is a sector trailer."""
        return block == self.trailer_of(self.sector_of(block))

    def _sector(self, sector: object) -> int:
        return check.integer("sector", sector, 0, self.sectors - 1)

    def _block(self, block: object, name: str = "block") -> int:
        return check.integer(name, block, 0, self.blocks - 1)

    def _value_block(self, block: object, name: str = "block") -> int:
        number = self._block(block, name)
        if self.is_trailer(number):
            raise ValueError(f"{name} {number} is a sector trailer, not a value block")
        return number

    def _selected(self) -> None:
        self._authenticated = None

    def authenticate(self, sector: int, key: Bytes,
                     key_type: Union[KeyType, str] = KeyType.A) -> None:
        """Authenticates to sector with a 6-byte key; needed before its blocks can be used.

        On AuthError the card is selected again before the error is raised (a card forgets its
        selection after a failed authentication), so another key can be tried at once.
        """
        number = self._sector(sector)
        key_bytes = check.data("key", key, 6)
        kind = _key_type(key_type)
        self._authenticated = None
        with LOCK:
            result = raw.TALVEX_authkey(kind.value, key_bytes, self.first_block(number))
            if result != 0:
                error = error_for(result,
                                  f"authenticating to sector {number} with key {kind.name}")
                if isinstance(error, AuthError):
                    try:
                        self.select()
                    except TalvexError:
                        pass  # a card taken away shows in the next command
                raise error
        self._authenticated = (number, kind, key_bytes)

    def read_block(self, block: int) -> bytes:
        """The 16 bytes of block (key A of a trailer reads as zeros)."""
        number = self._block(block)
        result, data = raw.TALVEX_read(number)
        raise_for_status(result, f"reading block {number}")
        assert data is not None
        return data

    def write_block(self, block: int, data: Bytes) -> None:
        """Writes 16 bytes to block.

        A trailer whose access bits and their inverted copies disagree is refused with
        ValueError: the card would take it and lock the sector for ever.
        """
        number = self._block(block)
        content = check.data("data", data, 16)
        if self.is_trailer(number) and not access_bits_consistent(content):
            raise ValueError(f"the access bits {content[6:9].hex().upper()} for block {number} "
                             f"are inconsistent and would lock sector {self.sector_of(number)} "
                             f"for good")
        raise_for_status(raw.TALVEX_write(number, content), f"writing block {number}")

    def read_value(self, block: int) -> int:
        """The value held in a value block; ValueFormatError for a block that is not one."""
        number = self._value_block(block)
        data = self.read_block(number)
        value = int.from_bytes(data[0:4], "little", signed=True)
        inverse = int.from_bytes(data[4:8], "little", signed=True)
        copy = int.from_bytes(data[8:12], "little", signed=True)
        address_ok = data[12] == data[14] and data[13] == data[15] and data[12] ^ data[13] == 0xFF
        if value != copy or inverse != ~value or not address_ok:
            raise ValueFormatError(f"reading the value of block {number}: the block is not a "
                                   f"value block ({data.hex().upper()})", None,
                                   f"reading value block {number}")
        return value

    def write_value(self, block: int, value: int) -> None:
        """Formats block as a value block holding value (signed 32 bits)."""
        number = self._value_block(block)
        amount = check.integer("value", value, raw.INT32_MIN, raw.INT32_MAX)
        raise_for_status(raw.TALVEX_writeval(number, amount), f"writing value block {number}")

    def increment(self, block: int, amount: int = 1, *, to: Optional[int] = None) -> None:
        """Adds amount to a value block, the result stored in block `to` of the same sector
        (block itself by default)."""
        self._value_operation(0xC1, "incrementing", block, amount, to)

    def decrement(self, block: int, amount: int = 1, *, to: Optional[int] = None) -> None:
        """Subtracts amount from a value block, the result stored in block `to` of the same
        sector (block itself by default)."""
        self._value_operation(0xC0, "decrementing", block, amount, to)

    def _value_operation(self, op: int, verb: str, block: object, amount: object,
                         to: Optional[int]) -> None:
        number = self._value_block(block)
        operand = check.integer("amount", amount, raw.INT32_MIN, raw.INT32_MAX)
        if to is None:
            result = raw.TALVEX_ValueDebit(op, number, operand)
        else:
            result = raw.TALVEX_value(op, number, operand, self._value_block(to, "to"))
        raise_for_status(result, f"{verb} value block {number}")

    @atomic
    def change_key(self, sector: int, key: Bytes, key_type: Union[KeyType, str] = KeyType.A,
                   *, other_key: Optional[Bytes] = None) -> None:
        """Replaces key A or key B of sector, keeping the other key and the access bits.

        A card reads key A back as zeros (and key B too where the access conditions hide it),
        so writing the trailer back as read would wipe the other key. The other key is taken
        from the last authentication, from the trailer where it can be read, or from
        other_key; when none of these knows it, ValueError is raised and nothing is written.
        The card must have been authenticated to sector through this object.
        """
        number = self._sector(sector)
        new_key = check.data("key", key, 6)
        kind = _key_type(key_type)
        known = None if other_key is None else check.data("other_key", other_key, 6)
        if self._authenticated is None or self._authenticated[0] != number:
            raise AccessDenied(f"changing a key of sector {number}: authenticate to sector "
                               f"{number} first", None, f"changing a key of sector {number}")
        trailer_block = self.trailer_of(number)
        trailer = bytearray(self.read_block(trailer_block))
        _, auth_kind, auth_key = self._authenticated
        other = KeyType.B if kind is KeyType.A else KeyType.A
        if known is None and auth_kind is other:
            known = auth_key
        if known is None and other is KeyType.B and _key_b_readable(trailer):
            known = bytes(trailer[10:16])
        if known is None:
            raise ValueError(f"key {other.name} of sector {number} cannot be read back and "
                             f"would be overwritten: pass it as other_key")
        a, b = (new_key, known) if kind is KeyType.A else (known, new_key)
        trailer[0:6], trailer[10:16] = a, b
        raise_for_status(raw.TALVEX_write(trailer_block, bytes(trailer)),
                         f"writing the trailer of sector {number}")
        if auth_kind is kind:
            self._authenticated = (number, kind, new_key)


# ---- page cards -------------------------------------------------------------------------------

class PageCard(Card):
    """A card of 4-byte pages (Ultralight and its larger kin)."""

    type = CardType.PAGE

    def read_page(self, page: int) -> bytes:
        """The 4 bytes of page."""
        return self.read_pages(page, 1)

    @atomic
    def read_pages(self, start: int, count: int) -> bytes:
        """count pages from start, 4 bytes each. The card reads four pages at a time; a page
        past its end is refused by the reader."""
        first = check.byte("start", start)
        last = first + check.integer("count", count, 1, 0x100 - first) - 1
        starts = list(range(first, last + 1, 4))
        # A read rolls over past the card's last page to page 0 and is refused only when it
        # starts beyond the end, so the last page asked for is read on its own as well: the
        # card then refuses rather than hand back page 0 in its place.
        if starts[-1] != last:
            starts.append(last)
        data = b""
        for page in starts:
            result, chunk = raw.TALVEX_read(page)
            raise_for_status(result, f"reading page {page}")
            assert chunk is not None
            data += chunk
        # The reads before the check read already hold every page up to last.
        return data[:(last - first + 1) * 4]

    def write_page(self, page: int, data: Bytes) -> None:
        """Writes 4 bytes to page. Lock bytes (page 2) and the OTP page 3 are OR-ed with what is
        written, for good."""
        number = check.byte("page", page)
        raise_for_status(raw.TALVEX_ULwrite(number, check.data("data", data, 4)),
                         f"writing page {number}")


class Shc1102Card(Card):
    """An SHC1102 card: 16 pages of 4 bytes, writes after authenticating with a 4-byte key."""

    type = CardType.SHC1102

    def authenticate(self, key: Bytes) -> None:
        """Authenticates with the card's 4-byte key."""
        raise_for_status(raw.TALVEX_authshc1102(0, check.data("key", key, 4)),
                         "authenticating to the SHC1102 card")

    def read_page(self, page: int) -> bytes:
        """The 4 bytes of page."""
        number = check.byte("page", page)
        result, data = raw.TALVEX_readshc1102(number)
        raise_for_status(result, f"reading page {number}")
        assert data is not None
        return data

    def write_page(self, page: int, data: Bytes) -> None:
        """Writes 4 bytes to page (after authenticate)."""
        number = check.byte("page", page)
        raise_for_status(raw.TALVEX_writeshc1102(number, check.data("data", data, 4)),
                         f"writing page {number}")


# ---- ISO/IEC 14443-4 --------------------------------------------------------------------------

# FSDI 5 (64-byte frames, as the reader's) and CID 0.
RATS_PARAMETER = 0x50


class IsoDepCard(Card):
    """A card that speaks ISO/IEC 14443-4: APDUs in, response APDUs out."""

    type = CardType.ISO_DEP

    def __init__(self, uid: bytes, atqa: int, sak: int) -> None:
        super().__init__(uid, atqa, sak)
        self._ats: Optional[bytes] = None

    @property
    def ats(self) -> bytes:
        """The card's answer to select, its length byte first."""
        return self.activate()

    @atomic
    def activate(self) -> bytes:
        """Asks the card for its ATS, once: the card takes APDUs only after that. Returns the
        ATS."""
        if self._ats is None:
            result, ats = raw.TALVEX_RATS(RATS_PARAMETER)
            raise_for_status(result, "asking the card for its ATS")
            self._ats = ats
        assert self._ats is not None
        return self._ats

    def _selected(self) -> None:
        self._ats = None

    @atomic
    def transceive(self, apdu: Bytes) -> Tuple[bytes, int]:
        """Sends a command APDU (4 to 60 bytes): (response data, status word such as 0x9000)."""
        command = check.data("apdu", apdu, most=60)
        if len(command) < 4:
            raise ValueError(f"apdu must hold at least CLA INS P1 P2, not {len(command)} bytes")
        self.activate()
        result, answer = raw.TALVEX_DSFBTrans(command)
        raise_for_status(result, f"sending APDU {command[:4].hex().upper()}")
        assert answer is not None
        if len(answer) < 2:
            raise TalvexError(f"sending APDU {command[:4].hex().upper()}: the card's answer "
                              f"{answer.hex().upper()} has no status word")
        return answer[:-2], int.from_bytes(answer[-2:], "big")

    def deselect(self) -> None:
        """Ends the conversation; the card goes to sleep."""
        if self._ats is not None:
            raise_for_status(raw.TALVEX_DeSelect(0), "deselecting the card")
            self._ats = None

    def _release(self) -> None:
        if self._ats is None:
            super()._release()
            return
        result = raw.TALVEX_DeSelect(0)
        self._ats = None
        if result != NO_CARD:
            raise_for_status(result, "deselecting the card")


def card_for(uid: bytes, atqa: int, sak: int) -> Card:
    """The card object for what activation found."""
    if sak == 0x09:
        return ClassicCard(uid, atqa, sak, CardType.CLASSIC_MINI)
    if sak & 0x18 == 0x18:
        return ClassicCard(uid, atqa, sak, CardType.CLASSIC_4K)
    if sak & 0x08:
        return ClassicCard(uid, atqa, sak, CardType.CLASSIC_1K)
    if sak & 0x20:
        return IsoDepCard(uid, atqa, sak)
    if sak == 0x00:
        return PageCard(uid, atqa, sak) if len(uid) == 7 else Shc1102Card(uid, atqa, sak)
    return Card(uid, atqa, sak)
