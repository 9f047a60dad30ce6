// What a PC/SC client learns about a contactless card before it sends a command: the card's
// family, and the ATR that the PC/SC Part 3 supplemental document (contactless cards) builds for
// it, since a contactless card has no answer to reset of its own.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace talvex_pcsc {

using Bytes = std::vector<std::uint8_t>;

enum class CardKind {
    ClassicMini,
    Classic1K,
    Classic4K,
    PageCard,    // 7-byte UID, SAK 00: the Ultralight family
    Iso14443_4,  // SAK bit 0x20: the card speaks the block protocol
    Unknown,     // answers activation, but nothing here knows how to address its memory
};

// The family from the final SAK and the UID length, as ISO/IEC 14443-3 activation leaves them.
CardKind kind_of(std::uint8_t sak, std::size_t uid_length) noexcept;

bool is_classic(CardKind kind) noexcept;

// The storage-card ATR: 3B 8F 80 01, historical bytes 80 4F 0C, RID A0 00 00 03 06, the
// standard byte (03, ISO/IEC 14443 A part 3), two card name bytes, four RFU bytes, then TCK.
Bytes storage_card_atr(CardKind kind);

// The historical bytes of an ATS (its own length byte first), or none when the ATS is too short
// to hold any; at most 15, the most an ATR can carry.
Bytes historical_bytes(std::span<const std::uint8_t> ats);

// The ISO/IEC 14443-4 type A ATR: 3B 8n 80 01, the n historical bytes of the ATS, TCK.
Bytes iso14443_4_atr(std::span<const std::uint8_t> ats);

}  // namespace talvex_pcsc
