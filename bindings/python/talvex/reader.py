"""The reader: opening the link, finding cards, the buzzer and the reader's EEPROM."""

from __future__ import annotations

import ctypes
import threading
import time
from types import TracebackType
from typing import Dict, Iterator, List, NamedTuple, Optional, Set, Type, Union, overload

from . import _checks as check
from . import raw
from ._library import LOCK, LinkCalls, atomic, link_calls, load
from ._checks import Bytes
from .cards import (CASCADE_TAG, NVB_WHOLE_UID, SAK_UID_INCOMPLETE, SEL_LEVELS, Card,
                    card_for, select_levels)
from .errors import NO_CARD, LinkError, raise_for_status, set_link_reason

__all__ = ["Reader", "Eeprom", "CardEvent", "ARRIVED", "REMOVED"]

REQA = 0x26
# Long enough for every card to lose power and come back in IDLE.
FIELD_RESET_MS = 10
# The library waits 500 ms per beep for the reader's reply; a longer beep would outlast that wait
# and the library would send the command again.
BEEP_CYCLE_LIMIT = 0.5


ARRIVED = "arrived"
REMOVED = "removed"
# How often the field is looked at while waiting for cards.
POLL_INTERVAL = 0.1


class CardEvent(NamedTuple):
    """A card that came into the field (kind ARRIVED) or left it (kind REMOVED).

    The card is the one found, halted since so that the others could answer: call its
    select() before using it.
    """
    kind: str
    card: Card


class Eeprom:
    """The reader's 256 bytes of EEPROM, indexed and sliced like bytes.

    ``reader.eeprom[0:16]`` reads, ``reader.eeprom[16:20] = b"abcd"`` writes; a slice assignment
    must keep the length. Transfers are split to fit the reader's frames.
    """

    SIZE = 256
    READ_CHUNK = 60
    WRITE_CHUNK = 58

    def __len__(self) -> int:
        return self.SIZE

    def _range(self, index: Union[int, slice]) -> range:
        if isinstance(index, slice):
            span = range(self.SIZE)[index]
            if span.step != 1:
                raise ValueError("EEPROM slices take a step of 1")
            return span
        position = check.integer("index", index, -self.SIZE, self.SIZE - 1)
        position %= self.SIZE
        return range(position, position + 1)

    @atomic
    def read(self, address: int, count: int) -> bytes:
        """count bytes from address."""
        check.integer("address", address, 0, self.SIZE)
        check.integer("count", count, 0, self.SIZE - address)
        data = b""
        for start in range(address, address + count, self.READ_CHUNK):
            size = min(self.READ_CHUNK, address + count - start)
            result, chunk = raw.TALVEX_read_E2(start, size)
            raise_for_status(result, f"reading {size} bytes of EEPROM at {start}")
            assert chunk is not None
            data += chunk
        return data

    @atomic
    def write(self, address: int, data: Bytes) -> None:
        """Writes data from address."""
        check.integer("address", address, 0, self.SIZE)
        content = check.data("data", data, most=self.SIZE - address)
        for offset in range(0, len(content), self.WRITE_CHUNK):
            chunk = content[offset:offset + self.WRITE_CHUNK]
            start = address + offset
            raise_for_status(raw.TALVEX_write_E2(start, chunk),
                             f"writing {len(chunk)} bytes of EEPROM at {start}")

    @overload
    def __getitem__(self, index: int) -> int: ...

    @overload
    def __getitem__(self, index: slice) -> bytes: ...

    def __getitem__(self, index: Union[int, slice]) -> Union[int, bytes]:
        span = self._range(index)
        data = self.read(span.start, len(span)) if len(span) else b""
        return data[0] if isinstance(index, int) else data

    def __setitem__(self, index: Union[int, slice], value: Union[int, Bytes]) -> None:
        span = self._range(index)
        content = bytes([check.byte("value", value)]) if isinstance(index, int) else \
            check.data("value", value, len(span))
        self.write(span.start, content)


class Reader:
    """The card reader behind the USB link.

    Use it as a context manager: entering opens the link, leaving ends the session::

        with Reader() as reader:
            for card in reader.scan():
                print(card)
    """

    def __init__(self, device: Optional[str] = None, *, library: Optional[str] = None) -> None:
        """device is the link library's connection string ("emulator:demo", "serial:/dev/ttyUSB0",
        ...; see the link library's README), used for this reader's opening in place of
        PELLAM_LINK; the process environment is not changed. library names the TALVEX library's
        file, ahead of TALVEX_LIBRARY and the package's own copy; it is loaded at once, and a
        process holds one library (LibraryNotFound when another file was loaded before)."""
        if device is not None and (not isinstance(device, str) or "\0" in device):
            raise check.ArgumentTypeError("device must be a connection string")
        self.device = device
        if library is not None:
            load(library)
        self._open = False
        self.eeprom = Eeprom()

    @property
    def lock(self) -> "threading.RLock":
        """The process-wide lock every call into the library holds. Hold it around a sequence
        of calls that must not be interleaved with another thread's, such as authenticating
        and then reading: ``with reader.lock: ...``. It is reentrant."""
        return LOCK

    def open(self) -> None:
        """Opens the link to the reader; LinkError, with the link library's reason, when it
        cannot be opened."""
        calls = link_calls()
        operation = "opening the link" + (f" to {self.device!r}" if self.device is not None else "")
        with LOCK:
            if self.device is not None:
                if calls.set_connection is None:
                    raise LinkError(f"{operation}: the link library in use cannot be given a "
                                    f"connection string; leave device out and set PELLAM_LINK",
                                    None, operation)
                if calls.set_connection(self.device.encode()) != 0:
                    raise LinkError(f"{operation}: the link library could not keep the "
                                    f"connection string", None, operation)
            result = raw.TALVEX_init()
            if result != 0:
                reason = self._refusal(calls, result)
                raise LinkError(f"{operation}: {reason}", None, operation, reason)
            set_link_reason(lambda: self._link_reason(calls))
        self._open = True

    @staticmethod
    def _link_reason(calls: LinkCalls) -> str:
        """Why the link library's last operation failed, or "" where it cannot tell."""
        if calls.last_error is None:
            return ""
        size = calls.last_error(None, 0)
        text = ctypes.create_string_buffer(size + 1)
        calls.last_error(text, size + 1)
        return text.value.decode("utf-8", "replace")

    @classmethod
    def _refusal(cls, calls: LinkCalls, result: int) -> str:
        """The link library's reason for refusing, where it can tell it."""
        return (cls._link_reason(calls)
                or f"the link library refused (result {result}); is the reader connected?")

    def close(self) -> None:
        """Ends the session. The link library keeps the link; there is nothing to free."""
        raw.TALVEX_exit()
        self._open = False

    def __enter__(self) -> "Reader":
        self.open()
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], error: Optional[BaseException],
                 trace: Optional[TracebackType]) -> None:
        self.close()

    @property
    def library_version(self) -> str:
        """The TALVEX library's version text."""
        return raw.TALVEX_GetDllVer()

    @property
    def info(self) -> str:
        """The reader's identity text."""
        result, data = raw.TALVEX_get_info()
        raise_for_status(result, "asking the reader for its identity")
        assert data is not None
        return data.rstrip(b"\0").decode("ascii", "replace")

    def set_control_bit(self, on: bool) -> None:
        """Sets or clears the reader's output bit (a relay or LED)."""
        result = raw.TALVEX_set_control_bit() if on else raw.TALVEX_clr_control_bit()
        raise_for_status(result, "setting the control bit" if on else "clearing the control bit")

    def beep(self, count: int = 1, on: float = 0.1, off: float = 0.1) -> None:
        """Sounds the buzzer count times for `on` seconds with `off` seconds between, in steps of
        10 ms. One beep and its pause last at most 0.5 s, as long as the library awaits it."""
        times = check.integer("count", count, 1, 0xFF)
        steps = []
        for name, seconds in (("on", on), ("off", off)):
            if isinstance(seconds, bool) or not isinstance(seconds, (int, float)):
                raise check.ArgumentTypeError(f"{name} must be a number of seconds")
            steps.append(check.integer(name + " (in 10 ms)", round(seconds * 100), 0, 0xFF))
        if (steps[0] + steps[1]) / 100 > BEEP_CYCLE_LIMIT:
            raise ValueError(f"a beep and its pause last at most {BEEP_CYCLE_LIMIT} s, not "
                             f"{(steps[0] + steps[1]) / 100} s")
        raise_for_status(raw.TALVEX_buzzer(steps[0], steps[1], 0, times), "sounding the buzzer")

    def reset_field(self, off_ms: int = FIELD_RESET_MS) -> None:
        """Switches the field off for off_ms and on again: every card starts afresh."""
        raise_for_status(raw.TALVEX_reset(check.byte("off_ms", off_ms)), "resetting the field")

    def _deadline(self, timeout: Optional[float]) -> Optional[float]:
        if timeout is None:
            return None
        if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or timeout < 0:
            raise ValueError(f"timeout must be a number of seconds from 0, or None, not {timeout!r}")
        return time.monotonic() + timeout

    @staticmethod
    def _pause(deadline: Optional[float], interval: float) -> bool:
        """Sleeps until the next look at the field; False once the deadline has passed."""
        if deadline is None:
            time.sleep(interval)
            return True
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        time.sleep(min(interval, left))
        return True

    def wait_for_card(self, timeout: Optional[float] = None,
                      interval: float = POLL_INTERVAL) -> Optional[Card]:
        """Waits for a card in the field and returns it selected and ready for commands; None
        when timeout seconds pass first (None: wait for ever). The field is looked at every
        interval seconds, each look resetting it, so a card already there is found too."""
        self._require_open("waiting for a card")
        deadline = self._deadline(timeout)
        while True:
            with LOCK:
                self.reset_field()
                card = self._next_card()
            if card is not None:
                return card
            if not self._pause(deadline, interval):
                return None

    def events(self, timeout: Optional[float] = None,
               interval: float = POLL_INTERVAL) -> Iterator[CardEvent]:
        """Yields a CardEvent each time a card comes into the field or leaves it, the cards
        already there first arriving; ends when timeout seconds have passed (None: never).

        Each look at the field is a scan, every interval seconds: a card that comes and goes
        between two looks is not seen.
        """
        self._require_open("waiting for cards")
        deadline = self._deadline(timeout)
        present: Dict[bytes, Card] = {}
        while True:
            with LOCK:
                found = {card.uid: card for card in self.scan()}
            for uid in [u for u in present if u not in found]:
                yield CardEvent(REMOVED, present.pop(uid))
            for uid in [u for u in found if u not in present]:
                present[uid] = found[uid]
                yield CardEvent(ARRIVED, found[uid])
            if not self._pause(deadline, interval):
                return

    def _require_open(self, doing: str) -> None:
        if not self._open:
            raise LinkError(f"{doing}: the reader is not open (use 'with Reader() as reader')",
                            None, doing)

    def scan(self) -> Iterator[Card]:
        """Yields each card in the field once, selected and ready for commands.

        The field is reset first, so cards halted earlier are found too. When the loop moves on,
        the card is halted (or deselected) so that the next one can answer.
        """
        self._require_open("scanning for cards")
        self.reset_field()
        seen: Set[bytes] = set()
        while True:
            with LOCK:
                card = self._next_card()
            # A card that did not halt would answer every round.
            if card is None or card.uid in seen:
                return
            seen.add(card.uid)
            yield card
            card._release()

    def _next_card(self) -> Optional[Card]:
        """Wakes the cards not yet halted and selects one, with its own ATQA; None when no card
        answers."""
        result, atqa = raw.TALVEX_request(REQA)
        if result == NO_CARD:
            return None
        raise_for_status(result, "waking the cards in the field")
        assert atqa is not None
        card = self._activate(atqa)
        if card is None:
            return None
        # The request's ATQA is the OR of every card that answered. The selected card drops to
        # IDLE at the next request, which the others answer, moving to READY; at the request
        # after that the READY cards drop back to IDLE and this card answers alone.
        result = raw.TALVEX_request(REQA)[0]
        if result != NO_CARD:
            raise_for_status(result, "waking the other cards")
        result, own = raw.TALVEX_request(REQA)
        if result == NO_CARD:
            return None  # it left the field
        raise_for_status(result, "waking the card alone")
        assert own is not None
        card.atqa = own
        select_levels(card.uid)
        return card

    @staticmethod
    def _activate(atqa: int) -> Optional[Card]:
        """Anticollision and selection, level by level, of one card that answered a request."""
        uid: List[int] = []
        for sel in SEL_LEVELS:
            result, serial = raw.TALVEX_CaseAnticoll(NVB_WHOLE_UID, sel)
            if result == NO_CARD:
                return None  # it left the field
            raise_for_status(result, "anticollision")
            assert serial is not None
            result, sak = raw.TALVEX_CaseSelect(sel, serial)
            if result == NO_CARD:
                return None
            raise_for_status(result, "selecting a card")
            assert sak is not None
            part = serial.to_bytes(4, "little")
            if not sak & SAK_UID_INCOMPLETE:
                return card_for(bytes(uid) + part, atqa, sak)
            if part[0] != CASCADE_TAG:
                raise LinkError(f"selecting a card: its UID is not complete but lacks the "
                                f"cascade tag ({part.hex().upper()})", None, "selecting a card")
            uid.extend(part[1:])
        raise LinkError("selecting a card: its UID is longer than three cascade levels", None,
                        "selecting a card")
