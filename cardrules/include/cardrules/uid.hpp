// ISO/IEC 14443-3 type A identifiers: how a 4-, 7- or 10-byte UID is split over the cascade
// levels of anticollision and put together again, and what the ATQA and SAK say about it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "cardrules/result.hpp"
#include "talvex.h"

namespace cardrules::uid {

// The values come from the C header, whose callers pass them to the cascade exports; the card
// rules are where the C++ parts and the bindings' rows file read them.
// Sent in place of the first UID byte at every level that does not complete the UID.
inline constexpr std::uint8_t cascade_tag = TALVEX_CASCADE_TAG;
// The SEL byte of anticollision and select at cascade levels 1, 2 and 3.
inline constexpr std::array<std::uint8_t, 3> select_codes{TALVEX_CASCADE_LEVEL_1, TALVEX_CASCADE_LEVEL_2,
                                                          TALVEX_CASCADE_LEVEL_3};
// SAK bit 3: the UID goes on at the next cascade level.
inline constexpr std::uint8_t sak_uid_incomplete = TALVEX_SAK_UID_INCOMPLETE;
// SAK bit 6: the card speaks ISO/IEC 14443-4.
inline constexpr std::uint8_t sak_iso14443_4 = 0x20;
// The NVB of an anticollision that knows no bit of the level yet, and of a select (all 40 bits).
inline constexpr std::uint8_t nvb_none_known = TALVEX_NVB_NONE_KNOWN;

constexpr bool uid_complete(std::uint8_t sak) noexcept { return (sak & sak_uid_incomplete) == 0; }

// Levels a UID of this many bytes needs: 1, 2 or 3; 0 for a length that is no UID.
constexpr std::size_t cascade_levels(std::size_t uid_length) noexcept {
    switch (uid_length) {
        case 4:
            return 1;
        case 7:
            return 2;
        case 10:
            return 3;
        default:
            return 0;
    }
}

// ATQA bits 8 and 7: single, double or triple size; the fourth value is reserved.
inline constexpr std::uint16_t atqa_uid_size_bits = 0x00C0;
// ATQA bits 1 to 5: bit frame anticollision, of which a card sets exactly one.
inline constexpr std::uint16_t atqa_bit_frame_bits = 0x001F;

std::optional<std::size_t> length_from_atqa(std::uint16_t atqa) noexcept;

// The UID size bits of the ATQA of a card whose UID takes this many cascade levels (1 to 3).
constexpr std::uint16_t atqa_size_for_levels(std::size_t levels) noexcept {
    return static_cast<std::uint16_t>(((levels - 1) & 3U) << 6);
}

// The check byte a card sends after the four bytes of a level: their exclusive-or.
constexpr std::uint8_t level_check(std::span<const std::uint8_t, 4> bytes) noexcept {
    return static_cast<std::uint8_t>(bytes[0] ^ bytes[1] ^ bytes[2] ^ bytes[3]);
}

// The four bytes a card with this UID answers at `level` (1-based), cascade tag included.
Result<std::array<std::uint8_t, 4>> level_bytes(std::span<const std::uint8_t> uid, std::size_t level) noexcept;

// The UID from the four bytes received at each level in turn: every level but the last starts
// with the cascade tag, which is dropped. Refused: no level, more than three, a missing tag.
Result<std::vector<std::uint8_t>> assemble(std::span<const std::array<std::uint8_t, 4>> levels);

}  // namespace cardrules::uid
