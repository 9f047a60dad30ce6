#include "emulator/access.hpp"

namespace emulator {

namespace {

using enum Keys;

// Indexed by C1*4 + C2*2 + C3, as the MIFARE Classic datasheets tabulate them.
constexpr std::array<DataRights, 8> data_table{{
    /* 000 */ {AB, AB, AB, AB},
    /* 001 */ {AB, Never, Never, AB},
    /* 010 */ {AB, Never, Never, Never},
    /* 011 */ {B, B, Never, Never},
    /* 100 */ {AB, B, Never, Never},
    /* 101 */ {B, Never, Never, Never},
    /* 110 */ {AB, B, B, AB},
    /* 111 */ {Never, Never, Never, Never},
}};

// Key A read, key A write, access bits read, access bits write, key B read, key B write.
constexpr std::array<TrailerRights, 8> trailer_table{{
    /* 000 */ {Never, A, A, Never, A, A},
    /* 001 */ {Never, A, A, A, A, A},
    /* 010 */ {Never, Never, A, Never, A, Never},
    /* 011 */ {Never, B, AB, B, Never, B},
    /* 100 */ {Never, B, AB, Never, Never, B},
    /* 101 */ {Never, Never, AB, B, Never, Never},
    /* 110 */ {Never, Never, AB, Never, Never, Never},
    /* 111 */ {Never, Never, AB, Never, Never, Never},
}};

}  // namespace

const DataRights& data_rights(AccessBits bits) noexcept { return data_table[bits & 7]; }
const TrailerRights& trailer_rights(AccessBits bits) noexcept { return trailer_table[bits & 7]; }

bool key_b_readable(AccessBits trailer_bits) noexcept {
    return trailer_rights(trailer_bits).read_key_b != Never;
}

std::optional<std::array<AccessBits, 4>> decode_access(std::span<const std::uint8_t, 3> b) noexcept {
    const unsigned c1 = b[1] >> 4, c2 = b[2] & 0x0F, c3 = b[2] >> 4;
    const unsigned n1 = b[0] & 0x0F, n2 = b[0] >> 4, n3 = b[1] & 0x0F;
    if ((c1 ^ n1) != 0x0F || (c2 ^ n2) != 0x0F || (c3 ^ n3) != 0x0F) return std::nullopt;
    std::array<AccessBits, 4> groups{};
    for (unsigned g = 0; g < 4; ++g)
        groups[g] = static_cast<AccessBits>((((c1 >> g) & 1) << 2) | (((c2 >> g) & 1) << 1) | ((c3 >> g) & 1));
    return groups;
}

std::array<std::uint8_t, 3> encode_access(const std::array<AccessBits, 4>& groups) noexcept {
    unsigned c1 = 0, c2 = 0, c3 = 0;
    for (unsigned g = 0; g < 4; ++g) {
        c1 |= ((groups[g] >> 2) & 1u) << g;
        c2 |= ((groups[g] >> 1) & 1u) << g;
        c3 |= (groups[g] & 1u) << g;
    }
    return {static_cast<std::uint8_t>(((~c2 & 0x0F) << 4) | (~c1 & 0x0F)),
            static_cast<std::uint8_t>((c1 << 4) | (~c3 & 0x0F)),
            static_cast<std::uint8_t>((c3 << 4) | c2)};
}

}  // namespace emulator
