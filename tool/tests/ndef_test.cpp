#include <gtest/gtest.h>

#include <stdexcept>

#include "ndef.hpp"

namespace talvex_tool {
namespace {

Bytes bytes(std::initializer_list<int> list) {
    Bytes out;
    for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

TEST(Ndef, UriTextAndMimeRecords) {
    // URI "https://a.b", text "hi" in en, MIME text/plain "x".
    const Bytes message =
        bytes({0x91, 0x01, 0x04, 'U',  0x04, 'a', '.', 'b', 0x11, 0x01, 0x05, 'T', 0x02, 'e', 'n', 'h',
               'i',  0x52, 0x0A, 0x01, 't',  'e', 'x', 't', '/',  'p',  'l',  'a', 'i',  'n', 'x'});
    const auto records = parse_ndef_message(message);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].kind, "uri");
    EXPECT_EQ(records[0].value, "https://a.b");
    EXPECT_EQ(records[1].kind, "text");
    EXPECT_EQ(records[1].language, "en");
    EXPECT_EQ(records[1].value, "hi");
    EXPECT_EQ(records[2].kind, "mime");
    EXPECT_EQ(records[2].mime_type, "text/plain");
    EXPECT_EQ(records[2].value, "x");
}

TEST(Ndef, Utf16TextAndLongRecords) {
    const Bytes message = bytes({0xC1, 0x01, 0x00, 0x00, 0x00, 0x07, 'T', 0x82, 'd', 'e', 0xFE, 0xFF, 0x00, 0xE4});
    const auto records = parse_ndef_message(message);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].value, "\xC3\xA4");
}

TEST(Ndef, TruncatedMessagesAreRefused) {
    for (const Bytes& bad :
         {bytes({0xD1}), bytes({0xD1, 0x01, 0x09, 'U', 0x04}), bytes({0xD1, 0x01, 0x02, 'T', 0x05, 'e'})})
        EXPECT_THROW(parse_ndef_message(bad), std::runtime_error);
}

}  // namespace
}  // namespace talvex_tool
