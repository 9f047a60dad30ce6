"""What needs no reader: the declarations, finding the library, argument checks (under a link
to no reader, where anything sent would fail with 0xFF) and the mapping of results to errors."""

from __future__ import annotations

import ctypes
import functools
import operator
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path
from unittest import mock

import talvex
from talvex import CardType, ClassicCard, IsoDepCard, KeyType, PageCard, Reader, raw
from talvex import _library
from talvex.errors import error_for

from support import TRANSPORT_KEY, TRANSPORT_TRAILER, environment, nothing_sent

ROOT = Path(__file__).resolve().parents[3]
PACKAGE = Path(talvex.__file__).resolve().parent

C_TYPES = {
    "void": None, "int": ctypes.c_int, "uint8_t": ctypes.c_uint8, "int16_t": ctypes.c_int16,
    "uint16_t": ctypes.c_uint16, "uint32_t": ctypes.c_uint32, "int32_t": ctypes.c_int32,
}


def c_type(text: str) -> object:
    """The ctypes type for a C parameter or result type as the header spells it."""
    text = re.sub(r"\bconst\b", "", text).strip()
    pointer = text.endswith("*")
    base = text.rstrip("*").strip()
    if pointer:
        return ctypes.c_char_p if base == "char" else ctypes.POINTER(C_TYPES[base])
    return C_TYPES[base]


def header_declarations() -> dict:
    header = (ROOT / "include" / "talvex.h").read_text()
    found = {}
    pattern = r"TALVEX_API\s+([\w ]+?\*?)\s*TALVEX_CALL\s+(\w+)\(([^)]*)\);"
    for result, name, params in re.findall(pattern, header):
        args = [] if params.strip() == "void" else [
            c_type(re.sub(r"\w+$", "", p.strip())) for p in params.split(",")]
        found[name] = (c_type(result), args)
    return found


class Declarations(unittest.TestCase):
    def test_every_export_declared_with_the_header_types(self) -> None:
        exported = [line.strip() for line in (ROOT / "exports" / "talvex.exports").read_text()
                    .splitlines() if line.strip() and not line.startswith("#")]
        declared = {name: (restype, list(args)) for name, restype, args in _library.EXPORTS}
        self.assertEqual(sorted(declared), sorted(exported))
        self.assertEqual(declared, header_declarations())
        self.assertEqual(sorted(raw.__all__), sorted(exported))
        for name in exported:
            self.assertTrue(callable(getattr(raw, name)), name)

    def test_loaded_functions_carry_the_declarations(self) -> None:
        lib = _library.load()
        for name, restype, args in _library.EXPORTS:
            self.assertEqual(getattr(lib, name).restype, restype, name)
            self.assertEqual(list(getattr(lib, name).argtypes), list(args), name)

    def test_identity_and_bcc_need_no_reader(self) -> None:
        self.assertEqual(raw.TALVEX_GetDllVer(), "V1.5")
        for frame, bcc in ((b"\x00\x45\x00", 0xBA), (b"\x00\x41\x01\x52", 0xED),
                           (b"\x00\x46\x01\x04", 0xBC), (b"", 0xFF)):
            self.assertEqual(raw.mifs_calculate_bcc(frame), bcc, frame.hex())


FAMILIES = {
    "classic_mini": CardType.CLASSIC_MINI, "classic_1k": CardType.CLASSIC_1K,
    "classic_2k": CardType.CLASSIC_2K, "classic_4k": CardType.CLASSIC_4K,
    "plus_sl2_2k": CardType.PLUS_SL2_2K, "plus_sl2_4k": CardType.PLUS_SL2_4K,
    "page": CardType.PAGE, "shc1102": CardType.SHC1102,
}


class KeyMasking(unittest.TestCase):
    def test_the_card_rules_cases(self) -> None:
        import json
        from talvex._exchange import _frame_ranges
        cases = json.loads((ROOT / "cardrules" / "cases" / "key_frames.json").read_text())["cases"]
        for case in cases:
            with self.subTest(case["what"]):
                command = bytes.fromhex(case["command"]) if "command" in case else None
                hidden = [list(r) for r in _frame_ranges(bytes.fromhex(case["frame"]), command)]
                self.assertEqual(hidden, case["hidden"])

    def test_a_logged_frame_with_a_key_hides_its_check_byte(self) -> None:
        # The check byte is the complement of the XOR of the bytes before it: shown, it gives
        # away the XOR of the six key bytes.
        from talvex._exchange import describe
        frame = bytes.fromhex("004C080001A0A1A2A3A4A5")
        bcc = (~functools.reduce(operator.xor, frame)) & 0xFF
        logged = describe("mifs_pctomsr", [(ctypes.c_uint8 * 64)(*(frame + bytes([bcc])))])
        self.assertEqual(logged, "[00 4C 08 00 01 ** ** ** ** ** ** **]")
        plain = bytes.fromhex("00460107")
        plain_bcc = (~functools.reduce(operator.xor, plain)) & 0xFF
        logged = describe("mifs_pctomsr", [(ctypes.c_uint8 * 64)(*(plain + bytes([plain_bcc])))])
        self.assertEqual(logged, f"[00 46 01 07 {plain_bcc:02X}]")


class CardKinds(unittest.TestCase):
    def test_the_card_rules_cases(self) -> None:
        import json
        from talvex.cards import card_for, card_kind
        cases = json.loads((ROOT / "cardrules" / "cases" / "card_kind.json").read_text())["cases"]
        for case in cases:
            atqa, sak, length = int(case["atqa"], 16), int(case["sak"], 16), case["uid_length"]
            with self.subTest(atqa=case["atqa"], sak=case["sak"], uid_length=length):
                family = FAMILIES.get(case["family"],
                                      CardType.ISO_DEP if case["iso14443_4"] else CardType.UNKNOWN)
                self.assertEqual(card_kind(atqa, sak, length), (family, case["iso14443_4"]))
                if length:
                    card = card_for(bytes(length), atqa, sak)
                    self.assertIs(card.type, family)
        sectors = {CardType.CLASSIC_2K: 32, CardType.CLASSIC_4K: 40}
        for sak, kind in ((0x19, CardType.CLASSIC_2K), (0x38, CardType.CLASSIC_4K)):
            card = card_for(bytes(4), 0x0004, sak)
            assert isinstance(card, ClassicCard)
            self.assertEqual(card.sectors, sectors[kind])


    def test_the_directory_crc_of_the_card_rules_cases(self) -> None:
        import json
        from talvex.cards import mad_crc
        cases = json.loads((ROOT / "cardrules" / "cases" / "mad.json").read_text())["cases"]
        checked = 0
        for case in cases:
            directory = bytes.fromhex(case["sector0_blocks_1_2"])
            if len(directory) < 32:
                continue  # a card always gives both blocks
            with self.subTest(case["note"]):
                self.assertEqual(mad_crc(directory[1:32]) == directory[0], not case.get("error"))
                checked += 1
        self.assertGreater(checked, 1)

    def test_the_access_bits_of_the_card_rules_cases(self) -> None:
        import json
        from talvex.cards import _key_b_readable
        access = json.loads((ROOT / "cardrules" / "cases" / "access.json").read_text())
        for case in access["decode"]:
            trailer = bytes(6) + bytes.fromhex(case["bytes"]) + bytes(7)
            with self.subTest(case["bytes"]):
                self.assertEqual(talvex.access_bits_consistent(trailer), not case.get("error"))
        readable = set(access["key_b_readable"])
        for condition in (f"{n:03b}" for n in range(8)):
            # The trailer's condition as bit 3 of the nibbles C1, C2 and C3, the data blocks'
            # all 000; byte 6 holds ~C2 ~C1, byte 7 C1 ~C3, byte 8 C3 C2.
            n1, n2, n3 = (int(bit) << 3 for bit in condition)
            b6 = (~n2 & 0xF) << 4 | (~n1 & 0xF)
            b7 = n1 << 4 | (~n3 & 0xF)
            b8 = n3 << 4 | n2
            trailer = bytes(6) + bytes([b6, b7, b8]) + bytes(7)
            with self.subTest(trailer_condition=condition):
                self.assertTrue(talvex.access_bits_consistent(trailer))
                self.assertEqual(_key_b_readable(trailer), condition in readable)

    def test_the_value_blocks_of_the_card_rules_cases(self) -> None:
        import json
        from talvex.cards import value_in_block
        cases = json.loads((ROOT / "cardrules" / "cases" / "value_block.json").read_text())["cases"]
        for case in cases:
            with self.subTest(case["block"]):
                expected = None if case.get("error") else case["value"]
                self.assertEqual(value_in_block(bytes.fromhex(case["block"])), expected)


class Documentation(unittest.TestCase):
    def test_every_public_name_has_a_docstring(self) -> None:
        import inspect
        missing = []
        for module in (talvex, raw, talvex.ndef):
            for name in module.__all__:
                value = getattr(module, name)
                if not (inspect.isclass(value) or inspect.isfunction(value) or
                        inspect.ismodule(value)):
                    continue  # constants
                if not inspect.getdoc(value):
                    missing.append(f"{module.__name__}.{name}")
                if not inspect.isclass(value):
                    continue
                for member, attribute in vars(value).items():
                    if member.startswith("_") or not (inspect.isfunction(attribute) or
                                                      isinstance(attribute, property)):
                        continue
                    if not inspect.getdoc(attribute):
                        missing.append(f"{module.__name__}.{name}.{member}")
        self.assertEqual(missing, [])


class FindingTheLibrary(unittest.TestCase):
    """Each case runs in a fresh interpreter: the library is loaded once per process."""

    def run_python(self, package_parent: Path, env_library: str = None,
                   code: str = None) -> subprocess.CompletedProcess:
        env = dict(os.environ)
        env.pop("TALVEX_LIBRARY", None)
        env.pop("LD_LIBRARY_PATH", None)
        if env_library is not None:
            env["TALVEX_LIBRARY"] = env_library
        env["PYTHONPATH"] = str(package_parent)
        env["PYTHONDONTWRITEBYTECODE"] = "1"
        # The last word: where the link library was loaded from.
        code = code or (
            "import talvex._library as l, talvex.raw as r; print(r.TALVEX_GetDllVer(), l.load()._name, "
            "*[line.split()[-1] for line in open('/proc/self/maps') if 'libpellam' in line][:1])")
        return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                              text=True, cwd=package_parent)

    def test_variable_names_the_file(self) -> None:
        done = self.run_python(PACKAGE.parent, os.environ["TALVEX_LIBRARY"])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.split()[:2], ["V1.5", os.environ["TALVEX_LIBRARY"]])

    def test_a_missing_named_file_is_reported_not_replaced(self) -> None:
        with tempfile.TemporaryDirectory() as folder:
            missing = str(Path(folder) / "libtalvex.so")
            done = self.run_python(PACKAGE.parent, missing)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("LibraryNotFound", done.stderr)
        self.assertIn(missing, done.stderr)

    def test_the_program_s_argument_wins_over_the_variable(self) -> None:
        built = os.environ["TALVEX_LIBRARY"]
        code = (f"import talvex; r = talvex.Reader(library={built!r}); "
                f"print(r.library_version, talvex._library.load()._name)")
        done = self.run_python(PACKAGE.parent, "/nowhere/libtalvex.so", code)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.split(), ["V1.5", built])

    def test_a_second_library_file_is_refused(self) -> None:
        code = ("import talvex._library as l; l.load(); "
                "l.load('/nowhere/libtalvex.so')")
        done = self.run_python(PACKAGE.parent, os.environ["TALVEX_LIBRARY"], code)
        self.assertIn("already loaded from", done.stderr)

    @unittest.skipIf(sys.platform == "win32", "the copy is named for Linux")
    def test_nothing_found_lists_every_place_tried(self) -> None:
        with tempfile.TemporaryDirectory() as folder:
            copy = Path(folder) / "talvex"
            shutil.copytree(PACKAGE, copy, ignore=shutil.ignore_patterns("__pycache__", "*.so"))
            done = self.run_python(Path(folder), code="import talvex; talvex.Reader().open()")
        self.assertIn("LibraryNotFound", done.stderr)
        message = done.stderr.strip().splitlines()[-1]
        for place in (f"{copy.resolve()}/libtalvex.so (in the package): no such file",
                      f"{Path(folder).resolve()}/libtalvex.so (beside the package)",
                      "libtalvex.so (the system's library path)", "Reader(library=",
                      "TALVEX_LIBRARY"):
            self.assertIn(place, message)

    @unittest.skipIf(sys.platform == "win32", "the copy is named for Linux")
    def test_found_next_to_the_package(self) -> None:
        with tempfile.TemporaryDirectory() as folder:
            copy = Path(folder) / "talvex"
            shutil.copytree(PACKAGE, copy, ignore=shutil.ignore_patterns("__pycache__"))
            built = Path(os.environ["TALVEX_LIBRARY"])
            shutil.copy(built, copy / "libtalvex.so")
            # The link library goes with it, and the copy is the one used, not the build's.
            shutil.copy(built.parent / "libpellam.so", copy / "libpellam.so")
            done = self.run_python(Path(folder))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.split(), ["V1.5", str(copy / "libtalvex.so"),
                                               str(copy.resolve() / "libpellam.so")])


class WindowsLoader(unittest.TestCase):
    """The Windows path is not run here; its choices are checked with the platform faked."""

    def test_stdcall_on_32_bit_windows_only(self) -> None:
        stdcall = object()
        cases = [(True, 4, stdcall, ["TALVEX.dll"]), (True, 8, ctypes.CDLL, ["TALVEX.dll"]),
                 (False, 4, ctypes.CDLL, ["libtalvex.so", "libtalvex.so.1"])]
        for windows, pointer_size, loader, names in cases:
            with self.subTest(windows=windows, pointer_size=pointer_size), \
                    mock.patch.object(_library, "_is_windows", return_value=windows), \
                    mock.patch.object(_library.sys, "platform", "win32" if windows else "linux"), \
                    mock.patch.object(_library.struct, "calcsize", return_value=pointer_size), \
                    mock.patch.object(_library.ctypes, "WinDLL", stdcall, create=True):
                self.assertIs(_library._loader(), loader)
                self.assertEqual(_library.library_file_names(), names)


def classic() -> ClassicCard:
    return ClassicCard(b"\x01\x02\x03\x04", 0x0004, 0x08, CardType.CLASSIC_1K)


def page_card() -> PageCard:
    return PageCard(b"\x04\x01\x02\x03\x04\x05\x06", 0x0044, 0x00)


def iso_card() -> IsoDepCard:
    return IsoDepCard(b"\x04\x01\x02\x03\x04\x05\x06", 0x0344, 0x20)


# (what, call): each must raise ValueError and send nothing.
BAD_CALLS = [
    ("raw: a 5-byte key", lambda: raw.TALVEX_authkey(0, b"\xFF" * 5, 4)),
    ("raw: a 7-byte key to load", lambda: raw.TALVEX_load_key(0, 0, b"\xFF" * 7)),
    ("raw: a 17-byte block", lambda: raw.TALVEX_write(4, bytes(17))),
    ("raw: a 3-byte page", lambda: raw.TALVEX_ULwrite(4, bytes(3))),
    ("raw: block 256", lambda: raw.TALVEX_read(256)),
    ("raw: a negative serial", lambda: raw.TALVEX_select(-1)),
    ("raw: a value beyond 32 bits", lambda: raw.TALVEX_value(0xC1, 4, 1 << 31, 4)),
    ("raw: a byte given as text", lambda: raw.TALVEX_reset("1")),
    ("raw: a byte given as bool", lambda: raw.TALVEX_reset(True)),
    ("raw: a key given as text", lambda: raw.TALVEX_authkey(0, "FFFFFFFFFFFF", 4)),
    ("raw: EEPROM count beyond the data", lambda: raw.TALVEX_write_E2(0, b"ab", 3)),
    ("raw: send length beyond the frame", lambda: raw.mifs_senddata(b"\x00\x45\x00", send_length=5)),
    ("raw: frame without a length byte", lambda: raw.mifs_senddata(b"\x00\x45")),
    ("raw: APDU of 256 bytes", lambda: raw.TALVEX_DSFBTrans(bytes(256))),
    ("a 5-byte key", lambda: classic().authenticate(1, KeyType.A, b"\xFF" * 5)),
    ("a key given as a list", lambda: classic().authenticate(1, KeyType.A, [0xFF] * 6)),
    ("key type C", lambda: classic().authenticate(1, "C", TRANSPORT_KEY)),
    ("sector 16 of a 1K", lambda: classic().authenticate(16, KeyType.A, TRANSPORT_KEY)),
    ("a 17-byte block", lambda: classic().write_block(4, bytes(17))),
    ("a 15-byte block", lambda: classic().write_block(4, bytes(15))),
    ("block 64 of a 1K", lambda: classic().read_block(64)),
    ("a block number given as text", lambda: classic().read_block("4")),
    ("a value beyond 32 bits", lambda: classic().write_value(4, 1 << 31)),
    ("a value written to a trailer", lambda: classic().write_value(7, 1)),
    ("an increment into a trailer", lambda: classic().increment(4, 1, to=7)),
    ("a trailer with inconsistent access bits",
     lambda: classic().write_block(7, TRANSPORT_KEY + b"\xFF\x07\x81\x69" + TRANSPORT_KEY)),
    ("a 5-byte new key", lambda: classic().change_key(1, KeyType.A, b"\x00" * 5)),
    ("a 5-byte other key", lambda: classic().change_key(1, KeyType.A, bytes(6), other_key=bytes(5))),
    ("a 5-byte page", lambda: page_card().write_page(4, bytes(5))),
    ("page 256", lambda: page_card().read_page(256)),
    ("pages past 255", lambda: page_card().read_pages(250, 7)),
    ("an APDU of 61 bytes", lambda: iso_card().transceive(bytes(61))),
    ("an APDU of 3 bytes", lambda: iso_card().transceive(b"\x00\xA4\x04")),
    ("EEPROM past its end", lambda: Reader().eeprom.read(250, 7)),
    ("an EEPROM slice of another length", lambda: Reader().eeprom.__setitem__(slice(0, 4), b"abc")),
    ("a beep longer than the wait", lambda: Reader().beep(1, on=0.4, off=0.2)),
    ("no beeps", lambda: Reader().beep(0)),
]


class ArgumentChecks(unittest.TestCase):
    def test_bad_arguments_raise_value_error_before_anything_is_sent(self) -> None:
        for what, call in BAD_CALLS:
            with self.subTest(what), nothing_sent() as guard:
                with self.assertRaises(ValueError):
                    call()
                self.assertEqual(guard.calls, [])

    def test_wrong_types_are_type_errors_too(self) -> None:
        with nothing_sent():
            with self.assertRaises(TypeError):
                classic().authenticate(1, KeyType.A, "FFFFFFFFFFFF")
            with self.assertRaises(TypeError):
                raw.TALVEX_read(4.0)

    def test_good_arguments_do_reach_the_link(self) -> None:
        # The other side of the checks above: the same calls with sound arguments are sent, and
        # the link to no reader answers them with 0xFF.
        self.assertEqual(raw.TALVEX_authkey(0, TRANSPORT_KEY, 4), 0xFF)
        self.assertEqual(raw.TALVEX_write(4, bytes(16)), 0xFF)
        self.assertEqual(raw.TALVEX_read(4), (0xFF, None))
        with self.assertRaises(talvex.LinkError):
            classic().write_block(7, TRANSPORT_TRAILER)


class Errors(unittest.TestCase):
    def test_status_bytes_map_to_exceptions_with_readable_messages(self) -> None:
        cases = [
            (0x01, talvex.NoCardError, "no card"),
            (0x04, talvex.AuthError, "authentication failed"),
            (0x05, talvex.ValueFormatError, "not a value block"),
            (0x06, talvex.ReaderError, "does not support"),
            (0x07, talvex.ReaderError, "refused an argument"),
            (0x08, talvex.ReaderError, "different data"),
            (0x0A, talvex.AccessDenied, "access denied"),
            (0x0B, talvex.CardRefused, "read-only"),
            (0x42, talvex.ReaderError, "status 0x42"),
            (0xFF, talvex.LinkError, "no valid reply"),
        ]
        for status, cls, words in cases:
            with self.subTest(status=hex(status)):
                error = error_for(status, "reading block 4")
                self.assertIs(type(error), cls)
                self.assertEqual(error.status, status)
                self.assertIn(words, str(error))
                self.assertIn("reading block 4", str(error))
                self.assertIn(f"0x{status:02X}", str(error))
                self.assertIsInstance(error, talvex.TalvexError)

    def test_no_reply_is_a_link_error(self) -> None:
        with Reader() as reader:
            with self.assertRaises(talvex.LinkError) as caught:
                list(reader.scan())
        self.assertEqual(caught.exception.status, 0xFF)

    def test_a_link_that_cannot_open_is_a_link_error(self) -> None:
        with environment("PELLAM_LINK", "no-such-driver"):
            with self.assertRaises(talvex.LinkError) as caught:
                Reader().open()
        self.assertIn("opening the link", str(caught.exception))

    def test_scanning_a_reader_not_opened_says_so(self) -> None:
        with self.assertRaises(talvex.LinkError) as caught:
            next(Reader().scan())
        self.assertIn("not open", str(caught.exception))


class AccessBits(unittest.TestCase):
    def test_consistency(self) -> None:
        self.assertTrue(talvex.access_bits_consistent(TRANSPORT_TRAILER))
        for broken in (b"\xFF\x07\x81", b"\xFE\x07\x80", b"\xFF\x17\x80"):
            trailer = TRANSPORT_KEY + broken + b"\x69" + TRANSPORT_KEY
            self.assertFalse(talvex.access_bits_consistent(trailer), broken.hex())


if __name__ == "__main__":
    unittest.main()
