#include "access.hpp"

#include <fmt/format.h>

namespace talvex_tool {

namespace {

constexpr Allowed never{false, false}, key_a{true, false}, key_b{false, true}, both{true, true};

const char* name(Allowed k) { return k.a ? (k.b ? "AB" : "A") : (k.b ? "B" : "-"); }

}  // namespace

std::optional<std::array<std::uint8_t, 4>> decode_access(std::span<const std::uint8_t, 3> b) noexcept {
    const unsigned c1 = b[1] >> 4, c2 = b[2] & 0x0Fu, c3 = b[2] >> 4;
    const unsigned not_c1 = b[0] & 0x0Fu, not_c2 = b[0] >> 4, not_c3 = b[1] & 0x0Fu;
    if ((c1 ^ not_c1) != 0x0F || (c2 ^ not_c2) != 0x0F || (c3 ^ not_c3) != 0x0F) return std::nullopt;
    std::array<std::uint8_t, 4> groups{};
    for (unsigned g = 0; g < 4; ++g)
        groups[g] = static_cast<std::uint8_t>(((c1 >> g) & 1u) << 2 | ((c2 >> g) & 1u) << 1 | ((c3 >> g) & 1u));
    return groups;
}

std::array<std::uint8_t, 3> encode_access(const std::array<std::uint8_t, 4>& groups) noexcept {
    unsigned c1 = 0, c2 = 0, c3 = 0;
    for (unsigned g = 0; g < 4; ++g) {
        c1 |= ((groups[g] >> 2) & 1u) << g;
        c2 |= ((groups[g] >> 1) & 1u) << g;
        c3 |= (groups[g] & 1u) << g;
    }
    return {static_cast<std::uint8_t>((~c2 & 0x0Fu) << 4 | (~c1 & 0x0Fu)),
            static_cast<std::uint8_t>(c1 << 4 | (~c3 & 0x0Fu)), static_cast<std::uint8_t>(c3 << 4 | c2)};
}

DataRights data_rights(std::uint8_t bits) noexcept {
    // Rows C1 C2 C3 = 000 to 111, as the card's datasheet tabulates them.
    static constexpr DataRights table[8] = {
        {both, both, both, both},    {both, never, never, both}, {both, never, never, never},
        {key_b, key_b, never, never}, {both, key_b, never, never}, {key_b, never, never, never},
        {both, key_b, key_b, both},  {never, never, never, never},
    };
    return table[bits & 7];
}

TrailerRights trailer_rights(std::uint8_t bits) noexcept {
    static constexpr TrailerRights table[8] = {
        {key_a, key_a, never, key_a, key_a}, {key_a, key_a, key_a, key_a, key_a},
        {never, key_a, never, key_a, never}, {key_b, both, key_b, never, key_b},
        {key_b, both, never, never, key_b},  {never, both, key_b, never, never},
        {never, both, never, never, never},  {never, both, never, never, never},
    };
    return table[bits & 7];
}

bool key_b_is_data(std::uint8_t trailer_bits) noexcept { return trailer_rights(trailer_bits).read_key_b.any(); }

std::size_t access_group(std::size_t offset_in_sector, std::size_t blocks_in_sector) noexcept {
    if (offset_in_sector + 1 == blocks_in_sector) return 3;
    return blocks_in_sector == 4 ? offset_in_sector : std::min<std::size_t>(offset_in_sector / 5, 2);
}

std::string describe_data(std::uint8_t bits) {
    const auto r = data_rights(bits);
    return fmt::format("read {}, write {}, increment {}, decrement {}", name(r.read), name(r.write),
                       name(r.increment), name(r.decrement));
}

std::string describe_trailer(std::uint8_t bits) {
    const auto r = trailer_rights(bits);
    return fmt::format("key A write {}; access bits read {} write {}; key B read {} write {}", name(r.write_key_a),
                       name(r.read_bits), name(r.write_bits), name(r.read_key_b), name(r.write_key_b));
}

}  // namespace talvex_tool
