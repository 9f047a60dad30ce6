"""Exceptions for the reader's status codes, with messages a person can act on."""

from __future__ import annotations

from typing import Callable, Dict, Optional, Type

__all__ = [
    "TalvexError", "LinkError", "ReaderError", "NoCardError", "AuthError", "ValueFormatError",
    "AccessDenied", "CardRefused", "NotStored", "raise_for_status",
]

from ._model import STATUS_TEXTS, STATUSES

NO_CARD = STATUSES["no_card"]
AUTH_FAILED = STATUSES["auth_failed"]
VALUE_FORMAT = STATUSES["value_format"]
NOT_SUPPORTED = STATUSES["not_supported"]
BAD_ARGUMENT = STATUSES["bad_argument"]
COMPARE_FAILED = STATUSES["compare_failed"]
ACCESS_DENIED = STATUSES["access_denied"]
CARD_REFUSED = STATUSES["card_refused"]
NOT_STORED = STATUSES["not_stored"]
EXCHANGE_FAILED = STATUSES["exchange_failed"]

# The texts of talvex.h, for every result but success.
_EXPLANATIONS: Dict[int, str] = {value: text for value, text in STATUS_TEXTS.items() if value != 0}


class TalvexError(Exception):
    """Base of the errors of this package.

    status is the result byte the library returned, or None for a fault found by the binding
    itself (such as a card answer that is too short).
    """

    def __init__(self, message: str, status: Optional[int] = None,
                 operation: Optional[str] = None) -> None:
        super().__init__(message)
        self.status = status
        self.operation = operation


class LinkError(TalvexError):
    """The link to the reader failed: it could not be opened, or an exchange got no valid reply
    (result 0xFF).

    reason is the link library's own sentence for the failure ("cannot open link 'x': ..."),
    the same text in every language's binding; "" when it gave none.
    """

    def __init__(self, message: str, status: Optional[int] = None,
                 operation: Optional[str] = None, reason: str = "") -> None:
        super().__init__(message, status, operation)
        self.reason = reason


class ReaderError(TalvexError):
    """The reader carried the command out and reported a status other than 0."""


class NoCardError(ReaderError):
    """Status 0x01: no card answered, or none is selected."""


class AuthError(ReaderError):
    """Status 0x04: authentication failed."""


class ValueFormatError(ReaderError):
    """Status 0x05, or a block found not to be a value block."""


class AccessDenied(ReaderError):
    """Status 0x0A: not authenticated for that sector, or the access conditions forbid it."""


class CardRefused(ReaderError):
    """Status 0x0B: the card refused (read-only block, locked page or sector)."""


class NotStored(ReaderError):
    """Status 0x0C: an emulated card kept in an image file could not save a change, so it made
    none (a full disk, a folder that cannot be written)."""


_CLASSES: Dict[int, Type[TalvexError]] = {
    NO_CARD: NoCardError,
    AUTH_FAILED: AuthError,
    VALUE_FORMAT: ValueFormatError,
    ACCESS_DENIED: AccessDenied,
    CARD_REFUSED: CardRefused,
    NOT_STORED: NotStored,
    EXCHANGE_FAILED: LinkError,
}

# Where the link library says why its last operation failed; set by the reader once the link is
# open, as only the link library knows why a change was not stored.
_link_reason: Optional[Callable[[], str]] = None


def set_link_reason(source: Optional[Callable[[], str]]) -> None:
    """Names the function that tells the link library's reason for its last failure."""
    global _link_reason
    _link_reason = source


def explain(status: int) -> str:
    """What a result byte means, in words."""
    return _EXPLANATIONS.get(status, f"the reader reported status 0x{status:02X}")


def error_for(status: int, operation: str) -> TalvexError:
    """The exception for a non-zero result byte of operation."""
    cls = _CLASSES.get(status, ReaderError)
    message = f"{operation}: {explain(status)} (status 0x{status:02X})"
    if status == NOT_STORED and _link_reason is not None:
        reason = _link_reason()
        if reason:
            message += f": {reason}"
    return cls(message, status, operation)


def raise_for_status(status: int, operation: str) -> None:
    """Raises the matching exception unless status is 0."""
    if status != 0:
        raise error_for(status, operation)
