// Key lists in other tools' syntaxes and key maps, each quirk shown by a small file of that tool's
// kind in keylists/.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <talvex/client.hpp>

namespace {

using talvex::ClassicKey;
using talvex::KeyDictionary;
using talvex::KeyListFormat;
using talvex::KeyMap;
using talvex::KeyType;

const std::filesystem::path lists = KEY_LISTS;

ClassicKey key_of(const char* hex) { return *talvex::parse_key(hex); }

std::vector<ClassicKey> keys_of(const KeyDictionary& d) {
    std::vector<ClassicKey> out;
    for (const auto& e : d) out.push_back(e.key);
    return out;
}

std::string bytes_of(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

const std::vector<ClassicKey> three{key_of("FFFFFFFFFFFF"), key_of("A0A1A2A3A4A5"), key_of("D3F7D3F7D3F7")};

TEST(KeyListFormats, EachToolsFileReadsAsThatToolReadsIt) {
    struct Case {
        const char* file;
        KeyListFormat format;
    };
    for (const Case& c : {Case{"proxmark3.dic", KeyListFormat::Dictionary}, Case{"mct.keys", KeyListFormat::Mct},
                          Case{"flipper-dict.nfc", KeyListFormat::Flipper}}) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(talvex::key_list_format_for(c.file), c.format);
        const auto keys = KeyDictionary::load(lists / c.file, c.format);
        // Comments and blank lines skipped, either case, a repeated key once where first given.
        EXPECT_EQ(keys_of(keys), three);
        EXPECT_TRUE(keys.entries()[0].secret);
    }
    // The trailing comment and the commented-out key of the proxmark3 file.
    const auto pm3 = KeyDictionary::load(lists / "proxmark3.dic", KeyListFormat::Dictionary);
    EXPECT_EQ(pm3.entries()[1].origin, "proxmark3.dic line 3");
}

TEST(KeyListFormats, ATrailingCommentMakesAnMctOrFlipperFileInvalidAtItsLine) {
    try {
        KeyDictionary::load(lists / "mct-bad-line.keys", KeyListFormat::Mct);
        FAIL();
    } catch (const talvex::KeyFileError& e) {
        EXPECT_EQ(e.line(), 3u);
        EXPECT_NE(std::string(e.what()).find("MIFARE Classic Tool"), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).find("A0A1"), std::string::npos) << e.what();
    }
    EXPECT_THROW(KeyDictionary::parse("FFFFFFFFFFFF # tail\n", "d.nfc", KeyListFormat::Flipper), talvex::KeyFileError);
    // The dictionary syntax takes the same line.
    EXPECT_EQ(KeyDictionary::parse("FFFFFFFFFFFF # tail\n", "d.dic", KeyListFormat::Dictionary).size(), 1u);
}

TEST(KeyListFormats, EverySyntaxRoundTripsInOrder) {
    KeyDictionary keys;
    for (const char* k : {"D3F7D3F7D3F7", "000000000000", "a0a1a2a3a4a5", "FFFFFFFFFFFF", "4D3A99C351DD"})
        keys.add(key_of(k), "test");
    for (const auto format : {KeyListFormat::Dictionary, KeyListFormat::Mct, KeyListFormat::Flipper}) {
        SCOPED_TRACE(talvex::key_list_format_name(format));
        const std::string text = keys.write(format);
        EXPECT_EQ(keys_of(KeyDictionary::parse(text, "out", format)), keys_of(keys));
        // Upper case, one key alone on each line that is not a comment: what every tool takes.
        EXPECT_NE(text.find("A0A1A2A3A4A5\n"), std::string::npos);
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);)
            EXPECT_TRUE(line.starts_with("#") || line.size() == 12) << line;
        EXPECT_EQ(talvex::key_list_format_named(talvex::key_list_format_name(format)), format);
    }
    EXPECT_THROW((void)keys.write(KeyListFormat::KeyBin), std::invalid_argument);
}

TEST(KeyMaps, ProxmarkKeyFileIsKeyAOfEverySectorThenKeyB) {
    const std::string bytes = bytes_of(lists / "hf-mf-D3401C7A-key.bin");
    ASSERT_EQ(bytes.size(), 192u);
    const auto map = KeyMap::load(lists / "hf-mf-D3401C7A-key.bin");
    EXPECT_TRUE(map.covers(16));
    EXPECT_EQ(map.find(1, KeyType::A)->key, key_of("D3F7D3F7D3F7"));
    EXPECT_EQ(map.find(0, KeyType::B)->key, key_of("B0B1B2B3B4B5"));
    EXPECT_EQ(map.find(2, KeyType::B)->key, key_of("B2B2B2B2B2B2"));
    EXPECT_EQ(map.find(15, KeyType::B)->key, key_of("FFFFFFFFFFFF"));
    // Written back byte for byte.
    const auto written = map.to_key_bin(16);
    EXPECT_EQ(std::string(written.begin(), written.end()), bytes);
    // As a key list: sector by sector, key A before key B, each key once.
    const auto keys = KeyDictionary::load(lists / "hf-mf-D3401C7A-key.bin", KeyListFormat::KeyBin);
    EXPECT_EQ(keys_of(keys),
              (std::vector<ClassicKey>{key_of("A0A1A2A3A4A5"), key_of("B0B1B2B3B4B5"), key_of("D3F7D3F7D3F7"),
                                       key_of("A2A2A2A2A2A2"), key_of("B2B2B2B2B2B2"), key_of("A3A3A3A3A3A3"),
                                       key_of("B3B3B3B3B3B3"), key_of("FFFFFFFFFFFF")}));
    // Only the sizes proxmark3 writes.
    for (const std::size_t size : {0u, 12u, 191u, 193u, 200u}) {
        const std::vector<std::uint8_t> odd(size, 0xFF);
        EXPECT_THROW(KeyMap::from_key_bin(odd, "odd-key.bin"), talvex::KeyFileError) << size;
    }
    for (const std::size_t sectors : {5u, 16u, 32u, 40u})
        EXPECT_NO_THROW(KeyMap::from_key_bin(std::vector<std::uint8_t>(sectors * 12, 0xFF), "k.bin")) << sectors;
}

TEST(KeyMaps, TextFormGivesTheSameMapAsTheKeyFileAndRoundTrips) {
    const auto text = KeyMap::load(lists / "demo-card.map");
    const auto bin = KeyMap::load(lists / "hf-mf-D3401C7A-key.bin");
    ASSERT_TRUE(text.covers(16));
    for (std::size_t s = 0; s < 16; ++s)
        for (const KeyType t : {KeyType::A, KeyType::B})
            EXPECT_EQ(text.find(s, t)->key, bin.find(s, t)->key) << s << talvex::key_name(t);
    EXPECT_EQ(text.find(3, KeyType::A)->origin, "demo-card.map line 7");
    const auto again = KeyMap::parse(text.to_text(), "again");
    for (std::size_t s = 0; s < 16; ++s)
        for (const KeyType t : {KeyType::A, KeyType::B}) EXPECT_EQ(again.find(s, t)->key, text.find(s, t)->key);
    // Runs of sectors on one line.
    EXPECT_NE(text.to_text().find("FFFFFFFFFFFF 4-15 A,B\n"), std::string::npos) << text.to_text();
    EXPECT_EQ(text.to_key_bin(16), bin.to_key_bin(16));
}

TEST(KeyMaps, BadLinesAreNamedAndAPartialMapSaysWhatItLacks) {
    const struct {
        const char* text;
        std::size_t line;
    } bad[] = {
        {"FFFFFFFFFFFF 0-1\n", 1},  {"# x\nFFFFFFFFFFF 0 A\n", 2},
        {"FFFFFFFFFFFF 40 A\n", 1}, {"FFFFFFFFFFFF 3-1 A\n", 1},
        {"FFFFFFFFFFFF 0 C\n", 1},  {"FFFFFFFFFFFF 0-3 A\nA0A1A2A3A4A5 2 A\n", 2},  // a second key for sector 2 key A
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.text);
        try {
            KeyMap::parse(c.text, "m.map");
            FAIL();
        } catch (const talvex::KeyFileError& e) {
            EXPECT_EQ(e.line(), c.line);
            EXPECT_EQ(std::string(e.what()).find("FFFFFFFFFF"), std::string::npos) << e.what();
        }
    }
    const auto partial = KeyMap::parse("FFFFFFFFFFFF 0,2 AB\nFFFFFFFFFFFF 0 A\n", "p.map");
    EXPECT_TRUE(partial.find(2, KeyType::B));
    EXPECT_FALSE(partial.find(1, KeyType::A));
    EXPECT_FALSE(partial.covers(3));
    EXPECT_EQ(partial.sectors(), 3u);
    EXPECT_THROW((void)partial.to_key_bin(5), std::invalid_argument);
}

}  // namespace
