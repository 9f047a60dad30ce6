"""Lists the cards in the field and shows a little of each: run it against the emulated reader
with its demo cards (PELLAM_LINK unset) or a real reader."""

from __future__ import annotations

import talvex
from talvex import ClassicCard, IsoDepCard, KeyType, PageCard

TRANSPORT_KEY = bytes(6 * [0xFF])
NDEF_KEY = bytes.fromhex("D3F7D3F7D3F7")


def show_classic(card: ClassicCard) -> None:
    for key in (NDEF_KEY, TRANSPORT_KEY):
        try:
            card.authenticate(1, KeyType.A, key)
        except talvex.AuthError:
            continue
        print("  sector 1, block 4:", card.read_block(4).hex(" "))
        return
    print("  sector 1: neither key opens it")


def show_pages(card: PageCard) -> None:
    print("  pages 4-7:", card.read_pages(4, 4).hex(" "))


def show_iso_dep(card: IsoDepCard) -> None:
    print("  ATS:", card.ats.hex(" "))
    _, sw = card.transceive(bytes.fromhex("00A4040007D276000085010100"))
    print(f"  NDEF application: status word {sw:04X}")


def main() -> None:
    with talvex.Reader() as reader:
        print(reader.info, "- library", reader.library_version)
        for card in reader.scan():
            print(card)
            if isinstance(card, ClassicCard):
                show_classic(card)
            elif isinstance(card, PageCard):
                show_pages(card)
            elif isinstance(card, IsoDepCard):
                show_iso_dep(card)
        reader.beep()


if __name__ == "__main__":
    main()
