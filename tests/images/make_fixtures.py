#!/usr/bin/env python3
"""Writes the card files of fixtures/: one or more a format, laid out the way each tool writes
its own files (field names, order, byte orders, line endings), with the data of cards made up
here. Run it again only to change the fixtures; the tests read the files, never this script."""

import json
import pathlib

OUT = pathlib.Path(__file__).parent / "fixtures"

TRANSPORT = bytes.fromhex("FF078069")
# Key B hidden and never a data byte: key A reads and writes the data, key B the trailer.
KEY_B_HIDDEN = bytes.fromhex("7F078869")


def classic_memory(uid, sak, atqa, sectors, keys_a, keys_b, access=KEY_B_HIDDEN):
    out = bytearray()
    for s in range(sectors):
        blocks = 4 if s < 32 else 16
        for i in range(blocks):
            if i == blocks - 1:
                out += keys_a[s % len(keys_a)] + access + keys_b[s % len(keys_b)]
            elif not out:
                if len(uid) == 4:
                    bcc = uid[0] ^ uid[1] ^ uid[2] ^ uid[3]
                    out += uid + bytes([bcc, sak, atqa & 0xFF, atqa >> 8]) + b"\x62\x63\x64\x65\x66\x67\x68\x69"
                else:
                    out += uid + bytes([sak, atqa & 0xFF, atqa >> 8]) + b"\x51\x12\x13\x14\x15\x16"
            else:
                n = len(out) // 16
                out += bytes(((n * 13 + j * 7) ^ (s * 3)) & 0xFF for j in range(16))
    return bytes(out)


def page_memory(uid, pages, cc, fill_seed):
    bcc0 = 0x88 ^ uid[0] ^ uid[1] ^ uid[2]
    bcc1 = uid[3] ^ uid[4] ^ uid[5] ^ uid[6]
    out = bytearray(uid[:3] + bytes([bcc0]) + uid[3:] + bytes([bcc1, 0x48, 0x00, 0x00]) + cc)
    # An NDEF URI record, then data that shows a shifted page.
    out += bytes.fromhex("0310D1010C5504746573742E6578616D706C65FE")
    while len(out) < pages * 4:
        out.append((len(out) * fill_seed) & 0xFF)
    return bytearray(out[:pages * 4])


def with_config(memory, cfg0_page, pwd_page):
    """NTAG21x / EV1 configuration pages as shipped: AUTH0 FF, PWD FFFFFFFF (reads as 0), PACK 0."""
    memory[cfg0_page * 4:cfg0_page * 4 + 8] = bytes.fromhex("04000000" "00000000")[:4] + bytes([0, 0, 0, 0])
    memory[cfg0_page * 4 + 3] = 0xFF
    memory[pwd_page * 4:pwd_page * 4 + 8] = bytes(8)
    return memory


def hexs(data, sep=" "):
    return sep.join(f"{b:02X}" for b in data)


def nfc_header(version, device, uid, atqa_bytes, sak, comment_v4=True):
    lines = ["Filetype: Flipper NFC device", f"Version: {version}"]
    if version >= 4:
        lines.append("# Device type can be ISO14443-3A, ISO14443-3B, ISO14443-4A, ISO14443-4B, ISO15693-3, FeliCa, "
                     "NTAG/Ultralight, Mifare Classic, Mifare Plus, Mifare DESFire, SLIX, ST25TB, EMV")
        lines.append(f"Device type: {device}")
        lines.append("# UID is common for all formats")
        lines.append(f"UID: {hexs(uid)}")
        lines.append("# ISO14443-3A specific data")
    else:
        lines.append("# Nfc device type can be UID, Mifare Ultralight, Mifare Classic")
        lines.append(f"Device type: {device}")
        lines.append("# UID, ATQA and SAK are common for all formats")
        lines.append(f"UID: {hexs(uid)}")
    lines.append(f"ATQA: {hexs(atqa_bytes)}")
    lines.append(f"SAK: {sak:02X}")
    return lines


def nfc_classic_blocks(memory, unknown=lambda block, i: False):
    out = []
    for block in range(len(memory) // 16):
        data = memory[block * 16:block * 16 + 16]
        out.append(f"Block {block}: " + " ".join("??" if unknown(block, i) else f"{data[i]:02X}" for i in range(16)))
    return out


def nfc_pages(memory, read=None):
    pages = len(memory) // 4
    read = pages if read is None else read
    return [f"Page {p}: {hexs(memory[p * 4:p * 4 + 4] if p < read else bytes(4))}" for p in range(pages)]


def write(name, text_or_bytes, newline="\n", bom=False):
    path = OUT / name
    if isinstance(text_or_bytes, bytes):
        path.write_bytes(text_or_bytes)
        return
    text = newline.join(text_or_bytes) + newline
    path.write_bytes((b"\xef\xbb\xbf" if bom else b"") + text.encode())


def page_dump_header(version, signature, counters, tbo, pages):
    head = bytearray(version + tbo[:2] + tbo[2:3] + bytes([pages - 1]) + signature)
    for value, tearing in counters:
        head += bytes([value & 0xFF, (value >> 8) & 0xFF, (value >> 16) & 0xFF, tearing])
    return bytes(head)


def main():
    OUT.mkdir(exist_ok=True)
    key_a = [bytes.fromhex("A0A1A2A3A4A5"), bytes.fromhex("FFFFFFFFFFFF"), bytes.fromhex("D3F7D3F7D3F7")]
    key_b = [bytes.fromhex("B0B1B2B3B4B5"), bytes.fromhex("4D3A99C351DD")]

    # Flipper version 4, Classic 1K whose key B was never found: "??" in every trailer.
    uid = bytes.fromhex("5AB3C712")
    mem = classic_memory(uid, 0x08, 0x0004, 16, key_a, key_b)
    lines = nfc_header(4, "Mifare Classic", uid, bytes([0x00, 0x04]), 0x08)
    lines += ["# Mifare Classic specific data", "Mifare Classic type: 1K", "Data format version: 2",
              "# Mifare Classic blocks, '??' means unknown data"]
    lines += nfc_classic_blocks(mem, lambda b, i: (b % 4 == 3 and i >= 10) or b == 9)
    write("flipper_v4_classic_1k_key_b_unknown.nfc", lines)

    # Flipper version 2: ATQA least significant byte first, no data format version, a 4K.
    uid = bytes.fromhex("C4D5E6F7")
    mem = classic_memory(uid, 0x18, 0x0002, 40, key_a, key_b)
    lines = nfc_header(2, "Mifare Classic", uid, bytes([0x02, 0x00]), 0x18)
    lines += ["# Mifare Classic specific data", "Mifare Classic type: 4K",
              "# Mifare Classic blocks, '??' means unknown data"]
    lines += nfc_classic_blocks(mem)
    write("flipper_v2_classic_4k.nfc", lines)

    # Flipper version 4, a 2K with a 7-byte UID, CRLF line endings and a byte-order mark. Its SAK
    # is the Classic 2K's: a Plus 2K in security level 1 answers a 1K's, and no reader tells it
    # from one without trying sector 16.
    uid = bytes.fromhex("04A1B2C3D4E5F6")
    mem = classic_memory(uid, 0x19, 0x0044, 32, key_a, key_b)
    lines = nfc_header(4, "Mifare Classic", uid, bytes([0x00, 0x44]), 0x19)
    lines += ["# Mifare Classic specific data", "Mifare Classic type: Plus 2K", "Data format version: 2",
              "# Mifare Classic blocks, '??' means unknown data"]
    lines += nfc_classic_blocks(mem)
    write("flipper_v4_plus_2k_crlf_bom.nfc", lines, newline="\r\n", bom=True)

    # Flipper version 3: the page card named by its device type, an NTAG216.
    uid = bytes.fromhex("04859054129823")
    mem = with_config(page_memory(uid, 231, bytes.fromhex("E1106D00"), 5), 0xE3, 0xE5)
    mem[0xE2 * 4:0xE2 * 4 + 4] = bytes.fromhex("000000BD")
    lines = nfc_header(3, "NTAG216", uid, bytes([0x00, 0x44]), 0x00)
    lines += ["# Mifare Ultralight specific data", "Data format version: 1",
              "Signature: " + hexs(bytes((i * 37 + 11) & 0xFF for i in range(32))),
              "Mifare version: 00 04 04 02 01 00 13 03",
              "Counter 0: 0", "Tearing 0: 00", "Counter 1: 0", "Tearing 1: 00", "Counter 2: 4", "Tearing 2: BD",
              "Pages total: 231", "Pages read: 231"]
    lines += nfc_pages(mem)
    write("flipper_v3_ntag216.nfc", lines)

    # Flipper version 2: an Ultralight EV1 MF0UL11 by its device type, ATQA the other way round.
    uid = bytes.fromhex("04112233445566")
    mem = with_config(page_memory(uid, 20, bytes.fromhex("E1100600"), 3), 0x10, 0x12)
    lines = nfc_header(2, "Mifare Ultralight 11", uid, bytes([0x44, 0x00]), 0x00)
    lines += ["# Mifare Ultralight specific data", "Data format version: 1",
              "Signature: " + hexs(bytes(32)), "Mifare version: 00 04 03 01 01 00 0B 03",
              "Counter 0: 12", "Tearing 0: BD", "Counter 1: 0", "Tearing 1: BD", "Counter 2: 0", "Tearing 2: BD",
              "Pages total: 20"]
    lines += nfc_pages(mem)
    write("flipper_v2_ultralight_11.nfc", lines)

    # Flipper version 4: an MF0UL21 whose reading stopped before the configuration pages.
    uid = bytes.fromhex("04C0FFEE123456")
    mem = with_config(page_memory(uid, 41, bytes.fromhex("E1101000"), 7), 0x25, 0x27)
    lines = nfc_header(4, "NTAG/Ultralight", uid, bytes([0x00, 0x44]), 0x00)
    lines += ["# NTAG/Ultralight specific data", "Data format version: 2", "NTAG/Ultralight type: Mifare Ultralight 21",
              "Signature: " + hexs(bytes((i * 5 + 1) & 0xFF for i in range(32))),
              "Mifare version: 00 04 03 01 01 00 0E 03",
              "Counter 0: 0", "Tearing 0: 00", "Counter 1: 0", "Tearing 1: 00", "Counter 2: 0", "Tearing 2: 00",
              "Pages total: 41", "Pages read: 37"]
    lines += nfc_pages(mem, read=37)
    lines += ["Failed authentication attempts: 0"]
    write("flipper_v4_ultralight_21_partly_read.nfc", lines)

    # proxmark3 page dump, the current 56-byte header, an NTAG213.
    uid = bytes.fromhex("04E14D2A3B5C80")
    mem = with_config(page_memory(uid, 45, bytes.fromhex("E1101200"), 11), 0x29, 0x2B)
    version = bytes.fromhex("0004040201000F03")
    signature = bytes((i * 29 + 3) & 0xFF for i in range(32))
    head = page_dump_header(version, signature, [(0, 0), (0, 0), (7, 0xBD)], bytes([0, 0, 0]), 45)
    write("proxmark_ntag213.bin", head + bytes(mem))
    # The same card as proxmark3's .eml (the header as 4-byte lines first) and JSON.
    dump = head + bytes(mem)
    write("proxmark_ntag213.eml", [dump[i:i + 4].hex().upper() for i in range(0, len(dump), 4)])
    doc = {"Created": "proxmark3", "FileType": "mfu",
           "Card": {"UID": uid.hex().upper(), "Version": version.hex().upper(), "TBO_0": "0000", "TBO_1": "00",
                    "Signature": signature.hex().upper(),
                    "Counter0": "000000", "Tearing0": "00", "Counter1": "000000", "Tearing1": "00",
                    "Counter2": "070000", "Tearing2": "BD"},
           "blocks": {str(p): bytes(mem[p * 4:p * 4 + 4]).hex().upper() for p in range(45)}}
    write("proxmark_ntag213.json", json.dumps(doc, indent=2).splitlines())

    # proxmark3's older 48-byte header, an NTAG215.
    uid = bytes.fromhex("04A8B9CADBEC81")
    mem = with_config(page_memory(uid, 135, bytes.fromhex("E1103E00"), 9), 0x83, 0x85)
    old = bytes.fromhex("0004040201001103") + bytes(2) + bytes([0xBD, 0xBD, 0xBD]) + bytes(2) + bytes(1) + \
        bytes((i * 3 + 7) & 0xFF for i in range(32))
    write("proxmark_ntag215_old_header.bin", old + bytes(mem))

    # proxmark3 Classic JSON as it writes it now ("mfc v2"), a Mini.
    uid = bytes.fromhex("1D357AE9")
    mem = classic_memory(uid, 0x09, 0x0004, 5, key_a, key_b, TRANSPORT)
    doc = {"Created": "proxmark3", "FileType": "mfc v2",
           "Card": {"UID": uid.hex().upper(), "ATQA": "0400", "SAK": "09"},
           "blocks": {str(b): mem[b * 16:b * 16 + 16].hex().upper() for b in range(20)}}
    write("proxmark_mfc_v2_mini.json", json.dumps(doc, indent=2).splitlines())

    # proxmark3 Classic .eml of a 1K: 32 hex digits a line, no final newline.
    uid = bytes.fromhex("9A51B639")
    mem = classic_memory(uid, 0x08, 0x0004, 16, key_a, key_b)
    (OUT / "proxmark_classic_1k.eml").write_bytes("\n".join(mem[b * 16:b * 16 + 16].hex().upper() for b in range(64)).encode())

    # MIFARE Classic Tool: "+Sector: N", "--" for bytes not read, a sector not read at all.
    uid = bytes.fromhex("E3D2C1B0")
    mem = classic_memory(uid, 0x08, 0x0004, 16, key_a, key_b)
    lines = []
    for s in range(16):
        lines.append(f"+Sector: {s}")
        if s == 5:
            lines.append("*No keys found or dead sector")
            continue
        for b in range(s * 4, s * 4 + 4):
            text = mem[b * 16:b * 16 + 16].hex().upper()
            if b % 4 == 3 and s % 3 == 1:
                text = text[:20] + "-" * 12  # key B not found
            lines.append(text)
    write("mct_classic_1k.mct", lines)
    # Older MIFARE Classic Tool versions wrote the same text as .dump.
    write("mct_classic_1k_old.dump", lines)

    # libnfc raw images of a 2K and an NTAG203, and proxmark3's Classic .bin (raw too).
    uid = bytes.fromhex("7C2A9E41")
    write("raw_classic_2k.mfd", classic_memory(uid, 0x19, 0x0004, 32, key_a, key_b))
    uid = bytes.fromhex("04DEADBEEF0102")
    write("raw_ntag203.mfd", bytes(page_memory(uid, 42, bytes.fromhex("E1101200"), 13)))


if __name__ == "__main__":
    main()
