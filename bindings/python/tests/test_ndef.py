"""NDEF messages, TLV areas and capability containers against the case files the C++ card rules
are tested with, and round trips through encoding."""

from __future__ import annotations

import json
import unittest
from pathlib import Path
from typing import Any, Dict, List

from talvex import ndef
from talvex.ndef import (AbsoluteUriRecord, EmptyRecord, ExternalRecord, MimeRecord, NdefError,
                         Record, SmartPosterRecord, TextRecord, UriRecord)

CASES = Path(__file__).resolve().parents[3] / "cardrules" / "cases"


def cases(section: str) -> List[Dict[str, Any]]:
    with open(CASES / "ndef.json", encoding="utf-8") as f:
        found: List[Dict[str, Any]] = json.load(f)[section]
    return found


def built(case: Dict[str, Any]) -> Record:
    """The record a case of the encode section describes, made by the matching builder."""
    payload = bytes.fromhex(case.get("payload", ""))
    if "uri" in case:
        return UriRecord(case["uri"])
    if "text" in case:
        return TextRecord(case["text"], case["language"], case.get("encoding", "utf-8"))
    if "mime" in case:
        return MimeRecord(case["mime"], payload)
    if "external" in case:
        return ExternalRecord(case["external"], payload)
    if "absolute_uri" in case:
        return AbsoluteUriRecord(case["absolute_uri"])
    if "smart_poster" in case:
        titles = [TextRecord(t["text"], t["language"]) for t in case.get("titles", [])]
        return SmartPosterRecord(case["smart_poster"], titles)
    if case.get("empty"):
        return EmptyRecord()
    raise AssertionError(f"a case the test does not know: {case}")


class Messages(unittest.TestCase):
    def test_decoding(self) -> None:
        for case in cases("decode"):
            with self.subTest(case.get("note", case["bytes"])):
                data = bytes.fromhex(case["bytes"])
                if "error" in case:
                    with self.assertRaises(NdefError) as caught:
                        ndef.decode_message(data)
                    if case["error"] == "chunk":
                        self.assertIn("chunk", str(caught.exception))
                    continue
                records = ndef.decode_message(data)
                self.assertEqual(len(records), len(case["records"]))
                for record, want in zip(records, case["records"]):
                    self.check_record(record, want)
                # A message that decodes encodes to the same bytes, save for the short and
                # long forms of the payload length.
                again = ndef.decode_message(ndef.encode_message(records))
                self.assertEqual(again, records)

    def check_record(self, record: Record, want: Dict[str, Any]) -> None:
        self.assertEqual((record.tnf, record.type.hex().upper(), record.id.hex().upper(),
                          record.payload.hex().upper(), record.kind),
                         (want["tnf"], want["type"], want["id"], want["payload"], want["kind"]))
        if want["kind"] in ("uri", "smart_poster"):
            assert isinstance(record, (UriRecord, SmartPosterRecord))
            self.assertEqual(record.uri, want["uri"])
        if want["kind"] == "text":
            assert isinstance(record, TextRecord)
            self.assertEqual((record.text, record.language, record.encoding),
                             (want["text"], want["language"], want["encoding"]))
        if "titles" in want:
            assert isinstance(record, SmartPosterRecord)
            self.assertEqual([(t.text, t.language) for t in record.titles],
                             [(t["text"], t["language"]) for t in want["titles"]])

    def test_encoding(self) -> None:
        for case in cases("encode"):
            with self.subTest(case["bytes"]):
                records = [built(record) for record in case["records"]]
                self.assertEqual(ndef.encode_message(records).hex().upper(), case["bytes"])

    def test_long_payloads_ids_and_the_empty_message(self) -> None:
        big = MimeRecord("application/octet-stream", bytes(range(256)) * 2, id=b"#1")
        data = ndef.encode_message([big, TextRecord("x", "en")])
        self.assertEqual(data[0] & 0x18, 0x08)  # long form and an ID length
        self.assertEqual(ndef.decode_message(data), [big, TextRecord("x", "en")])
        self.assertEqual(ndef.encode_message([]), bytes.fromhex("D00000"))

    def test_a_malformed_payload_stays_a_plain_record(self) -> None:
        # A text record whose language length runs past its payload.
        (record,) = ndef.decode_message(bytes.fromhex("D1010254") + b"\x09e")
        self.assertIs(type(record), Record)
        self.assertEqual(record.kind, "text")

    def test_smart_poster_action_size_and_type(self) -> None:
        nested = ndef.encode_message([UriRecord("https://a.b"), Record(1, b"act", b"\x01"),
                                      Record(1, b"s", (1234).to_bytes(4, "big")),
                                      Record(1, b"t", b"image/png")])
        (poster,) = ndef.decode_message(ndef.encode_message([Record(1, b"Sp", nested)]))
        assert isinstance(poster, SmartPosterRecord)
        self.assertEqual((poster.uri, poster.action, poster.size, poster.mime_type, poster.titles),
                         ("https://a.b", 1, 1234, "image/png", []))


class Areas(unittest.TestCase):
    def test_tlv_areas(self) -> None:
        for case in cases("tlv"):
            with self.subTest(case["note"]):
                area = bytes.fromhex(case["area"])
                if case.get("error"):
                    with self.assertRaises(NdefError):
                        ndef.find_message(area)
                else:
                    self.assertEqual(ndef.find_message(area).hex().upper(), case["message"])

    def test_message_areas_round_trip(self) -> None:
        for size in (0, 3, 254, 255, 1000):
            with self.subTest(size=size):
                message = bytes(size)
                area = ndef.encode_message_area(message)
                self.assertEqual(len(area), size + (3 if size < 255 else 5))
                self.assertEqual(ndef.find_message(area + b"junk"), message)
        tlvs = ndef.decode_tlvs(bytes.fromhex("00 01 03 A0 10 44 03 01 D0 FE"))
        self.assertEqual([(t.type, t.offset) for t in tlvs], [(0x01, 3), (0x03, 8)])
        with self.assertRaises(ValueError):
            ndef.encode_tlv(0x03, bytes(0xFFFF))

    def test_type2_containers(self) -> None:
        for case in cases("type2_container"):
            with self.subTest(case["page"]):
                page = bytes.fromhex(case["page"])
                if case.get("error"):
                    with self.assertRaises(NdefError):
                        ndef.decode_type2_container(page)
                    continue
                cc = ndef.decode_type2_container(page)
                self.assertEqual((f"{cc.version:02X}", cc.data_area_size, cc.read_access,
                                  cc.write_access),
                                 (case["version"], case["data_area_size"], case["read_access"],
                                  case["write_access"]))
                self.assertEqual(cc.writable, case["write_access"] == 0)
                self.assertEqual(ndef.encode_type2_container(cc), page)
        self.assertEqual(ndef.encode_type2_container(ndef.Type2Container(data_area_size=5000)),
                         bytes.fromhex("E110FF00"))

    def test_type4_containers(self) -> None:
        for case in cases("type4_container"):
            with self.subTest(case["file"]):
                data = bytes.fromhex(case["file"])
                if case.get("error"):
                    with self.assertRaises(NdefError):
                        ndef.decode_type4_container(data)
                    continue
                cc = ndef.decode_type4_container(data)
                self.assertEqual((f"{cc.version:02X}", cc.max_read, cc.max_write,
                                  f"{cc.file_id:04X}", cc.max_size, cc.read_access,
                                  cc.write_access),
                                 (case["version"], case["max_read"], case["max_write"],
                                  case["file_id"], case["max_size"], case["read_access"],
                                  case["write_access"]))

    def test_type4_files(self) -> None:
        self.assertEqual(ndef.message_of_type4_file(bytes.fromhex("0003D00000FFFF")),
                         bytes.fromhex("D00000"))
        with self.assertRaises(NdefError):
            ndef.message_of_type4_file(bytes.fromhex("0005D00000"))


if __name__ == "__main__":
    unittest.main()
