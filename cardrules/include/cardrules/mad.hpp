// The Classic application directory (MAD v1 in sector 0, v2 adding sector 16 on cards of more
// than 16 sectors), and the public keys and access bits NFC Forum's Classic mapping writes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "cardrules/result.hpp"

namespace cardrules::mad {

// An application identifier: function cluster code and application code. On the card the
// application code comes first, so the NDEF identifier reads 03 E1 and is written 0x03E1.
struct Aid {
    std::uint8_t application_code = 0;
    std::uint8_t function_cluster = 0;

    // The two bytes in card order read as one number: 0x03E1 for NDEF.
    constexpr std::uint16_t value() const noexcept {
        return static_cast<std::uint16_t>(application_code << 8 | function_cluster);
    }
    static constexpr Aid from_value(std::uint16_t v) noexcept {
        return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    }
    friend constexpr bool operator==(const Aid&, const Aid&) = default;
};

// Administration codes (function cluster 0x00).
inline constexpr Aid free_sector{0x00, 0x00};
inline constexpr Aid defect_sector{0x01, 0x00};
inline constexpr Aid reserved_sector{0x02, 0x00};
inline constexpr Aid additional_directory{0x03, 0x00};
inline constexpr Aid card_holder{0x04, 0x00};
inline constexpr Aid not_applicable{0x05, 0x00};
// NFC Forum cluster 0xE1, application 0x03.
inline constexpr Aid ndef{0x03, 0xE1};

using Key = std::array<std::uint8_t, 6>;
// Public keys of the standard, known to every reader: not secrets.
inline constexpr Key public_key_a{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
inline constexpr Key nfc_key_a{0xD3, 0xF7, 0xD3, 0xF7, 0xD3, 0xF7};

// Trailer bytes 6 to 9 (access bits and general purpose byte) the Classic mapping writes.
// Directory sectors: read with key A, written with key B.
inline constexpr std::array<std::uint8_t, 4> mad_v1_access{0x78, 0x77, 0x88, 0xC1};
inline constexpr std::array<std::uint8_t, 4> mad_v2_access{0x78, 0x77, 0x88, 0xC2};
// NDEF sectors: data open to both keys (or read only), trailer written with key B.
inline constexpr std::array<std::uint8_t, 4> nfc_sector_access{0x7F, 0x07, 0x88, 0x40};
inline constexpr std::array<std::uint8_t, 4> nfc_sector_read_only_access{0x07, 0x8F, 0x0F, 0x43};

// CRC-8 of the directory: polynomial x^8+x^4+x^3+x^2+1 (0x1D), preset 0xC7, no final inversion.
std::uint8_t crc8(std::span<const std::uint8_t> data) noexcept;

// The general purpose byte (trailer byte 9 of sector 0): bit 7 says a directory is present,
// bits 1-0 give its version. The version (1 or 2), or why there is none.
Result<int> version_of(std::uint8_t general_purpose_byte) noexcept;

struct Directory {
    int version = 1;
    // Sector of the card publisher, from the info byte, if it names one.
    std::optional<std::uint8_t> publisher_sector;
    std::optional<std::uint8_t> publisher_sector_v2;
    // aids[s] for sector s: 16 entries (v1) or 40 (v2). The directory's own sectors (0, and 16 in
    // v2) hold free_sector.
    std::vector<Aid> aids;

    // Sectors holding this application, in ascending order.
    std::vector<std::size_t> sectors_of(Aid aid) const;
};

// Blocks 1 and 2 of sector 0 (32 bytes) for v1; for v2 also blocks 0 to 2 of sector 16 (48
// bytes). A wrong CRC or a wrong length is refused.
Result<Directory> decode_v1(std::span<const std::uint8_t> sector0_blocks_1_2);
Result<Directory> decode_v2(std::span<const std::uint8_t> sector0_blocks_1_2,
                            std::span<const std::uint8_t> sector16_blocks_0_2);

// Blocks 1 and 2 of sector 0, with the CRC.
std::array<std::uint8_t, 32> encode_sector0(const Directory& directory) noexcept;
// Blocks 0 to 2 of sector 16 (v2), with the CRC.
std::array<std::uint8_t, 48> encode_sector16(const Directory& directory) noexcept;

// A directory of `sector_count` sectors (16 for v1, 32 or 40 for v2) whose every other sector
// holds `aid`, as NFC Forum formatting leaves a card.
Directory filled_with(Aid aid, std::size_t sector_count);

}  // namespace cardrules::mad
