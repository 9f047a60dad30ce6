// ATRs as PC/SC Part 3 builds them, checked against the ATRs that clients' ATR tables list for
// these cards.
#include <gtest/gtest.h>

#include "atr.hpp"

namespace talvex_pcsc {
namespace {

TEST(StorageCardAtr, CarriesTheStandardAndCardNameOfEachFamily) {
    const Bytes head{0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00, 0x03, 0x06, 0x03};
    struct Case {
        std::optional<cardrules::CardType> type;
        std::uint8_t name_high, name_low, tck;
    };
    using cardrules::CardType;
    for (const auto& c : {Case{CardType::Classic1K, 0x00, 0x01, 0x6A}, Case{CardType::Classic4K, 0x00, 0x02, 0x69},
                          Case{CardType::Ultralight, 0x00, 0x03, 0x68}, Case{CardType::ClassicMini, 0x00, 0x26, 0x4D},
                          Case{CardType::UltralightC, 0x00, 0x3A, 0x51}, Case{CardType::Shc1102, 0x00, 0x00, 0x6B},
                          Case{std::nullopt, 0x00, 0x00, 0x6B}}) {
        Bytes expected = head;
        expected.insert(expected.end(), {c.name_high, c.name_low, 0x00, 0x00, 0x00, 0x00, c.tck});
        EXPECT_EQ(storage_card_atr(c.type), expected) << (c.type ? cardrules::row(*c.type).id : "none");
    }
}

TEST(Iso14443_4Atr, TakesTheHistoricalBytesAfterTheInterfaceBytesOfTheAts) {
    struct Case {
        Bytes ats, historical;
    };
    const Case cases[] = {
        {{0x05, 0x78, 0x80, 0x70, 0x02}, {}},            // TA1 TB1 TC1, nothing after
        {{0x06, 0x75, 0x77, 0x81, 0x02, 0x80}, {0x80}},  // TA1 TB1 TC1 present
        {{0x04, 0x00, 0xAB, 0xCD}, {0xAB, 0xCD}},        // no interface bytes
        {{0x05, 0x21, 0x44, 0xC1, 0xC2}, {0xC1, 0xC2}},  // TB1 only
        {{0x07, 0x78, 0x80, 0x70, 0x02, 0x4A}, {0x4A}},  // TL beyond what arrived
        {{0x01}, {}},                                    // TL alone
        {{}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(historical_bytes(c.ats), c.historical);
        Bytes atr{0x3B, static_cast<std::uint8_t>(0x80 | c.historical.size()), 0x80, 0x01};
        atr.insert(atr.end(), c.historical.begin(), c.historical.end());
        std::uint8_t tck = 0;
        for (std::size_t i = 1; i < atr.size(); ++i) tck ^= atr[i];
        atr.push_back(tck);
        EXPECT_EQ(iso14443_4_atr(c.ats), atr);
    }
    EXPECT_EQ(iso14443_4_atr(Bytes{0x05, 0x78, 0x80, 0x70, 0x02}), (Bytes{0x3B, 0x80, 0x80, 0x01, 0x01}));
}

TEST(Iso14443_4Atr, KeepsAtMostFifteenHistoricalBytes) {
    Bytes ats{20, 0x00};
    for (std::uint8_t i = 0; i < 18; ++i) ats.push_back(i);
    const Bytes historical = historical_bytes(ats);
    ASSERT_EQ(historical.size(), 15u);
    EXPECT_EQ(historical.front(), 0);
    EXPECT_EQ(iso14443_4_atr(ats)[1], 0x8F);
}

}  // namespace
}  // namespace talvex_pcsc
