#include <gtest/gtest.h>

#include <vector>

#include "cardrules/uid.hpp"

namespace cardrules::uid {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Level = std::array<std::uint8_t, 4>;

// UIDs laid over the cascade levels as ISO/IEC 14443-3 draws them: CT uid0 uid1 uid2 at each
// level that does not complete the UID, the last four bytes at the final one.
struct CascadeCase {
    Bytes uid;
    std::vector<Level> levels;
};
const CascadeCase cascade_cases[] = {
    {{0x11, 0x22, 0x33, 0x44}, {{0x11, 0x22, 0x33, 0x44}}},
    {{0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}, {{0x88, 0x04, 0xA1, 0xB2}, {0xC3, 0xD4, 0xE5, 0xF6}}},
    {{0x04, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09},
     {{0x88, 0x04, 0x01, 0x02}, {0x88, 0x03, 0x04, 0x05}, {0x06, 0x07, 0x08, 0x09}}},
    // A last level may start with the tag's value: only the levels before it carry the tag.
    {{0x04, 0xA1, 0xB2, 0x88, 0x00, 0x00, 0x01}, {{0x88, 0x04, 0xA1, 0xB2}, {0x88, 0x00, 0x00, 0x01}}},
};

TEST(Uid, LevelsAsTheStandardDrawsThemBothWays) {
    for (const auto& c : cascade_cases) {
        ASSERT_EQ(cascade_levels(c.uid.size()), c.levels.size());
        for (std::size_t level = 1; level <= c.levels.size(); ++level) {
            const auto bytes = level_bytes(c.uid, level);
            ASSERT_TRUE(bytes) << bytes.error().reason;
            EXPECT_EQ(*bytes, c.levels[level - 1]) << c.uid.size() << " bytes, level " << level;
        }
        const auto uid = assemble(c.levels);
        ASSERT_TRUE(uid) << uid.error().reason;
        EXPECT_EQ(*uid, c.uid);
    }
}

TEST(Uid, RefusesWhatIsNoUidOrNoLevel) {
    for (const std::size_t length : {0u, 3u, 5u, 8u, 11u}) {
        EXPECT_EQ(cascade_levels(length), 0u) << length;
        EXPECT_FALSE(level_bytes(Bytes(length, 0x01), 1)) << length;
    }
    const Bytes seven{1, 2, 3, 4, 5, 6, 7};
    EXPECT_FALSE(level_bytes(seven, 0));
    EXPECT_FALSE(level_bytes(seven, 3));
    EXPECT_FALSE(assemble(std::vector<Level>{}));
    EXPECT_FALSE(assemble(std::vector<Level>(4, Level{0x88, 1, 2, 3})));
    const std::vector<Level> untagged{{0x04, 0xA1, 0xB2, 0xC3}, {0xD4, 0xE5, 0xF6, 0x07}};
    EXPECT_FALSE(assemble(untagged));
}

// The check byte of a level: 88 04 A1 B2 gives 0x9F; all four equal bytes cancel to 0.
TEST(Uid, LevelCheckIsTheExclusiveOrOfTheFourBytes) {
    EXPECT_EQ(level_check(Level{0x88, 0x04, 0xA1, 0xB2}), 0x9F);
    EXPECT_EQ(level_check(Level{0x11, 0x22, 0x33, 0x44}), 0x44);
    EXPECT_EQ(level_check(Level{0x5A, 0x5A, 0x5A, 0x5A}), 0x00);
}

TEST(Uid, AtqaSizeBitsAndSakCompletion) {
    EXPECT_EQ(length_from_atqa(0x0004), 4u);
    EXPECT_EQ(length_from_atqa(0x0044), 7u);
    EXPECT_EQ(length_from_atqa(0x0344), 7u);
    EXPECT_EQ(length_from_atqa(0x0084), 10u);
    EXPECT_EQ(length_from_atqa(0x00C4), std::nullopt);
    // Bits outside 0x00C0 say nothing about the size.
    EXPECT_EQ(length_from_atqa(0xFF3F), 4u);
    // The size bits a card of 1, 2 and 3 levels answers: 0004, 0044 and 0084 above.
    EXPECT_EQ(atqa_size_for_levels(1), 0x0000);
    EXPECT_EQ(atqa_size_for_levels(2), 0x0040);
    EXPECT_EQ(atqa_size_for_levels(3), 0x0080);
    for (std::size_t levels = 1; levels <= 3; ++levels)
        EXPECT_EQ(length_from_atqa(static_cast<std::uint16_t>(atqa_size_for_levels(levels) | 0x0004)),
                  std::size_t{levels * 3 + 1});
    EXPECT_TRUE(uid_complete(0x08));
    EXPECT_TRUE(uid_complete(0x20));
    EXPECT_FALSE(uid_complete(0x04));
    EXPECT_FALSE(uid_complete(0x24));
}

}  // namespace
}  // namespace cardrules::uid
