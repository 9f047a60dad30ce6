// The exchange of one frame for one verified reply: BCC, attempts, and what a reply must be.
#include <gtest/gtest.h>

#include <array>

#include "scripted_link.hpp"
#include "talvex.h"

using namespace talvex_test;

namespace {

struct BccCase {
    Bytes bytes;
    std::uint8_t bcc;
};

void PrintTo(const BccCase& c, std::ostream* os) {
    for (auto b : c.bytes) *os << std::hex << int{b} << ' ';
}

class Bcc : public ::testing::TestWithParam<BccCase> {};

TEST_P(Bcc, IsTheComplementOfTheXor) {
    const auto& c = GetParam();
    std::uint8_t bcc = 0;
    mifs_calculate_bcc(c.bytes.data(), static_cast<std::int16_t>(c.bytes.size()), &bcc);
    EXPECT_EQ(bcc, c.bcc);
}

INSTANTIATE_TEST_SUITE_P(KnownFrames, Bcc,
                         ::testing::Values(BccCase{{0x00, 0x45, 0x00}, 0xBA}, BccCase{{0x00, 0x41, 0x01, 0x52}, 0xED},
                                           BccCase{{0x00, 0x46, 0x01, 0x04}, 0xBC}, BccCase{{0x00, 0x7D, 0x00}, 0x82},
                                           BccCase{{0xFF}, 0x00}));

TEST(BccOfNothing, IsFF) {
    const std::uint8_t byte = 0x12;
    for (std::int16_t length : {0, -1, -32768}) {
        std::uint8_t bcc = 0;
        mifs_calculate_bcc(&byte, length, &bcc);
        EXPECT_EQ(bcc, 0xFF) << length;
    }
}

// The check folds whole words: every length and start, across and between word boundaries, must
// count each byte once, whatever the alignment.
TEST(BccOfEveryLength, CountsEachByteOnce) {
    std::array<std::uint8_t, 80> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
    for (std::size_t start = 0; start < 8; ++start)
        for (std::size_t length = 1; start + length <= 72; ++length) {
            std::uint8_t folded = 0;
            for (std::size_t i = start; i < start + length; ++i) folded ^= bytes[i];
            std::uint8_t bcc = 0;
            mifs_calculate_bcc(bytes.data() + start, static_cast<std::int16_t>(length), &bcc);
            ASSERT_EQ(bcc, static_cast<std::uint8_t>(~folded)) << "start " << start << " length " << length;
        }
}

class Exchange : public ::testing::Test {
  protected:
    ScriptedLink link;
    std::array<std::uint8_t, 64> frame{0x00, 0x46, 0x01, 0x04};
    std::array<std::uint8_t, 64> reply{};

    std::int16_t send() { return mifs_senddata(frame.data(), 5, reply.data(), 64, 1000); }
};

TEST_F(Exchange, StoresTheBccAndSendsTheGivenLength) {
    link.reply(0x00, {1, 2});
    ASSERT_EQ(send(), 0);
    EXPECT_EQ(frame[4], 0xBC);
    ASSERT_EQ(link.writes().size(), 1u);
    EXPECT_EQ(link.writes()[0].bytes, (Bytes{0x00, 0x46, 0x01, 0x04, 0xBC}));
    EXPECT_EQ(link.writes()[0].timeout, 1000u);
    ASSERT_EQ(link.reads().size(), 1u);
    EXPECT_EQ(link.reads()[0].capacity, 64);
    EXPECT_EQ(link.reads()[0].timeout, 1000u);
    EXPECT_EQ((Bytes(reply.begin(), reply.begin() + 6)), framed(0x00, 0x00, {1, 2}));
}

TEST_F(Exchange, SendLengthIsUsedAsPassed) {
    link.reply(0x00);
    ASSERT_EQ(mifs_senddata(frame.data(), 3, reply.data(), 64, 7), 0);
    EXPECT_EQ(link.writes()[0].count, 3);
    EXPECT_EQ(link.reads()[0].timeout, 7u);
}

TEST_F(Exchange, WrongBccTwiceThenRightSucceedsAfterThreeIdenticalWrites) {
    auto bad = framed(0x00, 0x00, {9});
    bad.back() ^= 0x01;
    link.raw(bad).raw(bad).reply(0x00, {9});
    ASSERT_EQ(send(), 0);
    ASSERT_EQ(link.writes().size(), 3u);
    for (const auto& write : link.writes()) EXPECT_EQ(write.bytes, link.writes()[0].bytes);
    EXPECT_EQ(link.reads().size(), 3u);
}

TEST_F(Exchange, ThreeFailedWritesMakeNoRead) {
    link.write_fails().write_fails(1).write_fails(0x10000 | 5);
    EXPECT_EQ(send(), -1);
    EXPECT_EQ(link.writes().size(), 3u);
    EXPECT_TRUE(link.reads().empty());
}

TEST_F(Exchange, OnlyTheLow16BitsOfTheWriteResultCount) {
    link.write_fails(0x10000).reply(0x00);
    EXPECT_EQ(send(), 0);
    EXPECT_EQ(link.writes().size(), 1u);
}

TEST_F(Exchange, FailedWriteIsFollowedByAnotherWrite) {
    link.write_fails().reply(0x00);
    EXPECT_EQ(send(), 0);
    EXPECT_EQ(link.writes().size(), 2u);
    EXPECT_EQ(link.reads().size(), 1u);
}

TEST_F(Exchange, ThreeSilentReadsFail) {
    link.read_fails().read_fails().read_fails().reply(0x00);
    EXPECT_EQ(send(), -1);
    EXPECT_EQ(link.writes().size(), 3u);
    EXPECT_EQ(link.reads().size(), 3u);
}

TEST_F(Exchange, AnyReadResultButMinusOneMeansAReply) {
    link.raw(framed(0x00, 0x00, {}), 0);
    EXPECT_EQ(send(), 0);
    link.raw(framed(0x00, 0x00, {}), -2);
    EXPECT_EQ(send(), 0);
    link.raw(framed(0x00, 0x00, {}), -1);
    EXPECT_EQ(send(), -1);
}

TEST_F(Exchange, LooksNeitherAtOffsetZeroNorAtTheStatus) {
    link.raw(framed(0x5A, 0x05, {}));
    EXPECT_EQ(send(), 0);
    EXPECT_EQ(reply[1], 0x05);
}

TEST(ReplyCheck, LengthBytePlacingTheBccOutsideTheCapacityFails) {
    // m = 61 would put the BCC at offset 64 of a 64-byte buffer.
    Bytes data(61, 0xAA);
    for (std::int16_t capacity : {64, 10}) {
        ScriptedLink link;
        link.reply(0x00, data);
        std::array<std::uint8_t, 70> reply{};
        reply[capacity] = 0x77;
        EXPECT_EQ(mifs_msrtopc(reply.data(), capacity, 1000), -1);
        EXPECT_EQ(reply[capacity], 0x77) << "read past the capacity";
    }
}

TEST(ReplyCheck, LargestReplyThatFitsIsAccepted) {
    ScriptedLink link;
    link.reply(0x00, Bytes(60, 0x11));
    std::array<std::uint8_t, 64> reply{};
    EXPECT_EQ(mifs_msrtopc(reply.data(), 64, 1000), 0);
}

TEST(ReplyCheck, ShortReadIsNotCompletedFromAnEarlierReply) {
    ScriptedLink link;
    const auto whole = framed(0x00, 0x00, Bytes(16, 0x5C));
    std::array<std::uint8_t, 64> reply{};
    reply.fill(0xEE);
    std::copy(whole.begin(), whole.end(), reply.begin());
    // Only the first 10 bytes arrive this time: the rest of the buffer still holds the old
    // reply, whose BCC would verify.
    link.raw(Bytes(whole.begin(), whole.begin() + 10));
    EXPECT_EQ(mifs_msrtopc(reply.data(), 64, 1000), -1);
}

// The read is still made, with the capacity widened as it came; only the check cannot pass.
TEST(ReplyCheck, TooSmallACapacityFailsAfterTheRead) {
    for (std::int16_t capacity : {0, -5, -32768, 3}) {
        ScriptedLink link;
        link.raw({0x00, 0x00, 0x00, 0xFF});
        std::array<std::uint8_t, 4> reply{};
        EXPECT_EQ(mifs_msrtopc(reply.data(), capacity, 250), -1) << capacity;
        ASSERT_EQ(link.reads().size(), 1u) << capacity;
        EXPECT_EQ(link.reads()[0].capacity, std::int32_t{capacity});
        EXPECT_EQ(link.reads()[0].timeout, 250u);
    }
}

TEST(Write, PassesFrameLengthAndFixedTimeout) {
    ScriptedLink link;
    std::array<std::uint8_t, 4> frame{0x00, 0x45, 0x00, 0xBA};
    EXPECT_EQ(mifs_pctomsr(frame.data(), 4), 0);
    ASSERT_EQ(link.writes().size(), 1u);
    EXPECT_EQ(link.writes()[0].bytes, (Bytes{0x00, 0x45, 0x00, 0xBA}));
    EXPECT_EQ(link.writes()[0].timeout, 1000u);
    link.write_fails(-7);
    EXPECT_EQ(mifs_pctomsr(frame.data(), 4), -7);
}

}  // namespace
