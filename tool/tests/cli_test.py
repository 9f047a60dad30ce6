"""The talvex binary driven as a user drives it, against the emulated reader with card images
made here and the real images of the card image library's test data."""

import json
import os
import re
import resource
import shutil
import signal
import subprocess
import tempfile
import unittest
from pathlib import Path

TALVEX = os.environ["TALVEX"]
REAL_IMAGES = Path(os.environ["TALVEX_IMAGES"])

FF6 = bytes([0xFF] * 6)
TRANSPORT = bytes.fromhex("FF078069")
# Data blocks free for either key; the trailer writable with key B only, key B not readable.
KEY_B_GUARDS = bytes.fromhex("7F078840")


def classic(uid=bytes.fromhex("11223344"), sectors=16, key_a=FF6, key_b=FF6, access=TRANSPORT, fill=None):
    """A raw Classic image: block 0 from the UID, recognisable data, one trailer per sector."""
    def blocks_in(s):
        return 4 if s < 32 else 16
    out = bytearray()
    block = 0
    for s in range(sectors):
        for i in range(blocks_in(s)):
            if i == blocks_in(s) - 1:
                out += key_a + access + key_b
            elif block == 0:
                bcc = uid[0] ^ uid[1] ^ uid[2] ^ uid[3]
                out += uid + bytes([bcc, 0x08, 0x04, 0x00]) + b"MANUFACT"
            else:
                out += (fill(block) if fill else bytes((block * 7 + j) & 0xFF for j in range(16)))
            block += 1
    return bytes(out)


def ultralight(uid=bytes.fromhex("04A1B2C3D4E5F6"), text=b"page card"):
    bcc0 = 0x88 ^ uid[0] ^ uid[1] ^ uid[2]
    bcc1 = uid[3] ^ uid[4] ^ uid[5] ^ uid[6]
    head = uid[:3] + bytes([bcc0]) + uid[3:] + bytes([bcc1, 0x48, 0, 0]) + bytes.fromhex("E1100600")
    return head + text.ljust(48, b"\0")


def shc1102(uid=bytes.fromhex("DEADBEEF"), key=bytes.fromhex("0A0B0C0D")):
    """A Flipper .nfc of an SHC1102: 16 pages, its key in page 3."""
    pages = [uid, b"0123", bytes(4), key] + [bytes([p]) * 4 for p in range(4, 16)]
    spaced = lambda b: " ".join(f"{x:02X}" for x in b)
    lines = ["Filetype: Flipper NFC device", "Version: 2", "Device type: Mifare Ultralight", f"UID: {spaced(uid)}",
             "ATQA: 00 04", "SAK: 00", "Pages total: 16"] + [f"Page {i}: {spaced(p)}" for i, p in enumerate(pages)]
    return ("\n".join(lines) + "\n").encode()


def blocks(data):
    return [data[i:i + 16] for i in range(0, len(data), 16)]


class Talvex(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="talvex-cli-"))
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("PELLAM")}
        self.env["NO_COLOR"] = "1"

    def tearDown(self):
        shutil.rmtree(self.dir)

    def file(self, name, data):
        path = self.dir / name
        path.write_bytes(data)
        return path

    def run_tool(self, *args, device=None, stdin=None, expect=0):
        command = [TALVEX] + [str(a) for a in args]
        if device is not None:
            command += ["--device", device]
        r = subprocess.run(command, capture_output=True, text=True, env=self.env, input=stdin, timeout=60)
        self.assertEqual(r.returncode, expect, f"{command}\nstdout:\n{r.stdout}\nstderr:\n{r.stderr}")
        return r

    def json_of(self, *args, device=None, expect=0):
        return json.loads(self.run_tool(*args, "--json", device=device, expect=expect).stdout)

    @staticmethod
    def cards(*paths, rw=False, extra=""):
        return "emulator:cards=" + ";".join(str(p) for p in paths) + (",rw" if rw else "") + extra + ",timescale=0.01"


class ScanTest(Talvex):
    def test_lists_every_card_with_its_own_atqa_sak_and_ats(self):
        one_k = self.file("a.mfd", classic(uid=bytes.fromhex("11223344")))
        four_k = self.file("b.mfd", classic(uid=bytes.fromhex("55667788"), sectors=40))
        page = self.file("c.bin", ultralight())
        out = self.json_of("scan", device=self.cards(one_k, four_k, page) + ",demo")
        got = {c["uid"]: (c["atqa"], c["sak"], c["type"]) for c in out["cards"]}
        self.assertEqual(got["11223344"], ("0004", "08", "Classic 1K"))
        self.assertEqual(got["55667788"], ("0002", "18", "Classic 4K"))
        self.assertEqual(got["04A1B2C3D4E5F6"], ("0044", "00", "Ultralight"))
        self.assertEqual(got["047C55129B2E80"], ("0344", "20", "ISO 14443-4"))
        self.assertEqual(len(got), 6)
        type4 = next(c for c in out["cards"] if c["uid"] == "047C55129B2E80")
        self.assertEqual(type4["ats"], "0578807002")

    def test_watch_sees_a_card_come_and_go(self):
        card = self.file("a.mfd", classic())
        out_file = self.dir / "out.txt"
        out_file.write_text("11223344\n")
        process = subprocess.Popen([TALVEX, "scan", "--watch", "--polls", "200", "--interval", "20", "--json",
                                    "--device", self.cards(card, extra=f",out={out_file}")],
                                   stdout=subprocess.PIPE, text=True, env=self.env)
        import time
        time.sleep(0.3)
        out_file.write_text("")
        events = []
        for line in process.stdout:
            events.append(json.loads(line))
            if len(events) == 1:
                out_file.write_text("11223344\n")
            if len(events) == 2:
                process.terminate()
                break
        process.wait(timeout=60)
        self.assertEqual([e["event"] for e in events], ["arrived", "left"])
        self.assertEqual(events[0]["card"]["uid"], "11223344")


class DumpRestoreTest(Talvex):
    KEY_A = bytes.fromhex("0A1B2C3D4E5F")
    KEY_B = bytes.fromhex("F5E4D3C2B1A0")

    def keyed_card(self):
        return classic(key_a=self.KEY_A, key_b=self.KEY_B, access=KEY_B_GUARDS)

    def dictionary(self):
        return self.file("keys.dic", b"# the card's own keys\n\n" + self.KEY_A.hex().encode() + b"\n"
                         + self.KEY_B.hex().upper().encode() + b"  # key B\n")

    def test_keys_from_a_dictionary_open_every_sector(self):
        card = self.file("card.mfd", self.keyed_card())
        out = self.json_of("dump", "--keys", self.dictionary(), "-o", self.dir / "out.mfd", device=self.cards(card))
        self.assertEqual(out["unreadable_blocks"], 0)
        self.assertEqual((self.dir / "out.mfd").read_bytes(), self.keyed_card())
        origins = {s["key_a"]["origin"] for s in out["sectors"]}
        self.assertEqual(origins, {"keys.dic line 3"})
        # Keys from the user are named by origin and never shown.
        self.assertNotIn(self.KEY_A.hex().upper(), json.dumps(out))

    def test_without_the_keys_the_dump_marks_everything_unknown(self):
        card = self.file("card.mfd", self.keyed_card())
        r = self.run_tool("dump", "-o", self.dir / "out.nfc", device=self.cards(card), expect=1)
        self.assertIn("64 blocks could not be read", r.stderr)
        text = (self.dir / "out.nfc").read_text()
        self.assertIn("Block 5: ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ??", text)

    def test_round_trip_in_every_format(self):
        source = self.keyed_card()
        card = self.file("card.mfd", source)
        for ext in ["mfd", "eml", "json", "nfc"]:
            with self.subTest(format=ext):
                image = self.dir / f"dump.{ext}"
                self.run_tool("dump", "--keys", self.dictionary(), "-o", image, "-q", device=self.cards(card))
                # The image, loaded as a card, dumps to the same bytes again.
                again = self.dir / f"again-{ext}.mfd"
                self.run_tool("dump", "--keys", self.dictionary(), "-o", again, "-q", device=self.cards(image))
                self.assertEqual(again.read_bytes(), source)
                # Restored onto a blank card with other data: every block but block 0 comes back.
                blank = self.file(f"blank-{ext}.mfd", classic(fill=lambda b: bytes(16)))
                self.run_tool("restore", image, "--keys", self.dictionary(), "--trailers", "--yes", "-q",
                              device=self.cards(blank, rw=True))
                got, want = blocks(blank.read_bytes()), blocks(source)
                self.assertEqual(got[1:], want[1:])
                self.assertEqual(got[0], blocks(classic(fill=lambda b: bytes(16)))[0])

    def test_restore_onto_a_blank_card_of_every_size_dumps_back_the_image(self):
        for sectors in (5, 16, 40):
            with self.subTest(sectors=sectors):
                source = classic(sectors=sectors, key_a=self.KEY_A, key_b=self.KEY_B, access=KEY_B_GUARDS)
                image = self.file(f"image-{sectors}.mfd", source)
                blank = self.file(f"blank-{sectors}.mfd", classic(sectors=sectors, fill=lambda b: bytes(16)))
                out = self.json_of("restore", image, "--trailers", "--yes", device=self.cards(blank, rw=True))
                # Every block but block 0 differs, the trailers included.
                self.assertEqual(out["changes_written"], len(source) // 16 - 1)
                again = self.dir / f"again-{sectors}.mfd"
                self.run_tool("dump", "--keys", self.dictionary(), "-o", again, "-q", device=self.cards(blank))
                self.assertEqual(blocks(again.read_bytes())[1:], blocks(source)[1:])

    def test_a_trailer_part_no_key_may_write_is_a_failure_not_a_success(self):
        # Trailer condition 000: key A writes the keys, nobody the access bits.
        before = classic(access=bytes.fromhex("FF0F0069"))
        card = self.file("card.mfd", before)
        image = self.file("image.mfd", classic())
        r = self.run_tool("restore", image, "--trailers", "--yes", device=self.cards(card, rw=True), expect=1)
        self.assertIn("sector 3: no key found may write all that changes in its trailer", r.stderr)
        self.assertIn("16 blocks could not be written", r.stderr)
        self.assertEqual(card.read_bytes(), before)

    def test_format_option_wins_over_the_extension(self):
        card = self.file("card.mfd", classic())
        out = self.dir / "image.txt"
        self.run_tool("dump", "-o", out, "--format", "eml", "-q", device=self.cards(card))
        self.assertEqual(out.read_text().split()[0].upper(), classic()[:16].hex().upper())

    def test_restore_leaves_trailers_alone_unless_asked(self):
        source = classic(fill=lambda b: bytes([b]) * 16)
        image = self.file("image.mfd", bytearray(source))
        target = self.file("target.mfd", classic(fill=lambda b: bytes(16), key_b=bytes(6)))
        self.run_tool("restore", image, "--yes", "-q", device=self.cards(target, rw=True))
        got = blocks(target.read_bytes())
        self.assertEqual(got[4], bytes([4]) * 16)
        self.assertEqual(got[7][10:], bytes(6))  # the card's own key B stayed

    def test_restore_asks_and_a_no_writes_nothing(self):
        image = self.file("image.mfd", classic(fill=lambda b: bytes([b]) * 16))
        before = classic(fill=lambda b: bytes(16))
        target = self.file("target.mfd", before)
        r = self.run_tool("restore", image, device=self.cards(target, rw=True), stdin="n\n", expect=1)
        self.assertIn("block   4: 00 00", r.stdout)
        self.assertEqual(r.stderr.count("cancelled"), 1, r.stderr)
        # No answer at all (no terminal, stdin at its end) is a no, told once too.
        r = self.run_tool("restore", image, device=self.cards(target, rw=True), stdin="", expect=1)
        self.assertEqual(r.stderr.count("cancelled"), 1, r.stderr)
        self.assertEqual(target.read_bytes(), before)
        self.run_tool("restore", image, "-q", device=self.cards(target, rw=True), stdin="y\n")
        self.assertEqual(blocks(target.read_bytes())[4], bytes([4]) * 16)

    def test_inconsistent_trailers_are_refused_before_any_write(self):
        bad = bytearray(classic(fill=lambda b: bytes([b]) * 16))
        bad[5 * 64 + 48 + 6:5 * 64 + 48 + 9] = bytes.fromhex("FFFFFF")  # sector 5's access bits
        image = self.file("bad.mfd", bytes(bad))
        before = classic(fill=lambda b: bytes(16))
        target = self.file("target.mfd", before)
        r = self.run_tool("restore", image, "--trailers", "--yes", device=self.cards(target, rw=True), expect=2)
        self.assertIn("sector 5", r.stderr)
        self.assertIn("lock", r.stderr)
        self.assertEqual(target.read_bytes(), before)
        r = self.run_tool("write", 23, "FFFFFFFFFFFFFFFFFF69FFFFFFFFFFFF", "--force", device=self.cards(target, rw=True), expect=2)
        self.assertEqual(target.read_bytes(), before)
        self.run_tool("write", 23, "FFFFFFFFFFFF", device=self.cards(target), expect=2)

    def test_page_card_dump_and_restore(self):
        source = ultralight(text=b"hello pages")
        card = self.file("ul.bin", source)
        out = self.json_of("dump", "-o", self.dir / "ul.nfc", device=self.cards(card))
        self.assertEqual(out["pages"][4]["data"], "68656C6C")
        again = self.dir / "again.bin"
        self.run_tool("dump", "-o", again, "-q", device=self.cards(self.dir / "ul.nfc"))
        self.assertEqual(again.read_bytes(), source)
        target = self.file("target.bin", ultralight(text=b"other"))
        self.run_tool("restore", self.dir / "ul.nfc", "--yes", "-q", device=self.cards(target, rw=True))
        self.assertEqual(target.read_bytes(), source)

    def test_type4_ndef_file_round_trip(self):
        image = self.dir / "t4.nfc"
        self.run_tool("dump", "--uid", "047C55129B2E80", "-o", image, "-q", device="emulator:demo")
        self.assertIn("ISO14443-4A", image.read_text())
        out = self.json_of("ndef", device=self.cards(image))
        self.assertEqual(out["records"][0]["value"], "Hello from the Type 4 card")


    def changed_lines(self, before, after):
        a, b = before.splitlines(), after.splitlines()
        self.assertEqual(len(a), len(b))
        return [(x, y) for x, y in zip(a, b) if x != y]

    def test_iso14443_4_cards_from_nfc_files_answer_rats_with_their_ats_and_keep_their_files(self):
        type4 = ("Filetype: Flipper NFC device\nVersion: 4\nDevice type: ISO14443-4A\nUID: 04 11 22 33 44 55 66\n"
                 "ATQA: 03 44\nSAK: 20\n# ATS of this card, not the type's\nT0: 62\nTB(1): 81\nTC(1): 02\n"
                 "T1...Tk: 80 C1 C2\nNDEF block 0: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"
                 "NDEF block 1: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n")
        desfire = (REAL_IMAGES / "desfire-ndef.nfc").read_text()
        for name, text, ats, data_line in [("type4.nfc", type4, "076281028" "0C1C2", "NDEF block "),
                                           ("desfire.nfc", desfire, "0775778102" "80C1", "Application 010000 File 2: ")]:
            with self.subTest(card=name):
                path = self.file(name, text.encode())
                card = self.json_of("scan", device=self.cards(path))["cards"][0]
                self.assertEqual(card["ats"], ats)
                if name == "desfire.nfc":
                    self.assertEqual(self.json_of("ndef", device=self.cards(path))["records"][0]["value"],
                                     "https://example.com/desfire")
                self.run_tool("ndef", "write", "--text", "kept", "-q", device=self.cards(path, rw=True))
                self.assertEqual(self.json_of("ndef", device=self.cards(path))["records"][0]["value"], "kept")
                changed = self.changed_lines(text, path.read_text())
                self.assertTrue(changed)
                self.assertTrue(all(old.startswith(data_line) for old, _ in changed), changed)
                self.assertEqual(self.json_of("scan", device=self.cards(path))["cards"][0]["ats"], ats)

class RealImagesTest(Talvex):
    """Images made by other programs: loaded as cards, dumped again, the same bytes."""

    def trailer_keys(self, data, sectors):
        keys = set()
        for s in range(sectors):
            t = (s * 4 + 3) if s < 32 else (128 + (s - 32) * 16 + 15)
            block = data[t * 16:t * 16 + 16]
            keys |= {block[:6].hex(), block[10:].hex()}
        return self.file("trailers.dic", "\n".join(sorted(keys)).encode() + b"\n")

    def test_classic_images(self):
        for name, size, sectors, code in [("MifareClassic1K.mfd", 1024, 16, 0), ("MFC4k_randomContent_fixedKeys.mfd", 4096, 40, 1)]:
            with self.subTest(image=name):
                source = (REAL_IMAGES / name).read_bytes()[:size]
                out_path = self.dir / (name + ".nfc")
                self.run_tool("dump", "--keys", self.trailer_keys(source, sectors), "-o", out_path, "-q",
                              device=self.cards(REAL_IMAGES / name), expect=code)
                dumped = {}
                for line in out_path.read_text().splitlines():
                    if line.startswith("Block "):
                        number, data = line[6:].split(": ")
                        dumped[int(number)] = data.replace(" ", "")
                self.assertEqual(len(dumped), size // 16)
                for index, want in enumerate(blocks(source)):
                    trailer = index % 4 == 3 if index < 128 else index % 16 == 15
                    if "?" in dumped[index]:
                        # Only data blocks that the access conditions (08 70 FF) hide from both keys.
                        self.assertFalse(trailer, f"block {index}")
                        self.assertEqual(source[(index | 3 if index < 128 else index | 15) * 16 + 6:][:3], bytes.fromhex("0870FF"))
                        self.assertEqual(dumped[index], "??" * 16)
                        continue
                    self.assertEqual(dumped[index], want.hex().upper(), f"block {index}")

    def test_page_and_mini_images(self):
        for name, ext in [("MifareUltralight.mfd", "mfd"), ("NTAG215_blank.bin", "bin"), ("s20-empty.eml", "eml")]:
            with self.subTest(image=name):
                out = self.dir / f"again.{ext}"
                self.run_tool("dump", "-o", out, "-q", device=self.cards(REAL_IMAGES / name))
                want, got = (REAL_IMAGES / name).read_bytes(), out.read_bytes()
                if name.startswith("NTAG215"):
                    # The password and its acknowledgement read as zeros on a real tag too.
                    want = want[:133 * 4] + bytes(8) + want[135 * 4:]
                if ext == "eml":
                    want, got = want.decode().split(), got.decode().split()
                self.assertEqual(got, want)


class CommandsTest(Talvex):
    def test_info(self):
        out = self.json_of("info", device="emulator:demo")
        self.assertEqual(out["library_version"], "V1.5")
        self.assertIn("emulated reader", out["reader"])
        self.assertEqual(out["link"], "emulator:demo")

    def test_every_command_helps_with_an_example_and_the_common_options(self):
        commands = [["info"], ["scan"], ["dump"], ["restore"], ["read"], ["write"], ["value"], ["keys"],
                    ["keys", "change"], ["apdu"], ["ndef"], ["eeprom"], ["beep"], ["led"]]
        for command in commands:
            with self.subTest(command=command):
                text = self.run_tool(*command, "--help").stdout
                self.assertIn(f"talvex {' '.join(command)}", text.split("Example:")[1])
                self.assertIn("--device CONNSTRING", text)
                self.assertIn("2 wrong usage, 3 no card, 4 link failure", text)

    def test_value_operations_report_before_and_after(self):
        card = self.file("purse.mfd", classic())
        device = self.cards(card, rw=True)
        self.run_tool("value", "set", 5, 100, device=device)
        out = self.json_of("value", "dec", 5, 30, device=device)
        self.assertEqual((out["before"], out["after"]), (100, 70))
        out = self.json_of("value", "inc", 5, 5, device=device)
        self.assertEqual((out["before"], out["after"]), (70, 75))
        out = self.json_of("value", "restore", 5, 6, device=device)
        self.assertEqual(out["after"], 75)
        self.assertEqual(self.json_of("value", "get", 6, device=device)["value"], 75)
        r = self.run_tool("value", "get", 4, device=device, expect=1)
        self.assertIn("not a value block", r.stderr)

    def test_a_change_the_image_cannot_keep_fails_with_the_reason(self):
        card = self.file("purse.mfd", classic())
        device = self.cards(card, rw=True)
        self.run_tool("value", "set", 5, 100, device=device)
        before = card.read_bytes()

        def full_disk():
            # Every write to a regular file fails with "file too large", as on a full disk.
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (0, resource.RLIM_INFINITY))

        command = [TALVEX, "value", "dec", "5", "30", "--json", "--device", device]
        r = subprocess.run(command, capture_output=True, text=True, env=self.env, timeout=60,
                           preexec_fn=full_disk)
        self.assertEqual(r.returncode, 1, r.stderr)
        error = json.loads(r.stdout)["error"]
        self.assertEqual(error["status"], "0C")
        self.assertIn("purse.mfd", error["reason"])
        self.assertIn("decrementing block 5 was not done", error["message"])
        self.assertEqual(card.read_bytes(), before)
        self.assertEqual(self.json_of("value", "get", 5, device=device)["value"], 100)

    def test_read_write_and_access_messages(self):
        card = self.file("c.mfd", classic(key_b=bytes.fromhex("1B2B3B4B5B6B"), access=bytes.fromhex("78778800")))
        dic = self.file("k.dic", b"1b2b3b4b5b6b\n")
        device = self.cards(card, rw=True)
        # Under these bits key A may only read, and writes need key B.
        r = self.run_tool("write", 4, "00112233445566778899AABBCCDDEEFF", device=device, expect=1)
        self.assertIn("sector 1: access conditions forbid writing block 4 with key A", r.stderr)
        self.run_tool("write", 4, "00112233445566778899AABBCCDDEEFF", "--keys", dic, device=device)
        self.assertEqual(self.json_of("read", 4, device=device)["data"], "00112233445566778899AABBCCDDEEFF")

    def test_a_trailer_is_written_with_force_and_then_holds(self):
        card = self.file("c.mfd", classic())
        device = self.cards(card, rw=True)
        # Trailer condition 100: key B writes the keys, nobody the access bits.
        trailer = "A1A2A3A4A5A6" + "F78F0069" + "B1B2B3B4B5B6"
        self.run_tool("write", 7, trailer, device=device, expect=2)
        self.run_tool("write", 7, trailer, "--force", device=device)
        self.assertEqual(blocks(card.read_bytes())[7].hex().upper(), trailer)
        # Data blocks are open to either key; key A reads them now that key B guards the trailer.
        self.assertEqual(self.json_of("read", 5, "--key", "A1A2A3A4A5A6", device=device)["data"],
                         classic()[80:96].hex().upper())
        # What the card kept, as key B may write the keys but not the access bits, is told.
        r = self.run_tool("write", 7, "A1A2A3A4A5A6" + "FF078069" + "B1B2B3B4B5B6", "--force", "--key",
                          "B1B2B3B4B5B6", device=device, expect=1)
        self.assertIn("sector 1: the card kept part of its trailer", r.stderr)

    def test_pages_of_page_cards_and_shc1102_cards(self):
        page = self.file("ul.bin", ultralight(text=b"page card"))
        device = self.cards(page, rw=True)
        self.assertEqual(self.json_of("read", 4, device=device)["data"], b"page".hex().upper())
        self.run_tool("write", 5, "01020304", device=device)
        self.assertEqual(page.read_bytes()[20:24], bytes([1, 2, 3, 4]))
        for args, message in ((["write", 2, "00000000"], "--force"), (["write", 1, "00000000", "--force"], "UID")):
            with self.subTest(args=args):
                before = page.read_bytes()
                self.assertIn(message, self.run_tool(*args, device=device, expect=2).stderr)
                self.assertEqual(page.read_bytes(), before)

        shc = self.file("shc.nfc", shc1102())
        device = self.cards(shc, rw=True)
        self.assertEqual(self.json_of("read", 4, device=device)["data"], "04040404")
        self.assertIn("PAGE must be a number from 0 to 15", self.run_tool("read", 16, device=device, expect=2).stderr)
        self.run_tool("write", 5, "AABBCCDD", device=device, expect=2)
        r = self.run_tool("write", 5, "AABBCCDD", "--shc-key", "01020304", device=device, expect=1)
        self.assertIn("refused the key", r.stderr)
        self.assertNotIn("01020304", r.stderr)
        self.run_tool("write", 5, "AABBCCDD", "--shc-key", "0A0B0C0D", device=device)
        self.assertEqual(self.json_of("read", 5, device=device)["data"], "AABBCCDD")

    def test_keys_change_keeps_the_other_key(self):
        card = self.file("c.mfd", classic())
        device = self.cards(card, rw=True)
        new_b = "0102030405A6"
        self.run_tool("keys", "change", 2, "--new-key-b", new_b, device=device)
        trailer = blocks(card.read_bytes())[11]
        self.assertEqual(trailer[:6], FF6)  # the library writes key A back as read: zeros, repaired
        self.assertEqual(trailer[10:].hex().upper(), new_b)
        self.run_tool("keys", "change", 2, "--new-key-a", "A1A2A3A4A5A6", device=device)
        self.assertEqual(blocks(card.read_bytes())[11][:6].hex().upper(), "A1A2A3A4A5A6")
        self.run_tool("read", 8, "--key", "A1A2A3A4A5A6", device=device)

    def test_keys_change_with_the_key_the_conditions_name(self):
        key_b = bytes.fromhex("B0B1B2B3B4B5")
        dic = self.file("k.dic", b"b0b1b2b3b4b5\n")
        # Key B writes both keys; under the second its access bits are fixed for good, which a
        # change of keys leaves as they are.
        for access in (KEY_B_GUARDS, bytes.fromhex("F78F0069")):
            with self.subTest(access=access.hex()):
                card = self.file("c.mfd", classic(key_b=key_b, access=access))
                self.run_tool("keys", "change", 1, "--new-key-a", "A1A2A3A4A5A6", "--keys", dic,
                              device=self.cards(card, rw=True))
                trailer = blocks(card.read_bytes())[7]
                self.assertEqual((trailer[:6].hex().upper(), trailer[6:10], trailer[10:]),
                                 ("A1A2A3A4A5A6", access, key_b))

    def test_keys_change_refused_when_a_key_would_be_lost(self):
        key_b = bytes.fromhex("3C4D5E6F7081")
        cases = [
            # Only key B may write key A, and it is not known.
            (dict(key_b=key_b, access=KEY_B_GUARDS), b"", ["--new-key-a", "A1A2A3A4A5A6"], "only key B may write"),
            # Key A stays but is not known: the trailer would be written with zeros for it.
            (dict(key_a=bytes.fromhex("A0A0A0A0A0A1"), key_b=key_b, access=KEY_B_GUARDS), b"3c4d5e6f7081\n",
             ["--new-key-b", "C1C2C3C4C5C6"], "without losing"),
            # Trailer condition 111: no key may write either key.
            (dict(access=bytes.fromhex("77878869")), b"", ["--new-key-a", "A1A2A3A4A5A6"], "let no key write key A"),
        ]
        for card_args, keys, new, message in cases:
            with self.subTest(message=message):
                before = classic(**card_args)
                card = self.file("c.mfd", before)
                dic = self.file("k.dic", keys)
                r = self.run_tool("keys", "change", 1, *new, "--keys", dic, device=self.cards(card, rw=True),
                                  expect=1)
                self.assertIn(message, r.stderr)
                self.assertEqual(card.read_bytes(), before)

    def test_apdu_ndef_eeprom_beep_led(self):
        out = self.json_of("apdu", "00A4040007D276000085010100", "00A4000C02E103", "00B000000F", "00A4000C02EEEE",
                           device="emulator:demo")
        self.assertEqual([r["sw"] for r in out["responses"]], ["9000", "9000", "9000", "6A82"])
        self.assertEqual(out["responses"][2]["data"][:4], "000F")
        out = self.json_of("ndef", "--uid", "045E219A336180", device="emulator:demo")
        self.assertEqual(out["records"][0]["value"], "https://example.com/talvex")
        out = self.json_of("eeprom", "read", 250, device="emulator:demo")
        self.assertEqual(out["data"], "00" * 6)
        self.run_tool("eeprom", "write", 250, "0102030405060708", device="emulator:demo", expect=2)
        self.assertEqual(self.json_of("beep", "-n", 2, device="emulator:demo")["beeps"], 2)
        self.assertEqual(self.json_of("led", "on", device="emulator:demo")["control_bit"], True)

    def test_trace_masks_given_keys(self):
        key = "5A4B3C2D1E0F"
        card = self.file("c.mfd", classic(key_a=bytes.fromhex(key)))
        r = self.run_tool("read", 4, "--key", key, "--trace", device=self.cards(card))
        self.assertIn("> 00 73", r.stderr)
        spaced = " ".join(key[i:i + 2] for i in range(0, 12, 2))
        self.assertNotIn(spaced, r.stderr)
        self.assertNotIn(key, r.stdout + r.stderr)


    def test_timing_reports_the_session_on_a_real_reader(self):
        card = self.file("c.mfd", classic())
        r = self.run_tool("dump", "--timing", device=self.cards(card))
        self.assertRegex(r.stderr, r"pellam: read +64 ")
        total = re.search(r"pellam: total +(\d+) +([0-9.]+) ", r.stderr)
        self.assertIsNotNone(total, r.stderr)
        # A blank 1K dump: about a third of a second on a real reader, against milliseconds here.
        self.assertGreater(float(total.group(2)), 250)
        self.assertLess(float(total.group(2)), 1000)
        self.assertNotIn("pellam:", self.run_tool("dump", device=self.cards(card)).stderr)


class LossyLinkTest(Talvex):
    """Replies lost on the way back: the library sends the same frame again, which a card may carry
    out twice, or which finds a card that has already moved on."""

    def lossy(self, card, seed):
        return f"fault:seed={seed},drop-reply=0.06,timescale=0.01:" + self.cards(card, rw=True)

    def test_value_dec_reports_what_the_card_really_did(self):
        card = self.file("purse.mfd", classic())
        twice = 0
        for seed in range(1, 61):
            with self.subTest(seed=seed):
                self.run_tool("value", "set", 5, 100, "-q", device=self.cards(card, rw=True))
                r = subprocess.run([TALVEX, "value", "dec", "5", "1", "--json", "--device", self.lossy(card, seed)],
                                   capture_output=True, text=True, env=self.env, timeout=60)
                # The card is in the field all along: a lost reply is not a missing card.
                self.assertNotEqual(r.returncode, 3, r.stderr)
                real = self.json_of("value", "get", 5, device=self.cards(card))["value"]
                out = json.loads(r.stdout)
                self.assertEqual((out["before"], out["after"]), (100, real), r.stderr)
                if real != 99:
                    twice += 1
                    self.assertNotEqual(r.returncode, 0, r.stdout)
                    self.assertIn(f"from 100 to {real}", r.stderr)
                else:
                    self.assertIn(r.returncode, (0, 4), r.stderr)
        self.assertGreater(twice, 0, "no seed lost the reply to the decrement itself")


class ExitCodeTest(Talvex):
    def test_every_exit_code(self):
        card = self.file("c.mfd", classic(key_a=bytes.fromhex("0A1B2C3D4E5F"), key_b=bytes.fromhex("0A1B2C3D4E50"),
                                          access=KEY_B_GUARDS))
        cases = [
            (0, ["info"], "emulator:demo", None),
            (1, ["read", 4], self.cards(card), "no key found for sector 1"),
            (2, ["read"], "emulator:demo", "BLOCK"),
            (2, ["dump", "--key", "12345"], "emulator:demo", "--key number 1"),
            (2, ["ndef"], "emulator:demo", "--uid"),
            (2, ["eeprom", "read", 200, 100], "emulator:demo", "COUNT must be a number from 1 to 56"),
            (2, ["read", 4, "--bogus"], "emulator:demo", "--bogus"),
            (3, ["scan", "--json"], "emulator:timescale=0.01", None),
            (3, ["read", 4], "emulator:timescale=0.01", "no card in the field"),
            (3, ["read", 4, "--uid", "01020304"], self.cards(card), "no card with UID 01020304"),
            (4, ["info"], "null", "did not answer"),
            (2, ["scan"], "nonsense-driver", "cannot open link"),
            (2, ["scan"], "emulator:cards=/nonexistent/card.mfd", "cannot open link"),
            (4, ["scan"], "serial:/nonexistent/reader", "cannot open link"),
        ]
        for code, args, device, message in cases:
            with self.subTest(args=args, device=device):
                r = self.run_tool(*args, device=device, expect=code)
                if message:
                    self.assertIn(message, r.stderr)

    def test_errors_are_json_too(self):
        out = self.json_of("read", 4, device="emulator:timescale=0.01", expect=3)
        self.assertEqual(out["error"]["exit_code"], 3)
        self.assertIn("no card", out["error"]["message"])
        # A command line the parser rejects, with --json before or after the mistake.
        for args in (["--json", "read"], ["value", "get", 8, "--bogus", "--json"]):
            with self.subTest(args=args):
                r = self.run_tool(*args, expect=2)
                self.assertEqual(json.loads(r.stdout)["error"]["exit_code"], 2)

    def test_given_key_is_not_echoed_in_errors(self):
        r = self.run_tool("read", 4, "--key", "0A1B2C3D4E5G", device="emulator:demo", expect=2)
        self.assertNotIn("0A1B2C3D4E5G", r.stderr + r.stdout)

DEMO_KEYS = "A0A1A2A3A4A5 B0B1B2B3B4B5 D3F7D3F7D3F7 A2A2A2A2A2A2 B2B2B2B2B2B2 A3A3A3A3A3A3 B3B3B3B3B3B3"
EMULATOR = Path(TALVEX).parent / "talvex-emulator"
PURSE_EXAMPLE = Path(TALVEX).parent / "talvex_example_purse"


def file_size_limit():
    """ulimit -f 0 with the signal as a shell leaves it: a write past the limit raises SIGXFSZ."""
    signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
    resource.setrlimit(resource.RLIMIT_FSIZE, (0, resource.RLIM_INFINITY))


class OutputFilesTest(Talvex):
    def listing(self):
        return sorted(p.name for p in self.dir.iterdir())

    @unittest.skipUnless(Path("/dev/full").exists(), "needs /dev/full")
    def test_output_that_cannot_be_written_fails_the_run(self):
        card = self.file("card.mfd", classic())
        image = self.file("image.mfd", classic(fill=lambda b: bytes([b]) * 16))
        cases = [
            (["scan"], "emulator:demo"),
            (["--json", "scan"], "emulator:demo"),
            (["--json", "dump"], self.cards(card)),
            (["--json", "read", 4], self.cards(card)),
            (["--json", "restore", "-y", image], self.cards(card, rw=True)),
        ]
        for args, device in cases:
            with self.subTest(args=args), open("/dev/full", "w") as full:
                command = [TALVEX] + [str(a) for a in args] + ["--device", device]
                r = subprocess.run(command, stdout=full, stderr=subprocess.PIPE, text=True, env=self.env, timeout=60)
                self.assertEqual(r.returncode, 5, r.stderr)
                self.assertIn("cannot write the output", r.stderr)
                self.assertNotIn("terminate", r.stderr)
        self.assertEqual(card.read_bytes(), image.read_bytes(), "the restore did its work all the same")

    def test_a_file_size_limit_fails_every_save_and_kills_nothing(self):
        source = self.file("source.mfd", classic())
        card = self.file("card.mfd", classic())
        keys = self.file("demo.keys", DEMO_KEYS.replace(" ", "\n").encode())
        purse = self.dir / "purse.mfd"
        self.run_tool("dump", "--keys", keys, "-o", purse, device="emulator:demo")
        before = {p: p.read_bytes() for p in (card, purse)}
        listing = self.listing()
        cases = [
            ([TALVEX, "write", 5, "00" * 16, "--device", self.cards(card, rw=True)], 1, "0C"),
            ([TALVEX, "convert", source, self.dir / "out.nfc"], 2, "File too large"),
            ([TALVEX, "dump", "-o", self.dir / "out.mfd", "--device", self.cards(source)], 2, "File too large"),
            # A C program on the library: its host process must live on, the change refused.
            ([PURSE_EXAMPLE], 1, "status 0C"),
        ]
        # The link library names the refusal only when asked, as a user chasing it would.
        env = dict(self.env, PELLAM_LINK=f"emulator:cards={purse},rw", PELLAM_LOG="warning")
        for command, code, message in cases:
            with self.subTest(command=[Path(command[0]).name] + command[1:2]):
                r = subprocess.run([str(c) for c in command], capture_output=True, text=True, env=env, timeout=60,
                                   preexec_fn=file_size_limit)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertEqual(self.listing(), listing, "no temporary with the card's keys is left")
        self.assertEqual({p: p.read_bytes() for p in (card, purse)}, before)

    def test_links_that_lead_nowhere_are_refused(self):
        source = self.file("source.mfd", classic())
        os.symlink("loop.nfc", self.dir / "loop.nfc")
        os.symlink("missing.nfc", self.dir / "dangling.nfc")
        for name, reason in (("loop.nfc", "Too many levels of symbolic links"),
                             ("dangling.nfc", "which does not exist")):
            with self.subTest(name=name):
                r = self.run_tool("convert", source, self.dir / name, expect=2)
                self.assertIn(reason, r.stderr)
                self.assertTrue((self.dir / name).is_symlink())
        self.assertFalse((self.dir / "missing.nfc").exists())
        # The list of cards out of the field, as a loop, is no list: said, not taken for none.
        r = self.run_tool("scan", device="emulator:demo,out=" + str(self.dir / "loop.nfc"), expect=2)
        self.assertIn("out=" + str(self.dir / "loop.nfc"), r.stderr)
        self.assertIn("Too many levels of symbolic links", r.stderr)

    @unittest.skipUnless(os.geteuid() == 0, "needs root, to have a link of another user")
    def test_a_link_another_user_planted_in_a_shared_folder_is_not_followed(self):
        # As in /tmp: sticky and writable by everyone, and a file of root's the link points at.
        self.dir.chmod(0o755)
        shared = self.dir / "shared"
        shared.mkdir()
        shared.chmod(0o1777)
        roots = self.file("root.nfc", b"root's own\n")
        source = self.file("source.mfd", classic())
        subprocess.run(["ln", "-s", roots, shared / "card.nfc"], check=True, user=65534, group=65534)
        r = self.run_tool("convert", source, shared / "card.nfc", expect=2)
        self.assertIn("a symbolic link of another user", r.stderr)
        self.assertEqual(roots.read_bytes(), b"root's own\n")
        self.assertTrue((shared / "card.nfc").is_symlink())

    def test_an_image_an_rw_emulator_holds_is_its_own(self):
        card = self.file("card.mfd", classic())
        other = self.file("other.mfd", classic(fill=lambda b: bytes([b]) * 16))
        held = card.read_bytes()
        emulator = subprocess.Popen([EMULATOR, "--tcp", "0", f"cards={card},rw"], stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True, env=self.env)
        try:
            device = "tcp:" + emulator.stdout.readline().strip()
            # The tool's own writers keep out.
            for args in (["convert", other, card], ["dump", "-o", card, "--device", self.cards(other)]):
                with self.subTest(args=args[0]):
                    r = self.run_tool(*args, expect=2)
                    self.assertIn("is locked by process " + str(emulator.pid), r.stderr)
                    self.assertEqual(card.read_bytes(), held)
            # A second rw session on it is a link failure, not a wrong connection string.
            r = self.run_tool("scan", device=self.cards(card, rw=True, extra=",wait=0"), expect=4)
            self.assertIn("is locked by", r.stderr)
            self.assertNotIn("set PELLAM_LINK to one of", r.stderr)
            # Whoever ignores the lock and puts another file in its place keeps it: the session
            # does not save over it.
            self.run_tool("write", 5, "11" * 16, device=device)
            self.assertEqual(blocks(card.read_bytes())[5], bytes([0x11]) * 16)
            replaced = self.file("replaced.mfd", other.read_bytes())
            os.replace(replaced, card)
            r = self.run_tool("write", 5, "22" * 16, "--json", device=device, expect=1)
            self.assertEqual(json.loads(r.stdout)["error"]["status"], "0C")
            self.assertEqual(card.read_bytes(), other.read_bytes())
        finally:
            emulator.terminate()
            emulator.communicate(timeout=10)
        self.run_tool("convert", other, card)



class LinkLibraryMessagesTest(Talvex):
    """The link library speaks on stderr only when asked: -v asks, PELLAM_LOG asks, nothing else;
    the tool's own message gives the reason either way, once."""

    def test_only_v_or_pellam_log_lets_the_link_library_speak(self):
        quiet = self.run_tool("scan", device="bogus", expect=2)
        self.assertNotIn("pellam:", quiet.stderr)
        self.assertEqual(quiet.stderr.count("unknown link driver 'bogus'"), 1, quiet.stderr)
        verbose = self.run_tool("-v", "scan", device="bogus", expect=2)
        self.assertIn("pellam: cannot open link 'bogus'", verbose.stderr)
        self.assertIn("pellam: set PELLAM_LINK to one of:", verbose.stderr)
        self.assertIn("pellam: opened link 'emulator:demo'", self.run_tool("-v", "info").stderr)
        self.env["PELLAM_LOG"] = "error"
        logged = self.run_tool("scan", device="bogus", expect=2)
        self.assertIn("pellam: cannot open link 'bogus'", logged.stderr)
        self.assertNotIn("set PELLAM_LINK to one of", logged.stderr)


if __name__ == "__main__":
    unittest.main()
