#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

#include "cardrules/access.hpp"
#include "cardrules/mad.hpp"
#include "cases.hpp"

namespace cardrules::mad {
namespace {

using cardrules_test::bytes_of;

// The CRC catalogue's check value of this CRC-8 (over the ASCII digits 1 to 9) is 0x99.
TEST(MadCrc, CatalogueCheckValueAndEmptyInput) {
    constexpr std::string_view digits = "123456789";
    const std::vector<std::uint8_t> bytes(digits.begin(), digits.end());
    EXPECT_EQ(crc8(bytes), 0x99);
    EXPECT_EQ(crc8({}), 0xC7);
}

TEST(Mad, CasesFile) {
    const auto cases = cardrules_test::load_cases("mad.json");
    for (const auto& c : cases["cases"]) {
        const auto bytes = bytes_of(c["sector0_blocks_1_2"]);
        const auto mad = decode_v1(bytes);
        if (c.contains("error")) {
            EXPECT_FALSE(mad) << c["note"];
            continue;
        }
        ASSERT_TRUE(mad) << mad.error().reason;
        EXPECT_EQ(mad->version, c["version"].get<int>());
        EXPECT_EQ(mad->publisher_sector, c["publisher_sector"].get<std::uint8_t>());
        ASSERT_EQ(mad->aids.size(), 16u);
        for (std::size_t s = 1; s < 16; ++s)
            EXPECT_EQ(mad->aids[s].value(), std::stoul(c["aids"][s - 1].get<std::string>(), nullptr, 16)) << s;
        const auto encoded = encode_sector0(*mad);
        EXPECT_EQ(std::vector<std::uint8_t>(encoded.begin(), encoded.end()), bytes);
    }
}

// NFC formatting of a 1K: CRC 0x14, info byte 0x01, then 03 E1 for each of sectors 1 to 15.
TEST(Mad, NfcFormattedOneKilobyteCard) {
    Directory d = filled_with(ndef, 16);
    d.publisher_sector = 1;
    const auto bytes = encode_sector0(d);
    EXPECT_EQ(bytes[0], 0x14);
    EXPECT_EQ(bytes[1], 0x01);
    for (std::size_t i = 2; i < 32; i += 2) {
        EXPECT_EQ(bytes[i], 0x03) << i;
        EXPECT_EQ(bytes[i + 1], 0xE1) << i;
    }
    EXPECT_EQ(ndef.value(), 0x03E1);
    EXPECT_EQ(d.sectors_of(ndef).size(), 15u);
    EXPECT_EQ(d.sectors_of(ndef).front(), 1u);
}

TEST(Mad, VersionTwoSkipsItsOwnSectorAndRoundTrips) {
    Directory d = filled_with(ndef, 40);
    ASSERT_EQ(d.version, 2);
    d.aids[5] = card_holder;
    d.aids[20] = free_sector;
    d.publisher_sector_v2 = 17;
    const auto part0 = encode_sector0(d);
    const auto part16 = encode_sector16(d);
    // Sector 17's identifier opens block 64 after the CRC and info byte.
    EXPECT_EQ(part16[1], 17);
    EXPECT_EQ(part16[2], 0x03);
    EXPECT_EQ(part16[3], 0xE1);
    EXPECT_EQ(part16[0], crc8(std::span<const std::uint8_t>(part16).subspan(1)));
    const auto decoded = decode_v2(part0, part16);
    ASSERT_TRUE(decoded) << decoded.error().reason;
    EXPECT_EQ(decoded->aids, d.aids);
    EXPECT_EQ(decoded->publisher_sector_v2, 17);
    const auto sectors = decoded->sectors_of(ndef);
    EXPECT_EQ(sectors.size(), 40u - 2 - 2);
    EXPECT_EQ(std::count(sectors.begin(), sectors.end(), 16u), 0);
    EXPECT_EQ(std::count(sectors.begin(), sectors.end(), 5u), 0);
    EXPECT_EQ(std::count(sectors.begin(), sectors.end(), 20u), 0);
}

TEST(Mad, RefusesBadCrcAndWrongLengths) {
    const Directory d = filled_with(ndef, 40);
    auto part0 = encode_sector0(d);
    auto part16 = encode_sector16(d);
    part16[47] ^= 0x01;
    EXPECT_FALSE(decode_v2(part0, part16));
    part16[47] ^= 0x01;
    EXPECT_TRUE(decode_v2(part0, part16));
    EXPECT_FALSE(decode_v2(part0, std::span<const std::uint8_t>(part16).first(32)));
    part0[5] ^= 0x80;
    EXPECT_FALSE(decode_v1(part0));
    EXPECT_FALSE(decode_v1({}));
}

// Info byte: 0x10 and sectors past the card name no publisher.
TEST(Mad, PublisherSectorFromTheInfoByte) {
    for (const auto& [info, expected] : {std::pair<std::uint8_t, std::optional<std::uint8_t>>{0x00, std::nullopt},
                                         {0x01, 1},
                                         {0x0F, 15},
                                         {0x10, std::nullopt},
                                         {0xC5, 5},
                                         {0x20, std::nullopt}}) {
        Directory d = filled_with(free_sector, 16);
        auto bytes = encode_sector0(d);
        bytes[1] = info;
        bytes[0] = crc8(std::span<const std::uint8_t>(bytes).subspan(1));
        const auto decoded = decode_v1(bytes);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->publisher_sector, expected) << int(info);
    }
}

TEST(Mad, VersionFromTheGeneralPurposeByte) {
    EXPECT_EQ(*version_of(0xC1), 1);
    EXPECT_EQ(*version_of(0xC2), 2);
    EXPECT_EQ(*version_of(0x81), 1);
    EXPECT_FALSE(version_of(0x41));
    EXPECT_FALSE(version_of(0x80));
    EXPECT_FALSE(version_of(0xC3));
    EXPECT_FALSE(version_of(0x00));
}

// The public keys and trailers of NFC formatting, checked through the access table: the
// directory is read with the public key A and changed only with key B; NDEF sectors are open.
TEST(Mad, NfcFormattingTrailers) {
    EXPECT_EQ(public_key_a, (Key{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}));
    EXPECT_EQ(nfc_key_a, (Key{0xD3, 0xF7, 0xD3, 0xF7, 0xD3, 0xF7}));
    using access::Keys;
    const auto conditions_of = [](const std::array<std::uint8_t, 4>& trailer) {
        return *access::decode(std::span<const std::uint8_t, 3>(trailer.data(), 3));
    };
    const auto directory = conditions_of(mad_v1_access);
    EXPECT_EQ(access::data_rights(directory[1]).read, Keys::AB);
    EXPECT_EQ(access::data_rights(directory[1]).write, Keys::B);
    EXPECT_EQ(access::trailer_rights(directory[3]).write_access_bits, Keys::B);
    EXPECT_EQ(mad_v1_access[3], 0xC1);
    EXPECT_EQ(mad_v2_access[3], 0xC2);
    const auto open = conditions_of(nfc_sector_access);
    EXPECT_EQ(access::data_rights(open[0]).write, Keys::AB);
    EXPECT_EQ(nfc_sector_access[3], 0x40);
    const auto read_only = conditions_of(nfc_sector_read_only_access);
    EXPECT_EQ(access::data_rights(read_only[0]).read, Keys::AB);
    EXPECT_EQ(access::data_rights(read_only[0]).write, Keys::Never);
    EXPECT_EQ(access::trailer_rights(read_only[3]).write_access_bits, Keys::Never);
    EXPECT_EQ(nfc_sector_read_only_access[3], 0x43);
}

}  // namespace
}  // namespace cardrules::mad
