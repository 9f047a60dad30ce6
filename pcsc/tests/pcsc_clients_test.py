#!/usr/bin/env python3
"""The handler under a real pcscd, driven by real PC/SC clients: pcsc_scan and pyscard.

The emulated reader holds the three demo cards; activation picks one at a time, and the test
takes cards out of the field through the emulator's out= file to reach the next, which PC/SC
clients see as removals and insertions.
"""
import argparse
import faulthandler
import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pcscd_harness  # noqa: E402

SKIP = 77
CLASSIC_UID = "D3401C7A"
ULTRALIGHT_UID = "045E219A336180"
TYPE4_UID = "047C55129B2E80"
ATR_1K = "3B8F8001804F0CA000000306030001000000006A"
ATR_ULTRALIGHT = "3B8F8001804F0CA0000003060300030000000068"
ATR_ISO14443_4 = "3B80800101"

args = None
pcscd = None
# Seconds from the reader's report of a card to its swap: inside one of pcscd's polls and across
# several, and in the middle of a client's power-up.
SWAP_DELAYS = [0.05, 0.12, 0.2, 0.35, 0.6, 1.5]


def hexs(data):
    return bytes(data).hex().upper()


def apdu(text):
    return list(bytes.fromhex(text))


class Client:
    """pyscard's PC/SC layer, the calls every PC/SC application makes."""

    def __init__(self):
        from smartcard import scard
        self.s = scard
        rv, self.context = scard.SCardEstablishContext(scard.SCARD_SCOPE_USER)
        assert rv == scard.SCARD_S_SUCCESS, scard.SCardGetErrorMessage(rv)
        self.card = None

    def reader(self, deadline=10.0):
        end = time.monotonic() + deadline
        while time.monotonic() < end:
            rv, readers = self.s.SCardListReaders(self.context, [])
            found = [r for r in readers or [] if r.startswith(pcscd_harness.READER_NAME)] if rv == 0 else []
            if found:
                return found[0]
            time.sleep(0.1)
        raise AssertionError("pcscd never listed the reader; its log:\n" + pcscd.log())

    def wait_for(self, present, deadline=10.0):
        """Waits until the slot is (or is not) holding a card; returns the reader's ATR."""
        s = self.s
        reader = self.reader()
        state = s.SCARD_STATE_UNAWARE
        end = time.monotonic() + deadline
        while time.monotonic() < end:
            rv, states = s.SCardGetStatusChange(self.context, 250, [(reader, state)])
            if rv == s.SCARD_E_TIMEOUT:
                continue
            assert rv == s.SCARD_S_SUCCESS, s.SCardGetErrorMessage(rv)
            _, state, atr = states[0]
            if bool(state & s.SCARD_STATE_PRESENT) == present:
                return hexs(atr)
            state &= ~s.SCARD_STATE_CHANGED
        raise AssertionError(f"no {'insertion' if present else 'removal'} event; pcscd's log:\n" + pcscd.log()[-4000:])

    def connect(self):
        s = self.s
        rv, self.card, protocol = s.SCardConnect(self.context, self.reader(), s.SCARD_SHARE_SHARED,
                                                 s.SCARD_PROTOCOL_T0 | s.SCARD_PROTOCOL_T1)
        assert rv == s.SCARD_S_SUCCESS, s.SCardGetErrorMessage(rv)
        self.protocol = s.SCARD_PCI_T1 if protocol == s.SCARD_PROTOCOL_T1 else s.SCARD_PCI_T0

    def send(self, text):
        rv, response = self.s.SCardTransmit(self.card, self.protocol, apdu(text))
        assert rv == self.s.SCARD_S_SUCCESS, self.s.SCardGetErrorMessage(rv)
        return hexs(response)

    def disconnect(self):
        if self.card is not None:
            self.s.SCardDisconnect(self.card, self.s.SCARD_LEAVE_CARD)
            self.card = None

    def close(self):
        self.disconnect()
        self.s.SCardReleaseContext(self.context)


def take_out(*uids):
    with open(pcscd.path("out"), "w") as f:
        f.write("\n".join(uids) + "\n")


class PcscClients(unittest.TestCase):
    def setUp(self):
        take_out()
        self.client = Client()
        self.assertEqual(self.client.wait_for(True), ATR_1K)

    def tearDown(self):
        self.client.close()

    def test_pcsc_scan_lists_the_reader_and_the_card(self):
        out = subprocess.run([args.pcsc_scan, "-t", "2"], capture_output=True, text=True, timeout=20).stdout
        self.assertIn(pcscd_harness.READER_NAME, out)
        self.assertIn("Card inserted", out)
        self.assertIn("3B 8F 80 01 80 4F 0C A0 00 00 03 06 03 00 01 00 00 00 00 6A", out)

    def test_classic_uid_keys_blocks_and_values(self):
        c = self.client
        c.connect()
        s = c.s
        self.assertEqual(s.SCardGetAttrib(c.card, s.SCARD_ATTR_ICC_PRESENCE), [s.SCARD_S_SUCCESS, [2]])
        self.assertEqual(hexs(s.SCardGetAttrib(c.card, s.SCARD_ATTR_ATR_STRING)[1]), ATR_1K)
        self.assertEqual(c.send("FFCA000000"), CLASSIC_UID + "9000")
        self.assertEqual(c.send("FFB0000810"), "6982")                      # not authenticated
        self.assertEqual(c.send("FF82000106" + "A3A3A3A3A3A3"), "9000")     # the archive's key
        self.assertEqual(c.send("FF860000050100086001"), "6300")            # does not open the purse
        self.assertEqual(c.send("FF82000206" + "A2A2A2A2A2A2"), "9000")
        self.assertEqual(c.send("FF860000050100086002"), "9000")
        purse = c.send("FFB0000810")
        self.assertEqual(purse[:8], "64000000")                             # 100, least significant first
        self.assertTrue(purse.endswith("9000"))
        # Decrement by 1 in place, which key A may do, then read the value again.
        self.assertEqual(c.send("FFC200030B" + "A109" + "800108" + "810401000000" + "00"), "C003009000" + "9000")
        self.assertEqual(c.send("FFB0000810")[:8], "63000000")
        self.assertEqual(c.send("FFD6000910" + "00" * 16), "6982")          # key A may not write there

        # Sector 1 (NDEF key A) is writable: update a block and read it back.
        self.assertEqual(c.send("FF82000306" + "D3F7D3F7D3F7"), "9000")
        self.assertEqual(c.send("FF860000050100046003"), "9000")
        data = "0123456789ABCDEFFEDCBA9876543210"
        self.assertEqual(c.send("FFD6000610" + data), "9000")
        self.assertEqual(c.send("FFB0000610"), data + "9000")
        time.sleep(1.0)  # pcscd polls presence meanwhile: the session and its authentication stay
        self.assertEqual(c.send("FFB0000610"), data + "9000")

    def test_reader_attributes_that_clients_read(self):
        c = self.client
        c.connect()
        s = c.s

        def attribute(tag):
            rv, value = s.SCardGetAttrib(c.card, tag)
            self.assertEqual(rv, s.SCARD_S_SUCCESS, s.SCardGetErrorMessage(rv))
            return bytes(value)

        def dword(tag):
            value = attribute(tag)
            self.assertEqual(len(value), 4)
            return int.from_bytes(value, sys.byteorder)

        self.assertEqual(attribute(s.SCARD_ATTR_VENDOR_IFD_SERIAL_NO), b"TALVEX emulated reader 1.0\0")
        self.assertEqual(dword(s.SCARD_ATTR_VENDOR_IFD_VERSION) >> 16, 0x0105)
        self.assertEqual(dword(s.SCARD_ATTR_MAXINPUT), 60)
        self.assertEqual(dword(s.SCARD_ATTR_CHANNEL_ID), 0x00F00000)  # an emulated link: vendor-defined
        rv, features = s.SCardControl(c.card, s.SCARD_CTL_CODE(3400), [])
        self.assertEqual((rv, features), (s.SCARD_S_SUCCESS, []))
        c.disconnect()
        # Clients ask for the features before any card, in direct mode, with the field empty too.
        take_out(CLASSIC_UID, ULTRALIGHT_UID, TYPE4_UID)
        c.wait_for(False)
        rv, direct, _ = s.SCardConnect(c.context, c.reader(), s.SCARD_SHARE_DIRECT, 0)
        self.assertEqual(rv, s.SCARD_S_SUCCESS, s.SCardGetErrorMessage(rv))
        try:
            self.assertEqual(s.SCardControl(direct, s.SCARD_CTL_CODE(3400), []), [s.SCARD_S_SUCCESS, []])
            rv, value = s.SCardGetAttrib(direct, s.SCARD_ATTR_MAXINPUT)
            self.assertEqual((rv, bytes(value)), (s.SCARD_S_SUCCESS, (60).to_bytes(4, sys.byteorder)))
        finally:
            s.SCardDisconnect(direct, s.SCARD_LEAVE_CARD)

    def test_removal_and_insertion_events_walk_through_the_cards(self):
        c = self.client
        take_out(CLASSIC_UID)
        self.assertEqual(c.wait_for(False), "")
        self.assertEqual(c.wait_for(True), ATR_ULTRALIGHT)
        c.connect()
        self.assertEqual(c.send("FFCA000000"), ULTRALIGHT_UID + "9000")
        self.assertEqual(c.send("FFB0000304"), "E1100600" + "9000")         # capability container
        pages = c.send("FFB0000410")
        self.assertEqual(pages[:4], "0317")                                 # an NDEF TLV, 23 bytes
        self.assertIn(b"example.com/talvex".hex().upper(), pages[:-4] + c.send("FFB0000810")[:-4])
        c.disconnect()

        take_out(CLASSIC_UID, ULTRALIGHT_UID)
        self.assertEqual(c.wait_for(False), "")
        self.assertEqual(c.wait_for(True), ATR_ISO14443_4)
        c.connect()
        self.assertEqual(c.send("FFCA000000"), TYPE4_UID + "9000")
        self.assertEqual(c.send("00A4040007D276000085010100"), "9000")      # the NDEF application
        self.assertEqual(c.send("00A4000C02E104"), "9000")
        message = c.send("00B0000030")
        self.assertIn(b"Type 4 card".hex().upper(), message)
        self.assertTrue(message.endswith("9000"))
        c.disconnect()

        take_out(CLASSIC_UID, ULTRALIGHT_UID, TYPE4_UID)
        self.assertEqual(c.wait_for(False), "")
        take_out()
        self.assertEqual(c.wait_for(True), ATR_1K)

    # With the Classic card out the Ultralight wins activation, and the other way round: one
    # write of the out= file swaps one card for the other, with no empty field in between. Each
    # swap has to reach the event loop as a removal and an insertion, however it falls between
    # pcscd's polls and the client's calls.
    SWAPS = [(CLASSIC_UID, ULTRALIGHT_UID, ATR_ULTRALIGHT), (ULTRALIGHT_UID, CLASSIC_UID, ATR_1K)]

    def swap(self, step):
        out, uid, atr = self.SWAPS[step % 2]
        take_out(out)
        return uid, atr

    def test_a_card_swap_is_a_removal_and_an_insertion_at_any_delay(self):
        c = self.client
        for step, delay in enumerate(SWAP_DELAYS):
            with self.subTest(delay=delay):
                time.sleep(delay)
                _, atr = self.swap(step)
                self.assertEqual(c.wait_for(False, deadline=2.5), "")
                self.assertEqual(c.wait_for(True, deadline=2.5), atr)
        if len(SWAP_DELAYS) % 2:
            self.swap(len(SWAP_DELAYS))
            c.wait_for(False, deadline=2.5)
            c.wait_for(True, deadline=2.5)

    def test_a_connect_right_after_a_swap_reaches_the_new_card(self):
        c = self.client
        for step, delay in enumerate([0.0, 0.1, 0.3, 1.5]):
            with self.subTest(delay=delay):
                time.sleep(delay)
                uid, atr = self.swap(step)
                end = time.monotonic() + 5
                while True:
                    rv, c.card, protocol = c.s.SCardConnect(c.context, c.reader(), c.s.SCARD_SHARE_SHARED,
                                                             c.s.SCARD_PROTOCOL_T0 | c.s.SCARD_PROTOCOL_T1)
                    if rv == c.s.SCARD_S_SUCCESS:
                        c.protocol = c.s.SCARD_PCI_T1 if protocol == c.s.SCARD_PROTOCOL_T1 else c.s.SCARD_PCI_T0
                        if c.send("FFCA000000") == uid + "9000":
                            break
                        c.disconnect()
                    else:
                        c.card = None
                    self.assertLess(time.monotonic(), end, "no connect to the new card within 5 s: "
                                    + c.s.SCardGetErrorMessage(rv))
                    time.sleep(0.05)
                c.disconnect()
                self.assertEqual(c.wait_for(True, deadline=2.5), atr)
        take_out()
        c.wait_for(True, deadline=5)


def main():
    global args, pcscd
    parser = argparse.ArgumentParser()
    parser.add_argument("--handler", required=True)
    parser.add_argument("--pcscd", default="/usr/sbin/pcscd")
    parser.add_argument("--pcsc-scan", default="pcsc_scan")
    parser.add_argument("--time-limit", type=int, default=120, help="seconds for the whole run")
    args, rest = parser.parse_known_args()

    def out_of_time(*_):
        raise TimeoutError(f"the run took longer than {args.time_limit} s")

    signal.signal(signal.SIGALRM, out_of_time)
    signal.alarm(args.time_limit)
    # A client call that never returns holds the alarm's exception back (pcsc-lite retries the
    # interrupted wait): past a grace period the run ends anyway, with every thread's stack, and
    # pcscd goes with it.
    faulthandler.dump_traceback_later(args.time_limit + 15, exit=True)
    try:
        with pcscd_harness.Pcscd(args.pcscd, args.handler,
                                 lambda folder: f"emulator:demo,out={os.path.join(folder, 'out')}") as daemon:
            pcscd = daemon
            tests = unittest.defaultTestLoader.loadTestsFromTestCase(PcscClients)
            result = unittest.TextTestRunner(verbosity=2).run(tests)
            if not result.wasSuccessful():
                print("--- pcscd's log, last lines ---\n" + daemon.log()[-6000:])
            return 0 if result.wasSuccessful() else 1
    except pcscd_harness.Skip as skip:
        print("skipped:", skip)
        return SKIP
    finally:
        signal.alarm(0)
        faulthandler.cancel_dump_traceback_later()


if __name__ == "__main__":
    sys.exit(main())
