#include <gtest/gtest.h>

#include <string>

#include "cardrules/card_kind.hpp"
#include "cases.hpp"

namespace cardrules {
namespace {

std::uint16_t hex16(const std::string& s) { return static_cast<std::uint16_t>(std::stoul(s, nullptr, 16)); }

TEST(CardKind, CasesFile) {
    const auto cases = cardrules_test::load_cases("card_kind.json");
    ASSERT_FALSE(cases["cases"].empty());
    for (const auto& c : cases["cases"]) {
        const auto kind =
            card_kind(hex16(c["atqa"]), static_cast<std::uint8_t>(hex16(c["sak"])), c["uid_length"].get<std::size_t>());
        const std::string label = "ATQA " + c["atqa"].get<std::string>() + " SAK " + c["sak"].get<std::string>();
        EXPECT_EQ(family_id(kind.family), c["family"].get<std::string>()) << label;
        EXPECT_EQ(kind.iso14443_4, c["iso14443_4"].get<bool>()) << label;
        EXPECT_EQ(kind.uid_incomplete, c.value("uid_incomplete", false)) << label;
        EXPECT_EQ(describe(kind), c["name"].get<std::string>()) << label;
    }
}

// SAK values of the identification procedure, with the memory a reader may use.
TEST(CardKind, SakTableOfTheIdentificationProcedure) {
    const struct {
        std::uint8_t sak;
        std::optional<classic::Size> memory;
        bool iso14443_4;
    } rows[] = {
        {0x09, classic::Size::Mini, false}, {0x08, classic::Size::K1, false}, {0x19, classic::Size::K2, false},
        {0x18, classic::Size::K4, false},   {0x10, classic::Size::K2, false}, {0x11, classic::Size::K4, false},
        {0x28, classic::Size::K1, true},    {0x38, classic::Size::K4, true},  {0x20, std::nullopt, true},
    };
    for (const auto& row : rows) {
        for (const std::size_t uid : {4u, 7u}) {
            const auto kind = card_kind(uid == 4 ? 0x0004 : 0x0044, row.sak, uid);
            EXPECT_EQ(classic_size(kind.family), row.memory) << int(row.sak);
            EXPECT_EQ(kind.iso14443_4, row.iso14443_4) << int(row.sak);
            EXPECT_TRUE(kind.known());
        }
    }
}

// Whatever the SAK, bit 3 set means the UID is not complete and nothing else may be concluded.
TEST(CardKind, IncompleteUidOverridesEverything) {
    for (unsigned sak = 0; sak < 256; ++sak) {
        if (!(sak & 0x04)) continue;
        const auto kind = card_kind(0x0044, static_cast<std::uint8_t>(sak), 7);
        EXPECT_TRUE(kind.uid_incomplete) << sak;
        EXPECT_EQ(kind.family, Family::None) << sak;
        EXPECT_FALSE(kind.iso14443_4) << sak;
    }
}

TEST(CardKind, SakZeroIsDecidedByUidSize) {
    EXPECT_EQ(card_kind(0x0044, 0x00, 7).family, Family::PageCard);
    EXPECT_EQ(card_kind(0x0004, 0x00, 4).family, Family::Shc1102);
    // The UID length wins over an ATQA that disagrees with it.
    EXPECT_EQ(card_kind(0x0004, 0x00, 7).family, Family::PageCard);
    EXPECT_EQ(card_kind(0x0044, 0x00, 4).family, Family::Shc1102);
    EXPECT_FALSE(card_kind(0x0084, 0x00, 0).known());
    EXPECT_FALSE(card_kind(0x00C4, 0x00, 0).known());
}

TEST(CardKind, ClassicFamiliesReportTheirLayout) {
    EXPECT_TRUE(card_kind(0x0004, 0x28, 4).is_classic());
    EXPECT_FALSE(card_kind(0x0344, 0x20, 7).is_classic());
    EXPECT_FALSE(card_kind(0x0044, 0x00, 7).is_classic());
    EXPECT_EQ(classic_size(Family::PageCard), std::nullopt);
}

}  // namespace
}  // namespace cardrules
