#include <gtest/gtest.h>

#include "access.hpp"

namespace talvex_tool {
namespace {

struct AccessCase {
    std::array<std::uint8_t, 3> bytes;
    std::array<std::uint8_t, 4> groups;
};

class AccessBits : public ::testing::TestWithParam<AccessCase> {};

TEST_P(AccessBits, DecodeAndEncodeAgree) {
    const auto& c = GetParam();
    const auto groups = decode_access(c.bytes);
    ASSERT_TRUE(groups);
    EXPECT_EQ(*groups, c.groups);
    EXPECT_EQ(encode_access(c.groups), c.bytes);
}

INSTANTIATE_TEST_SUITE_P(Trailers, AccessBits,
                         ::testing::Values(AccessCase{{0xFF, 0x07, 0x80}, {0, 0, 0, 1}},  // transport
                                           AccessCase{{0x7F, 0x07, 0x88}, {0, 0, 0, 3}},  // key B guards
                                           AccessCase{{0x08, 0x70, 0xFF}, {7, 7, 7, 3}},  // nobody reads data
                                           AccessCase{{0x78, 0x77, 0x88}, {4, 4, 4, 3}}));

TEST(AccessBits, InconsistentCopiesAreRefused) {
    for (std::array<std::uint8_t, 3> bad :
         {std::array<std::uint8_t, 3>{0xFF, 0xFF, 0xFF}, {0xFF, 0x07, 0x81}, {0x00, 0x00, 0x00}})
        EXPECT_FALSE(decode_access(bad)) << int(bad[0]) << " " << int(bad[1]) << " " << int(bad[2]);
}

TEST(AccessBits, RightsFollowTheDatasheetTable) {
    EXPECT_TRUE(data_rights(0).write.a);
    EXPECT_FALSE(data_rights(4).write.a);
    EXPECT_TRUE(data_rights(4).write.b);
    EXPECT_TRUE(data_rights(6).increment.b);
    EXPECT_FALSE(data_rights(6).increment.a);
    EXPECT_FALSE(data_rights(7).read.any());
    EXPECT_TRUE(key_b_is_data(1));
    EXPECT_FALSE(key_b_is_data(3));
    EXPECT_FALSE(trailer_rights(3).write_key_a.a);
    EXPECT_TRUE(trailer_rights(3).write_key_a.b);
    EXPECT_EQ(describe_data(4), "read AB, write B, increment -, decrement -");
}

TEST(AccessBits, GroupsOfLargeSectors) {
    EXPECT_EQ(access_group(2, 4), 2u);
    EXPECT_EQ(access_group(3, 4), 3u);
    EXPECT_EQ(access_group(4, 16), 0u);
    EXPECT_EQ(access_group(5, 16), 1u);
    EXPECT_EQ(access_group(14, 16), 2u);
    EXPECT_EQ(access_group(15, 16), 3u);
}

}  // namespace
}  // namespace talvex_tool
