#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets.

The targets read their input through FuzzedDataProvider, which takes numbers from the end of the
input and byte strings from its front. A seed is therefore the byte strings in the order they
are taken, followed by the numbers in the reverse of the order they are taken.

export_fuzzer seeds: for each export, arguments and one exchange that succeeds (write accepted,
reply with a right check byte), so that every export starts from its success path.
emulator_fuzzer seeds: the test images of cardimage in each format, and a few reader sessions.
Inputs of past findings are kept beside them by hand (image-json-number-overflow), so that every
run meets them again.
cardrules_fuzzer seeds: a selector byte (which decoder) and then the bytes of a case from
cardrules/cases, so that every decoder starts from inputs it accepts and from ones it refuses.
image, keys, connection and pcsc seeds: a few well-formed inputs of each, the kind a file, a user
or a PC/SC client gives, so that every run starts from the paths that succeed.
"""
import json
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
EXPORTS = HERE / "corpus" / "exports"
EMULATOR = HERE / "corpus" / "emulator"
CARDRULES = HERE / "corpus" / "cardrules"
CASES = HERE.parent / "cardrules" / "cases"
# The cascade codes, as the card rules give them to the bindings.
CASCADE = json.loads((HERE.parent / "bindings" / "python" / "talvex" / "card_model.json").read_text(encoding="utf-8"))[
    "cascade"]
SEL1, SEL2, _ = CASCADE["select_codes"]
CASCADE_TAG, NVB_NONE_KNOWN = CASCADE["tag"], CASCADE["nvb_none_known"]


def bcc(data):
    folded = 0
    for b in data:
        folded ^= b
    return (~folded) & 0xFF


def seed(front, numbers):
    return bytes(front) + bytes(reversed(numbers))


def reply(status, data):
    frame = [0x00, status, len(data)] + list(data)
    return frame + [bcc(frame)]


# One reply that serves every export: 16 data bytes, the first of which also reads as an ATS
# length.
DATA = [0x05] + list(range(0x31, 0x40))
REPLY = reply(0x00, DATA)

# (case, numbers taken for the arguments, bytes taken for the input buffers, exchanges)
EXPORTS_CASES = {
    "init": (0, [0], 0, 0), "Reset": (1, [0], 0, 0), "exit": (2, [], 0, 0), "GetDllVer": (3, [], 0, 0),
    "calculate_bcc": (4, [2 + 5], 5, 0), "pctomsr": (5, [6], 6, 0), "msrtopc": (6, [1 + 64], 0, 1),
    "senddata": (7, [6, 1, 1 + 64], 6, 1),
    "reset": (8, [0], 0, 1), "close": (9, [], 0, 1), "config": (10, [], 0, 1), "get_info": (11, [], 0, 1),
    "set_control_bit": (12, [], 0, 1), "clr_control_bit": (13, [], 0, 1), "buzzer": (14, [1, 1, 1, 1], 0, 1),
    "read_E2": (15, [0, 16], 0, 1), "write_E2": (16, [0, 4], 4, 1), "request": (17, [0x52], 0, 1),
    "anticoll": (18, [0, SEL1, 0], 0, 1), "anticoll2": (19, [1, SEL1, 0], 0, 1),
    "CaseAnticoll": (20, [2, SEL1, 0], 0, 1), "select": (21, [1, 2, 3, 4, 1], 0, 1),
    "CaseSelect": (22, [1, 2, 3, 4, 0, SEL1], 0, 1), "halt": (23, [], 0, 1),
    "authentication": (24, [0x60, 1], 0, 1), "authentication2": (25, [0x60, 0, 4], 0, 1),
    "authkey": (26, [0x60, 4], 6, 1), "load_key": (27, [0x60, 1], 6, 1), "read": (28, [4], 0, 1),
    "write": (29, [4], 16, 1), "check_write": (30, [1, 2, 3, 4, 0, 4], 16, 1), "value": (31, [0xC1, 4, 4], 4, 1),
    "ValueDebit": (32, [0, 4, 0, 0, 0, 1], 0, 1), "writeval": (33, [4, 0, 0, 0, 100], 0, 1),
    "readval": (34, [4], 0, 1), "changepwd": (35, [0, 1], 6, 2), "ULwrite": (36, [4], 4, 1),
    "Lread": (37, [4], 0, 1), "Lwrite": (38, [4], 4, 1), "authshc1102": (39, [0], 4, 1),
    "readshc1102": (40, [4], 0, 1), "writeshc1102": (41, [4], 4, 1), "RATS": (42, [0x50], 0, 1),
    "DeSelect": (43, [0], 0, 1), "DSFBTrans": (44, [4], 4, 1),
}


def export_seeds():
    for name, (case, arguments, input_bytes, exchanges) in EXPORTS_CASES.items():
        front = [0x11] * input_bytes
        numbers = [case] + arguments
        for _ in range(exchanges):
            # write accepted; read: check byte fixed, the count stored returned; its length.
            if case != 6:
                numbers.append(0x00)
            numbers += [0x01, len(REPLY)]
            front += REPLY
        (EXPORTS / name).write_bytes(seed(front, numbers))


def escaped(text):
    # ConsumeRandomLengthString ends a string at a backslash followed by anything else.
    return bytes(text).replace(b"\\", b"\\\\")


def emulator_seeds():
    images = HERE.parent / "cardimage" / "tests" / "data"
    modes = {".mfd": 1, ".bin": 1, ".eml": 2, ".json": 3, ".nfc": 4}
    for path in sorted(images.iterdir()):
        mode = modes.get(path.suffix)
        if mode is not None:
            (EMULATOR / f"image-{path.name}").write_bytes(seed(escaped(path.read_bytes()), [mode, 0]))

    def frame(code, data):
        out = [0x00, code, len(data)] + list(data)
        return out + [bcc(out)]

    def session(frames):
        front, numbers = [], [0]
        for f in frames:
            numbers += [1, len(f)]
            front += f
        return seed(front, numbers)

    key = [0xFF] * 6
    sessions = {
        "info": [frame(0x4F, [])],
        "activate": [frame(0x41, [0x52]), frame(0x42, [0x00]), frame(0x43, [0xD3, 0x40, 0x1C, 0x7A])],
        "classic": [frame(0x41, [0x52]), frame(0x42, [0x00]), frame(0x43, [0xD3, 0x40, 0x1C, 0x7A]),
                    frame(0x73, [0x60, 4] + key), frame(0x46, [16]), frame(0x47, [17] + [0x22] * 16),
                    frame(0x70, [0xC1, 16, 1, 0, 0, 0, 16])],
        "type4": [frame(0x41, [0x52]), frame(0x42, [0x00]), frame(0x71, [SEL2, NVB_NONE_KNOWN]), frame(0x7A, [0x50]),
                  frame(0x7D, [0x02, 0x00, 0xA4, 0x04, 0x00, 0x07, 0xD2, 0x76, 0x00, 0x00, 0x85, 0x01, 0x01, 0x00])],
    }
    for name, frames in sessions.items():
        (EMULATOR / f"reader-{name}").write_bytes(session(frames))


def cardrules_seeds():
    ndef = json.loads((CASES / "ndef.json").read_text(encoding="utf-8"))
    access = json.loads((CASES / "access.json").read_text(encoding="utf-8"))
    mad = json.loads((CASES / "mad.json").read_text(encoding="utf-8"))
    values = json.loads((CASES / "value_block.json").read_text(encoding="utf-8"))
    seeds = {}
    for i, case in enumerate(ndef["decode"]):
        seeds[f"records-{i}"] = [0] + list(bytes.fromhex(case["bytes"]))
    for i, case in enumerate(ndef["tlv"]):
        seeds[f"tlv-{i}"] = [1] + list(bytes.fromhex(case["area"]))
    for i, case in enumerate(ndef["type4_container"]):
        seeds[f"type4-{i}"] = [2] + list(bytes.fromhex(case["file"]))
    for i, case in enumerate(ndef["type2_container"]):
        seeds[f"type2-{i}"] = [2] + list(bytes.fromhex(case["page"]))
    for i, case in enumerate(mad["cases"]):
        seeds[f"mad-{i}"] = [3] + list(bytes.fromhex(case["sector0_blocks_1_2"]))
    seeds["hex"] = [4] + list(b"D3F7d3f7A0a1")
    for i, case in enumerate(access["decode"]):
        seeds[f"access-{i}"] = [5] + list(bytes.fromhex(case["bytes"]))
    for i, case in enumerate(values.get("cases", [])):
        if "block" in case:
            seeds[f"value-{i}"] = [5, 0xFF, 0x07, 0x80] + list(bytes.fromhex(case["block"]))
    seeds["uid-7"] = [6, 0x44, 0x00, 0x08, 7, CASCADE_TAG, 0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6]
    for name, data in seeds.items():
        (CARDRULES / name).write_bytes(bytes(data))


def parser_seeds():
    corpus = HERE / "corpus"
    seeds = {
        "keys": {"dictionary": b"# keys of the office\nFFFFFFFFFFFF\nA0A1A2A3A4A5  # directory\n\nd3f7d3f7d3f7\r\n",
                 "typo": b"FFFFFFFFFFFF\nA0A1A2A3A4AZ\n"},
        "connection": {"demo": b"emulator:demo", "cards": b"emulator:rw,cards=a.mfd;b.nfc@1k,timescale=0.01,wait=1",
                       "fault": b"fault:seed=3,drop-reply=0.1,corrupt=0.05:emulator:demo,timescale=0",
                       "out": b"emulator:cards=a.mfd,out=gone.txt,realtime", "null": b"null", "trace": b"emulator:trace=keys"},
    }
    apdus = {
        "uid": [[0xFF, 0xCA, 0x00, 0x00, 0x00]],
        "read-block": [[0xFF, 0x82, 0x00, 0x00, 0x06] + [0xFF] * 6, [0xFF, 0x86, 0x00, 0x00, 0x05, 0x01, 0x00, 0x04, 0x60, 0x00],
                       [0xFF, 0xB0, 0x00, 0x04, 0x10], [0xFF, 0xD6, 0x00, 0x05, 0x10] + [0x42] * 16],
        "select": [[0x00, 0xA4, 0x04, 0x00, 0x07, 0xD2, 0x76, 0x00, 0x00, 0x85, 0x01, 0x01, 0x00]],
    }
    seeds["pcsc"] = {}
    for name, commands in apdus.items():
        front, numbers = [], []
        for command in commands:
            front += command
            numbers += [0, len(command)]  # two bytes for a length up to 270, the high one first
        seeds["pcsc"][name] = seed(front, numbers)
    images = HERE.parent / "cardimage" / "tests" / "data"
    formats = {".mfd": 0, ".bin": 0, ".eml": 1, ".json": 2, ".nfc": 3}
    seeds["image"] = {path.name: seed(path.read_bytes(), [formats[path.suffix], 0, formats[path.suffix]])
                      for path in sorted(images.iterdir()) if path.suffix in formats}
    mct = "".join(f"+Sector: {s}\n" + ("0" * 32 + "\n") * 3 + "FFFFFFFFFFFFFF078069FFFFFFFFFFFF\n" for s in range(16))
    seeds["image"]["blank-1k.mct"] = seed(mct.encode(), [5, 0, 3])
    for target, files in seeds.items():
        (corpus / target).mkdir(parents=True, exist_ok=True)
        for name, data in files.items():
            (corpus / target / name).write_bytes(data)


if __name__ == "__main__":
    EXPORTS.mkdir(parents=True, exist_ok=True)
    EMULATOR.mkdir(parents=True, exist_ok=True)
    export_seeds()
    emulator_seeds()
    CARDRULES.mkdir(parents=True, exist_ok=True)
    cardrules_seeds()
    parser_seeds()
    sys.exit(0)
