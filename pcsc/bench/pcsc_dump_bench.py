#!/usr/bin/env python3
"""Dumps the emulated 1K demo card through TALVEX directly and through pcscd and the PC/SC driver,
the two in turn round after round, and prints what the PC/SC path costs per reader exchange:
from Python on both sides (the pcsc.* figures) and from C on both sides (pcsc.c_*, by
talvex_pcsc_bench).

Both dumps make the same reader exchanges: per sector, the key into the reader's slots for key
A and key B, one authentication, four block reads. The direct one calls the exports through
ctypes; the PC/SC one sends LOAD KEYS, GENERAL AUTHENTICATE and READ BINARY through pyscard to a
private pcscd. Both are driven from Python, so the difference is pcscd, its socket and the
driver. Run as root (pcscd keeps a pid file in /run/pcscd), with Debian's python3:

    /usr/bin/python3 pcsc/bench/pcsc_dump_bench.py --build build/default
"""
import argparse
import ctypes
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import pcscd_harness  # noqa: E402

# The demo card's key A of each sector (pellam/README.md).
KEYS = [bytes.fromhex(k) for k in ["A0A1A2A3A4A5", "D3F7D3F7D3F7", "A2A2A2A2A2A2", "A3A3A3A3A3A3"]] + \
       [bytes.fromhex("FFFFFFFFFFFF")] * 12
EXCHANGES_PER_SECTOR = 2 + 1 + 4  # LOAD KEYS fills two reader slots
APDUS_PER_SECTOR = 1 + 1 + 4


def direct_dump(lib):
    u8, u32 = ctypes.c_uint8, ctypes.c_uint32
    atq, snr, sak = ctypes.c_uint16(), u32(), u8()
    # A selected card ignores a wake-up: halt it first, as every new activation does.
    lib.TALVEX_halt()
    assert lib.TALVEX_request(0x52, ctypes.byref(atq)) == 0
    assert lib.TALVEX_anticoll(0, ctypes.byref(snr)) == 0
    assert lib.TALVEX_select(snr, ctypes.byref(sak)) == 0
    block = (u8 * 16)()
    start = time.perf_counter()
    for sector, key in enumerate(KEYS):
        k = (u8 * 6)(*key)
        assert lib.TALVEX_load_key(0x00, sector, k) == 0
        assert lib.TALVEX_load_key(0x04, sector, k) == 0
        assert lib.TALVEX_authentication2(0x00, sector, sector * 4) == 0
        for b in range(sector * 4, sector * 4 + 4):
            assert lib.TALVEX_read(b, block) == 0
    return time.perf_counter() - start


def pcsc_dump(scard, card, protocol):
    def send(command):
        rv, response = scard.SCardTransmit(card, protocol, list(command))
        assert rv == 0 and response[-2:] == [0x90, 0x00], (rv, response)

    start = time.perf_counter()
    for sector, key in enumerate(KEYS):
        send(bytes([0xFF, 0x82, 0x00, sector, 0x06]) + key)
        send(bytes([0xFF, 0x86, 0x00, 0x00, 0x05, 0x01, 0x00, sector * 4, 0x60, sector]))
        for b in range(sector * 4, sector * 4 + 4):
            send(bytes([0xFF, 0xB0, 0x00, b, 0x10]))
    return time.perf_counter() - start


def median_us(samples, exchanges):
    return statistics.median(samples) / exchanges * 1e6


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, help="the build folder (with lib/)")
    parser.add_argument("--pcscd", default="/usr/sbin/pcscd")
    parser.add_argument("--rounds", type=int, default=30)
    args = parser.parse_args()
    libdir = os.path.join(os.path.abspath(args.build), "lib")

    os.environ["PELLAM_LINK"] = "emulator:demo"
    lib = ctypes.CDLL(os.path.join(libdir, "libtalvex.so"))
    assert lib.TALVEX_init() == 0

    direct, pcsc = [], []
    c_figures = ""
    try:
        # Without --debug: pcscd's logging would be most of what is measured.
        with pcscd_harness.Pcscd(args.pcscd, os.path.join(libdir, "libtalvex_ifd.so"),
                                 lambda folder: "emulator:demo", debug=False) as daemon:
            from smartcard import scard
            rv, context = scard.SCardEstablishContext(scard.SCARD_SCOPE_USER)
            assert rv == 0
            for _ in range(100):
                rv, readers = scard.SCardListReaders(context, [])
                if rv == 0 and readers:
                    break
                time.sleep(0.1)
            else:
                sys.exit("pcscd never listed the reader:\n" + daemon.log())
            rv, card, protocol = scard.SCardConnect(context, readers[0], scard.SCARD_SHARE_EXCLUSIVE,
                                                    scard.SCARD_PROTOCOL_T1)
            assert rv == 0, scard.SCardGetErrorMessage(rv)
            # The two paths in turn, round after round, so that a change of load falls on both.
            for _ in range(args.rounds):
                direct.append(direct_dump(lib))
                pcsc.append(pcsc_dump(scard, card, scard.SCARD_PCI_T1))
            scard.SCardDisconnect(card, scard.SCARD_LEAVE_CARD)
            scard.SCardReleaseContext(context)
            # The same two paths with C on both sides: the Python calls above cost each side its
            # own share, which hides how much pcscd adds.
            native = os.path.join(os.path.abspath(args.build), "bin", "talvex_pcsc_bench")
            if os.path.exists(native):
                done = subprocess.run([native, str(args.rounds)], capture_output=True, text=True, timeout=600)
                if done.returncode != 0:
                    sys.exit(f"talvex_pcsc_bench failed:\n{done.stderr}")
                c_figures = done.stdout
    except pcscd_harness.Skip as skip:
        sys.exit(f"cannot run pcscd here: {skip}")

    exchanges = EXCHANGES_PER_SECTOR * len(KEYS)
    apdus = APDUS_PER_SECTOR * len(KEYS)
    per_direct, per_pcsc = median_us(direct, exchanges), median_us(pcsc, exchanges)
    ratio = statistics.median(p / d for p, d in zip(pcsc, direct))
    print(f"1K dump, {exchanges} reader exchanges, {args.rounds} rounds alternating the two paths (medians)")
    print(f"  TALVEX directly: {per_direct:7.1f} us an exchange")
    print(f"  through PC/SC:   {per_pcsc:7.1f} us an exchange, {ratio:.1f} times the direct path")
    print(f"  PC/SC's own cost: {per_pcsc - per_direct:.1f} us an exchange, "
          f"{(per_pcsc - per_direct) * exchanges / apdus:.1f} us a command APDU")
    print(f"figure pcsc.exchanges {exchanges}")
    print(f"figure pcsc.direct_us {per_direct:.1f}")
    print(f"figure pcsc.pcsc_us {per_pcsc:.1f}")
    print(f"figure pcsc.ratio {ratio:.1f}")
    print(f"figure pcsc.apdu_cost_us {(per_pcsc - per_direct) * exchanges / apdus:.1f}")
    print(c_figures, end="")


if __name__ == "__main__":
    main()
