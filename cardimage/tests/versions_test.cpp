// The layouts that other tools have written over the years, read as the card they describe.
#include "test_support.hpp"

#include <gtest/gtest.h>

namespace cardimage {
namespace {

using test::bytes;

// Pages 0 to 2 hold the UID 04 11 22 33 44 55 66 with its check bytes BF and 44.
std::string pages_text(std::size_t count) {
    std::string out = "Page 0: 04 11 22 BF\nPage 1: 33 44 55 66\nPage 2: 44 48 00 00\n";
    for (std::size_t page = 3; page < count; ++page)
        out += "Page " + std::to_string(page) + ": 0" + std::to_string(page % 10) + " 00 00 00\n";
    return out;
}

std::string blocks_text(std::size_t count,
                        const std::string& block0 = "01 02 03 04 04 08 04 00 00 00 00 00 00 00 00 00") {
    std::string out;
    for (std::size_t block = 0; block < count; ++block) {
        out +=
            "Block " + std::to_string(block) + ": " +
            (block == 0 ? block0
                        : std::string("00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 0") + std::to_string(block % 10)) +
            "\n";
    }
    return out;
}

struct FlipperFile {
    const char* what;
    std::string text;
    Family family;
    std::uint16_t atqa;
    std::size_t uid_size;
};

void PrintTo(const FlipperFile& file, std::ostream* os) { *os << file.what; }

class FlipperVersions : public testing::TestWithParam<FlipperFile> {};

TEST_P(FlipperVersions, ReadAsTheCardTheyDescribe) {
    const FlipperFile& file = GetParam();
    const Image image = from_text(file.text, Format::FlipperNfc, "card.nfc");
    EXPECT_EQ(image.family, file.family);
    EXPECT_EQ(image.atqa, file.atqa);
    EXPECT_EQ(image.uid.size(), file.uid_size);
    EXPECT_EQ(image.memory.size(), memory_size(file.family));
    // Written again, the current layout reads back as the same card.
    const Image again = from_text(to_text(image, Format::FlipperNfc), Format::FlipperNfc, "again.nfc");
    EXPECT_EQ(again.family, image.family);
    EXPECT_EQ(again.atqa, image.atqa);
    EXPECT_EQ(again.uid, image.uid);
    EXPECT_EQ(again.memory, image.memory);
    EXPECT_EQ(again.known, image.known);
}

const std::string kV2 = "Filetype: Flipper NFC device\nVersion: 2\n";
const std::string kV3 = "Filetype: Flipper NFC device\nVersion: 3\n";
const std::string kV4 = "Filetype: Flipper NFC device\nVersion: 4\n";
const std::string kPageUid = "UID: 04 11 22 33 44 55 66\n";

INSTANTIATE_TEST_SUITE_P(
    Layouts, FlipperVersions,
    testing::Values(
        // Version 2 keeps the ATQA least significant byte first.
        FlipperFile{"v2 classic 1K",
                    kV2 +
                        "Device type: Mifare Classic\nUID: 01 02 03 04\nATQA: 04 00\nSAK: 08\n"
                        "Mifare Classic type: 1K\nData format version: 2\n" +
                        blocks_text(64),
                    Family::Classic1K, 0x0004, 4},
        FlipperFile{"v2 classic without data format version",
                    kV2 +
                        "Device type: Mifare Classic\nUID: 01 02 03 04\nATQA: 02 00\nSAK: 18\n"
                        "Mifare Classic type: 4K\n" +
                        blocks_text(256),
                    Family::Classic4K, 0x0002, 4},
        FlipperFile{"v2 ultralight",
                    kV2 + "Device type: Mifare Ultralight\n" + kPageUid +
                        "ATQA: 44 00\nSAK: 00\n"
                        "Data format version: 1\nPages total: 16\n" +
                        pages_text(16),
                    Family::Ultralight, 0x0044, 7},
        FlipperFile{"v2 ultralight EV1 by its device type",
                    kV2 + "Device type: Mifare Ultralight 11\n" + kPageUid + "ATQA: 44 00\nSAK: 00\nPages total: 20\n" +
                        pages_text(20),
                    Family::UltralightEv1_11, 0x0044, 7},
        FlipperFile{"v3 ntag216",
                    kV3 + "Device type: NTAG216\n" + kPageUid +
                        "ATQA: 00 44\nSAK: 00\n"
                        "Data format version: 1\nMifare version: 00 04 04 02 01 00 13 03\n"
                        "Pages total: 231\nPages read: 231\n" +
                        pages_text(231),
                    Family::Ntag216, 0x0044, 7},
        FlipperFile{
            "v3 ntag203",
            kV3 + "Device type: NTAG203\n" + kPageUid + "ATQA: 00 44\nSAK: 00\nPages total: 42\n" + pages_text(42),
            Family::Ntag203, 0x0044, 7},
        FlipperFile{"v3 ultralight of 41 pages",
                    kV3 + "Device type: Mifare Ultralight\n" + kPageUid + "ATQA: 00 44\nSAK: 00\nPages total: 41\n" +
                        pages_text(41),
                    Family::UltralightEv1_21, 0x0044, 7},
        FlipperFile{"v3 uid only", kV3 + "Device type: UID\nUID: 01 02 03 04\nATQA: 00 04\nSAK: 08\n",
                    Family::Classic1K, 0x0004, 4},
        FlipperFile{"v4 plus 2K with a 7-byte uid",
                    kV4 +
                        "Device type: Mifare Classic\nUID: 04 11 22 33 44 55 66\nATQA: 00 44\nSAK: 19\n"
                        "Mifare Classic type: Plus 2K\nData format version: 2\n" +
                        blocks_text(128, "04 11 22 33 44 55 66 08 44 00 00 00 00 00 00 00"),
                    Family::Classic2K, 0x0044, 7},
        FlipperFile{"v4 10-byte uid",
                    kV4 + "Device type: ISO14443-3A\nUID: 01 02 03 04 05 06 07 08 09 0A\n"
                          "ATQA: 00 48\nSAK: 08\n",
                    Family::Classic1K, 0x0048, 10},
        FlipperFile{"v4 ultralight C",
                    kV4 + "Device type: NTAG/Ultralight\n" + kPageUid +
                        "ATQA: 00 44\nSAK: 00\n"
                        "Data format version: 2\nNTAG/Ultralight type: Mifare Ultralight C\n"
                        "Pages total: 48\nPages read: 44\n" +
                        pages_text(44),
                    Family::UltralightC, 0x0044, 7},
        FlipperFile{"v4 with BOM and CRLF",
                    "\xEF\xBB\xBF"
                    "Filetype: Flipper NFC device\r\nVersion: 4\r\nDevice type: NTAG/Ultralight\r\n"
                    "UID: 04 11 22 33 44 55 66\r\nATQA: 00 44\r\nSAK: 00\r\nNTAG/Ultralight type: NTAG213\r\n"
                    "Pages total: 45\r\nPages read: 45\r\n" +
                        pages_text(45),
                    Family::Ntag213, 0x0044, 7}));

TEST(FlipperVersions, TwoKIsWrittenUnderFlippersName) {
    Image image = test::counting_image(Family::Classic2K);
    EXPECT_NE(to_text(image, Format::FlipperNfc).find("\nMifare Classic type: Plus 2K\n"), std::string::npos);
}

TEST(FlipperVersions, NtagOfTheSizeOfAnEv1IsToldByItsVersion) {
    const std::string text = kV4 + "Device type: NTAG/Ultralight\n" + kPageUid +
                             "ATQA: 00 44\nSAK: 00\n"
                             "NTAG/Ultralight type: Mifare Ultralight 11\nMifare version: 00 04 04 01 01 00 0B 03\n"
                             "Pages total: 20\nPages read: 20\n" +
                             pages_text(20);
    const Image image = from_text(text, Format::FlipperNfc, "n.nfc");
    EXPECT_EQ(image.family, Family::Ntag210);
    EXPECT_EQ(image.version, bytes({0x00, 0x04, 0x04, 0x01, 0x01, 0x00, 0x0B, 0x03}));
    // Flipper has no name for it and files it under the EV1 of its size.
    EXPECT_NE(to_text(image, Format::FlipperNfc).find("NTAG/Ultralight type: Mifare Ultralight 11\n"),
              std::string::npos);
}

TEST(FlipperVersions, KeyBNeverFoundIsUnknownAndSaysWhereABadByteIs) {
    std::string blocks = blocks_text(20);
    const std::string trailer = "Block 3: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 03";
    blocks.replace(blocks.find(trailer), trailer.size(), "Block 3: FF FF FF FF FF FF FF 07 80 69 ?? ?? ?? ?? ?? ??");
    const std::string header = kV4 +
                               "Device type: Mifare Classic\nUID: 01 02 03 04\nATQA: 00 04\nSAK: 09\n"
                               "Mifare Classic type: MINI\nData format version: 2\n";
    const Image image = from_text(header + blocks, Format::FlipperNfc, "k.nfc");
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(image.known[3 * 16 + i], i < 10) << i;

    std::string bad = header + blocks;
    bad.replace(bad.find("?? ?? ?? ??\n"), 2, "?X");
    try {
        (void)from_text(bad, Format::FlipperNfc, "k.nfc");
        FAIL();
    } catch (const ImageError& error) {
        EXPECT_EQ(error.line(), 12u);
        EXPECT_NE(error.reason().find("Block 3"), std::string::npos);
    }
}

// proxmark3's page dumps: the header before the pages, in both layouts it has used.
TEST(ProxmarkPageDump, HeaderOfEitherLayoutIsTakenOff) {
    Image card = test::counting_image(Family::Ntag213);
    const auto header_pages = bytes({0x04, 0x11, 0x22, 0x88 ^ 0x04 ^ 0x11 ^ 0x22, 0x33, 0x44, 0x55, 0x66,
                                     0x33 ^ 0x44 ^ 0x55 ^ 0x66, 0x48, 0x00, 0x00});
    std::copy(header_pages.begin(), header_pages.end(), card.memory.begin());
    card.uid = bytes({0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
    card.version = bytes({0x00, 0x04, 0x04, 0x02, 0x01, 0x00, 0x0F, 0x03});
    card.signature.assign(32, 0x5A);
    card.counters = {{0x010203, 0xBD}, {0, 0}, {7, 0}};
    card.tbo = bytes({0x01, 0x02, 0x03});

    const std::string bin = to_text(card, Format::ProxmarkBin);
    ASSERT_EQ(bin.size(), 56u + 180u);
    EXPECT_EQ(static_cast<std::uint8_t>(bin[11]), 44);  // the last page number
    EXPECT_EQ(bin.substr(44, 4), std::string("\x03\x02\x01\xBD", 4));
    for (const Format format : {Format::ProxmarkBin, Format::Eml, Format::ProxmarkJson, Format::FlipperNfc}) {
        SCOPED_TRACE(format_name(format));
        const Image back = from_text(to_text(card, format), format, "d");
        EXPECT_EQ(back.family, Family::Ntag213);
        EXPECT_EQ(back.memory, card.memory);
        EXPECT_EQ(back.version, card.version);
        EXPECT_EQ(back.signature, card.signature);
        EXPECT_EQ(back.counters, card.counters);
        if (format != Format::FlipperNfc) {
            EXPECT_EQ(back.tbo, card.tbo);
        }
    }
    EXPECT_FALSE(losses(card, Format::Raw).empty());
    EXPECT_TRUE(losses(card, Format::ProxmarkBin).empty());

    // The older layout: version, TBO, three tearing flags, PACK, TBO1, signature.
    std::string old(48, '\0');
    old.replace(0, 8, std::string("\x00\x04\x04\x02\x01\x00\x0F\x03", 8));
    old[10] = '\xBD';
    old.replace(16, 32, std::string(32, '\x5A'));
    const std::string pages = bin.substr(56);
    const Image from_old = from_text(old + pages, Format::ProxmarkBin, "old.bin");
    EXPECT_EQ(from_old.family, Family::Ntag213);
    EXPECT_EQ(from_old.signature, card.signature);
    EXPECT_EQ(from_old.counters[0].tearing, 0xBD);
    EXPECT_EQ(from_old.memory, card.memory);
}

TEST(ProxmarkJson, PageCardFieldsAsProxmarkNamesThem) {
    Image card = test::counting_image(Family::Ultralight);
    card.memory = from_text(test::read_bytes(test::data_file("MifareUltralight.mfd")), Format::Raw, "u").memory;
    card.uid = bytes({0x04, 0x1A, 0x74, 0xD9, 0xA1, 0x25, 0x81});
    card.signature.assign(32, 0x11);
    const std::string json = to_text(card, Format::ProxmarkJson);
    for (const char* key : {"\"Version\"", "\"TBO_0\"", "\"TBO_1\"", "\"Signature\"", "\"Counter0\"", "\"Tearing2\""}) {
        EXPECT_NE(json.find(key), std::string::npos) << key;
    }
    EXPECT_EQ(from_text(json, Format::ProxmarkJson, "u.json").signature, card.signature);
}

TEST(ProxmarkJson, ClassicFileTypesOldAndNew) {
    for (const char* type : {"mfcard", "mfc v2"}) {
        std::string json =
            "{\"Created\": \"proxmark3\", \"FileType\": \"" + std::string(type) +
            "\", \"Card\": {\"UID\": \"01020304050607\", \"ATQA\": \"4400\", \"SAK\": \"08\"}, \"blocks\": {";
        for (int block = 0; block < 128; ++block) {
            const std::string data = block == 0       ? "01020304050607" + std::string(18, '0')
                                     : block % 4 == 3 ? "FFFFFFFFFFFFFF078069FFFFFFFFFFFF"
                                                      : std::string(32, '0');
            json += (block ? ", " : "") + std::string("\"") + std::to_string(block) + "\": \"" + data + "\"";
        }
        json += "}}";
        const Image image = from_text("\xEF\xBB\xBF" + json, Format::ProxmarkJson, "c.json");
        EXPECT_EQ(image.family, Family::Classic2K) << type;
        EXPECT_EQ(image.uid.size(), 7u);
        EXPECT_EQ(image.atqa, 0x0044);
    }
}

TEST(MctDump, SectorsUnknownBytesAndDeadSectors) {
    std::string text = "+Sector: 0\n01020304040804000000000000000000\n" + std::string(32, '0') + "\n" +
                       std::string(32, '0') +
                       "\n------------FF078069------------\n+Sector: 1\n*No keys found or dead sector\n";
    for (int sector = 2; sector < 16; ++sector) {
        text += "+Sector: " + std::to_string(sector) + "\n";
        for (int block = 0; block < 4; ++block) text += std::string(32, block == 3 ? 'F' : '0') + "\n";
    }
    const Image image = from_text(text, Format::Mct, "d.mct");
    EXPECT_EQ(image.family, Family::Classic1K);
    EXPECT_EQ(image.uid, bytes({0x01, 0x02, 0x03, 0x04}));
    EXPECT_FALSE(image.known[3 * 16]);
    EXPECT_TRUE(image.known[3 * 16 + 6]);
    EXPECT_EQ(image.memory[3 * 16 + 7], 0x07);
    for (std::size_t i = 4 * 16; i < 8 * 16; ++i) EXPECT_FALSE(image.known[i]);
    // Written again: the sector that was not read keeps no block lines.
    const Image back = from_text(to_text(image, Format::Mct), Format::Mct, "again.mct");
    EXPECT_EQ(back.known, image.known);
    EXPECT_EQ(back.memory, image.memory);

    // Old versions called the file .dump: its content tells it from a raw image.
    const test::TempDir dir;
    save(image, dir.path() / "old.dump", Format::Mct);
    EXPECT_EQ(load(dir.path() / "old.dump").known, image.known);
}

TEST(MctDump, RefusalsNameTheLine) {
    const std::string block = std::string(32, '0') + "\n";
    const std::string text = "+Sector: 0\n" + block + std::string(31, '0') + "G\n" + block + block;
    try {
        (void)from_text(text, Format::Mct, "bad.mct");
        FAIL();
    } catch (const ImageError& error) {
        EXPECT_EQ(error.line(), 3u);
    }
}

TEST(RawImage, WrongSizeListsTheSizesAccepted) {
    try {
        (void)from_text(std::string(1000, '\0'), Format::Raw, "x.mfd");
        FAIL();
    } catch (const ImageError& error) {
        for (const char* size : {"320", "1024", "2048", "4096", "64", "80", "164", "168", "180", "192", "540", "924"}) {
            EXPECT_NE(error.reason().find(size), std::string::npos) << size << ": " << error.reason();
        }
    }
    EXPECT_EQ(from_text(to_text(test::blank_image(Family::Classic2K), Format::Raw), Format::Raw, "x.mfd").family,
              Family::Classic2K);
    EXPECT_EQ(from_text(to_text(test::blank_image(Family::Ntag216), Format::Raw), Format::Raw, "x.bin").family,
              Family::Ntag216);
}

}  // namespace
}  // namespace cardimage
