#include "atr.hpp"

#include <algorithm>

#include <cardrules/ats.hpp>

namespace talvex_pcsc {

namespace {

constexpr std::uint8_t standard_iso14443a_part3 = 0x03;
constexpr std::size_t max_historical = 15;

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

Bytes storage_card_atr(std::optional<cardrules::CardType> type) {
    const std::uint16_t name = type ? cardrules::row(*type).pcsc_name : 0x0000;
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
    const auto historical = cardrules::ats::historical_bytes(ats);
    return {historical.begin(),
            historical.begin() + static_cast<std::ptrdiff_t>(std::min(historical.size(), max_historical))};
}

Bytes iso14443_4_atr(std::span<const std::uint8_t> ats) { return atr_with(historical_bytes(ats)); }

}  // namespace talvex_pcsc
