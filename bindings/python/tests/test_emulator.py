"""The package against the built library and the emulated reader, with card images written by
each test."""

from __future__ import annotations

import os
import re
import subprocess
import sys
import threading
import unittest
from pathlib import Path
from typing import Callable, List

import talvex
from talvex import (ARRIVED, REMOVED, CardType, ClassicCard, IsoDepCard, KeyType, PageCard,
                    _library, ndef, raw)
from talvex.ndef import MimeRecord, TextRecord, UriRecord

from support import (TRANSPORT_KEY, EmulatorTest, access_bytes, classic_1k, classic_4k_with_mad2,
                     environment, ultralight)

UID_A = bytes.fromhex("11223344")
UID_B = bytes.fromhex("A1B2C3D4")
UID_UL = bytes.fromhex("04A1B2C3D4E5F6")
NDEF_APP = bytes.fromhex("D2760000850101")
DEMO_NDEF_KEY = bytes.fromhex("D3F7D3F7D3F7")


class Scanning(EmulatorTest):
    def test_several_cards_each_once_with_uid_sak_and_type(self) -> None:
        reader = self.open_reader(self.image("a.mfd", classic_1k(UID_A)),
                                  self.image("b.mfd", classic_1k(UID_B)),
                                  self.image("u.bin", ultralight(UID_UL)))
        found = {card.uid: card for card in reader.scan()}
        self.assertEqual(set(found), {UID_A, UID_B, UID_UL})
        self.assertIsInstance(found[UID_A], ClassicCard)
        self.assertEqual((found[UID_A].type, found[UID_A].sak), (CardType.CLASSIC_1K, 0x08))
        self.assertIsInstance(found[UID_UL], PageCard)
        self.assertEqual((found[UID_UL].type, found[UID_UL].sak), (CardType.PAGE, 0x00))
        # The scan halts what it found; the next one wakes the field again.
        self.assertEqual({card.uid for card in reader.scan()}, {UID_A, UID_B, UID_UL})

    def test_a_card_alone_gives_its_own_atqa(self) -> None:
        reader = self.open_reader(self.image("u.bin", ultralight(UID_UL)))
        self.assertEqual(self.only_card(reader).atqa, 0x0044)

    def test_each_card_gives_its_own_atqa_among_others(self) -> None:
        # One request woken by all three would answer 0x0344 for each.
        atqas = {card.type: card.atqa for card in self.open_reader(demo=True).scan()}
        self.assertEqual(atqas, {CardType.CLASSIC_1K: 0x0004, CardType.PAGE: 0x0044,
                                 CardType.ISO_DEP: 0x0344})

    def test_the_card_yielded_is_selected(self) -> None:
        reader = self.open_reader(self.image("a.mfd", classic_1k(UID_A)),
                                  self.image("b.mfd", classic_1k(UID_B)))
        for card in reader.scan():
            card.authenticate(0, KeyType.A, TRANSPORT_KEY)
            self.assertEqual(card.read_block(0)[:4], card.uid)

    def test_an_empty_field_yields_nothing(self) -> None:
        self.assertEqual(list(self.open_reader().scan()), [])

    def test_demo_cards(self) -> None:
        types = {card.type for card in self.open_reader(demo=True).scan()}
        self.assertEqual(types, {CardType.CLASSIC_1K, CardType.PAGE, CardType.ISO_DEP})


class Device(EmulatorTest):
    def test_the_device_argument_wins_over_pellam_link_which_stays_as_it_was(self) -> None:
        before = dict(os.environ)
        with environment("PELLAM_LINK", "null"):
            reader = self.open_reader(self.image("a.mfd", classic_1k(UID_A)))
            self.assertEqual([card.uid for card in reader.scan()], [UID_A])
            self.assertEqual(os.environ["PELLAM_LINK"], "null")
            # Only that opening: a reader without a device takes PELLAM_LINK again.
            with talvex.Reader() as plain:
                with self.assertRaises(talvex.LinkError):
                    list(plain.scan())
        self.assertEqual(dict(os.environ), before)

    def test_a_refused_device_says_why(self) -> None:
        cases = [("no-such-driver", "unknown link driver 'no-such-driver'"),
                 ("emulator:cards=" + str(self.folder / "missing.mfd"), "missing.mfd")]
        for device, reason in cases:
            with self.subTest(device), self.assertRaises(talvex.LinkError) as caught:
                talvex.Reader(device=device).open()
            self.assertIn(repr(device), str(caught.exception))
            # The reason comes from a link library that can tell it, in the words the C++ and
            # C# bindings carry too.
            if _library.link_calls().last_error is not None:
                error = caught.exception
                self.assertIn(reason, error.reason)
                self.assertTrue(error.reason.startswith(f"cannot open link '{device}': "), error.reason)
                self.assertEqual(str(error), f"opening the link to {device!r}: {error.reason}")
                self.assertEqual(error.operation, f"opening the link to {device!r}")

    def test_a_device_that_is_not_text_is_refused_before_anything_is_sent(self) -> None:
        for device in (b"emulator", "emu\0lator", 5):
            with self.subTest(device=device), self.assertRaises(TypeError):
                talvex.Reader(device=device)  # type: ignore[arg-type]


class Classic(EmulatorTest):
    def card(self, blocks: dict = None) -> ClassicCard:
        reader = self.open_reader(self.image("a.mfd", classic_1k(UID_A, blocks)))
        card = self.only_card(reader)
        assert isinstance(card, ClassicCard)
        return card

    def test_read_and_write_blocks(self) -> None:
        card = self.card({5: b"sector one, blk5"})
        card.authenticate(1, KeyType.A, TRANSPORT_KEY)
        self.assertEqual(card.read_block(5), b"sector one, blk5")
        card.write_block(6, bytes(range(16)))
        self.assertEqual(card.read_block(6), bytes(range(16)))
        # Key A never reads back; transport key B does.
        self.assertEqual(card.read_block(7), bytes(6) + bytes.fromhex("FF078069") + TRANSPORT_KEY)

    def test_errors_from_the_card(self) -> None:
        card = self.card()
        with self.assertRaises(talvex.AccessDenied) as caught:
            card.read_block(4)
        self.assertEqual(caught.exception.status, 0x0A)
        card.authenticate(0, KeyType.A, TRANSPORT_KEY)
        with self.assertRaises(talvex.CardRefused) as caught:
            card.write_block(0, bytes(16))
        self.assertEqual(caught.exception.status, 0x0B)
        with self.assertRaises(talvex.AccessDenied):
            card.read_block(4)  # authenticated to sector 0 only

    def test_a_change_that_cannot_be_saved_is_not_made(self) -> None:
        cards = self.folder / "cards"
        cards.mkdir()
        image = cards / "a.mfd"
        image.write_bytes(classic_1k(UID_A, {5: b"sector one, blk5"}))
        reader = self.open_reader(image, rw=True)
        card = self.only_card(reader)
        assert isinstance(card, ClassicCard)
        card.authenticate(1, KeyType.A, TRANSPORT_KEY)
        card.write_block(6, bytes(range(16)))
        self.assertEqual(image.read_bytes()[6 * 16:7 * 16], bytes(range(16)))
        # With its folder gone, the image has nowhere to be saved.
        image.unlink()
        cards.rmdir()
        with self.assertRaises(talvex.NotStored) as caught:
            card.write_block(5, bytes(16))
        self.assertEqual(caught.exception.status, 0x0C)
        self.assertIn("a.mfd", str(caught.exception))
        self.assertEqual(card.read_block(5), b"sector one, blk5")

    def test_a_wrong_key_then_the_right_one(self) -> None:
        card = self.card()
        with self.assertRaises(talvex.AuthError) as caught:
            card.authenticate(2, KeyType.B, bytes(6))
        self.assertEqual(caught.exception.status, 0x04)
        self.assertIn("sector 2", str(caught.exception))
        # The binding selected the card again, so the next try needs nothing else.
        card.authenticate(2, "a", TRANSPORT_KEY)
        self.assertEqual(len(card.read_block(8)), 16)

    def test_the_old_argument_order_still_works_and_warns(self) -> None:
        card = self.card()
        for call in (lambda: card.authenticate(2, TRANSPORT_KEY),
                     lambda: card.authenticate(2, TRANSPORT_KEY, KeyType.A)):
            with self.assertWarns(DeprecationWarning):
                call()
            self.assertEqual(len(card.read_block(8)), 16)
        with self.assertRaises(TypeError), self.assertWarns(DeprecationWarning):
            card.authenticate(2, TRANSPORT_KEY, TRANSPORT_KEY)

    def test_values(self) -> None:
        card = self.card()
        card.authenticate(1, KeyType.A, TRANSPORT_KEY)
        card.write_value(4, 100)
        self.assertEqual(card.read_value(4), 100)
        self.assertEqual(card.read_block(4), bytes.fromhex("64000000 9BFFFFFF 64000000 04FB04FB"))
        card.increment(4, 25)
        card.decrement(4, 30)
        self.assertEqual(card.read_value(4), 95)
        card.decrement(4, 100, to=5)
        self.assertEqual((card.read_value(4), card.read_value(5)), (95, -5))
        card.write_value(6, -(1 << 31))
        self.assertEqual(card.read_value(6), -(1 << 31))

    def test_value_errors(self) -> None:
        card = self.card({4: b"not a value blk!"})
        card.authenticate(1, KeyType.A, TRANSPORT_KEY)
        with self.assertRaises(talvex.ValueFormatError) as caught:
            card.read_value(4)
        self.assertIsNone(caught.exception.status)  # found by the binding
        with self.assertRaises(talvex.ValueFormatError) as caught:
            card.increment(4, 1)
        self.assertEqual(caught.exception.status, 0x05)  # found by the card
        card.write_value(5, (1 << 31) - 1)
        with self.assertRaises(talvex.ValueFormatError):
            card.increment(5, 1)
        self.assertEqual(card.read_value(5), (1 << 31) - 1)

    def test_change_key_a_keeps_key_b(self) -> None:
        card = self.card()
        card.authenticate(1, KeyType.A, TRANSPORT_KEY)
        card.change_key(1, KeyType.A, b"AAAAAA")
        card.select()
        with self.assertRaises(talvex.AuthError):
            card.authenticate(1, KeyType.A, TRANSPORT_KEY)
        card.authenticate(1, KeyType.A, b"AAAAAA")
        self.assertEqual(card.read_block(7)[10:16], TRANSPORT_KEY)

    def test_change_key_b_keeps_key_a(self) -> None:
        # Written back as read, the trailer would put zeros over key A.
        card = self.card()
        card.authenticate(1, KeyType.A, TRANSPORT_KEY)
        card.change_key(1, KeyType.B, b"BBBBBB")
        self.assertEqual(card.read_block(7)[10:16], b"BBBBBB")
        card.select()
        card.authenticate(1, KeyType.A, TRANSPORT_KEY)

    def test_change_key_where_the_other_key_is_hidden(self) -> None:
        # Key B rules the trailer (access 011) and key A cannot be read back.
        trailer = b"KEY--A" + access_bytes([0, 0, 0, 0b011]) + b"\x00" + b"KEY--B"
        card = self.card({7: trailer})
        card.authenticate(1, KeyType.B, b"KEY--B")
        with self.assertRaises(ValueError):
            card.change_key(1, KeyType.B, b"NEW--B")
        card.change_key(1, KeyType.B, b"NEW--B", other_key=b"KEY--A")
        card.change_key(1, KeyType.A, b"NEW--A")  # key B is the one just authenticated with
        card.select()
        card.authenticate(1, KeyType.A, b"NEW--A")
        card.select()
        card.authenticate(1, KeyType.B, b"NEW--B")

    def test_change_key_needs_authentication_to_that_sector(self) -> None:
        card = self.card()
        card.authenticate(2, KeyType.A, TRANSPORT_KEY)
        with self.assertRaises(talvex.AccessDenied):
            card.change_key(1, KeyType.A, b"AAAAAA")
        card.select()
        card.authenticate(1, KeyType.A, TRANSPORT_KEY)  # key A of sector 1 is unchanged

    def test_inconsistent_access_bits_are_not_written(self) -> None:
        card = self.card()
        card.authenticate(1, KeyType.A, TRANSPORT_KEY)
        with self.assertRaises(ValueError):
            card.write_block(7, TRANSPORT_KEY + b"\xFF\x07\x81\x69" + TRANSPORT_KEY)
        card.write_block(4, b"still accessible")
        self.assertEqual(card.read_block(4), b"still accessible")

    def test_gone_after_halt(self) -> None:
        card = self.card()
        card.halt()
        with self.assertRaises(talvex.NoCardError) as caught:
            card.read_block(0)
        self.assertEqual(caught.exception.status, 0x01)
        card.select()
        card.authenticate(0, KeyType.A, TRANSPORT_KEY)


class Pages(EmulatorTest):
    def card(self) -> PageCard:
        pages = {4: b"page", 5: b"four", 15: b"last"}
        card = self.only_card(self.open_reader(self.image("u.bin", ultralight(UID_UL, pages))))
        assert isinstance(card, PageCard)
        return card

    def test_read_and_write_pages(self) -> None:
        card = self.card()
        self.assertEqual(card.uid, UID_UL)
        self.assertEqual(card.read_page(4), b"page")
        self.assertEqual(card.read_pages(4, 2), b"pagefour")
        card.write_page(6, b"more")
        self.assertEqual(card.read_pages(4, 3), b"pagefourmore")
        self.assertEqual(card.read_pages(0, 16)[0:3], UID_UL[0:3])

    def test_the_end_of_the_card_does_not_roll_over(self) -> None:
        card = self.card()
        self.assertEqual(card.read_pages(14, 2), bytes(4) + b"last")
        with self.assertRaises(talvex.ReaderError) as caught:
            card.read_pages(14, 3)
        self.assertEqual(caught.exception.status, 0x07)

    def test_uid_pages_refuse_writes(self) -> None:
        with self.assertRaises(talvex.CardRefused):
            self.card().write_page(0, b"\x00\x00\x00\x00")


def read_binary(card: IsoDepCard, offset: int, length: int) -> bytes:
    data, sw = card.transceive(bytes([0x00, 0xB0, offset >> 8, offset & 0xFF, length]))
    if sw != 0x9000:
        raise AssertionError(f"READ BINARY answered {sw:04X}")
    return data


def select_file(card: IsoDepCard, file_id: int) -> int:
    return card.transceive(bytes([0x00, 0xA4, 0x00, 0x0C, 0x02, file_id >> 8, file_id & 0xFF]))[1]


class IsoDep(EmulatorTest):
    def card(self) -> IsoDepCard:
        for card in self.open_reader(demo=True).scan():
            if isinstance(card, IsoDepCard):
                return card
        raise AssertionError("no ISO 14443-4 card among the demo cards")

    def test_ats_and_status_words(self) -> None:
        card = self.card()
        self.assertEqual(len(card.uid), 7)
        self.assertEqual(card.ats, bytes.fromhex("0578807002"))
        self.assertEqual(card.transceive(bytes([0x00, 0xA4, 0x04, 0x00, 7]) + NDEF_APP),
                         (b"", 0x9000))
        self.assertEqual(card.transceive(b"\x00\x01\x00\x00")[1], 0x6D00)
        self.assertEqual(card.transceive(b"\x80\xB0\x00\x00\x02")[1], 0x6E00)
        self.assertEqual(select_file(card, 0xE1FF), 0x6A82)

    def test_ndef_read_and_update(self) -> None:
        card = self.card()
        card.transceive(bytes([0x00, 0xA4, 0x04, 0x00, 7]) + NDEF_APP)
        self.assertEqual(select_file(card, 0xE103), 0x9000)
        cc = read_binary(card, 0, 15)
        self.assertEqual(cc[9:11], b"\xE1\x04")  # the NDEF file the container points at
        self.assertEqual(select_file(card, 0xE104), 0x9000)
        length = int.from_bytes(read_binary(card, 0, 2), "big")
        message = read_binary(card, 2, length)
        self.assertEqual(message[0:4], bytes([0xD1, 0x01, length - 4, 0x54]))  # one text record
        record = bytes([0xD1, 0x01, 8, 0x54, 0x02]) + b"enhello"
        update = bytes([0x00, 0xD6, 0x00, 0x00, 2 + len(record), 0x00, len(record)]) + record
        self.assertEqual(card.transceive(update)[1], 0x9000)
        self.assertEqual(read_binary(card, 0, 2 + len(record)), bytes([0, len(record)]) + record)


class Ndef(EmulatorTest):
    def demo_card(self, kind: type) -> talvex.Card:
        for card in self.open_reader(demo=True).scan():
            if isinstance(card, kind):
                return card
        raise AssertionError(f"no {kind.__name__} among the demo cards")

    def test_the_demo_cards_messages(self) -> None:
        cases = [(ClassicCard, [TextRecord("Hello from the emulated reader", "en")]),
                 (PageCard, [UriRecord("https://example.com/talvex")]),
                 (IsoDepCard, [TextRecord("Hello from the Type 4 card", "en")])]
        for kind, message in cases:
            with self.subTest(kind.__name__):
                self.assertEqual(self.demo_card(kind).ndef, message)  # type: ignore[attr-defined]

    def test_written_messages_read_back(self) -> None:
        # Long enough to take several blocks, pages and APDUs each way.
        cases = [(ClassicCard, [UriRecord("https://example.com/a"), TextRecord("héllo", "fr")]),
                 (PageCard, [UriRecord("tel:123456")]),
                 (IsoDepCard, [MimeRecord("text/plain", bytes(range(90))), TextRecord("b")])]
        for kind, message in cases:
            with self.subTest(kind.__name__):
                card = self.demo_card(kind)
                card.ndef = message  # type: ignore[attr-defined]
                card.select()
                self.assertEqual(card.ndef, message)  # type: ignore[attr-defined]
                card.ndef = []  # type: ignore[attr-defined]  # an empty message: one empty record
                self.assertEqual(card.ndef, [ndef.EmptyRecord()])  # type: ignore[attr-defined]

    def test_a_message_too_large_is_refused_with_nothing_written(self) -> None:
        for kind, size in ((ClassicCard, 800), (PageCard, 50), (IsoDepCard, 200)):
            with self.subTest(kind.__name__):
                card = self.demo_card(kind)
                before = card.ndef  # type: ignore[attr-defined]
                with self.assertRaises(ValueError):
                    card.ndef = [MimeRecord("a/b", bytes(size))]  # type: ignore[attr-defined]
                self.assertEqual(card.ndef, before)  # type: ignore[attr-defined]

    def test_a_4k_card_with_a_second_directory(self) -> None:
        # Sector 17 (3 blocks) and sector 33 (15 blocks) are given to NDEF by the second
        # directory in sector 16.
        reader = self.open_reader(self.image("4k.mfd", classic_4k_with_mad2(UID_A, [17, 33])))
        card = self.only_card(reader)
        assert isinstance(card, ClassicCard)
        self.assertEqual(card.ndef_sectors(), [17, 33])
        message = [MimeRecord("x/y", bytes(range(200)))]
        card.ndef = message
        self.assertEqual(card.ndef, message)
        card.authenticate(33, KeyType.A, talvex.cards.NDEF_KEY)
        self.assertNotEqual(card.read_block(144), bytes(16))  # the message went on into 33

    def test_cards_without_a_directory(self) -> None:
        no_directory = bytearray(classic_1k(UID_A))
        no_directory[48:54] = talvex.cards.MAD_KEY  # the directory's key, over a blank directory
        for name, image in (("transport keys", classic_1k(UID_A)),
                            ("a blank directory", bytes(no_directory))):
            with self.subTest(name):
                card = self.only_card(self.open_reader(self.image("a.mfd", image)))
                with self.assertRaises(talvex.NdefError) as caught:
                    card.ndef  # type: ignore[attr-defined]
                self.assertIn("not formatted for NDEF", str(caught.exception))


class Events(EmulatorTest):
    def test_arrival_and_removal(self) -> None:
        out = self.folder / "out"
        reader = self.open_reader(self.image("a.mfd", classic_1k(UID_A)),
                                  self.image("u.bin", ultralight(UID_UL)), out=out)
        events = reader.events(timeout=30, interval=0.01)
        self.addCleanup(events.close)
        first = [next(events), next(events)]
        self.assertEqual({(e.kind, e.card.uid) for e in first}, {(ARRIVED, UID_A), (ARRIVED, UID_UL)})
        out.write_text(UID_A.hex() + "\n")
        event = next(events)
        self.assertEqual((event.kind, event.card.uid), (REMOVED, UID_A))
        out.write_text("")
        event = next(events)
        self.assertEqual((event.kind, event.card.uid), (ARRIVED, UID_A))
        event.card.select()
        event.card.authenticate(0, KeyType.A, TRANSPORT_KEY)  # type: ignore[attr-defined]

    def test_a_timeout_ends_the_events(self) -> None:
        reader = self.open_reader()
        self.assertEqual(list(reader.events(timeout=0.05, interval=0.01)), [])

    def test_waiting_for_a_card(self) -> None:
        out = self.folder / "out"
        out.write_text(UID_A.hex())
        reader = self.open_reader(self.image("a.mfd", classic_1k(UID_A)), out=out)
        self.assertIsNone(reader.wait_for_card(timeout=0.05, interval=0.01))
        threading.Timer(0.1, lambda: out.write_text("")).start()
        card = reader.wait_for_card(timeout=30, interval=0.01)
        assert isinstance(card, ClassicCard)
        self.assertEqual((card.uid, card.atqa), (UID_A, 0x0004))
        card.authenticate(0, KeyType.A, TRANSPORT_KEY)  # selected and ready

    def test_waiting_needs_an_open_reader(self) -> None:
        with self.assertRaises(talvex.LinkError):
            talvex.Reader(device="emulator").wait_for_card(timeout=0)


class SelectAgain(EmulatorTest):
    def test_a_card_kept_from_a_scan_says_to_select_it_again(self) -> None:
        reader = self.open_reader(self.image("a.mfd", classic_1k(UID_A)),
                                  self.image("b.mfd", classic_1k(UID_B)))
        cards = list(reader.scan())
        with self.assertRaises(talvex.NoCardError) as caught:
            cards[0].read_block(0)  # type: ignore[attr-defined]
        self.assertIn("select it again with card.select()", str(caught.exception))
        self.assertEqual(caught.exception.status, 0x01)
        cards[0].select()
        cards[0].authenticate(0, KeyType.A, TRANSPORT_KEY)  # type: ignore[attr-defined]
        self.assertEqual(cards[0].read_block(0)[:4], cards[0].uid)  # type: ignore[attr-defined]


SECRET = bytes.fromhex("5EC2E75EC2E7")


class Logging(EmulatorTest):
    def test_every_exchange_is_logged_at_debug_with_keys_masked(self) -> None:
        trailer = SECRET + bytes.fromhex("FF078069") + SECRET
        card_image = self.image("a.mfd", classic_1k(UID_A, {7: trailer}))
        with self.assertLogs("talvex", "DEBUG") as logs:
            reader = self.open_reader(card_image)
            card = self.only_card(reader)
            assert isinstance(card, ClassicCard)
            card.authenticate(1, KeyType.A, SECRET)
            card.read_block(7)                       # key B reads back under these bits
            card.write_block(7, trailer)
            card.change_key(1, KeyType.B, SECRET)
            raw.TALVEX_load_key(0, 1, SECRET)
            raw.mifs_senddata(bytes([0x00, 0x4C, 0x08, 0x00, 0x01]) + SECRET)
            raw.mifs_senddata(bytes([0x00, 0x46, 0x01, 0x07]))
            for frame in (bytes([0x00, 0x47, 0x11, 0x07]) + trailer, bytes([0x00, 0x46, 0x01, 0x07])):
                raw.mifs_pctomsr(frame + bytes([raw.mifs_calculate_bcc(frame)]))
            raw.mifs_msrtopc()
            card.read_block(4)
        text = "\n".join(logs.output)
        self.assertTrue(all(record.startswith("DEBUG:talvex:") for record in logs.output))
        for needle in ("5E C2 E7", "5EC2E7", "5ec2e7", repr(SECRET)):
            self.assertNotIn(needle, text)
        for call in ("TALVEX_authkey(0x00, [** ** ** ** ** **], 0x04) -> 0x00",
                     "TALVEX_read(0x07, [** ** ** ** ** ** FF 07 80 69 ** ** ** ** ** **]) -> 0x00",
                     "TALVEX_load_key(0x00, 0x01, [** ** ** ** ** **])",
                     "mifs_senddata([00 4C 08 00 01 ** ** ** ** ** **",
                     "mifs_pctomsr([00 47 11 07 ** ** ** ** ** ** FF 07 80 69 ** ** ** ** ** **",
                     "TALVEX_read(0x04, [00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00]) -> 0x00",
                     "TALVEX_init() -> 0x00", "TALVEX_request(0x26, &0x0004) -> 0x00"):
            self.assertIn(call, text)
        self.assertEqual(text.count("mifs_msrtopc([00 00 10 ** ** ** ** ** ** FF 07 80 69 ** ** ** **"
                                    " ** **"), 1, text)
        self.assertEqual(text.count("mifs_senddata([00 46 01 07 BF], 0x05, [00 00 10 ** ** ** ** ** **"
                                    " FF 07 80 69 ** ** ** ** ** **"), 1, text)


class Threads(EmulatorTest):
    def test_threads_share_the_reader(self) -> None:
        # Without the binding's lock the emulated link is entered by two threads at once and
        # the process crashes or replies go to the wrong caller.
        reader = self.open_reader(demo=True)
        failures: List[BaseException] = []

        def eeprom_and_info(index: int) -> None:
            mine = bytes([index]) * 40
            for _ in range(25):
                reader.eeprom[index * 40:index * 40 + 40] = mine
                if reader.eeprom[index * 40:index * 40 + 40] != mine:
                    raise AssertionError(f"thread {index} read another thread's bytes")
                if "emulated reader" not in reader.info:
                    raise AssertionError("a torn identity")

        def scan_and_read(_: int) -> None:
            for _ in range(10):
                with reader.lock:  # the card's selection and authentication are shared
                    for card in reader.scan():
                        if isinstance(card, ClassicCard):
                            card.authenticate(1, KeyType.A, DEMO_NDEF_KEY)
                            if card.read_block(4)[:2] != b"\x03\x25":
                                raise AssertionError("the NDEF TLV was not read back")

        def run(work: Callable[[int], None], index: int) -> None:
            try:
                work(index)
            except BaseException as error:  # reported by the test thread
                failures.append(error)

        threads = [threading.Thread(target=run, args=(work, i))
                   for i, work in enumerate([eeprom_and_info, eeprom_and_info, scan_and_read,
                                             scan_and_read, eeprom_and_info])]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=120)
        self.assertEqual(failures, [])


class ReaderItself(EmulatorTest):
    def test_identity_eeprom_buzzer_and_control_bit(self) -> None:
        reader = self.open_reader()
        self.assertIn("emulated reader", reader.info)
        pattern = bytes((i * 7) & 0xFF for i in range(130))
        reader.eeprom[100:230] = pattern  # more than one frame each way
        self.assertEqual(reader.eeprom[100:230], pattern)
        reader.eeprom[-1] = 0x5A
        self.assertEqual((reader.eeprom[255], reader.eeprom.read(255, 1)), (0x5A, b"\x5A"))
        self.assertEqual(len(reader.eeprom[:]), 256)
        reader.beep(2, on=0.05, off=0.05)
        reader.set_control_bit(True)
        reader.set_control_bit(False)

    def test_raw_results_and_outputs(self) -> None:
        self.open_reader(self.image("a.mfd", classic_1k(UID_A)))
        self.assertEqual(raw.TALVEX_reset(1), 0)
        self.assertEqual(raw.TALVEX_request(0x26), (0, 0x0004))
        self.assertEqual(raw.TALVEX_anticoll(0), (0, int.from_bytes(UID_A, "little")))
        self.assertEqual(raw.TALVEX_select(int.from_bytes(UID_A, "little")), (0, 0x08))
        self.assertEqual(raw.TALVEX_read(4), (0x0A, None))
        self.assertEqual(raw.TALVEX_request(0x26), (0x01, None))  # the only card is active
        result, answer = raw.TALVEX_DSFBTrans(b"\x00\xA4\x04\x00")
        self.assertEqual((result, answer), (0x01, None))  # no card speaks ISO 14443-4
        result, frame, reply = raw.mifs_senddata(b"\x00\x4F\x00")
        self.assertEqual((result, frame), (0, b"\x00\x4F\x00\xB0"))
        self.assertEqual(reply[3:3 + reply[2]], b"TALVEX emulated reader 1.0")


def run_example(args: List[str]) -> "subprocess.CompletedProcess[str]":
    """Runs python with args as a user would, against the emulated reader's demo cards."""
    env = dict(os.environ, PELLAM_LINK="emulator:demo")
    return subprocess.run([sys.executable, *args], env=env, capture_output=True, text=True,
                          timeout=60)


def readme_examples() -> List[str]:
    readme = (Path(__file__).resolve().parents[1] / "README.md").read_text()
    return re.findall(r"^```python\n(.*?)^```$", readme, re.MULTILINE | re.DOTALL)


class Example(unittest.TestCase):
    def test_every_example_of_the_readme_runs(self) -> None:
        examples = readme_examples()
        self.assertGreaterEqual(len(examples), 4)  # the fences were found
        for number, code in enumerate(examples, 1):
            with self.subTest(example=number, first_line=code.splitlines()[0]):
                done = run_example(["-c", code])
                self.assertEqual(done.returncode, 0, done.stderr)

    def test_the_example_script_runs_against_the_demo_cards(self) -> None:
        done = run_example([str(Path(__file__).resolve().parents[1] / "examples" / "scan.py")])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("ATS: 05 78 80 70 02", done.stdout)
        self.assertIn("sector 1, block 4: 03", done.stdout)


if __name__ == "__main__":
    unittest.main()
