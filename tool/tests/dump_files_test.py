"""What people do with a dump, without a card or with one: key lists in other tools' syntaxes, key
maps, diff and merge of images, and the access-bit calculator, driven as a user drives the tool."""

import re
import stat
import unittest
from pathlib import Path

from cli_test import Talvex, classic, ultralight, blocks, KEY_B_GUARDS, TRANSPORT, FF6

KEY_LISTS = Path(__file__).resolve().parents[2] / "client" / "tests" / "keylists"


def keys_in(text):
    return [line.strip().upper() for line in text.splitlines() if line.strip() and not line.strip().startswith("#")]


def sector_keys(s):
    """A 1K whose every sector has keys of its own, key B guarding the trailer and never readable."""
    return bytes([0xA0 + s] * 6), bytes([0xB0 + s] * 6)


def keyed_card():
    card = bytearray(classic(access=KEY_B_GUARDS))
    for s in range(16):
        a, b = sector_keys(s)
        card[s * 64 + 48:s * 64 + 64] = a + KEY_B_GUARDS + b
    return bytes(card)


class KeyListsTest(Talvex):
    def test_merge_reads_every_syntax_and_each_written_syntax_reads_back(self):
        out = self.dir / "all.dic"
        doc = self.json_of("keys", "merge", KEY_LISTS / "proxmark3.dic", KEY_LISTS / "mct.keys",
                           KEY_LISTS / "flipper-dict.nfc", KEY_LISTS / "hf-mf-D3401C7A-key.bin", "-o", out)
        self.assertEqual([i["format"] for i in doc["inputs"]], ["dic", "mct", "flipper", "bin"])
        # Each key once, where it first came: the proxmark3 list, then the key file's new keys.
        want = ["FFFFFFFFFFFF", "A0A1A2A3A4A5", "D3F7D3F7D3F7", "B0B1B2B3B4B5", "A2A2A2A2A2A2",
                "B2B2B2B2B2B2", "A3A3A3A3A3A3", "B3B3B3B3B3B3"]
        self.assertEqual(keys_in(out.read_text()), want)
        self.assertEqual(doc["keys"], len(want))
        # A new list of keys is the owner's alone.
        self.assertEqual(stat.S_IMODE(out.stat().st_mode), 0o600)
        for name, fmt in (("all.keys", None), ("dict.nfc", None), ("list.txt", "flipper")):
            with self.subTest(output=name):
                target = self.dir / name
                self.run_tool("keys", "merge", out, "-o", target, *(["--format", fmt] if fmt else []))
                again = self.dir / ("again-" + name)
                self.run_tool("keys", "merge", target, "-o", again, *(["--format", fmt] if fmt else []))
                self.assertEqual(keys_in(again.read_text()), want)
                # Only comment lines and keys alone: every tool of the three takes such a file.
                for line in target.read_text().splitlines():
                    self.assertTrue(line.startswith("#") or re.fullmatch("[0-9A-F]{12}", line), line)

    def test_a_bad_mct_line_invalidates_the_file_and_is_named(self):
        r = self.run_tool("keys", "merge", KEY_LISTS / "mct-bad-line.keys", "-o", self.dir / "x.dic", expect=2)
        self.assertIn("mct-bad-line.keys:3", r.stderr)
        self.assertNotIn("A0A1A2A3A4A5", r.stderr)
        self.assertFalse((self.dir / "x.dic").exists())
        # The same line in a proxmark3 dictionary is a key with a comment after it.
        dic = self.file("same.dic", (KEY_LISTS / "mct-bad-line.keys").read_bytes())
        self.assertEqual(self.json_of("keys", "merge", dic, "-o", self.dir / "y.dic")["keys"], 3)
        # A key file is not a list to write.
        self.run_tool("keys", "merge", dic, "-o", self.dir / "k-key.bin", expect=2)

    def test_dump_saves_the_keys_it_found_after_the_lines_of_the_list(self):
        card = self.file("c.mfd", keyed_card())
        given = "\n".join(sector_keys(s)[0].hex() for s in range(16)) + "\n" + \
                "\n".join(sector_keys(s)[1].hex() for s in range(4))
        keys = self.file("mine.dic", ("# my keys, kept as written\n" + given + "  # no newline at the end").encode())
        before = keys.read_bytes()
        found = self.file("found.dic", b"# found so far\nffffffffffff\n" + sector_keys(0)[1].hex().encode() + b"\n")
        kept = found.read_bytes()
        # Key A reads every block; key B is found where the list has it (sectors 0 to 3).
        doc = self.json_of("dump", "--keys", keys, "--save-keys", found, device=self.cards(card))
        self.assertEqual(keys.read_bytes(), before)
        text = found.read_bytes()
        self.assertTrue(text.startswith(kept), text)
        added = keys_in(text[len(kept):].decode())
        # In the order the sectors gave them, key A before key B; key B of sector 0 was there.
        want = [k.hex().upper() for s in range(16) for k in sector_keys(s)[:1 if s == 0 or s > 3 else 2]]
        self.assertEqual(added, want)
        self.assertEqual(doc["keys_saved"], len(added))
        # Found again: nothing new to add, the file untouched.
        doc = self.json_of("dump", "--keys", keys, "--save-keys", found, device=self.cards(card))
        self.assertEqual(doc["keys_saved"], 0)
        self.assertEqual(found.read_bytes(), text)
        self.run_tool("dump", "--keys", keys, "--save-keys", self.dir / "k-key.bin", device=self.cards(card),
                      expect=2)


class KeyMapTest(Talvex):
    """A full key map takes a 1K dump to one authentication a sector, counted from the trace."""

    def authentications(self, *args, device):
        told = self.run_tool("dump", *args, "-vv", device=device, expect=None if False else 0).stderr
        return sum(1 for line in told.splitlines() if re.match(r"pellam\s+\S+ > 00 73", line))

    def test_text_map_key_file_and_image_each_open_every_sector_at_once(self):
        card = self.file("c.mfd", keyed_card())
        device = self.cards(card)
        text_map = self.file("card.map", ("# KEY SECTORS TYPES\n" + "".join(
            f"{sector_keys(s)[0].hex()} {s} A\n{sector_keys(s)[1].hex()} {s} B\n" for s in range(16))).encode())
        key_bin = self.file("hf-mf-11223344-key.bin", b"".join(sector_keys(s)[0] for s in range(16)) +
                            b"".join(sector_keys(s)[1] for s in range(16)))
        for option, file in (("--key-map", text_map), ("--key-map", key_bin), ("--keys-from", card)):
            with self.subTest(option=option, file=file.name):
                out = self.dir / "d.mfd"
                self.assertEqual(self.authentications(option, file, "-o", out, device=device), 16)
                # The image holds both keys of every sector, key B from the map.
                self.assertEqual(out.read_bytes(), card.read_bytes())
        # With the same keys as a list, each sector costs its search and a key B authentication.
        listed = self.file("k.dic", "\n".join(k.hex() for s in range(16) for k in sector_keys(s)).encode())
        self.assertGreater(self.authentications("--keys", listed, device=device), 32)

    def test_a_bad_map_line_is_named(self):
        bad = self.file("bad.map", b"A0A0A0A0A0A0 0-3 A\nA1A1A1A1A1A1 2 A\n")
        r = self.run_tool("dump", "--key-map", bad, device=self.cards(self.file("c.mfd", keyed_card())), expect=2)
        self.assertIn("bad.map:2", r.stderr)
        self.assertNotIn("A1A1A1A1A1A1", r.stderr)


class DiffMergeTest(Talvex):
    def nfc_with_unknown(self, image, name, unknown_blocks):
        """A Flipper .nfc of the image with the given blocks not known (??)."""
        raw = self.file(name + ".mfd", image)
        nfc = self.dir / (name + ".nfc")
        self.run_tool("convert", raw, nfc)
        lines = []
        for line in nfc.read_text().splitlines():
            m = re.match(r"Block (\d+): ", line)
            if m and int(m.group(1)) in unknown_blocks:
                line = f"Block {m.group(1)}: " + " ".join(["??"] * 16)
            lines.append(line)
        nfc.write_text("\n".join(lines) + "\n")
        return nfc

    def test_values_trailers_and_unknown_bytes(self):
        card = bytearray(classic())
        value = lambda v: v.to_bytes(4, "little") + (~v & 0xFFFFFFFF).to_bytes(4, "little") + \
            v.to_bytes(4, "little") + bytes([8, 0xF7, 8, 0xF7])
        card[8 * 16:9 * 16] = value(100)
        a = self.file("a.mfd", bytes(card))
        card[8 * 16:9 * 16] = value(95)
        card[4 * 16 + 3] ^= 0xFF                                     # one byte of block 4
        card[7 * 16:8 * 16] = bytes.fromhex("A1A2A3A4A5A6") + bytes.fromhex("7F078869") + FF6
        b = self.nfc_with_unknown(bytes(card), "b", {20, 21})       # sector 5 partly unknown
        self.run_tool("diff", a, a)
        r = self.run_tool("diff", a, b, expect=1)
        self.assertIn("value 100 -> 95", r.stdout)
        self.assertIn("key A differs", r.stdout)
        self.assertNotIn("A1 A2 A3", r.stdout)
        # The new trailer condition, decoded.
        self.assertIn("trailer: key A write A; access bits read A write A; key B read A write A -> key A write B; "
                      "access bits read AB write B", r.stdout)
        shown = self.run_tool("diff", a, b, "--show-keys", expect=1).stdout
        self.assertIn("A1 A2 A3 A4 A5 A6", shown)
        doc = self.json_of("diff", a, b, expect=1)
        self.assertFalse(doc["same"])
        self.assertEqual([d["block"] for d in doc["differences"]], [4, 7, 8])
        self.assertEqual(doc["differences"][0]["changed"], [3])
        self.assertEqual(doc["differences"][2]["value"], {"a": 100, "b": 95})
        self.assertTrue(doc["differences"][1]["trailer"]["key_a_differs"])
        self.assertEqual(doc["differences"][1]["trailer"]["access_b"], "7F0788")
        self.assertTrue(doc["differences"][1]["a"].startswith("************"))
        # The unknown blocks are not compared, whatever the other image holds there.
        self.assertEqual(doc["unknown_bytes"], 32)
        self.assertEqual(doc["changed_bytes"], 1 + 4 + 3 + 4)
        # Page cards page by page, whatever the formats.
        page_a = self.file("ul.bin", ultralight(text=b"page card"))
        page_b = self.dir / "ul.nfc"
        self.run_tool("convert", self.file("ul2.bin", ultralight(text=b"page cart")), page_b)
        pages = self.json_of("diff", page_a, page_b, expect=1)["differences"]
        self.assertEqual([(d["page"], d["changed"]) for d in pages], [(6, [0])])
        # Images of different cards are trouble, as diff(1) has it.
        self.run_tool("diff", a, page_a, expect=2)
        self.run_tool("diff", a, self.dir / "absent.mfd", expect=2)

    def test_merge_fills_the_unknown_and_refuses_a_byte_both_know_differently(self):
        whole = bytes(classic())
        part = self.nfc_with_unknown(whole, "part", {5, 6, 7})
        out = self.dir / "merged.mfd"
        doc = self.json_of("merge", part, self.file("whole.mfd", whole), "-o", out)
        self.assertEqual(doc["filled"], 48)
        self.assertEqual(out.read_bytes(), whole)
        other = bytearray(whole)
        other[4 * 16] ^= 1
        other[5 * 16] ^= 1
        other_file = self.file("other.mfd", bytes(other))
        target = self.dir / "refused.mfd"
        r = self.run_tool("merge", part, other_file, "-o", target, expect=2)
        self.assertIn("1 byte known differently", r.stderr)
        self.assertFalse(target.exists())
        self.run_tool("merge", part, other_file, "-o", target, "--prefer", "a")
        self.assertEqual(blocks(target.read_bytes())[4], blocks(whole)[4])
        self.assertEqual(blocks(target.read_bytes())[5], blocks(bytes(other))[5])
        self.run_tool("merge", part, other_file, "-o", target, "--prefer", "b")
        self.assertEqual(target.read_bytes(), bytes(other))


class AccessTest(Talvex):
    def test_decode_gives_each_keys_rights(self):
        doc = self.json_of("access", "7F0788")
        self.assertEqual(doc["conditions"], ["000", "000", "000", "011"])
        self.assertEqual(doc["trailer"]["write_access_bits"], "B")
        self.assertIsNone(doc["lockout"])
        # Key B readable under the transport conditions: it grants nothing.
        doc = self.json_of("access", "FF078069")
        self.assertTrue(doc["key_b_readable"])
        self.assertEqual(doc["blocks"][0]["read"], "A")
        self.assertEqual(doc["general_purpose_byte"], "69")
        broken = self.json_of("access", "FF0781")
        self.assertFalse(broken["consistent"])
        self.assertIn("inverted", broken["lockout"])
        self.run_tool("access", "FF07", expect=2)

    def test_encode_from_conditions_or_rights_and_refuse_what_bricks(self):
        self.assertEqual(self.json_of("access", "encode", "000", "000", "000", "011")["bytes"], "7F0788")
        self.assertEqual(self.json_of("access", "encode", 6, 6, 6, 3)["bytes"], "08778F")
        rights = self.json_of("access", "encode", "--data", "read=AB,write=B,increment=B,decrement=AB",
                              "--block2", "read=AB", "--trailer",
                              "write_key_a=B,read_access_bits=AB,write_access_bits=B,write_key_b=B")
        self.assertEqual(rights["conditions"], ["110", "110", "010", "011"])
        self.run_tool("access", "encode", "--data", "read=B,write=A", "--trailer", "write_key_b=B", expect=2)
        for trailer in ("000", "010", "100", "110", "111"):
            with self.subTest(trailer=trailer):
                r = self.run_tool("access", "encode", "000", "000", "000", trailer, expect=2)
                self.assertIn("brick", r.stderr)
                self.assertNotIn("access bits", r.stdout)  # no bytes given to write
                self.assertIsNotNone(self.json_of("access", "encode", 0, 0, 0, trailer, "--force")["lockout"])

    def test_every_trailer_write_of_the_tool_asks_the_same_check(self):
        image = bytearray(classic())
        image[7 * 16 + 6:7 * 16 + 9] = bytes.fromhex("078F0F")  # sector 1 read-only for good
        image_file = self.file("ro.mfd", bytes(image))
        before = classic()
        target = self.file("t.mfd", before)
        device = self.cards(target, rw=True)
        r = self.run_tool("restore", image_file, "--trailers", "--yes", device=device, expect=2)
        self.assertIn("sector 1", r.stderr)
        self.assertIn("brick", r.stderr)
        self.assertEqual(target.read_bytes(), before)
        self.run_tool("restore", image_file, "--trailers", "--yes", "--force", device=device)
        self.assertEqual(blocks(target.read_bytes())[7][6:9], bytes.fromhex("078F0F"))
        r = self.run_tool("write", 11, "FFFFFFFFFFFF078F0F69FFFFFFFFFFFF", device=device, expect=2)
        self.assertIn("brick", r.stderr)


if __name__ == "__main__":
    unittest.main()
