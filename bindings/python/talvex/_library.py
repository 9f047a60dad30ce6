"""Finding and loading the TALVEX library, and declaring its exports."""

from __future__ import annotations

import ctypes
import functools
import os
import struct
import sys
import threading
from typing import TYPE_CHECKING, Any, Callable, List, Optional, Sequence, Tuple, TypeVar

if TYPE_CHECKING:
    from pathlib import Path

__all__ = ["LibraryNotFound", "EXPORTS", "LOCK", "atomic", "library_file_names", "load", "link_calls",
           "package_folder"]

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


# Every export call, the loading of the library and each sequence of calls that must not be
# interleaved (activating a card, say) hold this lock: the library and the link library behind it
# drive one reader and are not made to be entered by two threads at once. Reentrant, so that a
# sequence can hold it around calls that take it again.
LOCK = threading.RLock()

_Function = TypeVar("_Function", bound=Callable[..., Any])


def atomic(function: _Function) -> _Function:
    """Runs function with LOCK held: its calls into the library are not interleaved with
    another thread's."""
    @functools.wraps(function)
    def holding_lock(*args: Any, **kwargs: Any) -> Any:
        with LOCK:
            return function(*args, **kwargs)
    return holding_lock  # type: ignore[return-value]


def _is_windows() -> bool:
    return sys.platform == "win32"


def library_file_names() -> List[str]:
    """The file names the library goes by on this platform."""
    if _is_windows():
        return ["TALVEX.dll"]
    if sys.platform == "darwin":
        return ["libtalvex.dylib"]
    return ["libtalvex.so", "libtalvex.so.1"]


def _link_library_name() -> str:
    return "Pellam.DLL" if _is_windows() else "libpellam.so"


def _loader() -> Callable[[str], ctypes.CDLL]:
    # 32-bit Windows exports are __stdcall; everywhere else (64-bit Windows included) there is
    # one calling convention.
    if _is_windows() and struct.calcsize("P") == 4:
        return ctypes.WinDLL  # type: ignore[attr-defined,no-any-return]
    return ctypes.CDLL


def package_folder() -> Path:
    """The folder of the talvex package, where a wheel puts the library."""
    from pathlib import Path  # not at import: pathlib alone costs a program's start-up a few ms
    return Path(__file__).resolve().parent


def _candidates(explicit: Optional[str]) -> Tuple[bool, List[Tuple[str, str]]]:
    """(whether the list is a single choice, [(where, path or name)]) in the order tried.

    A file named by the caller or by TALVEX_LIBRARY is the only one tried: a program that names
    its library never silently gets another.
    """
    if explicit:
        return True, [("named by the program", explicit)]
    chosen = os.environ.get("TALVEX_LIBRARY")
    if chosen:
        return True, [("named by TALVEX_LIBRARY", chosen)]
    package = package_folder()
    found: List[Tuple[str, str]] = []
    for where, folder in (("in the package", package), ("beside the package", package.parent)):
        for name in library_file_names():
            found.append((where, str(folder / name)))
    # The system's own search: the loader's path first, then what ctypes.util can name.
    for name in library_file_names():
        found.append(("the system's library path", name))
    import ctypes.util  # runs programs to search; only wanted when the library is looked for
    system = ctypes.util.find_library("TALVEX" if _is_windows() else "talvex")
    if system:
        found.append(("the system's library path", system))
    return False, found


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

    A libtalvex.so copied elsewhere without its search path would not find a libpellam.so
    beside it; once loaded, the link library answers libtalvex.so's need by name. Windows looks
    in the DLL's own folder anyway.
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


def _same_file(a: str, b: str) -> bool:
    try:
        return os.path.samefile(a, b)
    except OSError:
        return a == b


def load(path: Optional[str] = None) -> ctypes.CDLL:
    """Loads the library once and returns it with every export declared.

    Looked for in this order: path when given, else the file TALVEX_LIBRARY names (either one
    is then the only file tried), else the package's own folder and the folder beside it, else
    the system's library search path. LibraryNotFound lists every place tried and why each
    failed. A process holds one library: asking for another file once one is loaded is refused.
    """
    global _lib
    with LOCK:
        if _lib is not None:
            if path and not _same_file(path, _lib._name):
                raise LibraryNotFound(f"the TALVEX library is already loaded from {_lib._name}; "
                                      f"a process cannot switch to {path}")
            return _lib
        open_library = _loader()
        only, candidates = _candidates(path)
        failures = []
        for where, candidate in candidates:
            if os.path.dirname(candidate) and not os.path.isfile(candidate):
                failures.append(f"{candidate} ({where}): no such file")
                continue
            try:
                lib = _open(open_library, candidate)
            except OSError as error:
                failures.append(f"{candidate} ({where}): {error}")
                continue
            _lib = _declare(lib)
            return _lib
        advice = "" if only else "; pass its file to Reader(library=...) or set TALVEX_LIBRARY"
        raise LibraryNotFound("the TALVEX library could not be loaded" + advice + ". Tried: " +
                              "; ".join(failures))


class LinkCalls:
    """The calls of this project's link library beside the vendor's four, each None where the
    link library in use lacks it: pellam_set_connection (a connection string for the next
    opening) and pellam_last_error (why the last operation failed)."""

    def __init__(self, lib: ctypes.CDLL) -> None:
        self.set_connection: Optional[Callable[..., int]] = None
        self.last_error: Optional[Callable[..., int]] = None
        for target in self._libraries(lib):
            if self.set_connection is None:
                self.set_connection = self._declared(target, "pellam_set_connection",
                                                     [ctypes.c_char_p])
            if self.last_error is None:
                self.last_error = self._declared(target, "pellam_last_error",
                                                 [ctypes.c_char_p, ctypes.c_int32])

    @staticmethod
    def _declared(target: ctypes.CDLL, name: str,
                  argtypes: List[Any]) -> Optional[Callable[..., int]]:
        try:
            function = getattr(target, name)
        except AttributeError:
            return None
        function.restype, function.argtypes = ctypes.c_int32, argtypes
        return function  # type: ignore[no-any-return]

    @staticmethod
    def _libraries(lib: ctypes.CDLL) -> List[ctypes.CDLL]:
        # A handle also finds the symbols of the libraries it depends on; Windows needs the
        # link library's own module.
        found = [lib]
        if _is_windows():
            try:
                found.append(_loader()(os.path.join(os.path.dirname(lib._name),
                                                    _link_library_name())))
            except OSError:
                pass
        return found


_link_calls: Optional[LinkCalls] = None


def link_calls() -> LinkCalls:
    """The link library's own calls, looked up once the library is loaded."""
    global _link_calls
    with LOCK:
        if _link_calls is None:
            _link_calls = LinkCalls(load())
        return _link_calls
