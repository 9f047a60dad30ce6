// What a PC/SC client learns about a contactless card before it sends a command: the ATR that the PC/SC Part 3
// supplemental document (contactless cards) builds for it, since a contactless card has no answer to reset of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <cardrules/card_types.hpp>

namespace talvex_pcsc {

using Bytes = std::vector<std::uint8_t>;

// The storage-card ATR: 3B 8F 80 01, historical bytes 80 4F 0C, RID A0 00 00 03 06, the
// standard byte (03, ISO/IEC 14443 A part 3), the card name bytes of the type's row (00 00 for
// none), four RFU bytes, then TCK.
Bytes storage_card_atr(std::optional<cardrules::CardType> type);

// The historical bytes of an ATS (its own length byte first), or none when the ATS is too short
// to hold any; at most 15, the most an ATR can carry.
Bytes historical_bytes(std::span<const std::uint8_t> ats);

// The ISO/IEC 14443-4 type A ATR: 3B 8n 80 01, the n historical bytes of the ATS, TCK.
Bytes iso14443_4_atr(std::span<const std::uint8_t> ats);

}  // namespace talvex_pcsc
