// Replies and requests that do not fit the 64-byte frames: nothing may be read or written
// outside the library's own buffers, and no output may hold bytes that did not arrive.
#include <gtest/gtest.h>

#include <array>

#include "scripted_link.hpp"
#include "talvex.h"

using namespace talvex_test;

namespace {

TEST(OversizedReply, LengthByteAbove60FailsEveryAttempt) {
    ScriptedLink link;
    for (int i = 0; i < 3; ++i) link.raw(framed(0x00, 0x00, Bytes(61, 0x42)));
    std::array<std::uint8_t, 80> info{};
    EXPECT_EQ(TALVEX_get_info(info.data()), 0xFF);
    EXPECT_EQ(link.writes().size(), 3u);
    EXPECT_EQ(info, (std::array<std::uint8_t, 80>{}));
}

TEST(OversizedReply, LargestReplyIsCopiedWhole) {
    ScriptedLink link;
    link.reply(0x00, Bytes(60, 0x42));
    std::array<std::uint8_t, 61> info{};
    EXPECT_EQ(TALVEX_get_info(info.data()), 0);
    EXPECT_EQ(info[59], 0x42);
    EXPECT_EQ(info[60], 0x00);
}

TEST(ShortRead, FixedPositionsHoldNothingOfAnEarlierReply) {
    ScriptedLink link;
    // A full block read first, then a reply cut short after its status: the bytes where the
    // block would be come from nowhere and must not be the first reply's.
    link.reply(0x00, Bytes(16, 0x5C));
    std::array<std::uint8_t, 16> first{};
    ASSERT_EQ(TALVEX_read(4, first.data()), 0);
    // 00 00 00 FF is itself a whole, valid empty reply; the block positions were never sent.
    link.raw({0x00, 0x00, 0x00, 0xFF});
    std::array<std::uint8_t, 16> second{};
    second.fill(0x33);
    ASSERT_EQ(TALVEX_read(4, second.data()), 0);
    for (auto b : second) EXPECT_NE(b, 0x5C);
}

TEST(Rats, AtsLongerThanTheReplyIsRefused) {
    ScriptedLink link;
    link.reply(0x00, {0x09, 0x78, 0x80});
    std::array<std::uint8_t, 64> ats;
    ats.fill(0xA5);
    EXPECT_EQ(TALVEX_RATS(0x50, ats.data()), 0xFF);
    for (auto b : ats) EXPECT_EQ(b, 0xA5);
}

TEST(Rats, AtsShorterThanTheReplyCopiesOnlyItsOwnLength) {
    ScriptedLink link;
    link.reply(0x00, {0x02, 0x78, 0x80, 0x70});
    std::array<std::uint8_t, 8> ats;
    ats.fill(0xA5);
    EXPECT_EQ(TALVEX_RATS(0x50, ats.data()), 0);
    EXPECT_EQ(ats[0], 0x02);
    EXPECT_EQ(ats[1], 0x78);
    EXPECT_EQ(ats[2], 0xA5);
}

struct TooLarge {
    std::string name;
    std::function<std::uint8_t(std::uint8_t*, std::uint8_t*)> call;
};

// Named in test listings instead of dumped as bytes.
void PrintTo(const TooLarge& param, std::ostream* os) { *os << param.name; }

class RequestTooLarge : public ::testing::TestWithParam<TooLarge> {};

TEST_P(RequestTooLarge, IsRefusedBeforeAnythingIsSent) {
    ScriptedLink link;
    link.reply(0x00, Bytes(60, 0x42));
    std::array<std::uint8_t, 300> buffer;
    buffer.fill(0xA5);
    std::uint8_t length = 0xA5;
    EXPECT_EQ(GetParam().call(buffer.data(), &length), 0xFF);
    EXPECT_TRUE(link.writes().empty());
    EXPECT_EQ(length, 0xA5);
    for (auto b : buffer) ASSERT_EQ(b, 0xA5);
}

const std::array<std::uint8_t, 255> kSource{};

INSTANTIATE_TEST_SUITE_P(
    Limits, RequestTooLarge,
    ::testing::Values(
        TooLarge{"DSFBTrans61",
                 [](std::uint8_t* out, std::uint8_t* len) { return TALVEX_DSFBTrans(kSource.data(), 61, out, len); }},
        TooLarge{"DSFBTrans255",
                 [](std::uint8_t* out, std::uint8_t* len) { return TALVEX_DSFBTrans(kSource.data(), 255, out, len); }},
        TooLarge{"WriteE2_59", [](std::uint8_t*, std::uint8_t*) { return TALVEX_write_E2(0, 59, kSource.data()); }},
        TooLarge{"WriteE2_255", [](std::uint8_t*, std::uint8_t*) { return TALVEX_write_E2(0, 255, kSource.data()); }},
        TooLarge{"ReadE2_61", [](std::uint8_t* out, std::uint8_t*) { return TALVEX_read_E2(0, 61, out); }},
        TooLarge{"ReadE2_255", [](std::uint8_t* out, std::uint8_t*) { return TALVEX_read_E2(0, 255, out); }}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(LargestRequests, AreSent) {
    ScriptedLink link;
    link.reply(0x00, Bytes(60, 0x01)).reply(0x00).reply(0x00, Bytes(60, 0x02));
    std::array<std::uint8_t, 64> out{};
    std::uint8_t length = 0;
    EXPECT_EQ(TALVEX_DSFBTrans(kSource.data(), 60, out.data(), &length), 0);
    EXPECT_EQ(length, 60);
    EXPECT_EQ(link.writes()[0].bytes.size(), 64u);
    EXPECT_EQ(TALVEX_write_E2(0, 58, kSource.data()), 0);
    EXPECT_EQ(link.writes()[1].bytes.size(), 64u);
    EXPECT_EQ(link.writes()[1].bytes[2], 60);
    EXPECT_EQ(TALVEX_read_E2(0, 60, out.data()), 0);
    EXPECT_EQ(out[59], 0x02);
}

}  // namespace

namespace {

TEST(EmptyData, NeedsNoBuffers) {
    ScriptedLink link;
    link.reply(0x00).reply(0x00).reply(0x00);
    std::uint8_t length = 0xA5;
    EXPECT_EQ(TALVEX_DSFBTrans(nullptr, 0, nullptr, &length), 0);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(TALVEX_read_E2(0, 0, nullptr), 0);
    EXPECT_EQ(TALVEX_get_info(nullptr), 0);
}

}  // namespace
