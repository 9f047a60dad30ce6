#include <gtest/gtest.h>

#include <utility>

#include "cardrules/hex.hpp"

namespace cardrules {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Hex, ParsesEitherCaseWithOrWithoutSeparators) {
    const struct {
        const char* text;
        Bytes bytes;
    } cases[] = {
        {"", {}},
        {"00", {0x00}},
        {"a0A1ff", {0xA0, 0xA1, 0xFF}},
        {"A0 A1 A2", {0xA0, 0xA1, 0xA2}},
        {"  d3:f7-D3\tf7 ", {0xD3, 0xF7, 0xD3, 0xF7}},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_hex(c.text);
        ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().reason;
        EXPECT_EQ(*parsed, c.bytes) << c.text;
    }
}

TEST(Hex, RefusesOddLengthsGarbageAndSplitBytesWithTheirOffset) {
    const struct {
        const char* text;
        std::size_t offset;
    } cases[] = {{"0", 0}, {"A0A", 2}, {"A0 G1", 3}, {"0x12", 1}, {"A 0", 1}, {"A0\n", 2}, {"\xC3\xA4", 0}};
    for (const auto& c : cases) {
        const auto parsed = parse_hex(c.text);
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_FALSE(parsed.error().reason.empty());
        EXPECT_EQ(parsed.error().offset, c.offset) << c.text;
    }
}

// File formats that store bare digit pairs take nothing else, not even a separator.
TEST(Hex, DigitsOnlyRefusesSeparatorsAndTakesSingleBytes) {
    ASSERT_TRUE(parse_hex_digits("a0A1ff"));
    EXPECT_EQ(*parse_hex_digits("a0A1ff"), (Bytes{0xA0, 0xA1, 0xFF}));
    EXPECT_TRUE(parse_hex_digits("") && parse_hex_digits("")->empty());
    for (const char* bad : {"A0 A1", "A0:A1", "A0A", "A0-", " A0", "G0"}) EXPECT_FALSE(parse_hex_digits(bad)) << bad;
    EXPECT_EQ(parse_hex_digits("A0 A1").error().offset, 2u);

    EXPECT_EQ(parse_hex_byte('f', 'F'), 0xFF);
    EXPECT_EQ(parse_hex_byte('0', '9'), 0x09);
    EXPECT_EQ(parse_hex_byte('9', 'a'), 0x9A);
    // The neighbours of each digit range in ASCII.
    const std::pair<char, char> not_digits[] = {{'g', '0'}, {'0', 'G'}, {' ', '0'}, {'/', '0'},
                                                {'0', ':'}, {'@', 'A'}, {'`', 'a'}};
    for (const auto& [h, l] : not_digits) EXPECT_FALSE(parse_hex_byte(h, l)) << h << l;
}

TEST(Hex, FormatsUpperCaseCompactOrSpaced) {
    const Bytes bytes{0x0A, 0xBC, 0x00, 0xFF};
    EXPECT_EQ(to_hex(bytes), "0ABC00FF");
    EXPECT_EQ(to_hex_spaced(bytes), "0A BC 00 FF");
    EXPECT_EQ(to_hex_spaced(bytes, ':'), "0A:BC:00:FF");
    EXPECT_EQ(to_hex(Bytes{}), "");
    EXPECT_EQ(to_hex_spaced(Bytes{}), "");
}

}  // namespace
}  // namespace cardrules
