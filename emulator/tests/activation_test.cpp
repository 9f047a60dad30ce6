#include <algorithm>
#include <set>

#include "helpers.hpp"

namespace emulator::test {
namespace {

TEST(Activation, EmptyFieldHasNoCard) {
    Reader reader;
    EXPECT_EQ(send(reader, 0x41, {0x52}).status, Status::NoCard);
    EXPECT_EQ(send(reader, 0x42, {0}).status, Status::NoCard);
    EXPECT_EQ(send(reader, 0x45).status, Status::NoCard);
    EXPECT_EQ(send(reader, 0x41, {0x30}).status, Status::BadArgument);
}

TEST(Activation, FourByteUidCardSelectsWithItsSak) {
    Reader reader;
    reader.place(blank_classic(ClassicSize::K1));
    auto a = send(reader, 0x41, {0x26});
    EXPECT_EQ(a.data, (Bytes{0x04, 0x00}));
    a = send(reader, 0x42, {0});
    EXPECT_EQ(a.data, (Bytes{0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(send(reader, 0x42, {1}).status, Status::BadArgument);
    a = send(reader, 0x43, {0x11, 0x22, 0x33, 0x44});
    EXPECT_EQ(a.data, (Bytes{0x08}));
    EXPECT_EQ(reader.cards()[0]->state(), State::Active);
}

TEST(Activation, SevenByteUidGoesThroughTwoCascadeLevels) {
    Reader reader;
    reader.place(blank_classic(ClassicSize::K1, {0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}));
    EXPECT_EQ(send(reader, 0x41, {0x52}).data, (Bytes{0x44, 0x00}));
    // anticoll2 takes nvb then sel; cascade anticoll takes sel then nvb.
    EXPECT_EQ(send(reader, 0x71, {0x20, 0x93}).data, (Bytes{0x88, 0x04, 0xA1, 0xB2}));
    EXPECT_EQ(send(reader, 0x75, {0x93, 0x88, 0x04, 0xA1, 0xB2}).data, (Bytes{0x04}));
    EXPECT_EQ(reader.cards()[0]->state(), State::Ready);
    EXPECT_EQ(send(reader, 0x74, {0x95, 0x20}).data, (Bytes{0xC3, 0xD4, 0xE5, 0xF6}));
    EXPECT_EQ(send(reader, 0x75, {0x95, 0xC3, 0xD4, 0xE5, 0xF6}).data, (Bytes{0x08}));
    EXPECT_EQ(reader.cards()[0]->state(), State::Active);
    EXPECT_EQ(send(reader, 0x74, {0x95, 0x21}).status, Status::BadArgument);
    EXPECT_EQ(send(reader, 0x74, {0x91, 0x20}).status, Status::BadArgument);
}

TEST(Activation, TenByteUidGoesThroughThreeCascadeLevels) {
    Reader reader;
    const Bytes uid{0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18, 0x29};
    reader.place(blank_classic(ClassicSize::K1, uid));
    reader.place(blank_classic(ClassicSize::K1));  // a 4-byte card alongside drops out at level 1
    ASSERT_EQ(send(reader, 0x41, {0x52}).status, Status::Ok);
    struct Level {
        std::uint8_t sel;
        Bytes serial;
        std::uint8_t sak;
    };
    for (const Level& level : {Level{0x93, {0x88, 0x04, 0xA1, 0xB2}, 0x04}, Level{0x95, {0x88, 0xC3, 0xD4, 0xE5}, 0x04},
                               Level{0x97, {0xF6, 0x07, 0x18, 0x29}, 0x08}}) {
        // At level 1 the 4-byte card wins the anticollision; the select names the other one.
        if (level.sel != 0x93) {
            EXPECT_EQ(send(reader, 0x74, {level.sel, 0x20}).data, level.serial);
        }
        EXPECT_EQ(send(reader, 0x75, cat({{level.sel}, level.serial})).data, (Bytes{level.sak}));
    }
    EXPECT_EQ(reader.cards()[0]->state(), State::Active);
    EXPECT_EQ(activate(reader).data, (Bytes{0x08}));
}

TEST(Activation, HaltedCardAnswersOnlyWakeUp) {
    Reader reader;
    reader.place(blank_classic(ClassicSize::K1));
    ASSERT_EQ(activate(reader).status, Status::Ok);
    EXPECT_EQ(send(reader, 0x45).status, Status::Ok);
    EXPECT_EQ(reader.cards()[0]->state(), State::Halt);
    EXPECT_EQ(send(reader, 0x41, {0x26}).status, Status::NoCard);
    EXPECT_EQ(send(reader, 0x41, {0x52}).status, Status::Ok);
    // A woken card that is not selected falls back to HALT, not IDLE.
    EXPECT_EQ(send(reader, 0x43, {9, 9, 9, 9}).status, Status::NoCard);
    EXPECT_EQ(reader.cards()[0]->state(), State::Halt);
}

TEST(Activation, ASelectedCardDropsOutOnAnotherRequest) {
    // ISO/IEC 14443-3: an ACTIVE card that receives anything but its own commands goes back to IDLE
    // without answering; the next request finds it again.
    Reader reader;
    reader.place(blank_classic(ClassicSize::K1));
    ASSERT_EQ(activate(reader).status, Status::Ok);
    EXPECT_EQ(send(reader, 0x41, {0x26}).status, Status::NoCard);
    EXPECT_EQ(reader.cards()[0]->state(), State::Idle);
    EXPECT_EQ(send(reader, 0x41, {0x26}).status, Status::Ok);
    EXPECT_EQ(send(reader, 0x41, {0x26}).status, Status::NoCard);  // READY is left the same way
}

TEST(Activation, SeveralCardsAreEnumeratedOneByOne) {
    Reader reader;
    const std::vector<Bytes> uids = {{0x10, 0x00, 0x00, 0x01},
                                     {0x10, 0x00, 0x00, 0x02},
                                     {0x03, 0x77, 0x00, 0x00},
                                     {0x04, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}};
    for (const auto& u : uids) reader.place(blank_classic(ClassicSize::K1, u));
    reader.place(blank_page_card(PageLayout::ultralight()));

    std::set<Bytes> seen;
    std::uint16_t atqa_or = 0;
    for (int round = 0; round < 10; ++round) {
        auto a = send(reader, 0x41, {0x26});
        if (a.status == Status::NoCard) break;
        atqa_or |= static_cast<std::uint16_t>(a.data[0] | a.data[1] << 8);
        a = send(reader, 0x42, {0});
        ASSERT_EQ(a.status, Status::Ok);
        ASSERT_EQ(send(reader, 0x43, a.data).status, Status::Ok);
        auto it = std::find_if(reader.cards().begin(), reader.cards().end(),
                               [](const auto& c) { return c->state() == State::Active || c->state() == State::Ready; });
        ASSERT_NE(it, reader.cards().end());
        seen.insert((*it)->uid());
        // The cards that lost the collision went back to IDLE and answer the next request.
        if ((*it)->state() == State::Ready) {
            a = send(reader, 0x74, {0x95, 0x20});
            ASSERT_EQ(send(reader, 0x75, cat({{0x95}, a.data})).status, Status::Ok);
        }
        ASSERT_EQ(send(reader, 0x45).status, Status::Ok);
    }
    EXPECT_EQ(seen.size(), 5u);
    EXPECT_EQ(atqa_or, 0x0044);
}

TEST(Activation, CollisionFollowsTheOneBranch) {
    Reader reader;
    reader.place(blank_classic(ClassicSize::K1, {0x02, 0, 0, 0}));
    reader.place(blank_classic(ClassicSize::K1, {0x01, 0, 0, 0}));
    send(reader, 0x41, {0x26});
    EXPECT_EQ(send(reader, 0x42, {0}).data, (Bytes{0x01, 0, 0, 0}));  // bit 0 travels first
}

TEST(Activation, CardsSharingTheirFirstCascadeLevelPartAtTheSecond) {
    Reader reader;
    auto low = blank_classic(ClassicSize::K1, {0x04, 0xA1, 0xB2, 0x10, 0x00, 0x00, 0x01});
    auto high = blank_classic(ClassicSize::K1, {0x04, 0xA1, 0xB2, 0x20, 0x00, 0x00, 0x02});
    reader.place(low);
    reader.place(high);
    ASSERT_EQ(send(reader, 0x41, {0x26}).status, Status::Ok);
    ASSERT_EQ(send(reader, 0x74, {0x93, 0x20}).data, (Bytes{0x88, 0x04, 0xA1, 0xB2}));
    EXPECT_EQ(send(reader, 0x75, {0x93, 0x88, 0x04, 0xA1, 0xB2}).data, (Bytes{0x04}));
    EXPECT_EQ(low->state(), State::Ready);
    EXPECT_EQ(high->state(), State::Ready);
    // Level 2: the first differing bit (bit 4 of the first byte) goes to the card that has it set.
    const auto first = send(reader, 0x74, {0x95, 0x20});
    ASSERT_EQ(first.data, (Bytes{0x10, 0x00, 0x00, 0x01}));
    EXPECT_EQ(send(reader, 0x75, cat({{0x95}, first.data})).data, (Bytes{0x08}));
    EXPECT_EQ(low->state(), State::Active);
    EXPECT_EQ(high->state(), State::Idle);
    ASSERT_EQ(send(reader, 0x45).status, Status::Ok);
    EXPECT_EQ(activate(reader, 0x26).data, (Bytes{0x08}));
    EXPECT_EQ(high->state(), State::Active);
}

TEST(Activation, RequestModes) {
    struct Case {
        std::uint8_t mode;
        Status idle, halted;  // the answer of a card in IDLE, and of one in HALT
    };
    const Case cases[] = {
        {0x26, Status::Ok, Status::NoCard},
        {0x00, Status::Ok, Status::NoCard},
        {0x52, Status::Ok, Status::Ok},
        {0x01, Status::Ok, Status::Ok},
        {0x02, Status::BadArgument, Status::BadArgument},
        {0x27, Status::BadArgument, Status::BadArgument},
        {0x53, Status::BadArgument, Status::BadArgument},
        {0xFF, Status::BadArgument, Status::BadArgument},
    };
    for (const auto& c : cases) {
        Reader reader;
        auto card = blank_classic(ClassicSize::K1);
        reader.place(card);
        EXPECT_EQ(send(reader, 0x41, {c.mode}).status, c.idle) << int(c.mode);
        ASSERT_EQ(send(reader, 0x4E, {0}).status, Status::Ok);  // a READY card would not answer again
        ASSERT_EQ(activate(reader).status, Status::Ok);
        ASSERT_EQ(send(reader, 0x45).status, Status::Ok);
        const auto a = send(reader, 0x41, {c.mode});
        EXPECT_EQ(a.status, c.halted) << int(c.mode);
        if (a.status == Status::Ok) {
            EXPECT_EQ(a.data, (Bytes{0x04, 0x00})) << int(c.mode);
            EXPECT_EQ(card->state(), State::Ready) << int(c.mode);
        } else {
            EXPECT_EQ(card->state(), State::Halt) << int(c.mode);
        }
    }
}

TEST(Activation, CloseAndResetDropEverySession) {
    Reader reader;
    auto card = blank_classic(ClassicSize::K1);
    reader.place(card);
    ASSERT_EQ(activate(reader).status, Status::Ok);
    EXPECT_EQ(send(reader, 0x3F).status, Status::Ok);
    EXPECT_FALSE(reader.field_on());
    EXPECT_EQ(send(reader, 0x46, {1}).status, Status::NoCard);
    EXPECT_TRUE(reader.field_on());
    ASSERT_EQ(activate(reader).status, Status::Ok);
    ASSERT_EQ(send(reader, 0x45).status, Status::Ok);
    EXPECT_EQ(send(reader, 0x4E, {5}).status, Status::Ok);
    EXPECT_EQ(card->state(), State::Idle);  // even a halted card wakes up IDLE after the field cycles
}

TEST(Activation, CardTakenAwayAndPutBack) {
    Reader reader;
    auto card = blank_classic(ClassicSize::K1);
    reader.place(card);
    ASSERT_EQ(activate(reader).status, Status::Ok);
    EXPECT_TRUE(reader.remove(card));
    EXPECT_FALSE(reader.remove(card));
    EXPECT_EQ(send(reader, 0x46, {1}).status, Status::NoCard);
    reader.place(card);
    EXPECT_EQ(card->state(), State::Idle);
    EXPECT_EQ(activate(reader, 0x26).status, Status::Ok);
}

}  // namespace
}  // namespace emulator::test
