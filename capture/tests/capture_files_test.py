#!/usr/bin/env python3
"""Captures of real sessions of the tool on the emulated demo cards, opened by the programs people
open them with: Debian's tshark for pcapng (the project's Lua dissector for the reader link), and
a reader of proxmark3 trace files written here from that format's documentation (u32 start and u16
duration in carrier periods, u16 length with bit 15 for the card's answers, the bytes, then one
parity bit a byte, most significant bit first)."""
import argparse
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

args = None
CLASSIC = "D3401C7A"
ULTRALIGHT = "045E219A336180"
TYPE4 = "047C55129B2E80"
SECTOR_1_KEY = "D3F7D3F7D3F7"
# The demo Classic card's keys that the published default keys do not hold.
DEMO_KEYS = ["-k", "A3A3A3A3A3A3", "-k", "A2A2A2A2A2A2", "-k", SECTOR_1_KEY]
# The trailer written in the session: keys that appear nowhere else in the demo cards.
NEW_KEY_A, NEW_KEY_B = "A1B2C3D4E5F6", "0F1E2D3C4B5A"
# An NDEF message long enough that its UPDATE BINARY commands go in chained I-blocks to a card of
# 16-byte frames and take it longer than its frame waiting time.
LONG_TEXT = "A message long enough for chained I-blocks and for the card to ask for more time, twice over"


def pcapng_packets(data):
    """(link type, [packet bytes]) of a little-endian pcapng file of one interface."""
    at, linktype, packets = 0, None, []
    while at < len(data):
        kind, length = struct.unpack_from("<II", data, at)
        if kind == 1:
            linktype = struct.unpack_from("<H", data, at + 8)[0]
        elif kind == 6:
            captured = struct.unpack_from("<I", data, at + 20)[0]
            packets.append(data[at + 28:at + 28 + captured])
        at += length
    return linktype, packets


def pm3_records(data):
    """[(from_card, bytes, start, duration)] of a proxmark3 trace file."""
    at, records = 0, []
    while at < len(data):
        start, duration, length = struct.unpack_from("<IHH", data, at)
        n = length & 0x7FFF
        frame = data[at + 8:at + 8 + n]
        parity = data[at + 8 + n:at + 8 + n + (n + 7) // 8]
        for i, byte in enumerate(frame[:-1]):  # whole bytes: odd parity, as on the air
            bit = (parity[i // 8] >> (7 - i % 8)) & 1
            assert bit == (bin(byte).count("1") + 1) % 2, f"parity of byte {i} of record at {at}"
        records.append((bool(length & 0x8000), bytes(frame), start, duration))
        at += 8 + n + (n + 7) // 8
    assert at == len(data), "the last record runs past the end of the file"
    return records


class Session:
    """One run of the tool with --capture and --capture-link, in a folder of its own."""

    def __init__(self, folder, name, words, air_format="pcapng", device="emulator:demo"):
        self.air = os.path.join(folder, f"{name}.{air_format}")
        self.link = os.path.join(folder, f"{name}-link.pcapng")
        command = [args.talvex, "--device", device, "--capture", self.air,
                   "--capture-link", self.link, "-q"] + words
        run = subprocess.run(command, capture_output=True, text=True, timeout=60, cwd=folder)
        assert run.returncode == 0, f"{' '.join(words)}: {run.stderr}"

    def bytes(self, path):
        with open(path, "rb") as f:
            return f.read()


def tshark(*words):
    run = subprocess.run([args.tshark, *words], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    return run.stdout


def deselect_is_misread(folder):
    """Whether this tshark flags a textbook S(DESELECT) (C2 and its CRC, no INF field by ISO/IEC
    14443-4) as malformed: some versions read one INF byte into every S-block."""
    path = os.path.join(folder, "deselect.pcapng")
    shb = struct.pack("<IIIHHq", 0x0A0D0D0A, 28, 0x1A2B3C4D, 1, 0, -1) + struct.pack("<I", 28)
    idb = struct.pack("<IIHHI", 1, 20, 264, 0, 0) + struct.pack("<I", 20)
    packet = bytes([0x00, 0xFE, 0x00, 0x03, 0xC2, 0xE0, 0xB4])
    body = struct.pack("<IIIII", 0, 0, 0, len(packet), len(packet)) + packet + b"\0"
    epb = struct.pack("<II", 6, 12 + len(body)) + body + struct.pack("<I", 12 + len(body))
    with open(path, "wb") as f:
        f.write(shb + idb + epb)
    return "Malformed" in tshark("-r", path)


def small_frame_card(folder):
    """The demo Type 4 card as a Flipper file whose ATS declares 16-byte frames (FSCI 0)."""
    path = os.path.join(folder, "small-frames.nfc")
    subprocess.run([args.talvex, "--device", "emulator:demo", "-q", "dump", "--uid", TYPE4, "-o", path],
                   capture_output=True, check=True, timeout=60)
    with open(path) as f:
        lines = f.read().splitlines()
    lines = ["ATS: 05 70 80 70 02" if line.startswith("ATS:") else line for line in lines]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return "emulator:cards=" + path


class CaptureFiles(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="talvex-capture-")
        cls.small_frames = small_frame_card(cls.folder)
        cls.sessions = {
            "classic": Session(cls.folder, "classic", ["dump", "--uid", CLASSIC, "-o", "classic.nfc"] + DEMO_KEYS),
            "ultralight": Session(cls.folder, "ultralight", ["dump", "--uid", ULTRALIGHT, "-o", "ul.nfc"]),
            "type4": Session(cls.folder, "type4", ["ndef", "--uid", TYPE4]),
            "trailer": Session(cls.folder, "trailer", [
                "write", "19", NEW_KEY_A + "FF078069" + NEW_KEY_B, "--force", "--uid", CLASSIC,
                "-k", "FFFFFFFFFFFF"]),
            "purse": Session(cls.folder, "purse", ["value", "dec", "8", "1", "--uid", CLASSIC, "-k", "A2A2A2A2A2A2"]),
            "chained": Session(cls.folder, "chained", cls.words_of("chained"), device=cls.small_frames),
        }

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def need_tshark(self):
        if not args.tshark:
            self.skipTest("tshark is not installed (scripts/install-deps installs it)")

    def test_every_air_packet_dissects_as_iso14443_with_good_crcs(self):
        self.need_tshark()
        misread = deselect_is_misread(self.folder)
        for name, s in self.sessions.items():
            with self.subTest(session=name):
                linktype, packets = pcapng_packets(s.bytes(s.air))
                self.assertEqual(linktype, 264)
                rows = tshark("-r", s.air, "-T", "fields", "-E", "separator=|", "-e", "frame.number",
                              "-e", "_ws.col.Protocol", "-e", "_ws.col.Info", "-e", "iso14443.crc.status")
                lines = [line.split("|") for line in rows.splitlines()]
                self.assertEqual(len(lines), len(packets))
                for number, protocol, info, crc in lines:
                    self.assertEqual(protocol, "ISO 14443", f"packet {number}")
                    self.assertNotIn("0", crc.split(","), f"packet {number}: a bad CRC ({info})")
                    if "Malformed" in info:
                        # Only the S(DESELECT) that this dissector misreads, each exactly C2 + CRC.
                        self.assertTrue(misread, f"packet {number}: {info}")
                        self.assertEqual(packets[int(number) - 1][4:], bytes([0xC2, 0xE0, 0xB4]), info)
                crcs = sum(1 for *_, crc in lines if crc == "1")
                self.assertGreater(crcs, 0, "no CRC was verified at all")

    def test_a_long_ndef_write_shows_chained_blocks_and_waiting_time_extensions(self):
        self.need_tshark()
        s = self.sessions["chained"]
        info = tshark("-r", s.air, "-T", "fields", "-e", "_ws.col.Info").splitlines()
        self.assertTrue(any("I-block, Chaining" in i for i in info), info)
        self.assertTrue(any("R-block, ACK" in i for i in info), info)
        wtx = [n for n, i in enumerate(info) if "S-block, WTX" in i]
        self.assertTrue(wtx and len(wtx) % 2 == 0, info)
        _, packets = pcapng_packets(s.bytes(s.air))
        for n in wtx[::2]:
            # The reader answers the card's S(WTX) with the same WTXM.
            self.assertIn(packets[n][1], (0xFF, 0xFB), "the card asks")
            self.assertEqual(packets[n][4:], packets[n + 1][4:])
        text = subprocess.run([args.talvex, "trace", "show", s.air], capture_output=True, text=True, check=True).stdout
        for what in ("I-block 0, chained: UPDATE BINARY", "more bytes", "R-block ACK", "S-block WTX, WTXM"):
            self.assertIn(what, text)

    def test_a_proxmark3_trace_holds_the_same_frames_as_the_pcapng(self):
        for name in ("classic", "type4", "chained"):
            with self.subTest(session=name):
                device = self.small_frames if name == "chained" else "emulator:demo"
                pcap = Session(self.folder, name + "-again", self.words_of(name), device=device)
                trace = Session(self.folder, name + "-trace", self.words_of(name), air_format="trace", device=device)
                _, packets = pcapng_packets(pcap.bytes(pcap.air))
                frames = [(p[1] in (0xFF, 0xFB), bytes(p[4:])) for p in packets if p[1] not in (0xFC, 0xFD)]
                records = pm3_records(trace.bytes(trace.air))
                self.assertEqual([(c, b) for c, b, _, _ in records], frames)
                starts = [start for _, _, start, _ in records]
                self.assertEqual(starts, sorted(starts), "records in the order of their start")
                self.assertTrue(all(d > 0 for *_, d in records))

    @staticmethod
    def words_of(name):
        return {"classic": ["dump", "--uid", CLASSIC, "-o", "again.nfc"] + DEMO_KEYS, "type4": ["ndef", "--uid", TYPE4],
                "chained": ["ndef", "write", "--text", LONG_TEXT, "--uid", TYPE4]}[name]

    def test_no_key_reaches_any_capture(self):
        for name, s in self.sessions.items():
            for path in (s.air, s.link):
                with self.subTest(session=name, file=os.path.basename(path)):
                    data = s.bytes(path)
                    for key in (NEW_KEY_A, NEW_KEY_B, SECTOR_1_KEY, "A2A2A2A2A2A2", "A3A3A3A3A3A3"):
                        self.assertNotIn(bytes.fromhex(key), data)
        # The masked frames say so, and went without the CRC that would give their XOR away.
        _, packets = pcapng_packets(self.sessions["trailer"].bytes(self.sessions["trailer"].air))
        masked = [p for p in packets if p[1] in (0xFA, 0xFB) and len(p) == 4 + 16]
        self.assertTrue(masked)
        self.assertTrue(any(p[4 + 6:4 + 10] == bytes.fromhex("FF078069") for p in masked))

    def test_the_lua_dissector_decodes_every_reader_frame(self):
        self.need_tshark()
        for name, s in self.sessions.items():
            with self.subTest(session=name):
                linktype, packets = pcapng_packets(s.bytes(s.link))
                self.assertEqual(linktype, 147)
                rows = tshark("-X", f"lua_script:{args.dissector}", "-r", s.link, "-T", "fields", "-E",
                              "separator=|", "-e", "talvex.event", "-e", "talvex.command", "-e", "talvex.bcc.good",
                              "-e", "talvex.masked", "-e", "_ws.col.Info", "-e", "_ws.malformed", "-e", "_ws.expert")
                lines = [line.split("|") for line in rows.splitlines()]
                self.assertEqual(len(lines), len(packets))
                shown = json.loads(subprocess.run([args.talvex, "--json", "trace", "show", s.link],
                                                  capture_output=True, text=True, check=True).stdout)
                self.assertEqual(len(shown["frames"]), len(packets))
                for (event, command, good, masked, info, malformed, expert), frame in zip(lines, shown["frames"]):
                    self.assertEqual(malformed, "", info)
                    self.assertNotIn("Error", expert, info)
                    self.assertNotIn("Warning", expert, info)
                    if event == "1":
                        self.assertEqual(int(command, 16), int(frame["bytes"][2:4], 16), info)
                        # Its name as trace show gives it; an APDU's column is the ISO 7816 dissector's.
                        name = "APDU" if int(command, 16) == 0x7D else info
                        self.assertTrue(frame["what"].startswith(name + ","), (info, frame["what"]))
                    if event in ("1", "2") and masked != "1":
                        self.assertEqual(good, "1", info)
        apdus = tshark("-X", f"lua_script:{args.dissector}", "-r", self.sessions["type4"].link)
        self.assertIn("Select file", apdus)
        self.assertIn("Response APDU", apdus)

    def test_trace_show_reads_every_format(self):
        s = self.sessions["purse"]
        for path, format_name in ((s.air, "pcapng, ISO 14443 air frames"),
                                  (s.link, "pcapng, frames between the host and the reader")):
            shown = json.loads(subprocess.run([args.talvex, "--json", "trace", "show", path],
                                              capture_output=True, text=True, check=True).stdout)
            self.assertEqual(shown["format"], format_name)
        text = subprocess.run([args.talvex, "trace", "show", s.air], capture_output=True, text=True, check=True).stdout
        for what in ("REQA", "SELECT CL1 D3401C7A", "AUTH-A block 8", "nT (authentication)", "DECREMENT block 8",
                     "TRANSFER to block 8", "ACK"):
            self.assertIn(what, text)
        bad = os.path.join(self.folder, "not-a-capture.pcapng")
        with open(bad, "wb") as f:
            f.write(b"hello")
        run = subprocess.run([args.talvex, "trace", "show", bad], capture_output=True, text=True)
        self.assertEqual(run.returncode, 2)


def main():
    global args
    parser = argparse.ArgumentParser()
    parser.add_argument("--talvex", required=True)
    parser.add_argument("--tshark", default="")
    parser.add_argument("--dissector", required=True)
    args, rest = parser.parse_known_args()
    if args.tshark.endswith("NOTFOUND"):
        args.tshark = ""
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
