// The answer to select (ISO/IEC 14443-4): TL counts itself, T0 says which of the interface bytes
// TA, TB and TC follow and gives FSCI; the historical bytes take the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace cardrules::ats {

inline constexpr std::uint8_t ta_present = 0x10;
inline constexpr std::uint8_t tb_present = 0x20;
inline constexpr std::uint8_t tc_present = 0x40;
// FWI when the ATS has no TB.
inline constexpr unsigned default_fwi = 4;
// FSCI when the ATS has no T0 (a card frame of 32 bytes).
inline constexpr unsigned default_fsci = 2;
// TA(1): the bit that asks for the same divisor both ways; DS 2, 4, 8 (card to reader) are bits
// 5 to 7, DR 2, 4, 8 (reader to card) bits 1 to 3.
inline constexpr std::uint8_t ta_same_divisor = 0x80;
// TC(1): the card takes a CID, a NAD.
inline constexpr std::uint8_t tc_cid = 0x02;
inline constexpr std::uint8_t tc_nad = 0x01;

// TA(1), TB(1) or TC(1) (`which` is its presence bit in T0), when T0 announces it and the ATS
// holds it.
constexpr std::optional<std::uint8_t> interface_byte(std::span<const std::uint8_t> ats, std::uint8_t which) noexcept {
    if (ats.size() < 2 || ats[0] < 2 || !(ats[1] & which)) return std::nullopt;
    std::size_t at = 2;
    for (const std::uint8_t before : {ta_present, tb_present})
        if (before < which && (ats[1] & before)) ++at;
    if (at >= ats.size() || at >= ats[0]) return std::nullopt;
    return ats[at];
}

// The frame waiting integer: the upper nibble of TB, or 4 when TB is absent or cut off.
constexpr unsigned frame_waiting_integer(std::span<const std::uint8_t> ats) noexcept {
    const auto tb = interface_byte(ats, tb_present);
    return tb ? *tb >> 4 : default_fwi;
}

// The frame size integer: the lower nibble of T0, or 2 when T0 is absent.
constexpr unsigned frame_size_integer(std::span<const std::uint8_t> ats) noexcept {
    if (ats.size() < 2 || ats[0] < 2) return default_fsci;
    return ats[1] & 0x0Fu;
}

// The historical bytes: past T0 and the interface bytes it announces, up to TL or the end of the
// bytes given, whichever comes first; empty for an ATS too short to hold any.
constexpr std::span<const std::uint8_t> historical_bytes(std::span<const std::uint8_t> ats) noexcept {
    if (ats.size() < 2 || ats[0] < 2) return {};
    const std::size_t length = ats[0] < ats.size() ? ats[0] : ats.size();
    const std::uint8_t t0 = ats[1];
    const std::size_t start =
        2 + ((t0 & ta_present) ? 1 : 0) + ((t0 & tb_present) ? 1 : 0) + ((t0 & tc_present) ? 1 : 0);
    if (start >= length) return {};
    return ats.subspan(start, length - start);
}

}  // namespace cardrules::ats
