// The tool's view of Classic access conditions, read from the card rules' one table: only the
// translation into the tool's types and its words for the terminal live here.
#include "access.hpp"

#include <fmt/format.h>
#include <cardrules/access.hpp>
#include <cardrules/classic.hpp>

namespace talvex_tool {

namespace {

namespace rules = cardrules::access;

Allowed allowed(rules::Keys keys) noexcept {
    return {rules::allows(keys, rules::Key::A), rules::allows(keys, rules::Key::B)};
}

const char* name(Allowed k) { return k.a ? (k.b ? "AB" : "A") : (k.b ? "B" : "-"); }

}  // namespace

std::optional<std::array<std::uint8_t, 4>> decode_access(std::span<const std::uint8_t, 3> bytes) noexcept {
    const auto conditions = rules::decode(bytes);
    if (!conditions) return std::nullopt;
    return *conditions;
}

std::array<std::uint8_t, 3> encode_access(const std::array<std::uint8_t, 4>& groups) noexcept {
    return rules::encode(groups);
}

DataRights data_rights(std::uint8_t bits) noexcept {
    const auto& r = rules::data_rights(static_cast<rules::Condition>(bits & 7));
    return {allowed(r.read), allowed(r.write), allowed(r.increment), allowed(r.decrement)};
}

TrailerRights trailer_rights(std::uint8_t bits) noexcept {
    const auto& r = rules::trailer_rights(static_cast<rules::Condition>(bits & 7));
    return {allowed(r.write_key_a), allowed(r.read_access_bits), allowed(r.write_access_bits), allowed(r.read_key_b),
            allowed(r.write_key_b)};
}

bool key_b_is_data(std::uint8_t trailer_bits) noexcept {
    return rules::key_b_readable(static_cast<rules::Condition>(trailer_bits & 7));
}

std::size_t access_group(std::size_t offset_in_sector, std::size_t blocks_in_sector) noexcept {
    // The sector's first block stands in for its place on the card: only the offset matters.
    const std::size_t first = blocks_in_sector == cardrules::classic::large_sector_blocks
                                  ? cardrules::classic::first_block(cardrules::classic::small_sector_count)
                                  : 0;
    return cardrules::classic::access_group(first + offset_in_sector);
}

std::string describe_data(std::uint8_t bits) {
    const auto r = data_rights(bits);
    return fmt::format("read {}, write {}, increment {}, decrement {}", name(r.read), name(r.write), name(r.increment),
                       name(r.decrement));
}

std::string describe_trailer(std::uint8_t bits) {
    const auto r = trailer_rights(bits);
    return fmt::format("key A write {}; access bits read {} write {}; key B read {} write {}", name(r.write_key_a),
                       name(r.read_bits), name(r.write_bits), name(r.read_key_b), name(r.write_key_b));
}

}  // namespace talvex_tool
