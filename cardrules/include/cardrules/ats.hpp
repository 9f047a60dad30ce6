// The answer to select (ISO/IEC 14443-4): TL counts itself, T0 says which of the interface bytes
// TA, TB and TC follow and gives FSCI; the historical bytes take the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace cardrules::ats {

inline constexpr std::uint8_t ta_present = 0x10;
inline constexpr std::uint8_t tb_present = 0x20;
inline constexpr std::uint8_t tc_present = 0x40;
// FWI when the ATS has no TB.
inline constexpr unsigned default_fwi = 4;

// The frame waiting integer: the upper nibble of TB, or 4 when TB is absent or cut off.
constexpr unsigned frame_waiting_integer(std::span<const std::uint8_t> ats) noexcept {
    if (ats.size() < 2 || !(ats[1] & tb_present)) return default_fwi;
    const std::size_t tb = (ats[1] & ta_present) ? 3 : 2;
    return tb < ats.size() ? ats[tb] >> 4 : default_fwi;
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
