"""NDEF: messages and their records, the TLV area of Classic and page cards, and the capability
containers of page (Type 2) and Type 4 cards.

Decoding checks every length against the bytes given and raises NdefError, with the reason,
for whatever does not fit. Records come back as the class of their type where the payload is
well formed (UriRecord, TextRecord, SmartPosterRecord, MimeRecord, ExternalRecord,
AbsoluteUriRecord, EmptyRecord), else as a plain Record::

    records = talvex.ndef.decode_message(bytes.fromhex("D1010C55026578616D706C652E636F6D"))
    records[0].uri                  # 'https://www.example.com'
    talvex.ndef.encode_message([UriRecord("tel:123"), TextRecord("Hello", "en")])
"""

from __future__ import annotations

import dataclasses
from typing import Dict, Iterable, List, Optional, Sequence, Tuple, Type

__all__ = [
    "NdefError", "Tnf", "Record", "UriRecord", "TextRecord", "SmartPosterRecord", "MimeRecord",
    "ExternalRecord", "AbsoluteUriRecord", "EmptyRecord", "URI_PREFIXES",
    "decode_message", "encode_message",
    "Tlv", "decode_tlvs", "encode_tlv", "find_message", "encode_message_area",
    "Type2Container", "decode_type2_container", "encode_type2_container",
    "Type4Container", "decode_type4_container", "message_of_type4_file",
    "TYPE4_APPLICATION", "TYPE4_CONTAINER_FILE", "MESSAGE_TLV", "TERMINATOR_TLV",
]


class NdefError(ValueError):
    """Bytes that are not a well-formed NDEF message, TLV area or capability container."""


class Tnf:
    """The type name format of a record: how its type field is to be read."""
    EMPTY = 0
    WELL_KNOWN = 1
    MIME = 2
    ABSOLUTE_URI = 3
    EXTERNAL = 4
    UNKNOWN = 5
    UNCHANGED = 6
    RESERVED = 7


# The abbreviations of the well-known URI record, by code.
URI_PREFIXES: Tuple[str, ...] = (
    "", "http://www.", "https://www.", "http://", "https://", "tel:", "mailto:",
    "ftp://anonymous:anonymous@", "ftp://ftp.", "ftps://", "sftp://", "smb://", "nfs://",
    "ftp://", "dav://", "news:", "telnet://", "imap:", "rtsp://", "urn:", "pop:", "sip:", "sips:",
    "tftp:", "btspp://", "btl2cap://", "btgoep://", "tcpobex://", "irdaobex://", "file://",
    "urn:epc:id:", "urn:epc:tag:", "urn:epc:pat:", "urn:epc:raw:", "urn:epc:", "urn:nfc:",
)

_MB, _ME, _CF, _SR, _IL = 0x80, 0x40, 0x20, 0x10, 0x08
_URI_TYPE, _TEXT_TYPE, _SMART_POSTER_TYPE = b"U", b"T", b"Sp"
_UTF16_FLAG, _LANGUAGE_LENGTH = 0x80, 0x3F


class Record:
    """One NDEF record: its type name format, type, ID and payload, all as bytes.

    Records compare equal when these four fields are equal, whatever their class.
    """

    def __init__(self, tnf: int, type: bytes = b"", payload: bytes = b"",  # noqa: A002
                 id: bytes = b"") -> None:  # noqa: A002
        if not 0 <= tnf <= Tnf.UNKNOWN:
            raise ValueError(f"tnf must be from 0 to 5, not {tnf}")
        self.tnf = tnf
        self.type = bytes(type)
        self.payload = bytes(payload)
        self.id = bytes(id)

    @property
    def kind(self) -> str:
        """What the record is: "uri", "text", "smart_poster", "well_known" (another well-known
        type), "mime", "absolute_uri", "external", "empty" or "unknown"."""
        if self.tnf == Tnf.WELL_KNOWN:
            return {_URI_TYPE: "uri", _TEXT_TYPE: "text",
                    _SMART_POSTER_TYPE: "smart_poster"}.get(self.type, "well_known")
        return {Tnf.EMPTY: "empty", Tnf.MIME: "mime", Tnf.ABSOLUTE_URI: "absolute_uri",
                Tnf.EXTERNAL: "external"}.get(self.tnf, "unknown")

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Record):
            return NotImplemented
        return (self.tnf, self.type, self.id, self.payload) == \
            (other.tnf, other.type, other.id, other.payload)

    def __hash__(self) -> int:
        return hash((self.tnf, self.type, self.id, self.payload))

    def __repr__(self) -> str:
        return (f"{type(self).__name__}(tnf={self.tnf}, type={self.type!r}, "
                f"payload={self.payload!r}, id={self.id!r})")


class UriRecord(Record):
    """A well-known URI record; the longest abbreviation that fits is used for encoding."""

    def __init__(self, uri: str, id: bytes = b"") -> None:  # noqa: A002
        code = max(range(1, len(URI_PREFIXES)), key=lambda c: len(URI_PREFIXES[c])
                   if uri.startswith(URI_PREFIXES[c]) else -1)
        if not uri.startswith(URI_PREFIXES[code]):
            code = 0
        rest = uri[len(URI_PREFIXES[code]):]
        super().__init__(Tnf.WELL_KNOWN, _URI_TYPE, bytes([code]) + rest.encode(), id)

    @property
    def uri(self) -> str:
        """The URI, its abbreviation spelled out."""
        return _uri_of(self.payload)


def _uri_of(payload: bytes) -> str:
    if not payload:
        raise NdefError("a URI record needs at least its abbreviation byte")
    prefix = URI_PREFIXES[payload[0]] if payload[0] < len(URI_PREFIXES) else ""
    try:
        return prefix + payload[1:].decode("utf-8")
    except UnicodeDecodeError as error:
        raise NdefError(f"the URI is not UTF-8: {error}") from None


class TextRecord(Record):
    """A well-known text record: the text, its IANA language tag and its encoding ("utf-8" or
    "utf-16"; UTF-16 is written big endian without a byte order mark)."""

    def __init__(self, text: str, language: str = "en", encoding: str = "utf-8",
                 id: bytes = b"") -> None:  # noqa: A002
        tag = language.encode("ascii")
        if not 0 < len(tag) <= _LANGUAGE_LENGTH:
            raise ValueError(f"the language tag must be 1 to 63 characters, not {len(tag)}")
        if encoding not in ("utf-8", "utf-16"):
            raise ValueError(f"encoding must be 'utf-8' or 'utf-16', not {encoding!r}")
        body = text.encode("utf-8" if encoding == "utf-8" else "utf-16-be")
        status = len(tag) | (_UTF16_FLAG if encoding == "utf-16" else 0)
        super().__init__(Tnf.WELL_KNOWN, _TEXT_TYPE, bytes([status]) + tag + body, id)

    @property
    def text(self) -> str:
        """The text."""
        return _text_of(self.payload)[0]

    @property
    def language(self) -> str:
        """The IANA language tag, such as "en" or "de-CH"."""
        return _text_of(self.payload)[1]

    @property
    def encoding(self) -> str:
        """"utf-8" or "utf-16", as the record holds its text."""
        return _text_of(self.payload)[2]


def _text_of(payload: bytes) -> Tuple[str, str, str]:
    if not payload:
        raise NdefError("a text record needs at least its status byte")
    length = payload[0] & _LANGUAGE_LENGTH
    if 1 + length > len(payload):
        raise NdefError(f"the language tag of {length} bytes runs past the payload")
    body = payload[1 + length:]
    utf16 = bool(payload[0] & _UTF16_FLAG)
    try:
        language = payload[1:1 + length].decode("ascii")
        if not utf16:
            return body.decode("utf-8"), language, "utf-8"
        if body[:2] == b"\xFF\xFE":
            return body[2:].decode("utf-16-le"), language, "utf-16"
        if body[:2] == b"\xFE\xFF":
            body = body[2:]
        return body.decode("utf-16-be"), language, "utf-16"
    except UnicodeDecodeError as error:
        raise NdefError(f"the text does not decode: {error}") from None


class SmartPosterRecord(Record):
    """A smart poster: a URI with titles, and optionally an action, a size and a MIME type,
    held as a nested message."""

    def __init__(self, uri: str, titles: Sequence[TextRecord] = (),
                 id: bytes = b"") -> None:  # noqa: A002
        super().__init__(Tnf.WELL_KNOWN, _SMART_POSTER_TYPE,
                         encode_message([UriRecord(uri), *titles]), id)

    @property
    def records(self) -> List[Record]:
        """The nested message as it was."""
        return decode_message(self.payload)

    @property
    def uri(self) -> str:
        """The poster's URI."""
        for record in self.records:
            if isinstance(record, UriRecord):
                return record.uri
        raise NdefError("the smart poster holds no URI record")

    @property
    def titles(self) -> List[TextRecord]:
        """The poster's titles, one text record a language."""
        return [r for r in self.records if isinstance(r, TextRecord)]

    @property
    def action(self) -> Optional[int]:
        """0 do the action, 1 save for later, 2 open for editing; None when not given."""
        value = self._local(b"act")
        return value[0] if value else None

    @property
    def size(self) -> Optional[int]:
        """The size of what the URI points to, when given."""
        value = self._local(b"s")
        return int.from_bytes(value, "big") if value is not None and len(value) == 4 else None

    @property
    def mime_type(self) -> Optional[str]:
        """The MIME type of what the URI points to, when given."""
        value = self._local(b"t")
        return value.decode("utf-8", "replace") if value is not None else None

    def _local(self, name: bytes) -> Optional[bytes]:
        for record in self.records:
            if record.tnf == Tnf.WELL_KNOWN and record.type == name:
                return record.payload
        return None


class MimeRecord(Record):
    """A record typed by a MIME type, such as "text/plain"."""

    def __init__(self, mime_type: str, payload: bytes = b"", id: bytes = b"") -> None:  # noqa: A002
        super().__init__(Tnf.MIME, mime_type.encode("ascii"), payload, id)

    @property
    def mime_type(self) -> str:
        """The MIME type."""
        return self.type.decode("ascii", "replace")


class ExternalRecord(Record):
    """A record of an external type, such as "example.com:t"."""

    def __init__(self, name: str, payload: bytes = b"", id: bytes = b"") -> None:  # noqa: A002
        super().__init__(Tnf.EXTERNAL, name.encode("utf-8"), payload, id)

    @property
    def name(self) -> str:
        """The external type's name."""
        return self.type.decode("utf-8", "replace")


class AbsoluteUriRecord(Record):
    """A record whose type field is an absolute URI."""

    def __init__(self, uri: str, payload: bytes = b"", id: bytes = b"") -> None:  # noqa: A002
        super().__init__(Tnf.ABSOLUTE_URI, uri.encode("utf-8"), payload, id)

    @property
    def uri(self) -> str:
        """The URI in the type field."""
        return self.type.decode("utf-8", "replace")


class EmptyRecord(Record):
    """A record with nothing in it; an empty message is written as one."""

    def __init__(self) -> None:
        super().__init__(Tnf.EMPTY)


_TYPED: Dict[str, Type[Record]] = {"empty": EmptyRecord, "mime": MimeRecord, "external": ExternalRecord,
          "absolute_uri": AbsoluteUriRecord, "uri": UriRecord, "text": TextRecord,
          "smart_poster": SmartPosterRecord}


def _typed(record: Record) -> Record:
    """The record as the class of its kind, where its payload is well formed."""
    cls = _TYPED.get(record.kind)
    if cls is None:
        return record
    try:
        if cls is UriRecord:
            _uri_of(record.payload)
        elif cls is TextRecord:
            _text_of(record.payload)
        elif cls is SmartPosterRecord:
            decode_message(record.payload)
    except NdefError:
        return record
    typed = cls.__new__(cls)
    Record.__init__(typed, record.tnf, record.type, record.payload, record.id)
    return typed


def decode_message(data: bytes) -> List[Record]:
    """The records of a whole message: the first flagged message-begin, the last message-end,
    and nothing after it. Chunked records are refused."""
    data = bytes(data)
    if not data:
        raise NdefError("no bytes: an NDEF message holds at least one record")
    records: List[Record] = []
    offset = 0
    while True:
        header, offset = _take(data, offset, 1, "record header")
        flags = header[0]
        if flags & _CF or (flags & 0x07) == Tnf.UNCHANGED:
            raise NdefError(f"record {len(records) + 1} is a chunk; chunked records are not "
                            f"supported")
        if bool(flags & _MB) != (not records):
            raise NdefError(f"record {len(records) + 1}: the message-begin flag must be set on "
                            f"the first record and on no other")
        record, offset = _record(data, offset, flags, len(records) + 1)
        records.append(record)
        if flags & _ME:
            break
        if offset == len(data):
            raise NdefError("no record carries the message-end flag")
    if offset != len(data):
        raise NdefError(f"{len(data) - offset} bytes follow the last record")
    return records


def _take(data: bytes, offset: int, count: int, what: str) -> Tuple[bytes, int]:
    if offset + count > len(data):
        raise NdefError(f"the {what} runs past the end: {count} bytes at offset {offset} of "
                        f"{len(data)}")
    return data[offset:offset + count], offset + count


def _record(data: bytes, offset: int, flags: int, number: int) -> Tuple[Record, int]:
    tnf = flags & 0x07
    if tnf == Tnf.RESERVED:
        raise NdefError(f"record {number} has the reserved type name format 7")
    lengths, offset = _take(data, offset, 1 + (1 if flags & _SR else 4), "record lengths")
    type_length = lengths[0]
    payload_length = int.from_bytes(lengths[1:], "big")
    id_length = 0
    if flags & _IL:
        id_byte, offset = _take(data, offset, 1, "ID length")
        id_length = id_byte[0]
    record_type, offset = _take(data, offset, type_length, "record type")
    record_id, offset = _take(data, offset, id_length, "record ID")
    payload, offset = _take(data, offset, payload_length, "payload")
    if tnf == Tnf.EMPTY and (type_length or id_length or payload_length):
        raise NdefError(f"record {number} is empty but carries a type, ID or payload")
    if tnf in (Tnf.WELL_KNOWN, Tnf.MIME, Tnf.ABSOLUTE_URI, Tnf.EXTERNAL) and not type_length:
        raise NdefError(f"record {number} needs a type for its type name format {tnf}")
    if tnf == Tnf.UNKNOWN and type_length:
        raise NdefError(f"record {number} of unknown type carries a type")
    return _typed(Record(tnf, record_type, payload, record_id)), offset


def encode_message(records: Iterable[Record]) -> bytes:
    """The message of records, its flags set from them; no record makes one empty record."""
    items = list(records) or [EmptyRecord()]
    out = bytearray()
    for index, record in enumerate(items):
        if len(record.type) > 0xFF or len(record.id) > 0xFF:
            raise ValueError("a record's type and ID are at most 255 bytes each")
        flags = record.tnf
        flags |= _MB if index == 0 else 0
        flags |= _ME if index == len(items) - 1 else 0
        short = len(record.payload) <= 0xFF
        flags |= (_SR if short else 0) | (_IL if record.id else 0)
        out += bytes([flags, len(record.type)])
        out += len(record.payload).to_bytes(1 if short else 4, "big")
        if record.id:
            out.append(len(record.id))
        out += record.type + record.id + record.payload
    return bytes(out)


# ---- TLV area of Classic and page cards -------------------------------------------------------

NULL_TLV, MESSAGE_TLV, TERMINATOR_TLV = 0x00, 0x03, 0xFE


@dataclasses.dataclass(frozen=True)
class Tlv:
    """One TLV of a card's NDEF area: its type, the offset of its value in the area, the value."""
    type: int
    offset: int
    value: bytes


def decode_tlvs(area: bytes) -> List[Tlv]:
    """The TLVs up to the terminator or the end of the area, NULL TLVs and the terminator left
    out; unknown types are kept, as readers skip them by their length."""
    return _tlvs(bytes(area))[0]


def _tlvs(area: bytes) -> Tuple[List[Tlv], bool]:
    """(the TLVs, whether a terminator ended them)."""
    found: List[Tlv] = []
    offset = 0
    while offset < len(area):
        kind = area[offset]
        offset += 1
        if kind == NULL_TLV:
            continue
        if kind == TERMINATOR_TLV:
            return found, True
        length_bytes, offset = _take(area, offset, 1, f"length of TLV {kind:02X}")
        length = length_bytes[0]
        if length == 0xFF:
            long_length, offset = _take(area, offset, 2, f"three-byte length of TLV {kind:02X}")
            length = int.from_bytes(long_length, "big")
        value, offset = _take(area, offset, length, f"value of TLV {kind:02X}")
        found.append(Tlv(kind, offset - length, value))
    return found, False


def encode_tlv(kind: int, value: bytes) -> bytes:
    """One TLV: lengths up to 254 in one byte, longer ones as FF and two bytes (up to 65534)."""
    if len(value) > 0xFFFE:
        raise ValueError(f"a TLV holds at most 65534 bytes, not {len(value)}")
    length = bytes([len(value)]) if len(value) < 0xFF else b"\xFF" + len(value).to_bytes(2, "big")
    return bytes([kind]) + length + bytes(value)


def find_message(area: bytes) -> bytes:
    """The value of the first NDEF message TLV of the area."""
    tlvs, terminated = _tlvs(bytes(area))
    for tlv in tlvs:
        if tlv.type == MESSAGE_TLV:
            return tlv.value
    raise NdefError("the terminator comes before any NDEF message" if terminated else
                    "the area holds no NDEF message")


def encode_message_area(message: bytes) -> bytes:
    """An NDEF message TLV and a terminator, to be written from the start of the area."""
    return encode_tlv(MESSAGE_TLV, message) + bytes([TERMINATOR_TLV])


# ---- capability containers --------------------------------------------------------------------

TYPE2_MAGIC = 0xE1


@dataclasses.dataclass(frozen=True)
class Type2Container:
    """The capability container of a page card (page 3)."""
    version: int = 0x10
    data_area_size: int = 0  # bytes
    read_access: int = 0x00
    write_access: int = 0x00  # 0x00 free, 0x0F none

    @property
    def writable(self) -> bool:
        """Whether the NDEF area may be written."""
        return self.write_access == 0x00


def decode_type2_container(page3: bytes) -> Type2Container:
    """The container in page 3 of a page card."""
    page = bytes(page3)
    if len(page) < 4:
        raise NdefError(f"a capability container is 4 bytes, not {len(page)}")
    if page[0] != TYPE2_MAGIC:
        raise NdefError(f"no NDEF capability container (first byte {page[0]:02X}, not E1): the "
                        f"card is not formatted for NDEF")
    if page[1] >> 4 != 1:
        raise NdefError(f"NDEF mapping version {page[1] >> 4}.{page[1] & 0xF} is not supported")
    return Type2Container(page[1], page[2] * 8, page[3] >> 4, page[3] & 0x0F)


def encode_type2_container(container: Type2Container) -> bytes:
    """Page 3 for the container; the size is rounded down to 8 bytes and capped at 2040."""
    size = min(container.data_area_size, 2040) // 8
    return bytes([TYPE2_MAGIC, container.version, size,
                  (container.read_access << 4) | (container.write_access & 0x0F)])


TYPE4_APPLICATION = bytes.fromhex("D2760000850101")
TYPE4_CONTAINER_FILE = 0xE103
_RESERVED_FILE_IDS = (0x0000, 0xE102, 0xE103, 0x3F00, 0x3FFF, 0xFFFF)


@dataclasses.dataclass(frozen=True)
class Type4Container:
    """The capability container file of a Type 4 card, with its NDEF file's control TLV."""
    version: int
    max_read: int    # MLe
    max_write: int   # MLc
    file_id: int
    max_size: int    # of the NDEF file, its 2-byte length included
    read_access: int
    write_access: int  # 0xFF: read only

    @property
    def writable(self) -> bool:
        """Whether the NDEF file may be written."""
        return self.write_access == 0x00


def decode_type4_container(file: bytes) -> Type4Container:
    """The capability container file (E103) of a Type 4 card."""
    data = bytes(file)
    if len(data) < 7:
        raise NdefError(f"the capability container is cut short: {len(data)} bytes")
    version, max_read, max_write = data[2], int.from_bytes(data[3:5], "big"), \
        int.from_bytes(data[5:7], "big")
    if version >> 4 not in (2, 3):
        raise NdefError(f"NDEF mapping version {version >> 4}.{version & 0xF} is not supported")
    if max_read == 0 or max_write == 0:
        raise NdefError("the container gives a maximum read or write length of zero")
    tlv, _ = _take(data, 7, 2, "NDEF file control TLV")
    size_bytes = {0x04: 2, 0x06: 4}.get(tlv[0])
    if size_bytes is None:
        raise NdefError(f"the container has no NDEF file control TLV (type {tlv[0]:02X})")
    body, _ = _take(data, 9, 4 + size_bytes, "NDEF file control TLV")
    file_id = int.from_bytes(body[0:2], "big")
    if file_id in _RESERVED_FILE_IDS:
        raise NdefError(f"the NDEF file identifier {file_id:04X} is reserved")
    return Type4Container(version, max_read, max_write, file_id,
                          int.from_bytes(body[2:2 + size_bytes], "big"),
                          body[2 + size_bytes], body[3 + size_bytes])


def message_of_type4_file(file: bytes) -> bytes:
    """The message in a Type 4 card's NDEF file, which starts with its length on two bytes."""
    data = bytes(file)
    head, _ = _take(data, 0, 2, "NDEF file length")
    length = int.from_bytes(head, "big")
    message, _ = _take(data, 2, length, "NDEF message")
    return message
