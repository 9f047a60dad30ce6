"""TALVEX for Python: drive the contactless card reader through the TALVEX library.

Two levels: talvex.raw calls the library's exports one to one and returns their result bytes;
the classes here (Reader and the cards it finds) raise exceptions instead and speak in bytes.
"""

from __future__ import annotations

import importlib
from typing import TYPE_CHECKING, Any

from ._checks import ArgumentTypeError
from ._library import LibraryNotFound
from .cards import (Card, CardType, ClassicCard, IsoDepCard, KeyType, PageCard, Shc1102Card,
                    access_bits_consistent)
from .errors import (AccessDenied, AuthError, CardRefused, LinkError, NoCardError, NotStored,
                     ReaderError, TalvexError, ValueFormatError)
from .reader import ARRIVED, REMOVED, CardEvent, Eeprom, Reader

if TYPE_CHECKING:
    from . import ndef
    from .ndef import NdefError

__version__ = "1.5.0"


def __getattr__(name: str) -> Any:
    """talvex.ndef and talvex.NdefError on first use: the NDEF codec's imports would otherwise be
    half the time ``import talvex`` takes."""
    if name in ("ndef", "NdefError"):
        # import_module, since "from . import ndef" would ask this very function first.
        codec = importlib.import_module(".ndef", __name__)
        return codec if name == "ndef" else codec.NdefError
    raise AttributeError(f"module 'talvex' has no attribute {name!r}")

__all__ = [
    "Reader", "Eeprom", "CardEvent", "ARRIVED", "REMOVED", "ndef", "NdefError", "Card", "CardType", "ClassicCard", "PageCard", "Shc1102Card",
    "IsoDepCard", "KeyType", "access_bits_consistent",
    "TalvexError", "LinkError", "ReaderError", "NoCardError", "AuthError", "ValueFormatError",
    "AccessDenied", "CardRefused", "NotStored", "ArgumentTypeError", "LibraryNotFound",
]
