#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "cardimage/known.hpp"

namespace cardimage {
namespace {

using test::bytes;
using test::data_file;
using test::read_bytes;

struct RealFile {
    const char* name;
    Format format;
    Family family;
    std::vector<std::uint8_t> uid;
    std::uint16_t atqa;
    std::uint8_t sak;
};

void PrintTo(const RealFile& file, std::ostream* os) { *os << file.name; }

const std::vector<RealFile>& real_files() {
    static const std::vector<RealFile> files = {
        // Block 0 of this card holds 0x88 where the SAK usually is; the card answers a 1K's SAK.
        {"MifareClassic1K.mfd", Format::Raw, Family::Classic1K, bytes({0x9A, 0x51, 0xB6, 0x39}), 0x0004, 0x08},
        {"MFC4k_randomContent_fixedKeys.mfd", Format::Raw, Family::Classic4K, bytes({0x7C, 0xAA, 0x73, 0x22}), 0x0002,
         0x18},
        {"MifareUltralight.mfd", Format::Raw, Family::Ultralight, bytes({0x04, 0x1A, 0x74, 0xD9, 0xA1, 0x25, 0x81}),
         0x0044, 0x00},
        {"NTAG215_blank.bin", Format::Raw, Family::Ntag215, bytes({0x04, 0x23, 0x15, 0x52, 0x04, 0x3F, 0x81}), 0x0044,
         0x00},
        {"s20-empty.eml", Format::Eml, Family::ClassicMini, bytes({0x1D, 0x35, 0x7A, 0xE9}), 0x0004, 0x09},
        {"s20-empty.json", Format::ProxmarkJson, Family::ClassicMini, bytes({0x1D, 0x35, 0x7A, 0xE9}), 0x0004, 0x09},
    };
    return files;
}

class RealImage : public testing::TestWithParam<RealFile> {};

TEST_P(RealImage, LoadsWithTheCardsIdentity) {
    const RealFile& file = GetParam();
    const Image image = load(data_file(file.name));
    EXPECT_EQ(image.family, file.family);
    EXPECT_EQ(image.uid, file.uid);
    EXPECT_EQ(image.atqa, file.atqa);
    EXPECT_EQ(image.sak, file.sak);
    ASSERT_EQ(image.memory.size(), memory_size(file.family));
    EXPECT_EQ(image.known, std::vector<bool>(image.memory.size(), true));
    if (file.format == Format::Raw) {
        const std::string raw = read_bytes(data_file(file.name));
        EXPECT_EQ(image.memory, std::vector<std::uint8_t>(
                                    raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(image.memory.size())));
    }
}

// Saving back in the file's own format gives its bytes again, the old padded 1K layout and the
// older JSON file type included. Written afresh, the padded 1K is the 1024 bytes of the card and
// the JSON file type is the one proxmark3 writes now.
TEST_P(RealImage, SavesBackToTheSameBytes) {
    const RealFile& file = GetParam();
    const std::string original = read_bytes(data_file(file.name));
    EXPECT_EQ(to_text(load(data_file(file.name)), file.format), original);
    const std::string written =
        to_text(load(data_file(file.name)), file.format, WriteOptions{.fill = std::nullopt, .keep_file = false});
    if (std::string(file.name) == "MifareClassic1K.mfd") {
        ASSERT_EQ(original.size(), 4096u);
        EXPECT_EQ(written, original.substr(0, 1024));
        EXPECT_EQ(original.find_first_not_of('\0', 1024), std::string::npos);
    } else if (file.format == Format::ProxmarkJson) {
        const std::string old_type = "\"FileType\": \"mfcard\"";
        std::string current = original;
        current.replace(current.find(old_type), old_type.size(), "\"FileType\": \"mfc v2\"");
        EXPECT_EQ(written, current);
    } else {
        EXPECT_EQ(written, original);
    }
}

TEST_P(RealImage, EveryFormatKeepsMemoryAndIdentity) {
    const Image original = load(data_file(GetParam().name));
    for (const Format format : {Format::Raw, Format::Eml, Format::ProxmarkJson, Format::FlipperNfc}) {
        SCOPED_TRACE(static_cast<int>(format));
        const Image copy = from_text(to_text(original, format), format, "copy");
        EXPECT_EQ(copy.family, original.family);
        EXPECT_EQ(copy.memory, original.memory);
        EXPECT_EQ(copy.known, original.known);
        EXPECT_EQ(copy.uid, original.uid);
        EXPECT_EQ(copy.atqa, original.atqa);
        EXPECT_EQ(copy.sak, original.sak);
    }
}

INSTANTIATE_TEST_SUITE_P(TestData, RealImage, testing::ValuesIn(real_files()));

TEST(RealImages, EmlAndJsonOfTheSameCardAgree) {
    const Image eml = load(data_file("s20-empty.eml"));
    const Image json = load(data_file("s20-empty.json"));
    EXPECT_EQ(eml.memory, json.memory);
    EXPECT_EQ(json.origin, "proxmark3");
}

TEST(RawImage, PaddedSizeIsA4KWhenTheTailHoldsDataOrTheHintSaysSo) {
    std::string padded = read_bytes(data_file("MifareClassic1K.mfd"));
    EXPECT_EQ(from_text(padded, Format::Raw, "a.mfd", Family::Classic4K).family, Family::Classic4K);
    EXPECT_EQ(from_text(padded, Format::Raw, "a.mfd", Family::Classic1K).family, Family::Classic1K);
    padded[4095] = 1;
    EXPECT_EQ(from_text(padded, Format::Raw, "a.mfd").family, Family::Classic4K);
}

TEST(RawImage, PageCardsBySizeAndHint) {
    const Image ntag = from_text(to_text(test::blank_image(Family::Ntag213), Format::Raw), Format::Raw, "n.bin");
    EXPECT_EQ(ntag.family, Family::Ntag213);
    EXPECT_EQ(ntag.atqa, 0x0044);

    std::string shc(64, '\0');
    shc[0] = '\x11', shc[1] = '\x22', shc[2] = '\x33', shc[3] = '\x44', shc[4] = '\x44';
    const Image image = from_text(shc, Format::Raw, "s.bin", Family::Shc1102);
    EXPECT_EQ(image.family, Family::Shc1102);
    EXPECT_EQ(image.uid, bytes({0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(image.atqa, 0x0004);
    EXPECT_EQ(image.sak, 0x00);
    // Without the hint its size makes it an Ultralight, whose UID check bytes it does not have.
    EXPECT_THROW((void)from_text(shc, Format::Raw, "s.bin"), ImageError);
}

TEST(EmlImage, CommentsBlankLinesAndLineEndingsAreSkipped) {
    std::string text = "# a page card\r\n";
    text += "041122BF\r\n33445566\r\n44480000\r\n";
    for (int page = 3; page < 16; ++page) text += (page == 8 ? "\n" : "") + std::string("0A0B0C0D\r\n");
    const Image image = from_text(text, Format::Eml, "u.eml");
    EXPECT_EQ(image.family, Family::Ultralight);
    EXPECT_EQ(image.memory[63], 0x0D);
}

// A trailer changed and written back: its block, and what SectorKeys repeats of it, change; not
// a character else of the file.
TEST(JsonImage, AChangedTrailerWrittenBackChangesItsBlockAndSectorKeysAlone) {
    const std::string original = read_bytes(data_file("s20-empty.json"));
    Image image = from_text(original, Format::ProxmarkJson, "s20-empty.json");
    const std::size_t trailer = trailer_of_sector(2) * 16;
    std::fill_n(image.memory.begin() + trailer, 6, 0xA0);
    image.memory[trailer + 6] = 0x78, image.memory[trailer + 7] = 0x77, image.memory[trailer + 8] = 0x88;
    const std::string written = to_text(image, Format::ProxmarkJson);
    EXPECT_NE(written.find("\"11\": \"A0A0A0A0A0A0787788"), std::string::npos);
    EXPECT_NE(written.find("\"KeyA\": \"A0A0A0A0A0A0\""), std::string::npos);
    EXPECT_NE(written.find("\"AccessConditions\": \"78778869\""), std::string::npos);
    // The other sectors' entries and the rest of the document are as they were.
    const auto sector = [](const std::string& text, int n) {
        const auto at = text.find("\"" + std::to_string(n) + "\": {\n      \"KeyA\"");
        return text.substr(at, text.find('}', text.find('}', at) + 1) - at);
    };
    for (const int other : {0, 1, 3, 4}) EXPECT_EQ(sector(written, other), sector(original, other)) << other;
    EXPECT_EQ(written.substr(0, written.find("\"blocks\"")), original.substr(0, original.find("\"blocks\"")));
    const Image back = from_text(written, Format::ProxmarkJson, "back.json");
    EXPECT_EQ(back.memory, image.memory);
}

// The 4K's trailers hold 08 70 FF: data blocks under condition 7, the trailer under 3.
TEST(JsonImage, SectorKeysDescribeEachTrailer) {
    const std::string json = to_text(load(data_file("MFC4k_randomContent_fixedKeys.mfd")), Format::ProxmarkJson);
    EXPECT_NE(
        json.find(
            "\"KeyA\": \"FFFFFFFFFFFF\",\n      \"KeyB\": \"FFFFFFFFFFFF\",\n      \"AccessConditions\": \"0870FF00\""),
        std::string::npos);
    EXPECT_NE(json.find("\"block0\": \"none\""), std::string::npos);
    EXPECT_NE(json.find("\"block3\": \"write A by B; read ACCESS by AB; write ACCESS by B; write B by B\""),
              std::string::npos);
    // A 16-block sector of the 4K: the lines name the four blocks up to its trailer.
    EXPECT_NE(json.find("\"39\": {"), std::string::npos);
    EXPECT_NE(json.find("\"block255\": \"write A by B"), std::string::npos);
    EXPECT_EQ(json.find("\"block128\""), std::string::npos);
    EXPECT_EQ(json.find("\"40\": {"), std::string::npos);
}

TEST(JsonImage, PageCardLayout) {
    const Image ul = load(data_file("MifareUltralight.mfd"));
    const std::string json = to_text(ul, Format::ProxmarkJson);
    EXPECT_NE(json.find("\"FileType\": \"mfu\""), std::string::npos);
    EXPECT_NE(json.find("\"0\": \"041A74E2\""), std::string::npos);
    EXPECT_EQ(json.find("SectorKeys"), std::string::npos);
    EXPECT_EQ(json.find("\"16\""), std::string::npos);
}

TEST(JsonImage, CardFieldsOverrideTheFamilyDefaults) {
    Image image = test::counting_image(Family::Classic1K);
    image.uid = bytes({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07});
    std::copy(image.uid.begin(), image.uid.end(), image.memory.begin());
    image.atqa = 0x0044;
    image.sak = 0x88;
    const std::string json = to_text(image, Format::ProxmarkJson);
    EXPECT_NE(json.find("\"ATQA\": \"4400\""), std::string::npos);  // least significant byte first
    EXPECT_NE(json.find("\"Created\": \"talvex\""), std::string::npos);
    for (const Format format : {Format::ProxmarkJson, Format::FlipperNfc}) {
        const Image copy = from_text(to_text(image, format), format, "x");
        EXPECT_EQ(copy.uid, image.uid);
        EXPECT_EQ(copy.atqa, 0x0044);
        EXPECT_EQ(copy.sak, 0x88);
        EXPECT_EQ(copy.memory, image.memory);
    }
}

TEST(NfcImage, WritesTheFlipperLayout) {
    const std::string nfc = to_text(load(data_file("s20-empty.eml")), Format::FlipperNfc);
    EXPECT_EQ(nfc.rfind("Filetype: Flipper NFC device\nVersion: 4\n", 0), 0u);
    EXPECT_NE(nfc.find("\nDevice type: Mifare Classic\n"), std::string::npos);
    EXPECT_NE(nfc.find("\nUID: 1D 35 7A E9\n"), std::string::npos);
    EXPECT_NE(nfc.find("\nATQA: 00 04\nSAK: 09\n"), std::string::npos);
    EXPECT_NE(nfc.find("\nMifare Classic type: MINI\nData format version: 2\n"), std::string::npos);
    EXPECT_NE(nfc.find("\nBlock 19: FF FF FF FF FF FF FF 07 80 69 FF FF FF FF FF FF\n"), std::string::npos);
    EXPECT_EQ(nfc.find("Block 20"), std::string::npos);

    const std::string pages = to_text(load(data_file("NTAG215_blank.bin")), Format::FlipperNfc);
    EXPECT_NE(pages.find("\nDevice type: NTAG/Ultralight\n"), std::string::npos);
    EXPECT_NE(pages.find("\nNTAG/Ultralight type: NTAG215\n"), std::string::npos);
    EXPECT_NE(pages.find("\nPages total: 135\nPages read: 135\n"), std::string::npos);
    EXPECT_NE(pages.find("\nPage 0: 04 23 15 BA\n"), std::string::npos);
    EXPECT_NE(pages.find("\nPage 134: "), std::string::npos);
}

// Unknown bytes are "??" in .nfc blocks and zeros elsewhere; the .eml says so.
TEST(UnknownBytes, MarkedWhereTheFormatCanAndRefusedOrFilledElsewhere) {
    Image image = test::counting_image(Family::Classic1K);
    for (std::size_t i = 4 * 16; i < 8 * 16; ++i) image.known[i] = false;  // sector 1 not read
    image.known[5] = false;

    const std::string nfc = to_text(image, Format::FlipperNfc);
    EXPECT_NE(nfc.find("\nBlock 4: ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ??\n"), std::string::npos);
    const std::string mct = to_text(image, Format::Mct);
    EXPECT_NE(mct.find("\n+Sector: 1\n*No keys found or dead sector\n+Sector: 2\n"), std::string::npos);
    for (const Format marking : {Format::FlipperNfc, Format::Mct}) {
        const Image back = from_text(marking == Format::Mct ? mct : nfc, marking, "x");
        EXPECT_EQ(back.known, image.known);
        for (std::size_t i = 0; i < image.memory.size(); ++i) {
            if (image.known[i]) {
                EXPECT_EQ(back.memory[i], image.memory[i]) << i;
            }
        }
    }

    for (const Format blind : {Format::Raw, Format::ProxmarkBin, Format::Eml, Format::ProxmarkJson}) {
        SCOPED_TRACE(format_name(blind));
        EXPECT_THROW((void)to_text(image, blind), std::invalid_argument);
        EXPECT_FALSE(losses(image, blind).empty());
        const Image filled = from_text(to_text(image, blind, WriteOptions{0xEE}), blind, "x");
        EXPECT_EQ(filled.memory[5], 0xEE);
        EXPECT_EQ(filled.memory[6], image.memory[6]);
        EXPECT_EQ(filled.memory[4 * 16 + 3], 0xEE);
    }
}

TEST(UnknownBytes, PagesPastTheReadOnesAreUnknownInNfc) {
    Image image = test::counting_image(Family::Ntag213);
    for (std::size_t i = 20 * 4; i < image.memory.size(); ++i) image.known[i] = false;
    const std::string nfc = to_text(image, Format::FlipperNfc);
    EXPECT_NE(nfc.find("\nPages read: 20\n"), std::string::npos);
    const Image back = from_text(nfc, Format::FlipperNfc, "x.nfc");
    EXPECT_EQ(back.family, Family::Ntag213);
    EXPECT_EQ(back.known, image.known);
    EXPECT_TRUE(std::equal(back.memory.begin(), back.memory.begin() + 80, image.memory.begin()));
}

// A partly read card, read back from a format that marks what was never read, is written back
// to the same bytes; changed, the file changes where the bytes did (some in runs the writer
// passes whole, some at their edges) and reads back as the changed card.
TEST(UnknownBytes, APartlyReadCardWrittenBackKeepsItsFileAndChangesWhereItChanged) {
    Image card = test::counting_image(Family::Classic4K);
    for (std::size_t i = 16 * 16; i < 20 * 16; ++i) card.known[i] = false;    // sector 4 not read
    for (std::size_t i = 130 * 16; i < 131 * 16; ++i) card.known[i] = false;  // one block of a 4K sector
    const std::size_t key_byte = trailer_of_sector(3) * 16 + 2;
    card.known[key_byte] = false;
    for (const Format format : {Format::FlipperNfc, Format::Mct}) {
        SCOPED_TRACE(format_name(format));
        const std::string text = to_text(card, format);
        Image image = from_text(text, format, "x");
        ASSERT_EQ(image.known, card.known);
        EXPECT_EQ(to_text(image, format), text);

        for (const std::size_t at : {std::size_t{0x41}, std::size_t{0x80}, std::size_t{0xBF}, std::size_t{0x7FF}}) {
            image.memory[at] ^= 0x5A;
        }
        // A key byte found since, 00: what the image held in the place of the byte not read.
        ASSERT_EQ(image.memory[key_byte], 0x00);
        image.known[key_byte] = true;
        image.known[0x400] = false;  // and a byte forgotten
        const std::string changed = to_text(image, format);
        EXPECT_EQ(changed.size(), text.size());
        const Image back = from_text(changed, format, "x");
        EXPECT_EQ(back.known, image.known);
        for (std::size_t i = 0; i < image.memory.size(); ++i) {
            if (image.known[i]) {
                ASSERT_EQ(back.memory[i], image.memory[i]) << i;
            }
        }
        // Six bytes changed, each in both of its digits, and nothing else.
        std::size_t differ = 0;
        for (std::size_t i = 0; i < text.size() && i < changed.size(); ++i) differ += text[i] != changed[i];
        EXPECT_EQ(differ, 12u);
    }
}

// The flags are tested a word at a time: each answer is the one a flag at a time gives, for
// ranges that start and end anywhere in a word and span several.
TEST(KnownFlags, WordWiseAnswersMatchFlagByFlag) {
    std::mt19937 random(7);
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65},
                                   std::size_t{200}, std::size_t{4096}}) {
        for (int round = 0; round < 40; ++round) {
            std::vector<bool> a(size, true);
            // Few clear flags or many, so that both answers of all_set come up.
            const std::size_t clear = round % 3 == 0 ? 0 : random() % (round % 2 == 0 ? 3 : size + 1);
            for (std::size_t i = 0; i < clear && size != 0; ++i) a[random() % size] = false;
            std::vector<bool> b = a;
            if (size != 0 && round % 2 == 1) b[random() % size].flip();
            const std::size_t first = size == 0 ? 0 : random() % size;
            const std::size_t count = size == 0 ? 0 : random() % (size - first + 1);
            SCOPED_TRACE(testing::Message() << size << " flags, [" << first << ", +" << count << ")");
            const auto from = a.begin() + static_cast<std::ptrdiff_t>(first);
            const auto to = from + static_cast<std::ptrdiff_t>(count);
            EXPECT_EQ(all_set(a), std::find(a.begin(), a.end(), false) == a.end());
            EXPECT_EQ(all_set(a, first, count), std::find(from, to, false) == to);
            EXPECT_EQ(count_clear(a), static_cast<std::size_t>(std::count(a.begin(), a.end(), false)));
            EXPECT_EQ(same_flags(a, b, first, count),
                      std::equal(from, to, b.begin() + static_cast<std::ptrdiff_t>(first)));
        }
    }
}

TEST(NfcImage, FourByteUidOnSixteenPagesIsAnShc1102) {
    Image image = test::counting_image(Family::Shc1102);
    const Image back = from_text(to_text(image, Format::FlipperNfc), Format::FlipperNfc, "s.nfc");
    EXPECT_EQ(back.family, Family::Shc1102);
    EXPECT_EQ(back.uid, image.uid);
    EXPECT_EQ(back.atqa, 0x0004);
    EXPECT_EQ(back.memory, image.memory);
}

TEST(NfcImage, Iso14443_4MinimalFile) {
    const std::string text =
        "Filetype: Flipper NFC device\nVersion: 4\nDevice type: ISO14443-4A\n"
        "UID: 04 48 6A 32 33 58 80\nATQA: 03 44\nSAK: 20\nATS: 06 75 77 81 02 80\n";
    const Image image = from_text(text, Format::FlipperNfc, "t.nfc");
    EXPECT_EQ(image.family, Family::Iso14443_4);
    EXPECT_EQ(image.uid, bytes({0x04, 0x48, 0x6A, 0x32, 0x33, 0x58, 0x80}));
    EXPECT_EQ(image.atqa, 0x0344);
    EXPECT_EQ(image.sak, 0x20);
    EXPECT_EQ(image.ats, bytes({0x06, 0x75, 0x77, 0x81, 0x02, 0x80}));
    EXPECT_EQ(std::count(image.known.begin(), image.known.end(), true), 0);
    // Nothing was known, so nothing beyond the header is written.
    EXPECT_EQ(to_text(image, Format::FlipperNfc).find("NDEF"), std::string::npos);
}

// The emulated card's NDEF file survives being written back, which the format alone would lose.
TEST(NfcImage, Iso14443_4KeepsItsNdefFile) {
    const Image image = test::counting_image(Family::Iso14443_4);
    const std::string text = to_text(image, Format::FlipperNfc);
    EXPECT_NE(text.find("\nATS: 05 78 80 70 02\n"), std::string::npos);
    const Image back = from_text(text, Format::FlipperNfc, "t.nfc");
    EXPECT_EQ(back.memory, image.memory);
    EXPECT_EQ(back.known, image.known);
    EXPECT_EQ(back.uid, image.uid);
    for (const Format format : {Format::Raw, Format::Eml, Format::ProxmarkJson}) {
        EXPECT_THROW((void)to_text(image, format), std::invalid_argument);
    }

    // An NDEF file of another length keeps that length, its last line short.
    Image odd = image;
    odd.memory.resize(37);
    odd.known.resize(37);
    const std::string odd_text = to_text(odd, Format::FlipperNfc);
    EXPECT_NE(odd_text.find("\nNDEF block 2: E1 E8 EF F6 FD\n"), std::string::npos);
    EXPECT_EQ(odd_text.find("NDEF block 3"), std::string::npos);
    EXPECT_EQ(from_text(odd_text, Format::FlipperNfc, "t.nfc").memory, odd.memory);
}

TEST(Geometry, ClassicSectors) {
    EXPECT_EQ(sector_count(Family::ClassicMini), 5u);
    EXPECT_EQ(sector_count(Family::Classic4K), 40u);
    EXPECT_EQ(first_block_of_sector(31), 124u);
    EXPECT_EQ(first_block_of_sector(32), 128u);
    EXPECT_EQ(first_block_of_sector(39), 240u);
    EXPECT_EQ(trailer_of_sector(39), 255u);
    EXPECT_EQ(trailer_of_sector(15), 63u);
    EXPECT_EQ(blocks_in_sector(33), 16u);
}

TEST(Formats, ByExtension) {
    EXPECT_EQ(format_for("a/b.MFD"), Format::Raw);
    EXPECT_EQ(format_for("b.dump"), Format::Raw);
    EXPECT_EQ(format_for("b.eml"), Format::Eml);
    EXPECT_EQ(format_for("b.json"), Format::ProxmarkJson);
    EXPECT_EQ(format_for("b.nfc"), Format::FlipperNfc);
    EXPECT_EQ(format_for("b.txt"), std::nullopt);
}

}  // namespace
}  // namespace cardimage

namespace cardimage {
namespace {

// A Flipper file of a DESFire card as Flipper writes it: the ATS in its interface-byte lines,
// the GetVersion answer, and the applications, which are not the Type 4 mapping's NDEF file.
constexpr const char* kFlipperDesfire =
    "Filetype: Flipper NFC device\nVersion: 4\n"
    "# Device type can be ISO14443-3A, ISO14443-3B, ISO14443-4A, NTAG/Ultralight, Mifare Classic, Mifare DESFire\n"
    "Device type: Mifare DESFire\n# UID is common for all formats\nUID: 04 3D 1F 6A 52 29 80\n"
    "# ISO14443-3A specific data\nATQA: 03 42\nSAK: 20\n# ISO14443-4A specific data\n"
    "T0: 75\nTA(1): 77\nTB(1): 81\nTC(1): 02\nT1...Tk: 80\n# Mifare DESFire specific data\n"
    "PICC Version: 04 01 01 01 00 18 05 04 01 01 01 04 18 05 04 3D 1F 6A 52 29 80 BA 34 CD 00 00 00 00\n"
    "PICC Free Memory: 3456\nPICC Change Key ID: 00\nPICC Max Keys: 01\nPICC Key 0 Version: 00\n"
    "PICC Application Count: 1\nPICC Application IDs: 00 00 01\n"
    "Application 000001 Change Key ID: 00\nApplication 000001 File IDs: 01\n"
    "Application 000001 File 1 Type: 00\nApplication 000001 File 1 Size: 4\nApplication 000001 File 1: 01 02 03 04\n";

TEST(DesfireImage, AFlipperFileOfTheTypeLoadsWithItsIdentityAtsAndVersion) {
    const Image image = from_text(kFlipperDesfire, Format::FlipperNfc, "d.nfc");
    EXPECT_EQ(image.family, Family::Desfire);
    EXPECT_STREQ(family_name(image.family), "DESFire");
    EXPECT_EQ(image.uid, test::bytes({0x04, 0x3D, 0x1F, 0x6A, 0x52, 0x29, 0x80}));
    EXPECT_EQ(image.atqa, 0x0342);
    EXPECT_EQ(image.sak, 0x20);
    EXPECT_EQ(image.ats, test::bytes({0x06, 0x75, 0x77, 0x81, 0x02, 0x80}));
    ASSERT_EQ(image.version.size(), 28u);
    EXPECT_EQ(image.version[14], 0x04);
    // The applications' files are not an NDEF file: nothing of the card's memory is known.
    EXPECT_EQ(std::count(image.known.begin(), image.known.end(), true), 0);

    const std::string text = to_text(image, Format::FlipperNfc);
    EXPECT_NE(text.find("\nDevice type: Mifare DESFire\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nPICC Version: 04 01 01 01 00 18 05"), std::string::npos) << text;
    const Image back = from_text(text, Format::FlipperNfc, "d.nfc");
    EXPECT_EQ(back.family, Family::Desfire);
    EXPECT_EQ(back.ats, image.ats);
    EXPECT_EQ(back.version, image.version);
    for (const Format format : {Format::Raw, Format::Eml, Format::ProxmarkJson, Format::Mct}) {
        EXPECT_THROW((void)to_text(image, format), std::invalid_argument) << format_name(format);
        EXPECT_FALSE(losses(image, format).empty()) << format_name(format);
    }
}

TEST(DesfireImage, AProxmarkFileOfTheTypeLoadsWithItsIdentityAndAts) {
    const std::string text = R"({
  "Created": "proxmark3",
  "FileType": "mfdes",
  "Card": {"UID": "043D1F6A522980", "ATQA": "4203", "SAK": "20", "ATS": "067577810280"},
  "AES": {"0": "00000000000000000000000000000000"}
})";
    const Image image = from_text(text, Format::ProxmarkJson, "d.json");
    EXPECT_EQ(image.family, Family::Desfire);
    EXPECT_EQ(image.uid, test::bytes({0x04, 0x3D, 0x1F, 0x6A, 0x52, 0x29, 0x80}));
    EXPECT_EQ(image.atqa, 0x0342);
    EXPECT_EQ(image.sak, 0x20);
    EXPECT_EQ(image.ats, test::bytes({0x06, 0x75, 0x77, 0x81, 0x02, 0x80}));
    EXPECT_EQ(image.origin, "proxmark3");
    EXPECT_THROW((void)from_text(text, Format::ProxmarkJson, "d.json", Family::Classic1K), ImageError);
    EXPECT_THROW(
        (void)from_text(R"({"FileType": "mfdes", "Card": {"UID": "043D1F6A522980"}})", Format::ProxmarkJson, "d.json"),
        ImageError);
}

// A hand-written Flipper file of a DESFire card as Type 4 Tag: the NDEF application (000001) with
// its capability container and NDEF file, and one other application.
std::string desfire_ndef_file() { return test::read_bytes(test::data_file("desfire-ndef.nfc")); }

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        out.push_back(text.substr(start, end - start));
    return out;
}

TEST(DesfireImage, TheNdefApplicationsFileIsTheMemoryAndEveryOtherLineIsKept) {
    const std::string text = desfire_ndef_file();
    Image image = from_text(text, Format::FlipperNfc, "d.nfc");
    EXPECT_EQ(image.family, Family::Desfire);
    ASSERT_EQ(image.memory.size(), 48u);
    EXPECT_TRUE(std::all_of(image.known.begin(), image.known.end(), [](bool k) { return k; }));
    EXPECT_EQ(image.memory[1], 0x18);
    EXPECT_EQ(image.memory[6], 0x04);  // the URI record's "https://"
    EXPECT_EQ(image.applications.other_applications, 1u);
    EXPECT_EQ(to_text(image, Format::FlipperNfc), text);

    // The card changes its NDEF file: the file changes in that line's bytes and nowhere else.
    image.memory[7] = 0x41;
    const auto before = lines_of(text), after = lines_of(to_text(image, Format::FlipperNfc));
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
        std::string want = before[i];
        if (want.rfind("Application 010000 File 2: ", 0) == 0) want.replace(27 + 3 * 7, 2, "41");
        EXPECT_EQ(after[i], want) << "line " << i + 1;
    }

    // Written afresh, as a conversion does, the applications' lines are all there and read back.
    const std::string fresh =
        to_text(image, Format::FlipperNfc, WriteOptions{.fill = std::nullopt, .keep_file = false});
    for (const auto& line : before) {
        if (line.rfind("Application ", 0) == 0 && line.rfind("Application 010000 File 2: ", 0) != 0) {
            EXPECT_NE(fresh.find("\n" + line + "\n"), std::string::npos) << line;
        }
    }
    const Image back = from_text(fresh, Format::FlipperNfc, "d.nfc");
    EXPECT_EQ(back.memory, image.memory);
    EXPECT_EQ(back.applications, image.applications);
    EXPECT_TRUE(losses(image, Format::FlipperNfc).empty());
    const auto lost = losses(image, Format::ProxmarkJson);
    ASSERT_EQ(lost.size(), 2u);
    EXPECT_NE(lost[1].find("1 application besides the NDEF one"), std::string::npos) << lost[1];
}

// An NDEF application Flipper could not read (its files listed, their data not) leaves the NDEF
// file unknown, as does an application 000001 of another use; one that contradicts itself is
// refused, naming the line and the fault.
TEST(DesfireImage, OnlyAConsistentNdefApplicationIsTheNdefFile) {
    const std::string text = desfire_ndef_file();
    const auto changed = [&](const std::string& from, const std::string& to) {
        std::string out = text;
        const auto at = out.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? out : out.replace(at, from.size(), to);
    };
    const auto unread = changed("Application 010000 File 2: 00 18", "Application 010000 File 2 Unread: 00 18");
    const Image image = from_text(unread, Format::FlipperNfc, "d.nfc");
    EXPECT_EQ(std::count(image.known.begin(), image.known.end(), true), 0);
    EXPECT_EQ(to_text(image, Format::FlipperNfc), unread);

    // The AID written most significant byte first is the NDEF application where its file 1 is a
    // capability container, and an application of its own otherwise.
    std::string reversed = text;
    for (std::size_t at; (at = reversed.find("Application 010000")) != std::string::npos;)
        reversed.replace(at, 18, "Application 000001");
    reversed.replace(reversed.find("IDs: 01 00 00"), 13, "IDs: 00 00 01");
    EXPECT_EQ(from_text(reversed, Format::FlipperNfc, "d.nfc").memory,
              from_text(text, Format::FlipperNfc, "d.nfc").memory);
    const std::string other_use = reversed.replace(reversed.find("File 1: 00 0F 20"), 16, "File 1: 00 0F 10");
    const Image other = from_text(other_use, Format::FlipperNfc, "d.nfc");
    EXPECT_EQ(std::count(other.known.begin(), other.known.end(), true), 0);
    EXPECT_EQ(other.applications.other_applications, 2u);

    const struct {
        const char* fault;
        std::string text;
        const char* reason;
    } cases[] = {
        {"another NDEF file", changed("04 06 E1 04 00 30", "04 06 E1 05 00 30"), "names the NDEF file E105"},
        {"NDEF file not listed", changed("010000 File IDs: 01 02", "010000 File IDs: 01"), "names the NDEF file E104"},
        {"Size line", changed("File 2 Size: 48", "File 2 Size: 64"), "its Size line says 64"},
        {"container's size", changed("E1 04 00 30 00 00", "E1 04 00 40 00 00"), "gives the NDEF file 64"},
        {"message too long", changed("File 2: 00 18", "File 2: 00 2F"), "runs past the NDEF file of 48"},
        {"no container", changed("File 1: 00 0F 20", "File 1: 00 0F 10"), "does not decode"},
        {"two NDEF files", text + "NDEF block 0: 00 00\n", "NDEF block lines beside"},
    };
    for (const auto& c : cases) {
        try {
            (void)from_text(c.text, Format::FlipperNfc, "d.nfc");
            ADD_FAILURE() << c.fault << ": loaded";
        } catch (const ImageError& e) {
            EXPECT_NE(e.reason().find(c.reason), std::string::npos) << c.fault << ": " << e.what();
            EXPECT_GT(e.line(), 30u) << c.fault;
        }
    }
}

TEST(Iso14443_4Image, FlipperInterfaceByteLinesMakeTheAts) {
    // TB(1) alone: T0 says which interface bytes follow, and TL counts them all.
    const std::string text =
        "Filetype: Flipper NFC device\nVersion: 4\nDevice type: ISO14443-4A\n"
        "UID: 04 48 6A 32 33 58 80\nATQA: 03 44\nSAK: 20\nT0: 21\nTB(1): 44\nT1...Tk: C1 C2\n";
    EXPECT_EQ(from_text(text, Format::FlipperNfc, "t.nfc").ats, test::bytes({0x05, 0x21, 0x44, 0xC1, 0xC2}));
    const std::string missing =
        "Filetype: Flipper NFC device\nVersion: 4\nDevice type: ISO14443-4A\n"
        "UID: 04 48 6A 32 33 58 80\nATQA: 03 44\nSAK: 20\nT0: 71\nTB(1): 44\n";
    EXPECT_THROW((void)from_text(missing, Format::FlipperNfc, "t.nfc"), ImageError);
}

}  // namespace
}  // namespace cardimage
