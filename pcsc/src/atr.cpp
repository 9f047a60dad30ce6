#include "atr.hpp"

#include <algorithm>

namespace talvex_pcsc {

namespace {

constexpr std::uint8_t standard_iso14443a_part3 = 0x03;
constexpr std::size_t max_historical = 15;

// Card name bytes of the PC/SC Part 3 registry; 00 00 where the family has no entry.
std::uint16_t card_name(cardrules::Family family) noexcept {
    switch (family) {
        case cardrules::Family::Classic1K:
            return 0x0001;
        case cardrules::Family::Classic4K:
            return 0x0002;
        case cardrules::Family::PageCard:
            return 0x0003;
        case cardrules::Family::ClassicMini:
            return 0x0026;
        default:
            break;
    }
    return 0x0000;
}

// TS and T0 TD1 TD2 (T=0 then T=1 offered, no interface bytes), the historical bytes, and TCK,
// the exclusive-or of every byte after TS.
Bytes atr_with(std::span<const std::uint8_t> historical) {
    Bytes atr;
    atr.reserve(historical.size() + 5);
    for (const std::uint8_t b : {std::uint8_t{0x3B}, static_cast<std::uint8_t>(0x80 | historical.size()),
                                 std::uint8_t{0x80}, std::uint8_t{0x01}})
        atr.push_back(b);
    for (const std::uint8_t b : historical) atr.push_back(b);
    std::uint8_t tck = 0;
    for (std::size_t i = 1; i < atr.size(); ++i) tck ^= atr[i];
    atr.push_back(tck);
    return atr;
}

}  // namespace

Bytes storage_card_atr(cardrules::Family family) {
    const std::uint16_t name = card_name(family);
    const std::uint8_t historical[] = {
        0x80,  // category: a status indicator may follow in a TLV
        0x4F,
        0x0C,  // application identifier, 12 bytes
        0xA0,
        0x00,
        0x00,
        0x03,
        0x06,                      // RID of the PC/SC workgroup
        standard_iso14443a_part3,  // standard
        static_cast<std::uint8_t>(name >> 8),
        static_cast<std::uint8_t>(name),
        0x00,
        0x00,
        0x00,
        0x00,  // RFU
    };
    return atr_with(historical);
}

Bytes historical_bytes(std::span<const std::uint8_t> ats) {
    if (ats.size() < 2 || ats[0] < 2) return {};
    // TL counts itself; interface bytes TA1, TB1, TC1 follow T0 where its bits 5 to 7 say so.
    const std::size_t length = std::min<std::size_t>(ats[0], ats.size());
    const std::uint8_t t0 = ats[1];
    const std::size_t start = 2 + ((t0 >> 4) & 1) + ((t0 >> 5) & 1) + ((t0 >> 6) & 1);
    if (start >= length) return {};
    const std::size_t count = std::min(length - start, max_historical);
    return {ats.begin() + static_cast<std::ptrdiff_t>(start), ats.begin() + static_cast<std::ptrdiff_t>(start + count)};
}

Bytes iso14443_4_atr(std::span<const std::uint8_t> ats) { return atr_with(historical_bytes(ats)); }

}  // namespace talvex_pcsc
