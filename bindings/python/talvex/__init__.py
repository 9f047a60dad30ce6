"""TALVEX for Python: drive the contactless card reader through the TALVEX library.

Two levels: talvex.raw calls the library's exports one to one and returns their result bytes;
the classes here (Reader and the cards it finds) raise exceptions instead and speak in bytes.
"""

from __future__ import annotations

from ._checks import ArgumentTypeError
from ._library import LibraryNotFound
from .cards import (Card, CardType, ClassicCard, IsoDepCard, KeyType, PageCard, Shc1102Card,
                    access_bits_consistent)
from .errors import (AccessDenied, AuthError, CardRefused, LinkError, NoCardError, NotStored,
                     ReaderError, TalvexError, ValueFormatError)
from . import ndef
from .ndef import NdefError
from .reader import ARRIVED, REMOVED, CardEvent, Eeprom, Reader

__version__ = "1.5.0"

__all__ = [
    "Reader", "Eeprom", "CardEvent", "ARRIVED", "REMOVED", "ndef", "NdefError", "Card", "CardType", "ClassicCard", "PageCard", "Shc1102Card",
    "IsoDepCard", "KeyType", "access_bits_consistent",
    "TalvexError", "LinkError", "ReaderError", "NoCardError", "AuthError", "ValueFormatError",
    "AccessDenied", "CardRefused", "NotStored", "ArgumentTypeError", "LibraryNotFound",
]
