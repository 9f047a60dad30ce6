// The three exports built from block reads and writes.
#include <gtest/gtest.h>

#include <array>

#include "scripted_link.hpp"
#include "talvex.h"

using namespace talvex_test;

namespace {

Bytes write_frame(std::uint8_t block, const Bytes& data) {
    Bytes payload(1 + data.size(), block);
    std::copy(data.begin(), data.end(), payload.begin() + 1);
    return framed(0x00, 0x47, payload);
}

struct ValueCase {
    std::uint8_t block;
    std::int32_t value;
    Bytes layout;
};

class WriteVal : public ::testing::TestWithParam<ValueCase> {};

TEST_P(WriteVal, WritesTheValueBlockLayout) {
    const auto& c = GetParam();
    ScriptedLink link;
    link.reply(0x00);
    EXPECT_EQ(TALVEX_writeval(c.block, c.value), 0);
    ASSERT_EQ(link.writes().size(), 1u);
    EXPECT_EQ(link.writes()[0].bytes, write_frame(c.block, c.layout));
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, WriteVal,
    ::testing::Values(
        ValueCase{5, 100, {0x64, 0, 0, 0, 0x9B, 0xFF, 0xFF, 0xFF, 0x64, 0, 0, 0, 0x05, 0xFA, 0x05, 0xFA}},
        ValueCase{5, -1, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x05, 0xFA, 0x05, 0xFA}},
        ValueCase{0xFF, INT32_MIN, {0, 0, 0, 0x80, 0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0x80, 0xFF, 0x00, 0xFF, 0x00}}));

TEST(WriteValStatus, IsTheWriteResult) {
    ScriptedLink link;
    link.reply(0x0A);
    EXPECT_EQ(TALVEX_writeval(5, 1), 0x0A);
}

TEST(ReadVal, TakesTheFirstFourBytesAndChecksNothingElse) {
    ScriptedLink link;
    link.reply(0x00, {0x01, 0x00, 0x00, 0x00, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x11, 0x22, 0x33, 0x44});
    std::int32_t value = 77;
    EXPECT_EQ(TALVEX_readval(4, &value), 0);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(link.writes()[0].bytes, (Bytes{0x00, 0x46, 0x01, 0x04, 0xBC}));

    link.reply(0x00, {0xFE, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(TALVEX_readval(4, &value), 0);
    EXPECT_EQ(value, -2);
}

TEST(ReadVal, LeavesTheValueAloneOnFailure) {
    ScriptedLink link;
    link.reply(0x0A, Bytes(16, 0x01));
    std::int32_t value = 77;
    EXPECT_EQ(TALVEX_readval(4, &value), 0x0A);
    EXPECT_EQ(value, 77);
    EXPECT_EQ(TALVEX_readval(4, &value), 0xFF);
    EXPECT_EQ(value, 77);
}

const Bytes kTrailer{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xFF, 0x07, 0x80, 0x69, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};
const std::array<std::uint8_t, 6> kNewKey{0x11, 0x22, 0x33, 0x44, 0x55, 0x66};

struct ChangeCase {
    std::string name;
    std::uint8_t key_select;
    std::uint8_t sector;
    std::uint8_t trailer;
    Bytes written;
};

// Named in test listings instead of dumped as bytes.
void PrintTo(const ChangeCase& param, std::ostream* os) { *os << param.name; }

class ChangePwd : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(ChangePwd, ReadsEditsAndWritesTheTrailer) {
    const auto& c = GetParam();
    ScriptedLink link;
    link.reply(0x00, kTrailer).reply(0x00);
    EXPECT_EQ(TALVEX_changepwd(c.key_select, c.sector, kNewKey.data()), 0);
    ASSERT_EQ(link.writes().size(), 2u);
    EXPECT_EQ(link.writes()[0].bytes, framed(0x00, 0x46, {c.trailer}));
    EXPECT_EQ(link.writes()[1].bytes, write_frame(c.trailer, c.written));
}

Bytes with_key_at(std::size_t offset) {
    Bytes block = kTrailer;
    std::copy(kNewKey.begin(), kNewKey.end(), block.begin() + static_cast<long>(offset));
    return block;
}

INSTANTIATE_TEST_SUITE_P(Keys, ChangePwd,
                         ::testing::Values(ChangeCase{"KeyA", 0, 1, 7, with_key_at(0)},
                                           ChangeCase{"KeyB", 4, 1, 7, with_key_at(10)},
                                           ChangeCase{"OtherSelectorWritesBackUnchanged", 1, 1, 7, kTrailer},
                                           ChangeCase{"SectorWrapsIn8Bits", 0, 64, 3, with_key_at(0)},
                                           ChangeCase{"LastSector", 4, 39, 159, with_key_at(10)}),
                         [](const auto& param_info) { return param_info.param.name; });

TEST(ChangePwdFailure, NoWriteAfterAFailedRead) {
    ScriptedLink link;
    link.reply(0x0A, kTrailer);
    EXPECT_EQ(TALVEX_changepwd(0, 1, kNewKey.data()), 0x0A);
    EXPECT_EQ(link.writes().size(), 1u);
}

TEST(ChangePwdFailure, AFailedWriteIsReported) {
    ScriptedLink link;
    link.reply(0x00, kTrailer).reply(0x0B);
    EXPECT_EQ(TALVEX_changepwd(0, 1, kNewKey.data()), 0x0B);
}

}  // namespace
