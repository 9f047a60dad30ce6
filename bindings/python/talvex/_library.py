"""Finding and loading the TALVEX library, and declaring its exports."""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import struct
import sys
from pathlib import Path
from typing import Callable, List, Optional, Sequence, Tuple

__all__ = ["LibraryNotFound", "EXPORTS", "library_file_names", "load"]

_c_uint8_p = ctypes.POINTER(ctypes.c_uint8)

# Every export with its exact C types, in the order of talvex.h: name, result type, argument types.
# A result type of None is a void function.
EXPORTS: Sequence[Tuple[str, Optional[type], Sequence[type]]] = (
    # link control and identity
    ("TALVEX_init", ctypes.c_int, ()),
    ("TALVEX_Reset", ctypes.c_int, ()),
    ("TALVEX_exit", None, ()),
    ("TALVEX_GetDllVer", None, (ctypes.c_char_p,)),
    # frame transport
    ("mifs_calculate_bcc", None, (_c_uint8_p, ctypes.c_int16, _c_uint8_p)),
    ("mifs_pctomsr", ctypes.c_int16, (_c_uint8_p, ctypes.c_int16)),
    ("mifs_msrtopc", ctypes.c_int16, (_c_uint8_p, ctypes.c_int16, ctypes.c_uint32)),
    ("mifs_senddata", ctypes.c_int16,
     (_c_uint8_p, ctypes.c_int16, _c_uint8_p, ctypes.c_int16, ctypes.c_uint32)),
    # reader device
    ("TALVEX_reset", ctypes.c_uint8, (ctypes.c_uint8,)),
    ("TALVEX_close", ctypes.c_uint8, ()),
    ("TALVEX_config", ctypes.c_uint8, ()),
    ("TALVEX_get_info", ctypes.c_uint8, (_c_uint8_p,)),
    ("TALVEX_set_control_bit", ctypes.c_uint8, ()),
    ("TALVEX_clr_control_bit", ctypes.c_uint8, ()),
    ("TALVEX_buzzer", ctypes.c_uint8, (ctypes.c_uint8,) * 4),
    ("TALVEX_read_E2", ctypes.c_uint8, (ctypes.c_uint8, ctypes.c_uint8, _c_uint8_p)),
    ("TALVEX_write_E2", ctypes.c_uint8, (ctypes.c_uint8, ctypes.c_uint8, _c_uint8_p)),
    # card activation
    ("TALVEX_request", ctypes.c_uint8, (ctypes.c_uint8, ctypes.POINTER(ctypes.c_uint16))),
    ("TALVEX_anticoll", ctypes.c_uint8, (ctypes.c_uint8, ctypes.POINTER(ctypes.c_uint32))),
    ("TALVEX_anticoll2", ctypes.c_uint8,
     (ctypes.c_uint8, ctypes.c_uint8, ctypes.POINTER(ctypes.c_uint32))),
    ("TALVEX_select", ctypes.c_uint8, (ctypes.c_uint32, _c_uint8_p)),
    ("TALVEX_CaseAnticoll", ctypes.c_uint8,
     (ctypes.c_uint8, ctypes.c_uint8, ctypes.POINTER(ctypes.c_uint32))),
    ("TALVEX_CaseSelect", ctypes.c_uint8, (ctypes.c_uint8, ctypes.c_uint32, _c_uint8_p)),
    ("TALVEX_halt", ctypes.c_uint8, ()),
    # authentication and key loading
    ("TALVEX_authentication", ctypes.c_uint8, (ctypes.c_uint8, ctypes.c_uint8)),
    ("TALVEX_authentication2", ctypes.c_uint8, (ctypes.c_uint8,) * 3),
    ("TALVEX_authkey", ctypes.c_uint8, (ctypes.c_uint8, _c_uint8_p, ctypes.c_uint8)),
    ("TALVEX_load_key", ctypes.c_uint8, (ctypes.c_uint8, ctypes.c_uint8, _c_uint8_p)),
    # blocks and values
    ("TALVEX_read", ctypes.c_uint8, (ctypes.c_uint8, _c_uint8_p)),
    ("TALVEX_write", ctypes.c_uint8, (ctypes.c_uint8, _c_uint8_p)),
    ("TALVEX_check_write", ctypes.c_uint8,
     (ctypes.c_uint32, ctypes.c_uint8, ctypes.c_uint8, _c_uint8_p)),
    ("TALVEX_value", ctypes.c_uint8,
     (ctypes.c_uint8, ctypes.c_uint8, ctypes.POINTER(ctypes.c_int32), ctypes.c_uint8)),
    ("TALVEX_ValueDebit", ctypes.c_uint8, (ctypes.c_uint8, ctypes.c_uint8, ctypes.c_int32)),
    ("TALVEX_writeval", ctypes.c_uint8, (ctypes.c_uint8, ctypes.c_int32)),
    ("TALVEX_readval", ctypes.c_uint8, (ctypes.c_uint8, ctypes.POINTER(ctypes.c_int32))),
    ("TALVEX_changepwd", ctypes.c_uint8, (ctypes.c_uint8, ctypes.c_uint8, _c_uint8_p)),
    # page and SHC1102 cards
    ("TALVEX_ULwrite", ctypes.c_uint8, (ctypes.c_uint8, _c_uint8_p)),
    ("TALVEX_Lread", ctypes.c_uint8, (ctypes.c_uint8, _c_uint8_p)),
    ("TALVEX_Lwrite", ctypes.c_uint8, (ctypes.c_uint8, _c_uint8_p)),
    ("TALVEX_authshc1102", ctypes.c_uint8, (ctypes.c_uint8, _c_uint8_p)),
    ("TALVEX_readshc1102", ctypes.c_uint8, (ctypes.c_uint8, _c_uint8_p)),
    ("TALVEX_writeshc1102", ctypes.c_uint8, (ctypes.c_uint8, _c_uint8_p)),
    # ISO/IEC 14443-4
    ("TALVEX_RATS", ctypes.c_uint8, (ctypes.c_uint8, _c_uint8_p)),
    ("TALVEX_DeSelect", ctypes.c_uint8, (ctypes.c_uint8,)),
    ("TALVEX_DSFBTrans", ctypes.c_uint8,
     (_c_uint8_p, ctypes.c_uint8, _c_uint8_p, _c_uint8_p)),
)


class LibraryNotFound(OSError):
    """The TALVEX library could not be found or loaded; the message lists every place tried."""


def _is_windows() -> bool:
    return sys.platform == "win32"


def library_file_names() -> List[str]:
    """The file names the library goes by on this platform."""
    if _is_windows():
        return ["TALVEX.dll"]
    if sys.platform == "darwin":
        return ["libtalvex.dylib"]
    return ["libtalvex.so", "libtalvex.so.1"]


def _loader() -> Callable[[str], ctypes.CDLL]:
    # 32-bit Windows exports are __stdcall; everywhere else (64-bit Windows included) there is
    # one calling convention.
    if _is_windows() and struct.calcsize("P") == 4:
        return ctypes.WinDLL  # type: ignore[attr-defined,no-any-return]
    return ctypes.CDLL


def _candidates() -> List[Tuple[str, str]]:
    """(what, path or name) in the order they are tried, when TALVEX_LIBRARY is not set."""
    package = Path(__file__).resolve().parent
    found: List[Tuple[str, str]] = []
    for folder in (package, package.parent):
        for name in library_file_names():
            if (folder / name).is_file():
                found.append(("next to the package", str(folder / name)))
    # The system's own search: the loader's path first, then what ctypes.util can name.
    for name in library_file_names():
        found.append(("the system's library path", name))
    system = ctypes.util.find_library("TALVEX" if _is_windows() else "talvex")
    if system:
        found.append(("the system's library path", system))
    return found


def _declare(lib: ctypes.CDLL) -> ctypes.CDLL:
    missing = []
    for name, restype, argtypes in EXPORTS:
        try:
            function = getattr(lib, name)
        except AttributeError:
            missing.append(name)
            continue
        function.restype = restype
        function.argtypes = list(argtypes)
    if missing:
        raise LibraryNotFound(
            f"{lib._name} is not a TALVEX library: it lacks {', '.join(missing)}")
    return lib


_lib: Optional[ctypes.CDLL] = None
_link_library: Optional[ctypes.CDLL] = None


def _open(open_library: Callable[[str], ctypes.CDLL], candidate: str) -> ctypes.CDLL:
    """Opens the library, taking the link library from the same folder when one is there.

    libtalvex.so looks for libpellam.so only where it was built, so a copy beside it (in the
    package, say) would not be found; once loaded, it answers libtalvex.so's need by name.
    Windows looks in the DLL's own folder anyway.
    """
    global _link_library
    folder = os.path.dirname(candidate)
    beside = os.path.join(folder, "libpellam.so")
    if folder and not _is_windows() and _link_library is None and os.path.isfile(beside):
        try:
            _link_library = ctypes.CDLL(beside)
        except OSError:
            pass  # libtalvex.so then fails, or finds its own, and says so
    return open_library(candidate)


def load() -> ctypes.CDLL:
    """Loads the library once and returns it with every export declared.

    TALVEX_LIBRARY names the file when it is set; otherwise the library is looked for next to
    the package, then on the system's library path.
    """
    global _lib
    if _lib is not None:
        return _lib
    open_library = _loader()
    chosen = os.environ.get("TALVEX_LIBRARY")
    if chosen:
        try:
            _lib = _declare(_open(open_library, chosen))
        except OSError as error:
            raise LibraryNotFound(f"TALVEX_LIBRARY names {chosen!r}, which cannot be loaded: "
                                  f"{error}") from error
        return _lib
    failures = []
    for where, candidate in _candidates():
        try:
            lib = _open(open_library, candidate)
        except OSError as error:
            failures.append(f"{candidate} ({where}): {error}")
            continue
        _lib = _declare(lib)
        return _lib
    raise LibraryNotFound("the TALVEX library was not found; set TALVEX_LIBRARY to its file. "
                          "Tried: " + "; ".join(failures))

