// Every single-frame command export: the frame it sends, the time-out it waits, what it hands
// back on success, and that it leaves its outputs alone on any other result.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>

#include "scripted_link.hpp"
#include "talvex.h"

using namespace talvex_test;

namespace {

// The caller's side of one call: every output any export might write, pre-filled with a
// marker so that untouched bytes can be told from written ones.
struct Outputs {
    std::array<std::uint8_t, 80> buffer;
    std::uint16_t atq = 0xA5A5;
    std::uint32_t snr = 0xA5A5A5A5;
    std::uint8_t size = 0xA5;
    std::uint8_t length = 0xA5;
    Outputs() { buffer.fill(0xA5); }
    bool operator==(const Outputs&) const = default;
};

const std::array<std::uint8_t, 16> kBlock{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                          0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
const std::array<std::uint8_t, 6> kKey{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
const std::array<std::uint8_t, 4> kPage{0xAA, 0xBB, 0xCC, 0xDD};
const std::int32_t kValue = -2;  // FE FF FF FF on the wire

struct Command {
    std::string name;
    std::function<std::uint8_t(Outputs&)> call;
    std::uint8_t code;
    Bytes data;                                         // the data bytes of the frame
    Bytes reply_data;                                   // what a successful reply carries
    std::function<void(const Outputs&)> check_outputs;  // after that reply
    std::uint32_t timeout = 1000;
};

Bytes block_then(std::initializer_list<std::uint8_t> head, const std::uint8_t* tail, std::size_t n) {
    Bytes bytes(head.size() + n);
    std::copy(head.begin(), head.end(), bytes.begin());
    std::copy(tail, tail + n, bytes.begin() + static_cast<long>(head.size()));
    return bytes;
}

Bytes counting(std::size_t n, std::uint8_t from = 1) {
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(from + i);
    return bytes;
}

void expect_buffer(const Outputs& out, const Bytes& written) {
    EXPECT_EQ(Bytes(out.buffer.begin(), out.buffer.begin() + static_cast<long>(written.size())), written);
    EXPECT_EQ(out.buffer[written.size()], 0xA5) << "wrote past the documented size";
}

void nothing(const Outputs& out) { EXPECT_EQ(out, Outputs{}); }

std::vector<Command> commands() {
    const Bytes sixteen = counting(16);
    return {
        {"reset", [](Outputs&) { return TALVEX_reset(0x0A); }, 0x4E, {0x0A}, {}, nothing},
        {"close", [](Outputs&) { return TALVEX_close(); }, 0x3F, {}, {}, nothing},
        {"config", [](Outputs&) { return TALVEX_config(); }, 0x52, {}, {}, nothing},
        {"get_info",
         [](Outputs& o) { return TALVEX_get_info(o.buffer.data()); },
         0x4F,
         {},
         {0x41, 0x42, 0x43},
         [](const Outputs& o) {
             expect_buffer(o, {0x41, 0x42, 0x43});
         }},
        {"set_control_bit", [](Outputs&) { return TALVEX_set_control_bit(); }, 0x50, {}, {}, nothing},
        {"clr_control_bit", [](Outputs&) { return TALVEX_clr_control_bit(); }, 0x51, {}, {}, nothing},
        {"buzzer", [](Outputs&) { return TALVEX_buzzer(1, 2, 3, 4); }, 0x60, {1, 2, 3, 4}, {}, nothing, 2000},
        {"buzzer_no_beeps", [](Outputs&) { return TALVEX_buzzer(9, 9, 9, 0); }, 0x60, {9, 9, 9, 0}, {}, nothing, 0},
        {"buzzer_most_beeps",
         [](Outputs&) { return TALVEX_buzzer(1, 1, 0, 255); },
         0x60,
         {1, 1, 0, 255},
         {},
         nothing,
         127500},
        // The count asked for is copied, whatever the reply's length byte says.
        {"read_E2",
         [](Outputs& o) { return TALVEX_read_E2(0x10, 8, o.buffer.data()); },
         0x61,
         {0x10, 8},
         counting(12),
         [](const Outputs& o) { expect_buffer(o, counting(8)); }},
        {"read_E2_most",
         [](Outputs& o) { return TALVEX_read_E2(0, 60, o.buffer.data()); },
         0x61,
         {0, 60},
         counting(60),
         [](const Outputs& o) { expect_buffer(o, counting(60)); }},
        {"write_E2",
         [](Outputs&) { return TALVEX_write_E2(0x20, 3, kPage.data()); },
         0x62,
         {0x20, 3, 0xAA, 0xBB, 0xCC},
         {},
         nothing},
        {"request",
         [](Outputs& o) { return TALVEX_request(0x52, &o.atq); },
         0x41,
         {0x52},
         {0x04, 0x00},
         [](const Outputs& o) { EXPECT_EQ(o.atq, 0x0004); }},
        {"anticoll",
         [](Outputs& o) { return TALVEX_anticoll(0x00, &o.snr); },
         0x42,
         {0x00},
         {0x11, 0x22, 0x33, 0x44},
         [](const Outputs& o) { EXPECT_EQ(o.snr, 0x44332211u); }},
        {"anticoll2",
         [](Outputs& o) { return TALVEX_anticoll2(0x20, 0x93, &o.snr); },
         0x71,
         {0x20, 0x93},
         {0x88, 0x04, 0x1A, 0x74},
         [](const Outputs& o) { EXPECT_EQ(o.snr, 0x741A0488u); }},
        {"CaseAnticoll",
         [](Outputs& o) { return TALVEX_CaseAnticoll(0x20, 0x93, &o.snr); },
         0x74,
         {0x93, 0x20},
         {0x01, 0x02, 0x03, 0x04},
         [](const Outputs& o) { EXPECT_EQ(o.snr, 0x04030201u); }},
        {"select",
         [](Outputs& o) { return TALVEX_select(0x44332211, &o.size); },
         0x43,
         {0x11, 0x22, 0x33, 0x44},
         {0x08},
         [](const Outputs& o) { EXPECT_EQ(o.size, 0x08); }},
        {"CaseSelect",
         [](Outputs& o) { return TALVEX_CaseSelect(0x95, 0x44332211, &o.size); },
         0x75,
         {0x95, 0x11, 0x22, 0x33, 0x44},
         {0x20},
         [](const Outputs& o) { EXPECT_EQ(o.size, 0x20); }},
        {"halt", [](Outputs&) { return TALVEX_halt(); }, 0x45, {}, {}, nothing},
        {"authentication", [](Outputs&) { return TALVEX_authentication(0x04, 0x05); }, 0x44, {0x04, 0x05}, {}, nothing},
        {"authentication2",
         [](Outputs&) { return TALVEX_authentication2(0x00, 0x01, 0x07); },
         0x72,
         {0x00, 0x01, 0x07},
         {},
         nothing},
        {"authkey",
         [](Outputs&) { return TALVEX_authkey(0x00, kKey.data(), 0x05); },
         0x73,
         block_then({0x00, 0x05}, kKey.data(), 6),
         {},
         nothing},
        {"load_key",
         [](Outputs&) { return TALVEX_load_key(0x00, 0x05, kKey.data()); },
         0x4C,
         block_then({0x00, 0x05}, kKey.data(), 6),
         {},
         nothing},
        {"read",
         [](Outputs& o) { return TALVEX_read(0x04, o.buffer.data()); },
         0x46,
         {0x04},
         sixteen,
         [sixteen](const Outputs& o) { expect_buffer(o, sixteen); }},
        {"write",
         [](Outputs&) { return TALVEX_write(0x05, kBlock.data()); },
         0x47,
         block_then({0x05}, kBlock.data(), 16),
         {},
         nothing},
        {"check_write",
         [](Outputs&) { return TALVEX_check_write(0x44332211, 0x60, 0x09, kBlock.data()); },
         0x53,
         block_then({0x11, 0x22, 0x33, 0x44, 0x60, 0x09}, kBlock.data(), 16),
         {},
         nothing},
        {"value",
         [](Outputs&) { return TALVEX_value(0xC0, 0x05, &kValue, 0x06); },
         0x70,
         {0xC0, 0x05, 0xFE, 0xFF, 0xFF, 0xFF, 0x06},
         {},
         nothing},
        {"ValueDebit",
         [](Outputs&) { return TALVEX_ValueDebit(0xC1, 0x05, 0x01020304); },
         0x77,
         {0xC1, 0x05, 0x04, 0x03, 0x02, 0x01},
         {},
         nothing},
        {"ULwrite",
         [](Outputs&) { return TALVEX_ULwrite(0x04, kPage.data()); },
         0x76,
         {0x04, 0xAA, 0xBB, 0xCC, 0xDD},
         {},
         nothing},
        {"Lread",
         [](Outputs& o) { return TALVEX_Lread(0x04, o.buffer.data()); },
         0x46,
         {0x04},
         sixteen,
         [](const Outputs& o) { expect_buffer(o, counting(8)); }},
        {"Lwrite",
         [](Outputs&) { return TALVEX_Lwrite(0x04, kPage.data()); },
         0x47,
         {0x04, 0xAA, 0xBB, 0xCC, 0xDD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         {},
         nothing},
        {"authshc1102",
         [](Outputs&) { return TALVEX_authshc1102(0x00, kPage.data()); },
         0x80,
         {0x00, 0xAA, 0xBB, 0xCC, 0xDD},
         {},
         nothing},
        {"readshc1102",
         [](Outputs& o) { return TALVEX_readshc1102(0x02, o.buffer.data()); },
         0x81,
         {0x02},
         {0x01, 0x02, 0x03, 0x04},
         [](const Outputs& o) {
             expect_buffer(o, {0x01, 0x02, 0x03, 0x04});
         }},
        {"writeshc1102",
         [](Outputs&) { return TALVEX_writeshc1102(0x05, kPage.data()); },
         0x82,
         {0x05, 0xAA, 0xBB, 0xCC, 0xDD},
         {},
         nothing},
        {"RATS",
         [](Outputs& o) { return TALVEX_RATS(0x50, o.buffer.data()); },
         0x7A,
         {0x50},
         {0x05, 0x78, 0x80, 0x70, 0x02},
         [](const Outputs& o) {
             expect_buffer(o, {0x05, 0x78, 0x80, 0x70, 0x02});
         }},
        {"DeSelect", [](Outputs&) { return TALVEX_DeSelect(0x00); }, 0x7B, {0x00}, {}, nothing},
        {"DSFBTrans",
         [](Outputs& o) { return TALVEX_DSFBTrans(kPage.data(), 4, o.buffer.data(), &o.length); },
         0x7D,
         {0xAA, 0xBB, 0xCC, 0xDD},
         {0x90, 0x00},
         [](const Outputs& o) {
             expect_buffer(o, {0x90, 0x00});
             EXPECT_EQ(o.length, 2);
         }},
        {"DSFBTrans_empty",
         [](Outputs& o) { return TALVEX_DSFBTrans(nullptr, 0, o.buffer.data(), &o.length); },
         0x7D,
         {},
         {},
         [](const Outputs& o) {
             expect_buffer(o, {});
             EXPECT_EQ(o.length, 0);
         }},
    };
}

// Named in test listings instead of dumped as bytes.
void PrintTo(const Command& param, std::ostream* os) { *os << param.name; }

class EachCommand : public ::testing::TestWithParam<Command> {};

TEST_P(EachCommand, SendsItsFrameAndDeliversItsOutputs) {
    const auto& command = GetParam();
    ScriptedLink link;
    link.reply(0x00, command.reply_data);
    Outputs outputs;
    EXPECT_EQ(command.call(outputs), 0);
    ASSERT_EQ(link.writes().size(), 1u);
    EXPECT_EQ(link.writes()[0].bytes, framed(0x00, command.code, command.data));
    EXPECT_EQ(link.writes()[0].timeout, 1000u);
    ASSERT_EQ(link.reads().size(), 1u);
    EXPECT_EQ(link.reads()[0].capacity, 64);
    EXPECT_EQ(link.reads()[0].timeout, command.timeout);
    command.check_outputs(outputs);
}

TEST_P(EachCommand, PassesTheReaderStatusAndWritesNothing) {
    for (std::uint8_t status : {0x01, 0x05, 0x0A, 0xFF}) {
        ScriptedLink link;
        // Data as a success would carry, so that only the status tells them apart.
        link.reply(status, counting(20));
        Outputs outputs;
        EXPECT_EQ(GetParam().call(outputs), status);
        EXPECT_EQ(outputs, Outputs{}) << "status " << int{status};
    }
}

TEST_P(EachCommand, ReturnsFFAndWritesNothingWhenTheExchangeFails) {
    ScriptedLink link;  // never answers
    Outputs outputs;
    EXPECT_EQ(GetParam().call(outputs), 0xFF);
    EXPECT_EQ(link.writes().size(), 3u);
    EXPECT_EQ(outputs, Outputs{});
}

INSTANTIATE_TEST_SUITE_P(Exports, EachCommand, ::testing::ValuesIn(commands()),
                         [](const auto& param_info) { return param_info.param.name; });

}  // namespace
