#include <gtest/gtest.h>

#include "cardrules/classic.hpp"
#include "cardrules/default_keys.hpp"
#include "cases.hpp"

namespace cardrules::classic {
namespace {

using cardrules_test::bytes_of;

// The memory organisation the datasheets draw: sectors of 4 blocks, and on the 4K eight more
// sectors of 16 blocks from block 128.
TEST(ClassicGeometry, SizesAsTheDatasheetsGiveThem) {
    const struct {
        Size size;
        std::size_t sectors, blocks, bytes;
    } cases[] = {
        {Size::Mini, 5, 20, 320}, {Size::K1, 16, 64, 1024}, {Size::K2, 32, 128, 2048}, {Size::K4, 40, 256, 4096}};
    for (const auto& c : cases) {
        EXPECT_EQ(sector_count(c.size), c.sectors) << size_name(c.size);
        EXPECT_EQ(block_count(c.size), c.blocks) << size_name(c.size);
        EXPECT_EQ(byte_count(c.size), c.bytes) << size_name(c.size);
        EXPECT_EQ(size_of_bytes(c.bytes), c.size);
    }
    EXPECT_FALSE(size_of_bytes(0));
    EXPECT_FALSE(size_of_bytes(1023));
    EXPECT_FALSE(size_of_bytes(4096 + 16));
}

TEST(ClassicGeometry, SectorsBlocksAndTrailersAtTheLayoutsEdges) {
    const struct {
        std::size_t sector, first, trailer, blocks;
    } cases[] = {{0, 0, 3, 4},      {1, 4, 7, 4},       {4, 16, 19, 4},     {15, 60, 63, 4},
                 {31, 124, 127, 4}, {32, 128, 143, 16}, {33, 144, 159, 16}, {39, 240, 255, 16}};
    for (const auto& c : cases) {
        EXPECT_EQ(first_block(c.sector), c.first) << c.sector;
        EXPECT_EQ(trailer_block(c.sector), c.trailer) << c.sector;
        EXPECT_EQ(blocks_in_sector(c.sector), c.blocks) << c.sector;
        EXPECT_EQ(sector_of_block(c.first), c.sector);
        EXPECT_EQ(sector_of_block(c.trailer), c.sector);
        EXPECT_TRUE(is_trailer(c.trailer));
        EXPECT_FALSE(is_trailer(c.first));
    }
}

TEST(ClassicGeometry, EveryBlockBelongsToExactlyOneSectorInOrder) {
    std::size_t trailers = 0;
    for (std::size_t block = 0; block < 256; ++block) {
        const std::size_t sector = sector_of_block(block);
        ASSERT_GE(block, first_block(sector));
        ASSERT_LE(block, trailer_block(sector));
        trailers += is_trailer(block) ? 1 : 0;
    }
    EXPECT_EQ(trailers, 40u);
}

// Small sectors: one group per block. Large sectors: blocks 0-4, 5-9 and 10-14 share a group.
TEST(ClassicGeometry, AccessGroupOfEachBlock) {
    const struct {
        std::size_t block, group;
    } cases[] = {{0, 0},   {1, 1},   {2, 2},   {3, 3},   {62, 2},  {127, 3}, {128, 0}, {132, 0},
                 {133, 1}, {137, 1}, {138, 2}, {142, 2}, {143, 3}, {255, 3}, {254, 2}, {240, 0}};
    for (const auto& c : cases) EXPECT_EQ(access_group(c.block), c.group) << c.block;
}

TEST(ValueBlock, CasesFileDecodesAndEncodes) {
    const auto cases = cardrules_test::load_cases("value_block.json");
    for (const auto& c : cases["cases"]) {
        const auto bytes = bytes_of(c["block"]);
        ASSERT_EQ(bytes.size(), block_size);
        const std::span<const std::uint8_t, block_size> block(bytes.data(), block_size);
        const auto decoded = decode_value_block(block);
        if (c.contains("error")) {
            EXPECT_FALSE(decoded) << c["block"];
            EXPECT_FALSE(is_value_block(block));
            EXPECT_FALSE(decoded.error().reason.empty());
            continue;
        }
        ASSERT_TRUE(decoded) << c["block"] << ": " << decoded.error().reason;
        EXPECT_EQ(decoded->value, c["value"].get<std::int32_t>());
        EXPECT_EQ(decoded->address, c["address"].get<std::uint8_t>());
        const auto encoded = encode_value_block(c["value"].get<std::int32_t>(), c["address"].get<std::uint8_t>());
        EXPECT_EQ(std::vector<std::uint8_t>(encoded.begin(), encoded.end()), bytes);
    }
}

TEST(ValueBlock, EverySingleBitFlipIsCaught) {
    const auto good = encode_value_block(-123456, 0x42);
    for (std::size_t bit = 0; bit < 128; ++bit) {
        auto bad = good;
        bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        EXPECT_FALSE(is_value_block(bad)) << bit;
    }
}

// A key search tries these in order, three exchanges a wrong key: the transport key first, then
// the public keys of NFC Forum's Classic mapping, and no key twice.
TEST(DefaultKeys, TransportAndPublicKeysFirstAndNoneTwice) {
    const DefaultKey transport{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const DefaultKey directory{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
    const DefaultKey nfc{0xD3, 0xF7, 0xD3, 0xF7, 0xD3, 0xF7};
    EXPECT_EQ(default_keys[0], transport);
    EXPECT_EQ(default_keys[1], directory);
    EXPECT_EQ(default_keys[2], nfc);
    for (std::size_t i = 0; i < default_keys.size(); ++i)
        for (std::size_t j = i + 1; j < default_keys.size(); ++j)
            EXPECT_NE(default_keys[i], default_keys[j]) << "keys " << i << " and " << j;
}

}  // namespace
}  // namespace cardrules::classic
