// MIFARE Classic access conditions: bytes 6 to 8 of a sector trailer, decoded into the rights
// each key has on each access group.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "emulator/card.hpp"

namespace emulator {

// Which keys may do something: none, key A, key B, or either.
enum class Keys : std::uint8_t { Never = 0, A = 1, B = 2, AB = 3 };

constexpr bool allows(Keys keys, KeyType used) noexcept {
    return (static_cast<std::uint8_t>(keys) & (used == KeyType::A ? 1 : 2)) != 0;
}

struct DataRights {
    Keys read, write, increment, decrement;  // decrement also covers transfer and restore
};

struct TrailerRights {
    Keys read_key_a, write_key_a, read_access, write_access, read_key_b, write_key_b;
};

// C1 C2 C3 of one access group, as the three-bit number C1*4 + C2*2 + C3.
using AccessBits = std::uint8_t;

const DataRights& data_rights(AccessBits bits) noexcept;
const TrailerRights& trailer_rights(AccessBits bits) noexcept;

// The four groups' bits, or none when the inverted copies disagree (the sector is then locked).
std::optional<std::array<AccessBits, 4>> decode_access(std::span<const std::uint8_t, 3> bytes) noexcept;
std::array<std::uint8_t, 3> encode_access(const std::array<AccessBits, 4>& groups) noexcept;

// Key B is plain data under these trailer bits and cannot serve for authentication.
bool key_b_readable(AccessBits trailer_bits) noexcept;

}  // namespace emulator
