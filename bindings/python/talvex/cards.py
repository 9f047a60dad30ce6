"""Cards found by Reader.scan(): one class per family, each speaking in bytes and ints."""

from __future__ import annotations

import enum
import importlib
import warnings
from typing import TYPE_CHECKING, Any, Dict, Iterable, List, Optional, Tuple, Union

from . import _checks as check
from . import raw
from ._library import LOCK, atomic
from ._checks import Bytes
from ._model import CARD_TYPES, CASCADE

if TYPE_CHECKING:
    from . import ndef as _ndef
else:
    class _NdefOnFirstUse:
        """talvex.ndef, imported when a card first reads or writes NDEF rather than with the
        package: most programs never do, and its imports are half of the package's."""

        def __getattr__(self, name: str) -> Any:
            return getattr(importlib.import_module(".ndef", __package__), name)

    _ndef = _NdefOnFirstUse()
from .errors import (NO_CARD, AccessDenied, AuthError, CardRefused, NoCardError, TalvexError,
                     ValueFormatError, error_for, raise_for_status)

__all__ = ["CardType", "KeyType", "Card", "ClassicCard", "PageCard", "Shc1102Card",
           "IsoDepCard", "access_bits_consistent", "card_kind", "mad_crc", "MAD_KEY", "NDEF_KEY"]

WUPA = 0x52
SELECT_AGAIN = ("If the card is still in the field, select it again with card.select(): a card "
                "forgets its selection when it is halted, when a scan moves on to the next card "
                "and after a failed authentication")
SEL_LEVELS = tuple(CASCADE["select_codes"])
CASCADE_TAG = CASCADE["tag"]
SAK_UID_INCOMPLETE = CASCADE["sak_uid_incomplete"]
NVB_WHOLE_UID = CASCADE["nvb_none_known"]


class CardType(enum.Enum):
    """The family of a card, from its SAK and UID length."""
    CLASSIC_MINI = "Classic Mini"
    CLASSIC_1K = "Classic 1K"
    CLASSIC_2K = "Classic 2K"
    CLASSIC_4K = "Classic 4K"
    PLUS_SL2_2K = "Plus 2K (security level 2)"
    PLUS_SL2_4K = "Plus 4K (security level 2)"
    PAGE = "Ultralight/NTAG"  # the card rules' name for the page card family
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


def _type_then_key(key_type: Union[KeyType, str, Bytes, None], key: Union[Bytes, KeyType, str, None],
                   doing: str) -> Tuple[KeyType, Bytes]:
    """The key type and the key, in the order every binding takes them: (key_type, key).

    Calls written for the old order (key, key_type), key type A by default, are still taken,
    with a DeprecationWarning: a key is bytes and a key type never is, so nothing is guessed.
    """
    if isinstance(key_type, (bytes, bytearray, memoryview)):
        warnings.warn(f"{doing}(sector, key, key_type) is the old order; write "
                      f"{doing}(sector, key_type, key)", DeprecationWarning, stacklevel=3)
        old_type = KeyType.A if key is None else key
        if isinstance(old_type, (bytes, bytearray, memoryview)):
            raise check.ArgumentTypeError("key_type must be KeyType.A, KeyType.B, 'A' or 'B'")
        return _key_type(old_type), key_type
    if key is None:
        raise check.ArgumentTypeError(f"{doing} takes the sector, the key type and the key")
    if isinstance(key, (KeyType, str)):
        raise check.ArgumentTypeError("key must be 6 bytes, after the key type")
    return _key_type(key_type if key_type is not None else KeyType.A), key


def _select(uid: bytes) -> int:
    """Wakes every card and selects the one with this UID, level by level: its final SAK."""
    with LOCK:
        raise_for_status(raw.TALVEX_request(WUPA)[0], "waking the card")
        return select_levels(uid)


def select_levels(uid: bytes) -> int:
    """Selects the READY card with this UID, level by level: its final SAK."""
    sak: Optional[int] = 0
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

    def _error(self, status: int, operation: str) -> TalvexError:
        """The exception for a result of an operation on this card; one for a card that no
        longer answers says how to get it back."""
        error = error_for(status, operation)
        if isinstance(error, NoCardError):
            error = NoCardError(f"{error}. {SELECT_AGAIN}", status, operation)
        return error

    def _check(self, status: int, operation: str) -> None:
        if status != 0:
            raise self._error(status, operation)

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

_SECTORS = {CardType[row["kind"].upper()]: row["sectors"] for row in CARD_TYPES
            if row["layout"] == "classic" and row["mct"]}


def access_bits_consistent(trailer: bytes) -> bool:
    """Whether bytes 6 to 8 of a sector trailer hold access bits and their inverted copies.

    A card accepts a trailer whose copies disagree and locks the sector for good.
    """
    b6, b7, b8 = trailer[6], trailer[7], trailer[8]
    c1, c2, c3 = b7 >> 4, b8 & 0x0F, b8 >> 4
    return (b6 & 0x0F) == (~c1 & 0x0F) and (b6 >> 4) == (~c2 & 0x0F) and \
        (b7 & 0x0F) == (~c3 & 0x0F)


def value_in_block(data: bytes) -> Optional[int]:
    """The value a 16-byte value block holds, or None if the block is not a value block: the
    value three times (once inverted) and its address byte four times (twice inverted)."""
    value = int.from_bytes(data[0:4], "little", signed=True)
    inverse = int.from_bytes(data[4:8], "little", signed=True)
    copy = int.from_bytes(data[8:12], "little", signed=True)
    address_ok = data[12] == data[14] and data[13] == data[15] and data[12] ^ data[13] == 0xFF
    if value != copy or inverse != ~value or not address_ok:
        return None
    return value


def _key_b_readable(trailer: bytes) -> bool:
    """Whether the trailer's access conditions let key B be read (and so not used as a key)."""
    if not access_bits_consistent(trailer):
        return False
    c1, c2, c3 = (trailer[7] >> 7) & 1, (trailer[8] >> 3) & 1, (trailer[8] >> 7) & 1
    return (c1, c2, c3) in ((0, 0, 0), (0, 1, 0), (0, 0, 1))


# The public keys A of the application directory and of NDEF sectors, and the directory entry
# of an NDEF sector (its application identifier E103, low byte first).
MAD_KEY = bytes.fromhex("A0A1A2A3A4A5")
NDEF_KEY = bytes.fromhex("D3F7D3F7D3F7")
NDEF_AID = b"\x03\xE1"
MAD2_VERSION = 0x02
MAD2_SECTOR = 16


def mad_crc(data: bytes) -> int:
    """The CRC-8 of an application directory: polynomial x^8 + x^4 + x^3 + x^2 + 1, preset
    0xC7, over the info byte and the entries."""
    crc = 0xC7
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1D) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
    return crc


def _message(area_message: bytes) -> List[_ndef.Record]:
    """The records of a message TLV's value; a formatted card's empty TLV holds none."""
    return _ndef.decode_message(area_message) if area_message else []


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

    def authenticate(self, sector: int, key_type: Union[KeyType, str, Bytes],
                     key: Union[Bytes, KeyType, str, None] = None) -> None:
        """Authenticates to sector with key_type (KeyType.A or KeyType.B) and a 6-byte key;
        needed before its blocks can be used.

        On AuthError the card is selected again before the error is raised (a card forgets its
        selection after a failed authentication), so another key can be tried at once.
        """
        number = self._sector(sector)
        kind, given = _type_then_key(key_type, key, "authenticate")
        key_bytes = check.data("key", given, 6)
        self._authenticated = None
        with LOCK:
            result = raw.TALVEX_authkey(kind.value, key_bytes, self.first_block(number))
            if result != 0:
                error = self._error(result,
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
        self._check(result, f"reading block {number}")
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
        self._check(raw.TALVEX_write(number, content), f"writing block {number}")

    def read_value(self, block: int) -> int:
        """The value held in a value block; ValueFormatError for a block that is not one."""
        number = self._value_block(block)
        data = self.read_block(number)
        value = value_in_block(data)
        if value is None:
            raise ValueFormatError(f"reading the value of block {number}: the block is not a "
                                   f"value block ({data.hex().upper()})", None,
                                   f"reading value block {number}")
        return value

    def write_value(self, block: int, value: int) -> None:
        """Formats block as a value block holding value (signed 32 bits)."""
        number = self._value_block(block)
        amount = check.integer("value", value, raw.INT32_MIN, raw.INT32_MAX)
        self._check(raw.TALVEX_writeval(number, amount), f"writing value block {number}")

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
        self._check(result, f"{verb} value block {number}")

    @atomic
    def change_key(self, sector: int, key_type: Union[KeyType, str, Bytes],
                   key: Union[Bytes, KeyType, str, None] = None,
                   *, other_key: Optional[Bytes] = None) -> None:
        """Replaces key_type's key (A or B) of sector with key, keeping the other key and the
        access bits.

        A card reads key A back as zeros (and key B too where the access conditions hide it),
        so writing the trailer back as read would wipe the other key. The other key is taken
        from the last authentication, from the trailer where it can be read, or from
        other_key; when none of these knows it, ValueError is raised and nothing is written.
        The card must have been authenticated to sector through this object.
        """
        number = self._sector(sector)
        kind, given = _type_then_key(key_type, key, "change_key")
        new_key = check.data("key", given, 6)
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
        self._check(raw.TALVEX_write(trailer_block, bytes(trailer)),
                         f"writing the trailer of sector {number}")
        if auth_kind is kind:
            self._authenticated = (number, kind, new_key)


    def ndef_sectors(self) -> List[int]:
        """The sectors that the card's application directory gives to NDEF, in order.

        Reads the directory with its public key A; NdefError when its CRC does not hold.
        """
        with LOCK:
            self._authenticate_directory(0)
            mad = self.read_block(1) + self.read_block(2)
            self._check_mad(mad, 0)
            sectors = [s for s in range(1, 16) if mad[2 * s:2 * s + 2] == NDEF_AID]
            if self.sectors > MAD2_SECTOR and self.read_block(3)[9] & 0x03 == MAD2_VERSION:
                self._authenticate_directory(MAD2_SECTOR)
                first = self.first_block(MAD2_SECTOR)
                mad2 = b"".join(self.read_block(first + i) for i in range(3))
                self._check_mad(mad2, MAD2_SECTOR)
                sectors += [17 + i for i in range(self.sectors - 17)
                            if mad2[2 + 2 * i:4 + 2 * i] == NDEF_AID]
            return sectors

    def _authenticate_directory(self, sector: int) -> None:
        try:
            self.authenticate(sector, KeyType.A, MAD_KEY)
        except AuthError as error:
            raise _ndef.NdefError(f"the application directory in sector {sector} does not open "
                                  f"with its public key: the card is not formatted for "
                                  f"NDEF") from error

    @staticmethod
    def _check_mad(mad: bytes, sector: int) -> None:
        entries = 31 if sector == 0 else 47
        if mad_crc(mad[1:1 + entries]) != mad[0]:
            raise _ndef.NdefError(f"the application directory in sector {sector} fails its CRC: "
                                 f"the card is not formatted for NDEF")

    def _ndef_blocks(self) -> List[Tuple[int, int]]:
        """(sector, block) for every data block of the NDEF sectors, in order."""
        sectors = self.ndef_sectors()
        if not sectors:
            raise _ndef.NdefError("the application directory gives no sector to NDEF")
        return [(s, b) for s in sectors for b in range(self.first_block(s), self.trailer_of(s))]

    def read_ndef(self, key: Bytes = NDEF_KEY,
                  key_type: Union[KeyType, str] = KeyType.A) -> List[_ndef.Record]:
        """The NDEF message of the card's NDEF sectors, read with key (the public NDEF key A
        by default); [] for a card formatted with an empty message."""
        with LOCK:
            area = b""
            authenticated = None
            for sector, block in self._ndef_blocks():
                if sector != authenticated:
                    self.authenticate(sector, key_type, key)
                    authenticated = sector
                area += self.read_block(block)
            return _message(_ndef.find_message(area))

    def write_ndef(self, records: Iterable[_ndef.Record], key: Bytes = NDEF_KEY,
                   key_type: Union[KeyType, str] = KeyType.A) -> None:
        """Writes records as the card's NDEF message, from the first NDEF sector on, with key
        (which the sectors' access conditions must let write). ValueError, with nothing written,
        when the message does not fit."""
        area = _ndef.encode_message_area(_ndef.encode_message(records))
        with LOCK:
            blocks = self._ndef_blocks()
            if len(area) > 16 * len(blocks):
                raise ValueError(f"the message takes {len(area)} bytes; the NDEF sectors hold "
                                 f"{16 * len(blocks)}")
            area += bytes(-len(area) % 16)
            authenticated = None
            for index in range(len(area) // 16):
                sector, block = blocks[index]
                if sector != authenticated:
                    self.authenticate(sector, key_type, key)
                    authenticated = sector
                self.write_block(block, area[16 * index:16 * index + 16])

    @property
    def ndef(self) -> List[_ndef.Record]:
        """The card's NDEF message with the public NDEF key; assigning a list of records writes
        it (read_ndef and write_ndef take other keys)."""
        return self.read_ndef()

    @ndef.setter
    def ndef(self, records: Iterable[_ndef.Record]) -> None:
        self.write_ndef(records)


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
            self._check(result, f"reading page {page}")
            assert chunk is not None
            data += chunk
        # The reads before the check read already hold every page up to last.
        return data[:(last - first + 1) * 4]

    def write_page(self, page: int, data: Bytes) -> None:
        """Writes 4 bytes to page. Lock bytes (page 2) and the OTP page 3 are OR-ed with what is
        written, for good."""
        number = check.byte("page", page)
        self._check(raw.TALVEX_ULwrite(number, check.data("data", data, 4)),
                         f"writing page {number}")


    def ndef_container(self) -> _ndef.Type2Container:
        """The card's capability container (page 3)."""
        return _ndef.decode_type2_container(self.read_page(3))

    @property
    def ndef(self) -> List[_ndef.Record]:
        """The card's NDEF message, from the TLV area after the capability container;
        assigning a list of records writes it from page 4 on."""
        with LOCK:
            container = self.ndef_container()
            area = self.read_pages(4, max(container.data_area_size // 4, 1))
            return _message(_ndef.find_message(area))

    @ndef.setter
    def ndef(self, records: Iterable[_ndef.Record]) -> None:
        area = _ndef.encode_message_area(_ndef.encode_message(records))
        with LOCK:
            container = self.ndef_container()
            if not container.writable:
                raise CardRefused("writing the NDEF message: the capability container makes the "
                                  "card read-only", None, "writing the NDEF message")
            if len(area) > container.data_area_size:
                raise ValueError(f"the message takes {len(area)} bytes; the card's NDEF area "
                                 f"holds {container.data_area_size}")
            area += bytes(-len(area) % 4)
            for index in range(len(area) // 4):
                self.write_page(4 + index, area[4 * index:4 * index + 4])


class Shc1102Card(Card):
    """An SHC1102 card: 16 pages of 4 bytes, writes after authenticating with a 4-byte key."""

    type = CardType.SHC1102

    def authenticate(self, key: Bytes) -> None:
        """Authenticates with the card's 4-byte key."""
        self._check(raw.TALVEX_authshc1102(0, check.data("key", key, 4)),
                         "authenticating to the SHC1102 card")

    def read_page(self, page: int) -> bytes:
        """The 4 bytes of page."""
        number = check.byte("page", page)
        result, data = raw.TALVEX_readshc1102(number)
        self._check(result, f"reading page {number}")
        assert data is not None
        return data

    def write_page(self, page: int, data: Bytes) -> None:
        """Writes 4 bytes to page (after authenticate)."""
        number = check.byte("page", page)
        self._check(raw.TALVEX_writeshc1102(number, check.data("data", data, 4)),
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
            self._check(result, "asking the card for its ATS")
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
        self._check(result, f"sending APDU {command[:4].hex().upper()}")
        assert answer is not None
        if len(answer) < 2:
            raise TalvexError(f"sending APDU {command[:4].hex().upper()}: the card's answer "
                              f"{answer.hex().upper()} has no status word")
        return answer[:-2], int.from_bytes(answer[-2:], "big")

    # Room for an APDU and an answer in the reader's frames.
    APDU_DATA = 55
    ANSWER_DATA = 58

    def _file_command(self, apdu: bytes, what: str) -> bytes:
        data, sw = self.transceive(apdu)
        if sw != 0x9000:
            raise TalvexError(f"{what}: the card answered status word {sw:04X}")
        return data

    def _select_file(self, file_id: int) -> None:
        self._file_command(bytes([0x00, 0xA4, 0x00, 0x0C, 0x02]) + file_id.to_bytes(2, "big"),
                           f"selecting file {file_id:04X}")

    def _read_binary(self, offset: int, length: int, most: int) -> bytes:
        data = b""
        while len(data) < length:
            size = min(length - len(data), most, self.ANSWER_DATA)
            at = offset + len(data)
            chunk = self._file_command(bytes([0x00, 0xB0, at >> 8, at & 0xFF, size]),
                                       f"reading {size} bytes at {at}")
            if not chunk:
                raise TalvexError(f"reading {size} bytes at {at}: the card answered none")
            data += chunk[:size]
        return data

    def _update_binary(self, offset: int, data: bytes, most: int) -> None:
        step = min(most, self.APDU_DATA)
        for start in range(0, len(data), step):
            chunk, at = data[start:start + step], offset + start
            self._file_command(bytes([0x00, 0xD6, at >> 8, at & 0xFF, len(chunk)]) + chunk,
                               f"writing {len(chunk)} bytes at {at}")

    def ndef_container(self) -> _ndef.Type4Container:
        """Selects the NDEF application and reads its capability container file."""
        with LOCK:
            self._file_command(bytes([0x00, 0xA4, 0x04, 0x00, len(_ndef.TYPE4_APPLICATION)]) +
                               _ndef.TYPE4_APPLICATION, "selecting the NDEF application")
            self._select_file(_ndef.TYPE4_CONTAINER_FILE)
            length = int.from_bytes(self._read_binary(0, 2, self.ANSWER_DATA), "big")
            return _ndef.decode_type4_container(self._read_binary(0, length, self.ANSWER_DATA))

    @property
    def ndef(self) -> List[_ndef.Record]:
        """The message in the NDEF file of the card's NDEF application; assigning a list of
        records writes it (its length cleared first and set last, as a reader expects)."""
        with LOCK:
            container = self.ndef_container()
            self._select_file(container.file_id)
            length = int.from_bytes(self._read_binary(0, 2, container.max_read), "big")
            if length > container.max_size - 2:
                raise _ndef.NdefError(f"the NDEF file gives a message of {length} bytes, more "
                                     f"than its {container.max_size - 2}")
            return _message(self._read_binary(2, length, container.max_read))

    @ndef.setter
    def ndef(self, records: Iterable[_ndef.Record]) -> None:
        message = _ndef.encode_message(records)
        with LOCK:
            container = self.ndef_container()
            if not container.writable:
                raise CardRefused("writing the NDEF message: the card's NDEF file is read-only",
                                  None, "writing the NDEF message")
            if len(message) + 2 > container.max_size:
                raise ValueError(f"the message takes {len(message)} bytes; the NDEF file holds "
                                 f"{container.max_size - 2}")
            self._select_file(container.file_id)
            self._update_binary(0, b"\x00\x00", container.max_write)
            self._update_binary(2, message, container.max_write)
            self._update_binary(0, len(message).to_bytes(2, "big"), container.max_write)

    def deselect(self) -> None:
        """Ends the conversation; the card goes to sleep."""
        if self._ats is not None:
            self._check(raw.TALVEX_DeSelect(0), "deselecting the card")
            self._ats = None

    def _release(self) -> None:
        if self._ats is None:
            super()._release()
            return
        result = raw.TALVEX_DeSelect(0)
        self._ats = None
        if result != NO_CARD:
            self._check(result, "deselecting the card")


# The rows of the card rules that name each SAK, in the order of the rows: the first that fits
# decides, as in the C++ card rules.
_ROWS_BY_SAK: Dict[int, List[Dict[str, Any]]] = {}
for _row in CARD_TYPES:
    for _sak in _row["saks"]:
        _ROWS_BY_SAK.setdefault(_sak, []).append(_row)
SAK_ISO14443_4 = CASCADE["sak_iso14443_4"]
_KIND_BY_ID = {"none": CardType.UNKNOWN, "page": CardType.PAGE}


def _kind_of(row: Optional[Dict[str, Any]], iso: bool) -> CardType:
    if row is None or row["kind"] == "none":
        return CardType.ISO_DEP if iso else CardType.UNKNOWN
    return _KIND_BY_ID.get(row["kind"]) or CardType[row["kind"].upper()]


def card_kind(atqa: int, sak: int, uid_length: int = 0) -> Tuple[CardType, bool]:
    """(the card's family, whether it speaks ISO 14443-4) from its ATQA, SAK and UID length
    (0 when not known: the ATQA's UID size bits stand in). A SAK that says the UID goes on
    tells nothing yet: UNKNOWN."""
    if sak & SAK_UID_INCOMPLETE:
        return CardType.UNKNOWN, False
    rows = _ROWS_BY_SAK.get(sak, [])
    if sak == 0x00:
        # Page cards carry double-size UIDs; the single-size UID with SAK 00 is the SHC1102.
        length = uid_length or {0: 4, 1: 7, 2: 10}.get((atqa >> 6) & 3, 0)
        rows = [r for r in rows if r["uid_length"] == length]
    else:
        rows = [r for r in rows if r["atqa"] == atqa] or rows
    iso = bool(sak & SAK_ISO14443_4)
    return _kind_of(rows[0] if rows else None, iso), iso


def card_for(uid: bytes, atqa: int, sak: int) -> Card:
    """The card object for what activation found: a Classic memory where the card has one
    (also beside ISO 14443-4), else its own protocol; a plain Card of its type otherwise."""
    kind, _ = card_kind(atqa, sak, len(uid))
    if kind in _SECTORS:
        return ClassicCard(uid, atqa, sak, kind)
    if kind is CardType.ISO_DEP:
        return IsoDepCard(uid, atqa, sak)
    if kind is CardType.PAGE:
        return PageCard(uid, atqa, sak)
    if kind is CardType.SHC1102:
        return Shc1102Card(uid, atqa, sak)
    card = Card(uid, atqa, sak)
    card.type = kind
    return card
