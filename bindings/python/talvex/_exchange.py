"""Every call of an export: under the process-wide lock, and logged at DEBUG with keys masked.

The "talvex" logger gets one line per call: the export, its arguments and outputs as they were
after the call, and its result. Key bytes (keys, the key fields of sector trailers, the SHC1102
key page) show as "**", in arguments, outputs and raw frames alike.
"""

from __future__ import annotations

import ctypes
import sys
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

from ._library import LOCK, load
from ._model import CLASSIC, KEY_MASKING

__all__ = ["call", "log", "masked_bytes", "describe"]



def _logging_debug() -> Any:
    """The talvex logger when it logs DEBUG, else None. A program that never imported logging
    has configured none, so the module is not imported here for it."""
    logging = sys.modules.get("logging")
    if logging is None:
        return None
    log = logging.getLogger("talvex")
    return log if log.isEnabledFor(logging.DEBUG) else None

# Byte ranges [start, end) to hide in a 16-byte Classic sector trailer: key A and key B.
TRAILER_KEYS = tuple((start, start + CLASSIC["key_size"])
                     for start in (CLASSIC["trailer_key_a"], CLASSIC["trailer_key_b"]))
WHOLE: Tuple[Tuple[int, int], ...] = ((0, 1 << 16),)
SHC1102_KEY_PAGE = KEY_MASKING["shc1102_key_page"]

Ranges = Sequence[Tuple[int, int]]


def trailer_block(block: int) -> bool:
    """Whether block is a sector trailer on a Classic card (4-block sectors, then 16-block
    ones). The binding does not always know the card, so a page of the same number is masked
    as well."""
    small: int = CLASSIC["small_sector_blocks"]
    large: int = CLASSIC["large_sector_blocks"]
    small_blocks: int = CLASSIC["small_sector_count"] * small
    if block < small_blocks:
        return block % small == small - 1
    return (block - small_blocks) % large == large - 1


def masked_bytes(data: bytes, hidden: Ranges) -> str:
    """data in hex, the bytes in the hidden ranges shown as **."""
    shown = [f"{b:02X}" for b in data]
    for start, end in hidden:
        for i in range(start, min(end, len(shown))):
            shown[i] = "**"
    return " ".join(shown)


def _trailer_if(block: int) -> Ranges:
    return TRAILER_KEYS if trailer_block(block) else ()


def _rule_holds(rule: Dict[str, Any], data: bytes) -> bool:
    if rule["when"] == "always":
        return True
    if rule["at"] >= len(data):
        return False
    if rule["when"] == "trailer_block":
        return trailer_block(data[rule["at"]])
    return bool(data[rule["at"]] == SHC1102_KEY_PAGE)


def _frame_ranges(frame: bytes, previous: Optional[bytes]) -> Ranges:
    """What to hide in a frame 00 CODE LENGTH DATA... BCC, by the card rules' key-masking rules:
    a command by its code, a reply by the command before it. Where anything is hidden, so is the
    check byte, which would give away the XOR of the hidden bytes."""
    d = KEY_MASKING["data_offset"]
    decider = frame if previous is None else previous
    if len(frame) < d or len(decider) < d:
        return ()
    if previous is not None and frame[1] != 0:  # a reply with a status other than 0 has no data
        return ()
    data = decider[d:]
    hidden: List[Tuple[int, int]] = []
    for rule in KEY_MASKING["rules"]:
        if rule["reply"] != (previous is not None) or rule["code"] != decider[1]:
            continue
        if not _rule_holds(rule, data):
            continue
        start = d + rule["from"]
        if rule["hides"] == "key":
            hidden.append((start, start + rule["size"]))
        else:
            hidden.extend((start + a, start + b) for a, b in TRAILER_KEYS)
    check_byte = d + frame[2]
    if hidden and KEY_MASKING["hide_check_byte"] and check_byte < len(frame):
        hidden.append((check_byte, check_byte + 1))
    return tuple(hidden)


def _last_frame_sent() -> Optional[bytes]:
    return _state.get("frame")


_state: Dict[str, bytes] = {}

# For each export whose arguments can hold key bytes: which argument, and what to hide in it,
# from the values of the other arguments.
_Rule = Callable[[List[object]], Dict[int, Ranges]]
_RULES: Dict[str, _Rule] = {
    "TALVEX_authkey": lambda a: {1: WHOLE},
    "TALVEX_load_key": lambda a: {2: WHOLE},
    "TALVEX_changepwd": lambda a: {2: WHOLE},
    "TALVEX_authshc1102": lambda a: {1: WHOLE},
    "TALVEX_writeshc1102": lambda a: {1: WHOLE} if a[0] == SHC1102_KEY_PAGE else {},
    "TALVEX_readshc1102": lambda a: {1: WHOLE} if a[0] == SHC1102_KEY_PAGE else {},
    "TALVEX_read": lambda a: {1: _trailer_if(int(a[0]))},  # type: ignore[call-overload]
    "TALVEX_write": lambda a: {1: _trailer_if(int(a[0]))},  # type: ignore[call-overload]
    "TALVEX_Lread": lambda a: {1: _trailer_if(int(a[0]))},  # type: ignore[call-overload]
    "TALVEX_Lwrite": lambda a: {1: _trailer_if(int(a[0]))},  # type: ignore[call-overload]
    "TALVEX_check_write": lambda a: {3: _trailer_if(int(a[2]))},  # type: ignore[call-overload]
}


def _content(value: object) -> Optional[bytes]:
    if isinstance(value, ctypes.Array):
        return bytes(value)
    return None


def _render(value: object, hidden: Ranges, frame: bool = False) -> str:
    content = _content(value)
    if content is not None:
        if frame and len(content) >= 3:  # 00 CODE LENGTH DATA BCC: the rest is unused room
            content = content[:3 + content[2] + 1]
        return "[" + masked_bytes(content, hidden) + "]"
    if isinstance(value, ctypes._SimpleCData):  # an output by reference
        number = value.value
        if isinstance(number, int) and number >= 0:
            return f"&0x{number:0{2 * ctypes.sizeof(value)}X}"
        return f"&{number!r}"
    if isinstance(value, int):
        return f"0x{value:02X}" if value >= 0 else str(value)
    return repr(value)


def describe(name: str, args: Sequence[object]) -> str:
    """The arguments of a call as logged, with key bytes hidden."""
    values = list(args)
    if name in ("mifs_pctomsr", "mifs_senddata", "mifs_calculate_bcc"):
        frame = _content(values[0]) or b""
        hidden: Dict[int, Ranges] = {0: _frame_ranges(frame, None)}
        if name == "mifs_senddata":
            hidden[2] = _frame_ranges(_content(values[2]) or b"", frame)
    elif name == "mifs_msrtopc":
        hidden = {0: _frame_ranges(_content(values[0]) or b"", _last_frame_sent() or b"")}
    else:
        rule = _RULES.get(name)
        plain = [v.value if isinstance(v, ctypes._SimpleCData) else v for v in values]
        hidden = rule(plain) if rule else {}
    frames = {0, 2} if name.startswith("mifs_") and name != "mifs_calculate_bcc" else set()
    return ", ".join(_render(v, hidden.get(i, ()), i in frames) for i, v in enumerate(values))


def call(name: str, *args: object) -> Any:
    """Calls the export name with args under the lock, and logs it."""
    with LOCK:
        result = getattr(load(), name)(*args)
        if name in ("mifs_pctomsr", "mifs_senddata"):
            _state["frame"] = _content(args[0]) or b""
        log = _logging_debug()
        if log is not None:
            log.debug("%s(%s) -> %s", name, describe(name, args),
                      "None" if result is None else _render(result, ()))
        return result
