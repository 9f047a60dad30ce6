"""The library's exports one to one.

Each function here calls the export of the same name and returns what the export returns: the
result byte (0 when the reader carried out the command, 0xFF when the exchange failed, the
reader's status otherwise) and, for exports with outputs, a tuple ``(result, output)`` whose
output is None unless the result is 0 (the library writes outputs only then).

Buffers are made here with the sizes the library relies on, and every argument is checked first:
an integer outside its C type or a buffer of the wrong length raises ValueError (a wrong type
raises an ArgumentTypeError, which is both a TypeError and a ValueError) and nothing is sent.
"""

from __future__ import annotations

import ctypes
from typing import Optional, Tuple

from . import _checks as check
from ._checks import Bytes
from ._exchange import call

__all__ = [
    "TALVEX_init", "TALVEX_Reset", "TALVEX_exit", "TALVEX_GetDllVer",
    "mifs_calculate_bcc", "mifs_pctomsr", "mifs_msrtopc", "mifs_senddata",
    "TALVEX_reset", "TALVEX_close", "TALVEX_config", "TALVEX_get_info",
    "TALVEX_set_control_bit", "TALVEX_clr_control_bit", "TALVEX_buzzer",
    "TALVEX_read_E2", "TALVEX_write_E2",
    "TALVEX_request", "TALVEX_anticoll", "TALVEX_anticoll2", "TALVEX_select",
    "TALVEX_CaseAnticoll", "TALVEX_CaseSelect", "TALVEX_halt",
    "TALVEX_authentication", "TALVEX_authentication2", "TALVEX_authkey", "TALVEX_load_key",
    "TALVEX_read", "TALVEX_write", "TALVEX_check_write", "TALVEX_value", "TALVEX_ValueDebit",
    "TALVEX_writeval", "TALVEX_readval", "TALVEX_changepwd",
    "TALVEX_ULwrite", "TALVEX_Lread", "TALVEX_Lwrite",
    "TALVEX_authshc1102", "TALVEX_readshc1102", "TALVEX_writeshc1102",
    "TALVEX_RATS", "TALVEX_DeSelect", "TALVEX_DSFBTrans",
]

OK = 0
EXCHANGE_FAILED = 0xFF

INT16_MAX = 0x7FFF
UINT32_MAX = 0xFFFFFFFF
INT32_MIN, INT32_MAX = -(1 << 31), (1 << 31) - 1

# Room the library relies on for its variable-length outputs.
INFO_SIZE = 60
ATS_SIZE = 60
ANSWER_SIZE = 60


def _buffer(size: int, content: bytes = b"") -> "ctypes.Array[ctypes.c_uint8]":
    buffer = (ctypes.c_uint8 * max(size, 1))()
    ctypes.memmove(buffer, content, len(content))
    return buffer


def _key(value: object, length: int = 6) -> "ctypes.Array[ctypes.c_uint8]":
    return _buffer(length, check.data("key", value, length))


def _bytes_out(result: int, buffer: "ctypes.Array[ctypes.c_uint8]",
               count: int) -> Tuple[int, Optional[bytes]]:
    return result, bytes(buffer[:count]) if result == OK else None


def _with_buffer_out(function_name: str, head: Tuple[int, ...], size: int,
                     keep: int) -> Tuple[int, Optional[bytes]]:
    """Calls an export whose last argument is an output buffer of `size` bytes."""
    buffer = _buffer(size)
    result = call(function_name, *head, buffer)
    return _bytes_out(result, buffer, keep)


def _with_buffer_in(function_name: str, head: Tuple[int, ...], name: str, value: object,
                    length: int) -> int:
    """Calls an export whose last argument is an input buffer of exactly `length` bytes."""
    buffer = _buffer(length, check.data(name, value, length))
    return int(call(function_name, *head, buffer))


def _with_int_out(function_name: str, head: Tuple[int, ...],
                  kind: type) -> Tuple[int, Optional[int]]:
    out = kind(0)
    result = call(function_name, *head, out)
    return result, out.value if result == OK else None


# ---- link control and identity ----------------------------------------------------------------

def TALVEX_init() -> int:
    """Opens the USB link; the link library's result, 0 on success."""
    return int(call("TALVEX_init"))


def TALVEX_Reset() -> int:
    """Resets the USB link (not the reader command TALVEX_reset); the link library's result."""
    return int(call("TALVEX_Reset"))


def TALVEX_exit() -> None:
    """Does nothing, as the export does; kept for programs that call it."""
    call("TALVEX_exit")


def TALVEX_GetDllVer() -> str:
    """The library's version text, "V1.5"."""
    text = ctypes.create_string_buffer(16)
    call("TALVEX_GetDllVer", text)
    return text.value.decode("ascii")


# ---- frame transport --------------------------------------------------------------------------

def mifs_calculate_bcc(data: Bytes) -> int:
    """The BCC of data (0xFF for empty data)."""
    content = check.data("data", data, most=INT16_MAX)
    bcc = ctypes.c_uint8(0)
    call("mifs_calculate_bcc", _buffer(len(content), content), len(content), bcc)
    return bcc.value


def mifs_pctomsr(frame: Bytes) -> int:
    """Writes the whole of frame to the link; 0 when it went out."""
    content = check.data("frame", frame, most=INT16_MAX)
    return int(call("mifs_pctomsr", _buffer(len(content), content), len(content)))


def mifs_msrtopc(capacity: int = 64, timeout: int = 1000) -> Tuple[int, bytes]:
    """Reads one reply into a buffer of capacity bytes: (0 or -1, the buffer).

    The export works on the caller's buffer directly, so the buffer comes back whatever the
    result.
    """
    check.integer("capacity", capacity, 1, INT16_MAX)
    check.integer("timeout", timeout, 0, UINT32_MAX)
    reply = _buffer(capacity)
    result = call("mifs_msrtopc", reply, capacity, timeout)
    return int(result), bytes(reply)


def mifs_senddata(frame: Bytes, reply_capacity: int = 64, timeout: int = 1000,
                  send_length: Optional[int] = None) -> Tuple[int, bytes, bytes]:
    """Exchanges a command frame for a reply: (0 or -1, the frame as sent, the reply buffer).

    frame holds at least 00 CODE n and the n data bytes; the export stores the BCC at offset
    3 + n, so the frame as sent is returned with it. send_length defaults to n + 4 and cannot
    exceed the frame's buffer.
    """
    content = check.data("frame", frame, most=INT16_MAX)
    if len(content) < 3:
        raise ValueError(f"frame must hold at least 3 bytes (00, code, length), not {len(content)}")
    size = max(len(content), content[2] + 4)
    if send_length is None:
        send_length = content[2] + 4
    check.integer("send_length", send_length, 0, size)
    check.integer("reply_capacity", reply_capacity, 1, INT16_MAX)
    check.integer("timeout", timeout, 0, UINT32_MAX)
    buffer = _buffer(size, content)
    reply = _buffer(reply_capacity)
    result = call("mifs_senddata", buffer, send_length, reply, reply_capacity, timeout)
    return int(result), bytes(buffer[:send_length]), bytes(reply)


# ---- reader device ----------------------------------------------------------------------------

def TALVEX_reset(p1: int) -> int:
    """Reader command 0x4E (a reader command, not the link reset TALVEX_Reset)."""
    return int(call("TALVEX_reset", check.byte("p1", p1)))


def TALVEX_close() -> int:
    """Reader command 0x3F."""
    return int(call("TALVEX_close"))


def TALVEX_config() -> int:
    """Reader command 0x52."""
    return int(call("TALVEX_config"))


def TALVEX_get_info() -> Tuple[int, Optional[bytes]]:
    """Reader command 0x4F: (result, the 60-byte buffer the reply was copied into).

    The export does not say how many bytes it copied; the buffer is zeroed before the call.
    """
    return _with_buffer_out("TALVEX_get_info", (), INFO_SIZE, INFO_SIZE)


def TALVEX_set_control_bit() -> int:
    """Reader command 0x50."""
    return int(call("TALVEX_set_control_bit"))


def TALVEX_clr_control_bit() -> int:
    """Reader command 0x51."""
    return int(call("TALVEX_clr_control_bit"))


def TALVEX_buzzer(p1: int, p2: int, p3: int, p4: int) -> int:
    """Reader command 0x60; the reply is awaited for 500 x p4."""
    args = tuple(check.byte(n, v) for n, v in (("p1", p1), ("p2", p2), ("p3", p3), ("p4", p4)))
    return int(call("TALVEX_buzzer", *args))


def TALVEX_read_E2(addr: int, count: int) -> Tuple[int, Optional[bytes]]:
    """Reader command 0x61: (result, count bytes). The library refuses a count above 60."""
    head = (check.byte("addr", addr), check.byte("count", count))
    return _with_buffer_out("TALVEX_read_E2", head, count, count)


def TALVEX_write_E2(addr: int, data: Bytes, count: Optional[int] = None) -> int:
    """Reader command 0x62 with count bytes of data (all of it by default)."""
    content = check.data("data", data, most=0xFF)
    if count is None:
        count = len(content)
    check.integer("count", count, 0, len(content))
    return int(call("TALVEX_write_E2", check.byte("addr", addr), count,
                    _buffer(len(content), content)))


# ---- card activation --------------------------------------------------------------------------

def TALVEX_request(mode: int) -> Tuple[int, Optional[int]]:
    """Command 0x41: (result, ATQA)."""
    return _with_int_out("TALVEX_request", (check.byte("mode", mode),), ctypes.c_uint16)


def TALVEX_anticoll(p1: int) -> Tuple[int, Optional[int]]:
    """Command 0x42: (result, serial, its first byte least significant)."""
    return _with_int_out("TALVEX_anticoll", (check.byte("p1", p1),), ctypes.c_uint32)


def TALVEX_anticoll2(p1: int, p2: int) -> Tuple[int, Optional[int]]:
    """Command 0x71 [p1 p2]: (result, serial)."""
    head = (check.byte("p1", p1), check.byte("p2", p2))
    return _with_int_out("TALVEX_anticoll2", head, ctypes.c_uint32)


def TALVEX_select(snr: int) -> Tuple[int, Optional[int]]:
    """Command 0x43: (result, SAK)."""
    head = (check.integer("snr", snr, 0, UINT32_MAX),)
    return _with_int_out("TALVEX_select", head, ctypes.c_uint8)


def TALVEX_CaseAnticoll(p1: int, p2: int) -> Tuple[int, Optional[int]]:
    """Command 0x74, sent as [p2 p1]: (result, serial)."""
    head = (check.byte("p1", p1), check.byte("p2", p2))
    return _with_int_out("TALVEX_CaseAnticoll", head, ctypes.c_uint32)


def TALVEX_CaseSelect(p1: int, snr: int) -> Tuple[int, Optional[int]]:
    """Command 0x75 [p1 snr]: (result, SAK)."""
    head = (check.byte("p1", p1), check.integer("snr", snr, 0, UINT32_MAX))
    return _with_int_out("TALVEX_CaseSelect", head, ctypes.c_uint8)


def TALVEX_halt() -> int:
    """Command 0x45."""
    return int(call("TALVEX_halt"))


# ---- authentication and key loading -----------------------------------------------------------

def TALVEX_authentication(mode: int, p2: int) -> int:
    """Command 0x44 [mode p2]."""
    return int(call("TALVEX_authentication", check.byte("mode", mode), check.byte("p2", p2)))


def TALVEX_authentication2(mode: int, p2: int, p3: int) -> int:
    """Command 0x72 [mode p2 p3]."""
    return int(call("TALVEX_authentication2", check.byte("mode", mode), check.byte("p2", p2),
                    check.byte("p3", p3)))


def TALVEX_authkey(mode: int, key: Bytes, p3: int) -> int:
    """Command 0x73 [mode p3 key], key 6 bytes."""
    return int(call("TALVEX_authkey", check.byte("mode", mode), _key(key), check.byte("p3", p3)))


def TALVEX_load_key(mode: int, p2: int, key: Bytes) -> int:
    """Command 0x4C [mode p2 key], key 6 bytes."""
    return _with_buffer_in("TALVEX_load_key", (check.byte("mode", mode), check.byte("p2", p2)),
                           "key", key, 6)


# ---- blocks and values ------------------------------------------------------------------------

def TALVEX_read(block: int) -> Tuple[int, Optional[bytes]]:
    """Command 0x46: (result, 16 bytes)."""
    return _with_buffer_out("TALVEX_read", (check.byte("block", block),), 16, 16)


def TALVEX_write(block: int, data: Bytes) -> int:
    """Command 0x47, data 16 bytes."""
    return _with_buffer_in("TALVEX_write", (check.byte("block", block),), "data", data, 16)


def TALVEX_check_write(snr: int, p2: int, p3: int, data: Bytes) -> int:
    """Command 0x53 [snr p2 p3 data], data 16 bytes."""
    head = (check.integer("snr", snr, 0, UINT32_MAX), check.byte("p2", p2), check.byte("p3", p3))
    return _with_buffer_in("TALVEX_check_write", head, "data", data, 16)


def TALVEX_value(mode: int, p2: int, value: int, p4: int) -> int:
    """Command 0x70 [mode p2 value p4]; value is signed 32-bit (passed by pointer)."""
    operand = ctypes.c_int32(check.integer("value", value, INT32_MIN, INT32_MAX))
    return int(call("TALVEX_value", check.byte("mode", mode), check.byte("p2", p2),
                    operand, check.byte("p4", p4)))


def TALVEX_ValueDebit(p1: int, p2: int, value: int) -> int:
    """Command 0x77 [p1 p2 value]; value is signed 32-bit."""
    return int(call("TALVEX_ValueDebit", check.byte("p1", p1), check.byte("p2", p2),
                    check.integer("value", value, INT32_MIN, INT32_MAX)))


def TALVEX_writeval(block: int, value: int) -> int:
    """Writes block as a value block holding value (signed 32-bit)."""
    return int(call("TALVEX_writeval", check.byte("block", block),
                    check.integer("value", value, INT32_MIN, INT32_MAX)))


def TALVEX_readval(block: int) -> Tuple[int, Optional[int]]:
    """(result, the block's first four bytes as a signed value); no redundancy check."""
    return _with_int_out("TALVEX_readval", (check.byte("block", block),), ctypes.c_int32)


def TALVEX_changepwd(key_select: int, sector: int, key: Bytes) -> int:
    """Reads the sector's trailer, puts key over key A (0) or key B (4) and writes it back.

    The trailer is written back as it was read, and a card reads key A (and key B where the
    access conditions hide it) as zeros: those keys become zeros. talvex.ClassicCard.change_key
    keeps them.
    """
    head = (check.byte("key_select", key_select), check.byte("sector", sector))
    return _with_buffer_in("TALVEX_changepwd", head, "key", key, 6)


# ---- page and SHC1102 cards -------------------------------------------------------------------

def TALVEX_ULwrite(addr: int, data: Bytes) -> int:
    """Command 0x76 [addr data], data 4 bytes."""
    return _with_buffer_in("TALVEX_ULwrite", (check.byte("addr", addr),), "data", data, 4)


def TALVEX_Lread(block: int) -> Tuple[int, Optional[bytes]]:
    """Command 0x46: (result, the first 8 bytes of the reply)."""
    return _with_buffer_out("TALVEX_Lread", (check.byte("block", block),), 8, 8)


def TALVEX_Lwrite(block: int, data: Bytes) -> int:
    """Command 0x47 with data (4 bytes) and twelve zeros."""
    return _with_buffer_in("TALVEX_Lwrite", (check.byte("block", block),), "data", data, 4)


def TALVEX_authshc1102(p1: int, key: Bytes) -> int:
    """Command 0x80 [p1 key], key 4 bytes."""
    return _with_buffer_in("TALVEX_authshc1102", (check.byte("p1", p1),), "key", key, 4)


def TALVEX_readshc1102(addr: int) -> Tuple[int, Optional[bytes]]:
    """Command 0x81: (result, 4 bytes)."""
    return _with_buffer_out("TALVEX_readshc1102", (check.byte("addr", addr),), 4, 4)


def TALVEX_writeshc1102(addr: int, data: Bytes) -> int:
    """Command 0x82 [addr data], data 4 bytes."""
    return _with_buffer_in("TALVEX_writeshc1102", (check.byte("addr", addr),), "data", data, 4)


# ---- ISO/IEC 14443-4 --------------------------------------------------------------------------

def TALVEX_RATS(p1: int) -> Tuple[int, Optional[bytes]]:
    """Command 0x7A: (result, the ATS, its own length byte first)."""
    ats = _buffer(ATS_SIZE)
    result = call("TALVEX_RATS", check.byte("p1", p1), ats)
    return _bytes_out(result, ats, ats[0])


def TALVEX_DeSelect(p1: int) -> int:
    """Command 0x7B [p1]."""
    return int(call("TALVEX_DeSelect", check.byte("p1", p1)))


def TALVEX_DSFBTrans(src: Bytes) -> Tuple[int, Optional[bytes]]:
    """Command 0x7D with src: (result, the card's answer). The library refuses more than 60
    bytes."""
    content = check.data("src", src, most=0xFF)
    answer = _buffer(ANSWER_SIZE)
    length = ctypes.c_uint8(0)
    result = call("TALVEX_DSFBTrans", _buffer(len(content), content), len(content), answer,
                  length)
    return _bytes_out(result, answer, length.value)
