// The ISO/IEC 14443-4 block protocol between the emulated reader and its cards: chaining both
// ways, block numbers, WTX, PPS, and the blocks that the air and the timing model are told of.
#include <capture/air.hpp>

#include "emulator/iso14443_4.hpp"
#include "emulator/timing.hpp"
#include "helpers.hpp"

namespace emulator::test {
namespace {

using capture::AirFrame;

const Bytes uid7{0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
// FSCI 0 (16-byte frames), TA(1) 80 (106 kbit/s only), TB(1) 70 (FWI 7), TC(1) 02 (CID taken).
const Bytes small_fsc_ats{0x05, 0x70, 0x80, 0x70, 0x02};
// DS and DR 2 and 4 declared, different divisors allowed.
const Bytes faster_ats{0x05, 0x70, 0x33, 0x70, 0x02};
const Bytes select_app{0x00, 0xA4, 0x04, 0x00, 0x07, 0xD2, 0x76, 0x00, 0x00, 0x85, 0x01, 0x01, 0x00};
const Bytes select_ndef{0x00, 0xA4, 0x00, 0x0C, 0x02, 0xE1, 0x04};
const Bytes ok_sw{0x90, 0x00};

Bytes update_binary(std::uint16_t offset, const Bytes& data) {
    return cat({{0x00, 0xD6, static_cast<std::uint8_t>(offset >> 8), static_cast<std::uint8_t>(offset),
                 static_cast<std::uint8_t>(data.size())},
                data});
}
Bytes read_binary(std::uint16_t offset, std::uint8_t le) {
    return {0x00, 0xB0, static_cast<std::uint8_t>(offset >> 8), static_cast<std::uint8_t>(offset), le};
}
Bytes counting(std::size_t n, std::uint8_t from = 0) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(from + i);
    return b;
}

// A Type 4 card in a reader that records the frames on the air; through RATS with `param`.
class Blocks : public ProtocolCardTest {
  protected:
    Blocks() : ProtocolCardTest(cardrules::CardType::Iso14443_4, recording(&frames)) {}

    static ReaderOptions recording(std::vector<AirFrame>* frames) {
        ReaderOptions o;
        o.air = [frames](std::span<const AirFrame> f) { frames->insert(frames->end(), f.begin(), f.end()); };
        return o;
    }
    void start(const Bytes& ats, std::uint8_t param) {
        card = std::make_shared<Type4Card>(uid7, 0x0344, 0x20, counting(200), std::vector<bool>{}, ats);
        reader.place(card);
        ASSERT_EQ(activate(reader).status, Status::Ok);
        enter_protocol(ats, param);
    }
    // The answer to an APDU, the frames it took alone recorded.
    Bytes apdu(const Bytes& c) {
        frames.clear();
        return ProtocolCardTest::apdu(c);
    }
    // The blocks of the last APDU as they went, each without its CRC (which must hold).
    std::vector<Bytes> blocks() const {
        std::vector<Bytes> out;
        for (const auto& f : frames) {
            if (!f.data()) continue;
            EXPECT_TRUE(capture::crc_holds(f.bytes));
            out.emplace_back(f.bytes.begin(), f.bytes.end() - 2);
        }
        return out;
    }
    // To the card directly, below the reader: its answer, empty for silence.
    Bytes to_card(const Bytes& block) {
        std::array<std::uint8_t, blocks::max_block> out{};
        const BlockAnswer a = card->block(block, out);
        return Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(a.size));
    }

    std::shared_ptr<Type4Card> card;
    std::vector<AirFrame> frames;
};

TEST_F(Blocks, FrameSizesComeFromTheRatsParameterAndTheAts) {
    struct Case {
        Bytes ats;
        std::uint8_t param;
        std::size_t fsc, fsd;
    };
    const Case cases[] = {
        {small_fsc_ats, 0x00, 16, 16},
        {{0x05, 0x78, 0x80, 0x70, 0x02}, 0x50, 256, 64},  // the default ATS and the library's RATS
        {{0x05, 0x75, 0x80, 0x70, 0x02}, 0x80, 64, 256},
        {{0x01}, 0x30, 32, 40},                            // no T0: FSCI 2
        {{0x05, 0x7F, 0x80, 0x70, 0x02}, 0xF0, 256, 256},  // past 8: the largest
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.param));
        Reader r;
        auto t4 = std::make_shared<Type4Card>(uid7, 0x0344, 0x20, counting(64), std::vector<bool>{}, c.ats);
        r.place(t4);
        ASSERT_EQ(activate(r).status, Status::Ok);
        ASSERT_EQ(send(r, 0x7A, {c.param}).status, Status::Ok);
        EXPECT_EQ(t4->fsc(), c.fsc);
        EXPECT_EQ(t4->fsd(), c.fsd);
    }
}

TEST_F(Blocks, AnApduLongerThanTheCardsFrameGoesInChainedIBlocks) {
    start(small_fsc_ats, 0x00);
    ASSERT_EQ(apdu(select_app), ok_sw);  // 13 bytes: one block of 16 with PCB and CRC
    ASSERT_EQ(blocks(), (std::vector<Bytes>{cat({{0x02}, select_app}), {0x02, 0x90, 0x00}}));
    ASSERT_EQ(apdu(select_ndef), ok_sw);
    const Bytes data = counting(20, 0xA0);
    const Bytes command = update_binary(2, data);  // 25 bytes: 13 and 12
    ASSERT_EQ(apdu(command), ok_sw);
    const auto b = blocks();
    ASSERT_EQ(b.size(), 4u);
    EXPECT_EQ(b[0], cat({{0x12}, Bytes(command.begin(), command.begin() + 13)}));  // chaining, number 0
    EXPECT_EQ(b[1], Bytes{0xA2});                                                  // R(ACK) 0
    EXPECT_EQ(b[2], cat({{0x03}, Bytes(command.begin() + 13, command.end())}));    // last part, number 1
    EXPECT_EQ(b[3], (Bytes{0x03, 0x90, 0x00}));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), card->ndef_file().begin() + 2));
}

TEST_F(Blocks, AResponseLongerThanTheReadersFrameComesBackChained) {
    start(small_fsc_ats, 0x00);  // FSD 16: 13 bytes a block
    ASSERT_EQ(apdu(select_app), ok_sw);
    ASSERT_EQ(apdu(select_ndef), ok_sw);
    const Bytes response = apdu(read_binary(4, 30));  // 32 bytes: 13, 13, 6
    ASSERT_EQ(response, cat({counting(30, 4), ok_sw}));
    const auto b = blocks();
    ASSERT_EQ(b.size(), 6u);
    // The reader's I-block is number 0 (after two exchanges), the card's parts 0, 1, 0, each
    // fetched with an R(ACK) of the number that follows.
    EXPECT_EQ(b[0].front(), 0x02);
    EXPECT_EQ(b[1], cat({{0x12}, Bytes(response.begin(), response.begin() + 13)}));
    EXPECT_EQ(b[2], Bytes{0xA3});
    EXPECT_EQ(b[3], cat({{0x13}, Bytes(response.begin() + 13, response.begin() + 26)}));
    EXPECT_EQ(b[4], Bytes{0xA2});
    EXPECT_EQ(b[5], cat({{0x02}, Bytes(response.begin() + 26, response.end())}));
    // And the next command goes on with the numbers where they are.
    ASSERT_EQ(apdu(select_ndef), ok_sw);
    EXPECT_EQ(blocks().front().front(), 0x03);
}

TEST_F(Blocks, ALongResponseIsWholeInTheReaderAndHandedToTheHostWithGetResponse) {
    // 58 bytes of data and the status word fill one reply frame; the air chained them all the same.
    start(small_fsc_ats, 0x00);
    ASSERT_EQ(apdu(select_app), ok_sw);
    ASSERT_EQ(apdu(select_ndef), ok_sw);
    EXPECT_EQ(apdu(read_binary(0, 58)), cat({counting(58), ok_sw}));
    EXPECT_EQ(blocks().size(), 1 + 2 * 5 - 1u) << "five parts, four R(ACK)s";
    frames.clear();
    EXPECT_EQ(send(reader, 0x7D, {0x00, 0xC0, 0x00, 0x00, 0x00}).data, (Bytes{0x69, 0x85}));
    EXPECT_TRUE(frames.empty()) << "GET RESPONSE is the reader's to answer";
}

TEST_F(Blocks, BlockNumbersFollowTheCardsRules) {
    start(small_fsc_ats, 0x00);
    // The card starts at 1 and toggles with each I-block: a chained part is acknowledged with
    // the number the part carried.
    EXPECT_EQ(to_card(cat({{0x12}, Bytes(select_app.begin(), select_app.begin() + 5)})), Bytes{0xA2});
    // An R(ACK) with the card's own number: its last block again.
    EXPECT_EQ(to_card({0xA2}), Bytes{0xA2});
    // An R(NAK) with the card's number: the last block again; with the other number: R(ACK).
    EXPECT_EQ(to_card({0xB2}), Bytes{0xA2});
    EXPECT_EQ(to_card({0xB3}), Bytes{0xA2});
    // An R(ACK) with the other number while the card has nothing to send: not a valid block.
    EXPECT_EQ(to_card({0xA3}), Bytes{});
    EXPECT_EQ(to_card(cat({{0x03}, Bytes(select_app.begin() + 5, select_app.end())})), (Bytes{0x03, 0x90, 0x00}));
    // A block the card cannot take is ignored, and the card keeps its state.
    for (const Bytes& bad : {Bytes{0x22, 0x00}, Bytes{0x0A, 0x05, 0x00}, cat({{0x02}, Bytes(14, 0)}), Bytes{0x06}}) {
        SCOPED_TRACE(int(bad[0]));
        EXPECT_EQ(to_card(bad), Bytes{});
    }
    EXPECT_EQ(to_card(cat({{0x02}, select_ndef})), (Bytes{0x02, 0x90, 0x00}));
}

TEST_F(Blocks, ACardGivenACidAnswersOnlyBlocksThatCarryIt) {
    start(small_fsc_ats, 0x03);
    EXPECT_EQ(to_card(cat({{0x02}, select_app})), Bytes{}) << "no CID";
    EXPECT_EQ(to_card(cat({{0x0A, 0x02}, Bytes(select_app.begin(), select_app.begin() + 12)})), Bytes{})
        << "another CID";
    // The reader sends it, and the card answers with it; 12 bytes of APDU a block now.
    ASSERT_EQ(apdu(select_app), ok_sw);
    const auto b = blocks();
    ASSERT_EQ(b.size(), 4u);
    EXPECT_EQ(Bytes(b[0].begin(), b[0].begin() + 2), (Bytes{0x1A, 0x03}));
    EXPECT_EQ(b[1], (Bytes{0xAA, 0x03}));
    EXPECT_EQ(b[3], (Bytes{0x0B, 0x03, 0x90, 0x00}));
    frames.clear();
    EXPECT_EQ(send(reader, 0x7B, {0x03}).status, Status::Ok);
    EXPECT_EQ(blocks(), (std::vector<Bytes>{{0xCA, 0x03}, {0xCA, 0x03}}));
    EXPECT_EQ(card->state(), State::Halt);
}

TEST_F(Blocks, PpsIsTakenRightAfterTheAtsAndAtNoOtherTime) {
    struct Case {
        const char* what;
        Bytes ats;
        std::vector<Bytes> sent;  // after RATS, in order
        std::vector<Bytes> answered;
    };
    const Case cases[] = {
        {"PPS1 with D = 1", small_fsc_ats, {{0xD0, 0x11, 0x00}, {0xD0, 0x11, 0x00}}, {{0xD0}, {}}},
        {"no PPS1", small_fsc_ats, {{0xD0, 0x01}}, {{0xD0}}},
        {"after an I-block", small_fsc_ats, {cat({{0x02}, select_app}), {0xD0, 0x11, 0x00}}, {{0x02, 0x90, 0x00}, {}}},
        {"a divisor TA(1) does not declare", small_fsc_ats, {{0xD0, 0x11, 0x05}, {0xD0, 0x11, 0x00}}, {{}, {}}},
        {"declared divisors", faster_ats, {{0xD0, 0x11, 0x09}}, {{0xD0}}},
        {"another CID", small_fsc_ats, {{0xD1, 0x11, 0x00}}, {{}}},
        {"PPS0 without PPS1 that says one follows", small_fsc_ats, {{0xD0, 0x11}}, {{}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reader.remove(card);
        start(c.ats, 0x00);
        for (std::size_t i = 0; i < c.sent.size(); ++i) EXPECT_EQ(to_card(c.sent[i]), c.answered[i]) << i;
    }
    // A new RATS opens the door again.
    reader.remove(card);
    start(small_fsc_ats, 0x00);
    EXPECT_EQ(to_card({0xD0, 0x11, 0x00}), Bytes{0xD0});
    ASSERT_EQ(apdu(select_app), ok_sw) << "the session goes on at 106 kbit/s";
}

TEST_F(Blocks, ALongUpdateGetsWaitingTimeExtensionsAndTheTimingModelCountsThem) {
    start({0x05, 0x78, 0x80, 0x70, 0x02}, 0x50);  // the default ATS: FWI 7, 38.7 ms
    ASSERT_EQ(apdu(select_app), ok_sw);
    ASSERT_EQ(apdu(select_ndef), ok_sw);
    const double fwt = timing::frame_waiting_us(7);
    struct Case {
        std::size_t bytes;
        std::size_t wtx_pairs;
    };
    for (const Case c : {Case{8, 0}, Case{36, 0}, Case{37, 1}, Case{55, 1}}) {
        SCOPED_TRACE(c.bytes);
        reader.clear_timing();
        ASSERT_EQ(apdu(update_binary(0, counting(c.bytes))), ok_sw);
        const auto b = blocks();
        ASSERT_EQ(b.size(), 2 + 2 * c.wtx_pairs);
        const double work = timing::type4_update_us(0, c.bytes);
        for (std::size_t i = 0; i < c.wtx_pairs; ++i) {
            const Bytes& asked = b[1 + 2 * i];
            ASSERT_EQ(asked.size(), 2u);
            EXPECT_EQ(asked[0], 0xF2);
            EXPECT_EQ(b[2 + 2 * i], asked) << "the reader answers with the same WTXM";
            EXPECT_GE(asked[1] * fwt + fwt / 2, work) << "enough time asked for";
        }
        EXPECT_EQ(b.back(), (Bytes{static_cast<std::uint8_t>(b.front()[0]), 0x90, 0x00}));
        // The timing model and the air model agree on the time the blocks took, the card's work
        // and the S(WTX) pairs included.
        const auto& line = reader.timing().line(CommandKind::Apdu);
        EXPECT_NEAR(line.cost.air_us, frames.back().end_us - frames.front().start_us, 0.01);
        double frames_us = 0;
        for (const auto& f : frames) frames_us += f.end_us - f.start_us;
        const double gaps = static_cast<double>(1 + c.wtx_pairs) * timing::reply_delay_us +
                            static_cast<double>(c.wtx_pairs) * timing::turnaround_us;
        EXPECT_NEAR(line.cost.air_us, frames_us + gaps + work, 0.01);
        EXPECT_GE(line.cost.bound_us, line.cost.air_us);
    }
}

TEST_F(Blocks, WaitingTimeExtensionsRepeatWhileTheCardNeedsMoreThan59FrameWaitingTimes) {
    start({0x05, 0x78, 0x80, 0x00, 0x02}, 0x50);  // FWI 0: 302 us, 59 of them 17.8 ms
    ASSERT_EQ(apdu(select_app), ok_sw);
    ASSERT_EQ(apdu(select_ndef), ok_sw);
    ASSERT_EQ(apdu(update_binary(0, counting(55))), ok_sw);  // 57.4 ms
    const auto b = blocks();
    ASSERT_GT(b.size(), 6u);
    std::size_t pairs = 0;
    for (std::size_t i = 1; i + 1 < b.size(); i += 2) {
        EXPECT_EQ(b[i][0], 0xF2);
        EXPECT_EQ(b[i], b[i + 1]);
        EXPECT_LE(b[i][1], 59);
        ++pairs;
    }
    EXPECT_EQ(b[1][1], 59);
    EXPECT_EQ(pairs, (b.size() - 2) / 2);
    EXPECT_EQ(card->ndef_file()[54], 54);
}

TEST_F(Blocks, TheCardIgnoresAWtxAnswerWithAnotherWtxm) {
    start({0x05, 0x78, 0x80, 0x70, 0x02}, 0x00);
    EXPECT_EQ(to_card(cat({{0x02}, select_app})), (Bytes{0x02, 0x90, 0x00}));
    EXPECT_EQ(to_card(cat({{0x03}, select_ndef})), (Bytes{0x03, 0x90, 0x00}));
    const Bytes asked = to_card(cat({{0x02}, update_binary(0, counting(40))}));
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0], 0xF2);
    EXPECT_EQ(to_card({0xF2, static_cast<std::uint8_t>(asked[1] + 1)}), Bytes{});
    EXPECT_EQ(to_card({0xF2, asked[1]}), (Bytes{0x02, 0x90, 0x00}));
}

}  // namespace
}  // namespace emulator::test
