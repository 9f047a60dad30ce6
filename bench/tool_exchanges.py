#!/usr/bin/env python3
"""The exchanges each common job of the talvex tool makes over the emulated reader, counted from
the link's trace: one "figure tool.JOB.exchanges N" line a job, and "figure tool.JOB.least N" for
the least the cards allow (activation, one authentication a sector, one read a block or four
pages, a halt), as scripts/bench-figures takes them.

    bench/tool_exchanges.py [--tool build/default/bin/talvex]

Counts, not times: every run gives the same figures, so one run is enough.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
# Sent before the first three bytes of a 7-byte UID, as the card rules give it to the bindings.
CASCADE_TAG = json.loads((ROOT / "bindings" / "python" / "talvex" / "card_model.json").read_text("utf-8"))["cascade"]["tag"]

FF6 = bytes([0xFF] * 6)
TRANSPORT = bytes.fromhex("FF078069")
# The demo Classic card's own keys, as scripts/demo lists them; the well-known ones are built in.
DEMO_KEYS = "A2A2A2A2A2A2\nB2B2B2B2B2B2\nA3A3A3A3A3A3\nB3B3B3B3B3B3\n"
DEMO_CLASSIC, DEMO_TYPE4 = "D3401C7A", "047C55129B2E80"


def classic(sectors, uid):
    """A blank Classic image in transport configuration, every key FF."""
    out = bytearray()
    for s in range(sectors):
        blocks = 4 if s < 32 else 16
        for i in range(blocks):
            if i == blocks - 1:
                out += FF6 + TRANSPORT + FF6
            elif s == 0 and i == 0:
                out += uid + bytes([uid[0] ^ uid[1] ^ uid[2] ^ uid[3], 0x08, 0x04, 0x00]) + bytes(8)
            else:
                out += bytes(16)
    return bytes(out)


def ultralight(uid=bytes.fromhex("04A1B2C3D4E5F6")):
    """A 16-page Ultralight formatted for NDEF, with an empty message."""
    bcc0 = CASCADE_TAG ^ uid[0] ^ uid[1] ^ uid[2]
    bcc1 = uid[3] ^ uid[4] ^ uid[5] ^ uid[6]
    head = uid[:3] + bytes([bcc0]) + uid[3:] + bytes([bcc1, 0x48, 0, 0]) + bytes.fromhex("E1100600")
    return head + bytes.fromhex("0300FE").ljust(48, b"\0")


class Bench:
    def __init__(self, tool, folder):
        self.tool, self.dir = tool, folder
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("PELLAM")}

    def file(self, name, data):
        path = self.dir / name
        path.write_bytes(data if isinstance(data, bytes) else data.encode())
        return str(path)

    def exchanges(self, device, *args):
        """The command frames a tool command sends, from its -vv trace."""
        command = [self.tool, *args, "-vv", "--device", device]
        r = subprocess.run(command, capture_output=True, text=True, env=self.env, timeout=120)
        if r.returncode != 0:
            sys.exit(f"tool_exchanges: {' '.join(command)} failed:\n{r.stderr}")
        return sum(1 for line in r.stderr.splitlines() if re.match(r"pellam\s+\S+ > 00 ", line))


def cards(*paths):
    return "emulator:cards=" + ";".join(paths)


def classic_uid(i):
    return bytes([0x30, i, (i * 13) & 0xFF, 0x77])


def value_card(uid):
    """A blank 1K whose block 5 holds the value 100."""
    image = bytearray(classic(16, uid))
    v = (100).to_bytes(4, "little")
    image[5 * 16:6 * 16] = v + bytes(b ^ 0xFF for b in v) + v + bytes([5, 0xFA, 5, 0xFA])
    return bytes(image)


def full_1k(uid):
    """A 1K image whose data blocks all differ from a blank card's, trailers as a blank's."""
    image = bytearray(classic(16, uid))
    for b in range(1, 64):
        if b % 4 != 3:
            image[b * 16:b * 16 + 16] = bytes([b]) * 16
    return bytes(image)


# Activation by anticollision of a card alone: a request, then anticollision and select at each
# cascade level.
ACTIVATE_4, ACTIVATE_7 = 3, 5


def jobs(bench):
    """(name, device, arguments, least) for each job: least is what the job itself needs from a
    field of that one card, activation by anticollision (a request, anticollision and select a
    cascade level) and the card's own commands, without the field reset, halt or requests that
    check it is alone; None where a job has no such least (several cards in the field)."""
    out = []
    for name, sectors in (("dump_mini", 5), ("dump_1k", 16), ("dump_4k", 40)):
        blocks = sectors * 4 if sectors <= 32 else 32 * 4 + (sectors - 32) * 16
        image = bench.file(f"{name}.mfd", classic(sectors, classic_uid(1)))
        out.append((name, cards(image), ["dump", "-o", str(bench.dir / f"{name}.out.mfd")],
                    ACTIVATE_4 + sectors + blocks))
    keys = bench.file("demo.keys", DEMO_KEYS)
    out.append(("dump_demo_1k", "emulator:demo",
                ["dump", "--uid", DEMO_CLASSIC, "--keys", keys, "-o", str(bench.dir / "demo.nfc")], None))
    ul = bench.file("ul.bin", ultralight())
    # Four reads of 16 pages.
    out.append(("dump_ultralight", cards(ul + "@ultralight"), ["dump", "-o", str(bench.dir / "ul.out.nfc")],
                ACTIVATE_7 + 4))
    # The demo Type 4 card alone in the field, from its own dump, and among the demo cards.
    type4 = str(bench.dir / "type4.nfc")
    bench.exchanges("emulator:demo", "dump", "--uid", DEMO_TYPE4, "-o", type4)
    # RATS, three SELECTs, READ BINARY of the container and of the file, a deselect; a write has
    # UPDATE BINARY of the zero length, the message and the length in place of the second read.
    out.append(("ndef_type4", cards(type4), ["ndef"], ACTIVATE_7 + 7))
    out.append(("ndef_write_type4", cards(type4), ["ndef", "write", "--uri", "https://example.com/talvex"],
                ACTIVATE_7 + 1 + 3 + 1 + 3 + 1))
    out.append(("ndef_type4_demo", "emulator:demo", ["ndef", "--uid", DEMO_TYPE4], None))
    apdus = ["00A4040007D276000085010100", "00A4000C02E103", "00B000000F"]
    out.append(("apdu_type4", cards(type4), ["apdu", *apdus], ACTIVATE_7 + 1 + 3 + 1))
    classic_card = bench.file("one.mfd", value_card(classic_uid(1)))
    # An authentication and the block's read or write.
    out.append(("read_block", cards(classic_card), ["read", "4"], ACTIVATE_4 + 2))
    out.append(("write_block", cards(classic_card), ["write", "4", "00" * 16], ACTIVATE_4 + 2))
    # An authentication, the value read before and after, and the decrement.
    out.append(("value_dec", cards(classic_card), ["value", "dec", "5", "1", "-k", "FFFFFFFFFFFF"],
                ACTIVATE_4 + 4))
    # An authentication, the read of the trailer, its write, and the new key tried.
    out.append(("keys_change", cards(classic_card), ["keys", "change", "2", "--new-key-a", "A1A2A3A4A5A6"],
                ACTIVATE_4 + 4))
    ndef_ul = bench.file("ndef_ul.bin", ultralight())
    # Pages 0 to 3 (the capability container) and 4 to 7 (the empty message); the tool adds the
    # read at page 13 that tells the card's type.
    out.append(("ndef_ultralight", cards(ndef_ul + "@ultralight"), ["ndef"], ACTIVATE_7 + 2))
    # The read of the container and the message's four pages, its first page written twice (its
    # length last).
    out.append(("ndef_write_ultralight", cards(ndef_ul + "@ultralight"), ["ndef", "write", "--text", "hello"],
                ACTIVATE_7 + 1 + 5))
    # Per sector an authentication and four reads; the 47 data blocks that differ written.
    full = bench.file("full.mfd", full_1k(classic_uid(1)))
    blank = bench.file("blank.mfd", classic(16, classic_uid(1)))
    out.append(("restore_1k", cards(blank), ["restore", full, "-y"], ACTIVATE_4 + 16 + 64 + 47))
    for n in (1, 2, 4, 10, 16):
        images = [bench.file(f"scan{n}_{i}.mfd", classic(16, classic_uid(i))) for i in range(n)]
        out.append((f"scan_{n}", cards(*images), ["scan"], 4 * n + 1))
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", default=str(ROOT / "build/default/bin/talvex"))
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="talvex-exchanges-") as folder:
        bench = Bench(args.tool, Path(folder))
        for name, device, command, least in jobs(bench):
            print(f"figure tool.{name}.exchanges {bench.exchanges(device, *command)}")
            if least is not None:
                print(f"figure tool.{name}.least {least}")


if __name__ == "__main__":
    main()
