"""Card files of every format through the emulated reader and through every other format.

Each fixture is placed in the emulated reader's field, dumped by talvex in its own format, and the
bytes read must be the file's; converted to every other format and back, the bytes must survive
wherever the other format can hold them."""

import os
import subprocess
import tempfile
import unittest
from pathlib import Path

TALVEX = os.environ["TALVEX"]
FIXTURES = Path(os.environ.get("TALVEX_FIXTURES", Path(__file__).parent / "fixtures"))

# Every format and the extension it is written under.
FORMATS = {"raw": ".mfd", "bin": ".bin", "eml": ".eml", "json": ".json", "nfc": ".nfc", "mct": ".mct"}
# The .dump fixture is MIFARE Classic Tool's text, as its older versions named it.
FORMAT_OF = {".mfd": "raw", ".dump": "mct", ".bin": "bin", ".eml": "eml", ".json": "json", ".nfc": "nfc", ".mct": "mct"}


def parse_nfc(text):
    """Family line, unit size, and the memory as a list of byte-or-None, from a written .nfc."""
    fields, units = {}, {}
    for line in text.splitlines():
        if not line or line.startswith("#") or ": " not in line:
            continue
        key, value = line.split(": ", 1)
        if key.startswith("Block ") or key.startswith("Page "):
            units[int(key.split()[1])] = [None if b == "??" else int(b, 16) for b in value.split()]
        else:
            fields[key] = value
    read = int(fields.get("Pages read", len(units)))
    memory = []
    for n in sorted(units):
        memory += units[n] if n < read else [None] * len(units[n])
    kind = fields.get("Mifare Classic type") or fields.get("NTAG/Ultralight type")
    return kind, memory


class ImageTest(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="talvex-images-"))
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("PELLAM")}

    def tearDown(self):
        for path in self.dir.iterdir():
            path.unlink()
        self.dir.rmdir()

    def run_tool(self, *args, expect=(0,)):
        command = [TALVEX, *[str(a) for a in args]]
        r = subprocess.run(command, capture_output=True, text=True, env=self.env, timeout=120)
        self.assertIn(r.returncode, expect, f"{command}\nstdout:\n{r.stdout}\nstderr:\n{r.stderr}")
        return r

    def image(self, path, fmt=None):
        """The card a file holds, as the library reads it: written out as .nfc and parsed."""
        out = self.dir / (path.name + ".seen.nfc")
        self.run_tool("convert", path, out, *(["--from", fmt] if fmt else []), "-q")
        return parse_nfc(out.read_text())

    def keys_of(self, memory, classic):
        """Every 6-byte key in the trailers the file knows: what someone dumping the card would try."""
        keys = set()
        if classic:
            blocks = len(memory) // 16
            for block in range(blocks):
                trailer = block % 4 == 3 if block < 128 else block % 16 == 15
                if trailer:
                    for key in (memory[block * 16:block * 16 + 6], memory[block * 16 + 10:block * 16 + 16]):
                        if None not in key:
                            keys.add(bytes(key).hex())
        path = self.dir / "keys.dic"
        path.write_text("\n".join(sorted(keys)) + "\n")
        return path

    def assert_same_known(self, got, want, what, exact_unknowns):
        self.assertEqual(len(got), len(want), what)
        for i, (g, w) in enumerate(zip(got, want)):
            if w is None:
                if exact_unknowns:
                    self.assertIsNone(g, f"{what}: byte {i} was unknown")
                continue
            self.assertEqual(g, w, f"{what}: byte {i}")


class RoundTrip(ImageTest):
    def test_each_file_read_back_through_the_emulated_reader(self):
        for path in sorted(FIXTURES.iterdir()):
            with self.subTest(file=path.name):
                kind, want = self.image(path)
                classic = kind in ("MINI", "1K", "2K", "4K")
                own = FORMAT_OF[path.suffix]
                out = self.dir / (path.stem + ".dumped" + FORMATS[own])
                device = f"emulator:cards={path},timescale=0.01"
                self.run_tool("dump", "--keys", self.keys_of(want, classic), "-o", out, "-q", "--device", device,
                              expect=(0, 1))
                got_kind, got = self.image(out, own)
                self.assertEqual(got_kind, kind)
                self.assertEqual(len(got), len(want))
                # Every byte the dump read is the file's; a block the file holds whole is read whole,
                # except the secrets no card shows (page cards' passwords read as zeros).
                unit = 16 if classic else 4
                for start in range(0, len(want), unit):
                    wanted, dumped = want[start:start + unit], got[start:start + unit]
                    for i, byte in enumerate(dumped):
                        if byte is not None and wanted[i] is not None:
                            self.assertEqual(byte, wanted[i], f"{path.name}: byte {start + i}")
                        if byte is not None and wanted[i] is None and classic:
                            self.fail(f"{path.name}: byte {start + i} was never read, yet the dump has it")
                    trailer = classic and ((start // 16) % 4 == 3 if start < 2048 else (start // 16) % 16 == 15)
                    if None not in wanted and not trailer:
                        self.assertNotIn(None, dumped, f"{path.name}: unit {start // unit} not read")

    def test_each_file_through_every_other_format_and_back(self):
        for path in sorted(FIXTURES.iterdir()):
            kind, want = self.image(path)
            classic = kind in ("MINI", "1K", "2K", "4K")
            own = FORMAT_OF[path.suffix]
            for fmt, ext in FORMATS.items():
                if fmt == "mct" and not classic:
                    continue
                with self.subTest(file=path.name, through=fmt):
                    middle = self.dir / ("middle" + ext)
                    marks_unknown = fmt == "mct" or (fmt == "nfc" and classic)
                    fill = [] if marks_unknown or None not in want else ["--fill", "0"]
                    self.run_tool("convert", path, middle, *fill, "-q")
                    back = self.dir / ("back" + FORMATS[own])
                    self.run_tool("convert", middle, back, "--to", own, *(["--fill", "0"] if own != "nfc" and own != "mct" else []), "-q")
                    got_kind, got = self.image(back, own)
                    self.assertEqual(got_kind, kind)
                    self.assert_same_known(got, want, f"{path.name} through {fmt}", exact_unknowns=marks_unknown and
                                           own in ("nfc", "mct") and classic)


class Convert(ImageTest):
    def setUp(self):
        super().setUp()
        # No reader at all: convert must not need one.
        self.env["PELLAM_LINK"] = "null"

    def test_says_what_the_target_cannot_hold(self):
        import json
        out = json.loads(self.run_tool("convert", FIXTURES / "flipper_v3_ntag216.nfc", self.dir / "n.mfd", "--json").stdout)
        self.assertEqual((out["card"]["type"], out["card"]["family"]), ("NTAG216", "page"))
        self.assertTrue(any("signature" in sentence for sentence in out["lost"]), out["lost"])
        lossless = json.loads(self.run_tool("convert", FIXTURES / "flipper_v3_ntag216.nfc", self.dir / "n.bin", "--json").stdout)
        self.assertEqual(lossless["lost"], [])
        # The header that proxmark3 writes before the pages keeps the version and signature.
        self.assertEqual((self.dir / "n.bin").read_bytes()[:8], bytes.fromhex("0004040201001303"))

    def test_unknown_bytes_need_a_fill_byte_where_they_cannot_be_marked(self):
        source = FIXTURES / "flipper_v4_classic_1k_key_b_unknown.nfc"
        r = self.run_tool("convert", source, self.dir / "c.mfd", expect=(2,))
        self.assertIn("--fill", r.stderr)
        self.assertFalse((self.dir / "c.mfd").exists())
        self.run_tool("convert", source, self.dir / "c.mfd", "--fill", "0xEE", "-q")
        data = (self.dir / "c.mfd").read_bytes()
        self.assertEqual(len(data), 1024)
        self.assertEqual(data[3 * 16 + 10:4 * 16], bytes([0xEE]) * 6)
        # MIFARE Classic Tool marks them as Flipper does.
        self.run_tool("convert", source, self.dir / "c.mct", "-q")
        self.assertIn("FF078869------------", (self.dir / "c.mct").read_text().replace("7F078869", "FF078869"))

    def test_refusals_name_the_file_and_line(self):
        bad = self.dir / "bad.nfc"
        bad.write_text("Filetype: Flipper NFC device\nVersion: 4\nDevice type: Mifare Classic\nUID: 01 02 03\n")
        r = self.run_tool("convert", bad, self.dir / "out.mct", expect=(2,))
        self.assertIn(f"{bad}:4:", r.stderr)
        r = self.run_tool("convert", FIXTURES / "raw_ntag203.mfd", self.dir / "out.mct", expect=(2,))
        self.assertIn("Classic", r.stderr)

    def test_a_uid_line_its_memory_does_not_hold_is_refused_unless_one_is_chosen(self):
        text = (FIXTURES / "flipper_v3_ntag216.nfc").read_text()
        uid_line = next(line for line in text.splitlines() if line.startswith("UID:"))
        bad = self.dir / "ten.nfc"
        bad.write_text(text.replace(uid_line, "UID: 04 11 22 33 44 55 66 77 88 99"))
        r = self.run_tool("convert", bad, self.dir / "out.json", expect=(2,))
        self.assertIn("04 11 22 33 44 55 66 77 88 99", r.stderr)
        self.assertIn("--uid-from", r.stderr)
        self.run_tool("convert", bad, self.dir / "out.json", "--uid-from", "memory", "-q")
        self.assertEqual(self.image(self.dir / "out.json")[0], "NTAG216")

    def test_dump_takes_every_format_that_convert_writes(self):
        source = FIXTURES / "mct_classic_1k.mct"
        _, want = self.image(source)
        out = self.dir / "dumped.out"
        self.run_tool("dump", "--keys", self.keys_of(want, True), "-o", out, "--format", "mct", "-q",
                      "--device", f"emulator:cards={source},timescale=0.01", expect=(0, 1))
        self.assertTrue(out.read_text().startswith("+Sector: 0"))


class WriteBack(ImageTest):
    """A card written back by emulator:rw changes its file in the bytes the card changed alone."""

    def test_one_write_changes_only_its_bytes_in_every_fixture(self):
        written = set()
        for path in sorted(FIXTURES.iterdir()):
            with self.subTest(file=path.name):
                kind, want = self.image(path)
                classic = kind in ("MINI", "1K", "2K", "Plus 2K", "4K")
                copy = self.dir / path.name
                copy.write_bytes(path.read_bytes())
                unit = 1 if classic else 5
                size = 16 if classic else 4
                if None in want[unit * size:(unit + 1) * size]:
                    continue
                data = "A1B2C3D4" * (size // 4)
                keys = ["--keys", self.keys_of(want, True)] if classic else []
                r = self.run_tool("write", str(unit), data, *keys, "-q",
                                  "--device", f"emulator:rw,cards={copy},timescale=0.01", expect=(0, 1))
                if r.returncode != 0:
                    continue  # a page the card has locked, a sector behind a key the file does not know
                before, after = path.read_bytes(), copy.read_bytes()
                self.assertEqual(len(after), len(before))
                changed = sum(1 for i in range(size) if want[unit * size + i] != bytes.fromhex(data)[i])
                differing = sum(1 for a, b in zip(before, after) if a != b)
                binary = path.suffix in (".mfd", ".bin")
                self.assertGreater(differing, 0)
                self.assertLessEqual(differing, changed * (1 if binary else 2))
                written.add(path.suffix)
        # Every format took a write: the test showed something in each.
        self.assertEqual(written, {".nfc", ".mct", ".dump", ".eml", ".json", ".bin", ".mfd"})


if __name__ == "__main__":
    unittest.main()
