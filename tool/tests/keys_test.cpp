#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "keys.hpp"

namespace talvex_tool {
namespace {

class KeyFile : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("talvex-keys-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path file(const char* name, const std::string& text) {
        const auto path = dir_ / name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    std::filesystem::path dir_;
};

TEST_F(KeyFile, EachKeyNamedByItsFileAndLine) {
    const auto keys = load_dictionary(file("my.dic", "# header\n\nA0A1A2A3A4A5\n  ffffffffffff  # transport\r\n"));
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys.entries()[0].origin, "my.dic line 3");
    EXPECT_EQ(keys.entries()[1].key, (Key{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_TRUE(keys.entries()[0].secret);
}

TEST_F(KeyFile, RefusalsNameTheFileButNeverALinesText) {
    try {
        load_dictionary(file("k.dic", "\nA0:A1:A2:A3:A4:A5\n"));
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "k.dic:2: not a key of 12 hex digits");
    }
    // A folder is no key file, and a path that may be a key is shown as the caller names it.
    try {
        load_dictionary(dir_, "given as --keys number 1");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("given as --keys number 1"), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).find(dir_.string()), std::string::npos) << e.what();
    }
}

TEST(CommandLineKeys, SeparatorsAllowedAndKeyLikeTextsKnown) {
    EXPECT_EQ(parse_key("A0:A1:A2:A3:A4:A5"), (Key{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}));
    EXPECT_FALSE(parse_key("A0A1A2A3A4"));
    EXPECT_TRUE(looks_like_key("some/dir/A0A1A2A3A4A5"));
    EXPECT_FALSE(looks_like_key("my.keys"));
}

TEST(CommandLineKeys, UserKeysStaySecretWhenTheyEqualADefault) {
    talvex::KeyDictionary keys;
    keys.add(Key{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "--key 1", true);
    keys.add(talvex::KeyDictionary::well_known());
    EXPECT_EQ(keys.size(), talvex::KeyDictionary::well_known().size());
    EXPECT_EQ(shown_key(keys.entries()[0]), "(--key 1)");
    EXPECT_EQ(shown_key(keys.entries()[1]), "A0A1A2A3A4A5");
}

}  // namespace
}  // namespace talvex_tool
