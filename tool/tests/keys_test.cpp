#include <gtest/gtest.h>

#include <stdexcept>

#include "keys.hpp"

namespace talvex_tool {
namespace {

TEST(KeyDictionary, CommentsBlanksAndOrigins) {
    const auto keys = parse_dictionary("# header\n\nA0A1A2A3A4A5\n  ffffffffffff  # transport\r\n", "my.dic");
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].origin, "my.dic line 3");
    EXPECT_EQ(keys[1].key, (Key{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_TRUE(keys[0].secret);
}

TEST(KeyDictionary, BadLinesNameTheLineButNotItsText) {
    for (const char* bad : {"A0A1A2A3A4\n", "A0A1A2A3A4A5A6\n", "A0:A1:A2:A3:A4:A5\n", "GGA1A2A3A4A5\n"}) {
        try {
            parse_dictionary(std::string("\n") + bad, "k.dic");
            ADD_FAILURE() << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "k.dic:2: not a key of 12 hex digits");
        }
    }
}

TEST(KeyDictionary, UserKeysStaySecretWhenTheyEqualADefault) {
    std::vector<KeyCandidate> keys{{Key{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "--key 1", true}};
    add_unique(keys, default_keys());
    EXPECT_EQ(keys.size(), default_keys().size());
    EXPECT_EQ(shown_key(keys[0]), "(--key 1)");
    EXPECT_EQ(shown_key(keys[1]), "A0A1A2A3A4A5");
}

}  // namespace
}  // namespace talvex_tool
