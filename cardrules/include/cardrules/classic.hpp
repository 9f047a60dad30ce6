// Classic cards: memory layout of the Mini, 1K, 2K and 4K, and the value-block format.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "cardrules/result.hpp"

namespace cardrules::classic {

enum class Size : std::uint8_t { Mini, K1, K2, K4 };

inline constexpr std::size_t block_size = 16;
// Sectors 0 to 31 have 4 blocks; the 4K adds sectors 32 to 39 of 16 blocks each.
inline constexpr std::size_t small_sector_count = 32;
inline constexpr std::size_t small_sector_blocks = 4;
inline constexpr std::size_t large_sector_blocks = 16;

constexpr std::size_t sector_count(Size size) noexcept {
    switch (size) {
        case Size::Mini:
            return 5;
        case Size::K1:
            return 16;
        case Size::K2:
            return 32;
        case Size::K4:
            return 40;
    }
    return 0;
}

constexpr std::size_t blocks_in_sector(std::size_t sector) noexcept {
    return sector < small_sector_count ? small_sector_blocks : large_sector_blocks;
}

constexpr std::size_t first_block(std::size_t sector) noexcept {
    return sector < small_sector_count
               ? sector * small_sector_blocks
               : small_sector_count * small_sector_blocks + (sector - small_sector_count) * large_sector_blocks;
}

constexpr std::size_t trailer_block(std::size_t sector) noexcept {
    return first_block(sector) + blocks_in_sector(sector) - 1;
}

// The layouts share their start, so the sector of a block does not depend on the card size.
constexpr std::size_t sector_of_block(std::size_t block) noexcept {
    constexpr std::size_t small_blocks = small_sector_count * small_sector_blocks;
    return block < small_blocks ? block / small_sector_blocks
                                : small_sector_count + (block - small_blocks) / large_sector_blocks;
}

constexpr bool is_trailer(std::size_t block) noexcept { return block == trailer_block(sector_of_block(block)); }

constexpr std::size_t block_count(Size size) noexcept {
    const std::size_t sectors = sector_count(size);
    return first_block(sectors - 1) + blocks_in_sector(sectors - 1);
}

constexpr std::size_t byte_count(Size size) noexcept { return block_count(size) * block_size; }

// A sector trailer: key A, the access bits (3 bytes) and the general purpose byte, key B.
inline constexpr std::size_t key_size = 6;
inline constexpr std::size_t trailer_key_a = 0;
inline constexpr std::size_t trailer_access_bits = 6;
inline constexpr std::size_t trailer_general_purpose_byte = 9;
inline constexpr std::size_t trailer_key_b = 10;

// Whether a byte of a trailer is part of key A or key B.
constexpr bool is_trailer_key_byte(std::size_t offset) noexcept {
    return (offset >= trailer_key_a && offset < trailer_key_a + key_size) ||
           (offset >= trailer_key_b && offset < trailer_key_b + key_size);
}

// The access group (0 to 2 for data, 3 for the trailer) that governs a block. In a 16-block
// sector one group covers five blocks: 0-4, 5-9, 10-14.
constexpr std::size_t access_group(std::size_t block) noexcept {
    const std::size_t sector = sector_of_block(block);
    const std::size_t offset = block - first_block(sector);
    if (sector < small_sector_count) return offset;
    return offset == large_sector_blocks - 1 ? 3 : offset / 5;
}

// The size whose memory has this many bytes (320, 1024, 2048, 4096), if any.
std::optional<Size> size_of_bytes(std::size_t bytes) noexcept;
// "Mini", "1K", "2K", "4K".
std::string_view size_name(Size size) noexcept;

// A value block holds a signed 32-bit value three times (plain, inverted, plain, least
// significant byte first) and an address byte four times (plain, inverted, plain, inverted).
struct Value {
    std::int32_t value = 0;
    std::uint8_t address = 0;
    friend bool operator==(const Value&, const Value&) = default;
};

std::array<std::uint8_t, block_size> encode_value_block(std::int32_t value, std::uint8_t address) noexcept;
// The value and address, or the reason the block is not in the value format.
Result<Value> decode_value_block(std::span<const std::uint8_t, block_size> block) noexcept;
bool is_value_block(std::span<const std::uint8_t, block_size> block) noexcept;

}  // namespace cardrules::classic
