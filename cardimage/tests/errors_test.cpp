#include "test_support.hpp"

#include <gtest/gtest.h>

namespace cardimage {
namespace {

std::string lines(std::size_t count, const std::string& line) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += line + "\n";
    return out;
}

std::string json_blocks(std::size_t count, const std::string& extra = "") {
    std::string out = "{\n  \"FileType\": \"mfcard\",\n  \"blocks\": {\n";
    for (std::size_t i = 0; i < count; ++i) {
        out += "    \"" + std::to_string(i) + "\": \"00000000000000000000000000000000\"";
        out += i + 1 < count ? ",\n" : "\n";
    }
    return out + "  }" + extra + "\n}";
}

std::string nfc_classic(const std::string& header_change, std::size_t blocks = 20) {
    std::string out =
        "Filetype: Flipper NFC device\nVersion: 4\nDevice type: Mifare Classic\nUID: 01 02 03 04\n"
        "ATQA: 00 04\nSAK: 09\nMifare Classic type: MINI\nData format version: 2\n";
    out += header_change;
    for (std::size_t i = 0; i < blocks; ++i)
        out += "Block " + std::to_string(i) + ": " + lines(1, "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    return out;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
}

struct BadImage {
    const char* what;
    Format format;
    std::string text;
    std::size_t line;
    const char* reason;
};

void PrintTo(const BadImage& bad, std::ostream* os) { *os << bad.what; }

class Refused : public testing::TestWithParam<BadImage> {};

TEST_P(Refused, NamesFileLineAndReason) {
    const BadImage& bad = GetParam();
    try {
        (void)from_text(bad.text, bad.format, "card.img");
        FAIL() << "accepted";
    } catch (const ImageError& error) {
        EXPECT_EQ(error.file(), "card.img");
        EXPECT_EQ(error.line(), bad.line) << error.what();
        EXPECT_NE(error.reason().find(bad.reason), std::string::npos) << error.what();
        EXPECT_EQ(std::string(error.what()), "card.img:" + std::to_string(bad.line) + ": " + error.reason());
    }
}

const std::string kBlock = "00000000000000000000000000000000";

INSTANTIATE_TEST_SUITE_P(
    Malformed, Refused,
    testing::Values(
        BadImage{"raw of no card size", Format::Raw, std::string(100, '\0'), 0, "wrong size"},
        BadImage{"eml bad hex", Format::Eml, kBlock + "\n0000000000000000000000000000000G\n", 2, "bad hex"},
        BadImage{"eml width", Format::Eml, "# c\n" + kBlock + "\n" + kBlock + "\n00000000\n", 4, "wrong line width"},
        BadImage{"eml first line width", Format::Eml, "0000\n", 1, "wrong line width"},
        BadImage{"eml block count", Format::Eml, lines(21, kBlock), 21, "wrong size"},
        BadImage{"eml blocks of a page card's size", Format::Eml, lines(4, kBlock), 4, "wrong size"},
        BadImage{"eml empty", Format::Eml, "# nothing\n", 1, "no blocks"},
        BadImage{"json syntax", Format::ProxmarkJson, "{\n  \"FileType\": \"mfcard\",\n  \"blocks\": {\n}", 4,
                 "not JSON"},
        BadImage{"json number overflow", Format::ProxmarkJson, "{\"blocks\": 1e999999}", 0, "out of range"},
        BadImage{"json no blocks", Format::ProxmarkJson, "{\"FileType\": \"mfcard\"}", 0, "missing key blocks"},
        BadImage{"json no file type", Format::ProxmarkJson, "{\"blocks\": {}}", 0, "missing key FileType"},
        BadImage{"json file type", Format::ProxmarkJson, replaced(json_blocks(20), "mfcard", "hitag"), 2,
                 "unknown FileType"},
        BadImage{"json bad hex", Format::ProxmarkJson, replaced(json_blocks(20), "\"7\": \"0", "\"7\": \"X"), 11,
                 "bad hex"},
        BadImage{"json short block", Format::ProxmarkJson, replaced(json_blocks(20), "\"7\": \"00", "\"7\": \""), 11,
                 "15 bytes"},
        BadImage{"json missing block", Format::ProxmarkJson, replaced(json_blocks(20), "\"7\"", "\"70\""), 3,
                 "missing block 7"},
        BadImage{"json duplicate block", Format::ProxmarkJson, replaced(json_blocks(20), "\"7\"", "\"6\""), 10,
                 "duplicate block 6"},
        BadImage{"json block count", Format::ProxmarkJson, json_blocks(21), 3, "wrong size"},
        BadImage{"json uid length", Format::ProxmarkJson, json_blocks(20, ",\n  \"Card\": {\"UID\": \"0102\"}"), 25,
                 "4, 7 or 10"},
        BadImage{"nfc file type", Format::FlipperNfc, replaced(nfc_classic(""), "NFC device", "SubGhz key"), 1,
                 "not an NFC device"},
        BadImage{"nfc version", Format::FlipperNfc, replaced(nfc_classic(""), "Version: 4", "Version: 1"), 2,
                 "unsupported version"},
        BadImage{"nfc device type", Format::FlipperNfc, replaced(nfc_classic(""), "Mifare Classic\n", "FeliCa\n"), 3,
                 "unknown device type"},
        BadImage{"nfc no device type", Format::FlipperNfc,
                 replaced(nfc_classic(""), "Device type: Mifare Classic\n", ""), 27,
                 "missing required key Device type"},
        BadImage{"nfc no uid", Format::FlipperNfc, replaced(nfc_classic(""), "UID: 01 02 03 04\n", ""), 27,
                 "missing required key UID"},
        BadImage{"nfc classic type", Format::FlipperNfc, replaced(nfc_classic(""), "MINI", "8K"), 7,
                 "unknown Mifare Classic type"},
        BadImage{"nfc bad hex", Format::FlipperNfc, replaced(nfc_classic(""), "Block 3: 00", "Block 3: 0Z"), 12,
                 "bad hex in Block 3"},
        BadImage{"nfc short block", Format::FlipperNfc, replaced(nfc_classic(""), "Block 3: 00 ", "Block 3: "), 12,
                 "15 bytes"},
        BadImage{"nfc duplicate block", Format::FlipperNfc, replaced(nfc_classic(""), "Block 5:", "Block 4:"), 14,
                 "duplicate Block 4"},
        BadImage{"nfc missing block", Format::FlipperNfc, nfc_classic("", 19), 27, "missing Block 19"},
        BadImage{"nfc block past the end", Format::FlipperNfc, nfc_classic("", 21), 29, "past the last"},
        BadImage{"nfc not a key line", Format::FlipperNfc, nfc_classic("just words\n"), 9, "key: value"},
        BadImage{"nfc page count", Format::FlipperNfc,
                 "Filetype: Flipper NFC device\nVersion: 4\nDevice type: NTAG/Ultralight\nUID: 04 01 02 03 04 05 06\n"
                 "ATQA: 00 44\nSAK: 00\nData format version: 2\nNTAG/Ultralight type: NTAG213\nPages total: 20\n",
                 9, "wrong size"}));

TEST(Refused, RawWithDataPastThe1KUnderA1KHint) {
    std::string text(4096, '\0');
    text[2000] = 1;
    EXPECT_THROW((void)from_text(text, Format::Raw, "x.mfd", Family::Classic1K), ImageError);
}

TEST(Refused, LoadNamesTheFile) {
    const test::TempDir dir;
    for (const char* name : {"missing.mfd", "card.txt"}) {
        try {
            (void)load(dir.path() / name);
            FAIL() << name;
        } catch (const ImageError& error) {
            EXPECT_EQ(error.file(), (dir.path() / name).string());
            EXPECT_EQ(error.line(), 0u);
        }
    }
}

// A typo in a trailer's line must not put the rest of the line, its keys, into the message that
// a user pastes into a bug report.
TEST(Refused, KeepsTheKeysOfABadLineOutOfTheMessage) {
    Image image = test::counting_image(Family::Classic1K);
    const auto keys =
        test::bytes({0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xFF, 0x07, 0x80, 0x69, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5});
    std::copy(keys.begin(), keys.end(), image.memory.begin() + 3 * 16);
    struct Case {
        Format format;
        std::string from, to;
    };
    for (const auto& c : {Case{Format::Eml, "B4B5", "B4BZ"}, Case{Format::Mct, "B4B5", "B4BZ"},
                          Case{Format::FlipperNfc, "B4 B5", "B4 BZ"}, Case{Format::FlipperNfc, "B4 B5", "B4B5"}}) {
        const std::string text = replaced(to_text(image, c.format), c.from, c.to);
        try {
            (void)from_text(text, c.format, "card.img");
            ADD_FAILURE() << c.to << " accepted";
        } catch (const ImageError& error) {
            const std::string message = error.what();
            EXPECT_NE(message.find("hex"), std::string::npos) << message;
            for (const char* key_part : {"A2", "B2", "b2"})
                EXPECT_EQ(message.find(key_part), std::string::npos) << message;
        }
    }
}

// Every format's refusal of a broken line that holds a trailer's keys: the parser's own words and
// the values a refusal names stay clear of the key bytes.
TEST(Refused, NoFormatRepeatsTheKeysOfABrokenLine) {
    Image image = test::counting_image(Family::Classic1K);
    const auto keys =
        test::bytes({0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xFF, 0x07, 0x80, 0x69, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5});
    std::copy(keys.begin(), keys.end(), image.memory.begin() + 3 * 16);
    const std::string json = to_text(image, Format::ProxmarkJson);
    const auto trailer = json.find("\"A0A1A2A3A4A5");
    struct Case {
        const char* what;
        Format format;
        std::string text;
    };
    const std::vector<Case> cases{
        {"json cut inside the trailer", Format::ProxmarkJson, json.substr(0, trailer + 24)},
        {"json trailer unquoted", Format::ProxmarkJson, replaced(json, "\"A0A1A2A3A4A5", "A0A1A2A3A4A5")},
        {"json trailer unclosed", Format::ProxmarkJson, replaced(json, "B4B5\"", "B4B5")},
        {"json trailer as a key", Format::ProxmarkJson, replaced(json, "\"4\":", "\"A0A1A2A3A4A5\": \"00\", \"4\":")},
        {"mct sector header", Format::Mct,
         replaced(to_text(image, Format::Mct), "+Sector: 0", "+Sector: A0A1A2A3A4A5FF078069B0B1B2B3B4B5")},
        {"nfc trailer without its colon", Format::FlipperNfc,
         replaced(to_text(image, Format::FlipperNfc), "Block 3: ", "Block 3 ")},
        {"nfc trailer in the version", Format::FlipperNfc,
         replaced(to_text(image, Format::FlipperNfc), "Version: 4", "Version: A0 A1 A2 A3 A4 A5 FF 07")},
        {"nfc trailer in a line name", Format::FlipperNfc,
         replaced(to_text(image, Format::FlipperNfc), "Block 3: ", "Block 3 A0:A1:A2:A3:A4:A5: ")},
        {"eml trailer cut", Format::Eml, replaced(to_text(image, Format::Eml), "B4B5", "B4")},
    };
    for (const auto& c : cases) {
        try {
            (void)from_text(c.text, c.format, "card.img");
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const ImageError& error) {
            const std::string message = error.what();
            for (const char* key_part : {"A2", "a2", "A3", "B2", "b2", "B3"})
                EXPECT_EQ(message.find(key_part), std::string::npos) << c.what << ": " << message;
        }
    }
}

}  // namespace
}  // namespace cardimage
