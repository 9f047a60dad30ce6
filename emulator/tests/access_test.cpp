#include <gtest/gtest.h>

#include "emulator/access.hpp"

namespace emulator {
namespace {

TEST(AccessBits, TransportConfigurationDecodes) {
    const std::array<std::uint8_t, 3> transport{0xFF, 0x07, 0x80};
    const auto groups = decode_access(transport);
    ASSERT_TRUE(groups);
    EXPECT_EQ(*groups, (std::array<AccessBits, 4>{0, 0, 0, 1}));
    EXPECT_TRUE(key_b_readable((*groups)[3]));
    EXPECT_EQ(encode_access(*groups), transport);
}

TEST(AccessBits, EveryCombinationRoundTripsAndEveryFlippedBitIsCaught) {
    for (unsigned n = 0; n < 4096; ++n) {
        const std::array<AccessBits, 4> groups{AccessBits(n & 7), AccessBits(n >> 3 & 7), AccessBits(n >> 6 & 7),
                                               AccessBits(n >> 9 & 7)};
        const auto bytes = encode_access(groups);
        ASSERT_EQ(decode_access(bytes), groups) << n;
        for (unsigned bit = 0; bit < 24; ++bit) {
            auto broken = bytes;
            broken[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
            ASSERT_FALSE(decode_access(broken)) << n << " bit " << bit;
        }
    }
}

TEST(AccessBits, KeyBIsDataOnlyWhereTheDatasheetSaysSo) {
    for (AccessBits bits = 0; bits < 8; ++bits)
        EXPECT_EQ(key_b_readable(bits), bits == 0 || bits == 1 || bits == 2) << int(bits);
}

}  // namespace
}  // namespace emulator
