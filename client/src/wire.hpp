// How the exports carry card serial numbers: four bytes as one number, the first byte least
// significant.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>

#include "talvex/keys.hpp"

namespace talvex::wire {

// The reader's key mode byte: bit 0x04 chooses key B; the other bits, a key set, stay 0.
constexpr std::uint8_t key_mode(KeyType type) noexcept { return type == KeyType::A ? 0x00 : 0x04; }

// RATS parameter: FSDI 5, frames of up to 64 bytes, which the reader's own frames cannot exceed;
// CID 0.
inline constexpr std::uint8_t rats_parameter = 0x50;

// Requests that find no card before a field counts as empty: a request whose reply was lost is
// sent again to the cards it already woke, which then keep quiet until the next one.
inline constexpr int empty_field_probes = 2;

inline std::uint32_t serial_of(std::span<const std::uint8_t, 4> bytes) noexcept {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

inline std::array<std::uint8_t, 4> bytes_of(std::uint32_t serial) noexcept {
    return {static_cast<std::uint8_t>(serial), static_cast<std::uint8_t>(serial >> 8),
            static_cast<std::uint8_t>(serial >> 16), static_cast<std::uint8_t>(serial >> 24)};
}

}  // namespace talvex::wire

namespace talvex {
inline std::size_t strnlen_bounded(const char* text, std::size_t room) noexcept {
    const void* zero = std::memchr(text, 0, room);
    return zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - text) : room;
}
}  // namespace talvex
