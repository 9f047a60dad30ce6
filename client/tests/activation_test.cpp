// Finding and activating cards: scan, activation by UID, lost replies on the way.
#include <algorithm>
#include <map>

#include "field.hpp"

namespace client_test {
namespace {

using talvex::CardInfo;
using talvex::Wake;

using Activation = Field;

std::map<std::string, CardInfo> by_uid(const std::vector<CardInfo>& cards) {
    std::map<std::string, CardInfo> out;
    for (const auto& c : cards) out[c.uid_hex()] = c;
    return out;
}

TEST_F(Activation, ScanFindsEveryCardWithItsOwnAnswerToRequest) {
    link.place(classic_1k({0x01, 0x00, 0x00, 0x10}));
    link.place(classic_card(Family::Classic4K, {0x02, 0x00, 0x00, 0x20}, 0x0002, 0x18));
    link.place(classic_card(Family::ClassicMini, {0x04, 0x00, 0x00, 0x30}, 0x0004, 0x09));
    link.place(page_card(Family::Ultralight, 16, {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
    link.place(type4_card({0x04, 0x7C, 0x55, 0x12, 0x9B, 0x2E, 0x80}, {}));
    link.place(shc1102_card({0x08, 0xAB, 0xCD, 0xEF}, {1, 2, 3, 4}));

    const auto result = talvex::scan(*reader);
    ASSERT_TRUE(result.complete) << result.stopped;
    const auto cards = by_uid(result.cards);
    struct Expected {
        const char* uid;
        std::uint16_t atqa;
        std::uint8_t sak;
        const char* description;
    };
    const Expected expected[] = {
        {"01000010", 0x0004, 0x08, "Classic 1K"},        {"02000020", 0x0002, 0x18, "Classic 4K"},
        {"04000030", 0x0004, 0x09, "Classic Mini"},      {"04112233445566", 0x0044, 0x00, "Ultralight/NTAG"},
        {"047C55129B2E80", 0x0344, 0x20, "ISO 14443-4"}, {"08ABCDEF", 0x0004, 0x00, "SHC1102"},
    };
    ASSERT_EQ(cards.size(), std::size(expected));
    for (const auto& e : expected) {
        SCOPED_TRACE(e.uid);
        ASSERT_TRUE(cards.count(e.uid));
        EXPECT_EQ(cards.at(e.uid).atqa, e.atqa);
        EXPECT_EQ(cards.at(e.uid).sak, e.sak);
        EXPECT_EQ(cards.at(e.uid).description(), e.description);
    }
}

TEST_F(Activation, ScanHasNoLimitOnTheNumberOfCards) {
    for (std::uint8_t i = 0; i < 24; ++i) link.place(classic_1k({0x10, i, static_cast<std::uint8_t>(i * 7), 0x5A}));
    const auto result = talvex::scan(*reader);
    EXPECT_TRUE(result.complete);
    EXPECT_EQ(by_uid(result.cards).size(), 24u);
    // Every card was left halted: a REQA wakes none of them.
    EXPECT_FALSE(reader->request(Wake::Idle));
}

TEST_F(Activation, AnEmptyFieldScansToNothing) {
    const auto result = talvex::scan(*reader);
    EXPECT_TRUE(result.complete);
    EXPECT_TRUE(result.cards.empty());
}

TEST_F(Activation, ScanAsksIsoCardsForTheirAtsWhenToldTo) {
    link.place(type4_card({0x04, 0x7C, 0x55, 0x12, 0x9B, 0x2E, 0x80}, {}));
    link.place(classic_1k());
    talvex::ScanOptions options;
    options.with_ats = true;
    const auto cards = by_uid(talvex::scan(*reader, options).cards);
    EXPECT_EQ(cards.at("047C55129B2E80").ats, (Bytes{0x05, 0x78, 0x80, 0x70, 0x02}));
    EXPECT_TRUE(cards.at("C15A7E03").ats.empty());
}

TEST_F(Activation, ActivationByUidPicksThatCardAmongOthers) {
    link.place(classic_1k({0x01, 0x02, 0x03, 0x04}));
    link.place(classic_1k({0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}));
    link.place(page_card(Family::Ultralight, 16, {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
    const Bytes uid{0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};
    EXPECT_EQ(reader->activate(uid), 0x08);
    // The selected card is the one that answers: its block 0 starts with its UID.
    talvex::ClassicCard card(*reader, {uid, 0x0044, 0x08, {}}, talvex::Selection::AlreadySelected);
    ASSERT_TRUE(card.authenticate(0, talvex::KeyType::A, talvex::ClassicKey{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    const auto block0 = card.read_block(0);
    EXPECT_TRUE(std::equal(uid.begin(), uid.end(), block0.begin()));
}

TEST_F(Activation, ACardNotInTheFieldIsNoCardError) {
    link.place(classic_1k());
    try {
        reader->activate(Bytes{0xDE, 0xAD, 0xBE, 0xEF});
        FAIL() << "activated a card that is not there";
    } catch (const talvex::NoCardError& e) {
        EXPECT_EQ(e.status(), 0x01);
        EXPECT_NE(e.operation().find("DEADBEEF"), std::string::npos) << e.operation();
    }
    EXPECT_THROW(reader->activate(Bytes{1, 2, 3, 4, 5}), talvex::CardError);
}

// Losing the reply to each frame of an activation in turn: the library sends the frame again,
// the card has already acted on it and falls silent, and activation starts over.
TEST_F(Activation, ActivationSurvivesALostReplyAtEveryStep) {
    link.place(classic_1k({0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}));
    for (std::size_t lost = 0; lost < 5; ++lost) {
        SCOPED_TRACE(lost);
        reader->reset_field();
        link.lose_replies = {link.frames.size() + lost};
        const auto card = reader->activate_next(Wake::Idle);
        ASSERT_TRUE(card);
        EXPECT_EQ(card->uid_hex(), "04A1B2C3D4E5F6");
        EXPECT_EQ(card->sak, 0x08);
    }
    for (std::size_t lost = 0; lost < 3; ++lost) {
        SCOPED_TRACE(lost);
        reader->reset_field();
        link.lose_replies = {link.frames.size() + lost};
        EXPECT_EQ(reader->activate(Bytes{0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}), 0x08);
    }
}

TEST_F(Activation, ScanSurvivesALostReply) {
    link.place(classic_1k({0x01, 0x00, 0x00, 0x10}));
    link.place(classic_1k({0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}));
    link.place(page_card(Family::Ultralight, 16, {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
    const std::size_t start = link.frames.size();
    talvex::scan(*reader);
    const std::size_t frames = link.frames.size() - start;
    for (std::size_t lost = 1; lost < frames; ++lost) {
        SCOPED_TRACE(lost);
        link.lose_replies = {link.frames.size() + lost};
        const auto result = talvex::scan(*reader);
        EXPECT_TRUE(result.complete) << result.stopped;
        const auto cards = by_uid(result.cards);
        EXPECT_EQ(cards.size(), 3u);
        if (cards.count("04A1B2C3D4E5F6")) {
            EXPECT_EQ(cards.at("04A1B2C3D4E5F6").atqa, 0x0044);
        }
    }
}

TEST_F(Activation, AnswersToRequestSharedByCardsAreToldApart) {
    // Two cards whose answers differ only in bits both could hold, and a third that shares them.
    link.place(classic_card(Family::Classic1K, {0x01, 0x00, 0x00, 0x10}, 0x0004, 0x08));
    link.place(classic_card(Family::Classic1K, {0x02, 0x00, 0x00, 0x20}, 0x0104, 0x08));
    link.place(classic_card(Family::Classic1K, {0x03, 0x00, 0x00, 0x30}, 0x0F04, 0x08));
    link.place(classic_card(Family::Classic4K, {0x04, 0x00, 0x00, 0x40}, 0x0002, 0x18));
    const auto cards = by_uid(talvex::scan(*reader).cards);
    ASSERT_EQ(cards.size(), 4u);
    EXPECT_EQ(cards.at("01000010").atqa, 0x0004);
    EXPECT_EQ(cards.at("02000020").atqa, 0x0104);
    EXPECT_EQ(cards.at("03000030").atqa, 0x0F04);
    EXPECT_EQ(cards.at("04000040").atqa, 0x0002);
}

}  // namespace
}  // namespace client_test

namespace client_test {
namespace {

// A far end of the test's own for what the emulated reader does not hold: one card with a
// 10-byte UID. It answers request, anticollision and select at the three cascade levels as
// ISO/IEC 14443-3 has them, halt and the field reset; a select it sees twice at a level (a retry after a lost
// reply) makes it fall silent, as a card that has moved on does.
class TripleUidCard {
  public:
    static constexpr std::uint8_t uid[10] = {0x08, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99};
    std::set<std::size_t> lose_replies;
    std::size_t frames = 0;

    TripleUidCard() { pellam_install_backend(&backend_); }
    ~TripleUidCard() { pellam_install_backend(nullptr); }

  private:
    Bytes answer(const Bytes& f) {
        if (f.size() < 4) return reply(0x07, {});
        const std::uint8_t code = f[1];
        if (code == 0x4E) {  // the field off and on
            state_ = State::Idle;
            return reply(0x00, {});
        }
        if (code == 0x41) {
            if (state_ == State::Active || (state_ == State::Halt && f[3] != 0x52)) return reply(0x01, {});
            state_ = State::Ready, level_ = 1;
            return reply(0x00, {0x84, 0x00});
        }
        if (code == 0x74 && state_ == State::Ready && f[3] == select_code(level_))
            return reply(0x00, level_bytes(level_));
        if (code == 0x75 && state_ == State::Ready && f[3] == select_code(level_)) {
            const Bytes expected = level_bytes(level_);
            if (!std::equal(expected.begin(), expected.end(), f.begin() + 4)) return reply(0x01, {});
            const bool last = level_ == 3;
            if (last)
                state_ = State::Active;
            else
                ++level_;
            return reply(0x00, {static_cast<std::uint8_t>(last ? 0x20 : 0x04)});
        }
        if (code == 0x45 && state_ == State::Active) {
            state_ = State::Halt;
            return reply(0x00, {});
        }
        if (state_ != State::Halt) state_ = State::Idle;
        return reply(0x01, {});
    }
    static std::uint8_t select_code(std::size_t level) { return static_cast<std::uint8_t>(0x91 + 2 * level); }
    static Bytes level_bytes(std::size_t level) {
        if (level == 3) return {uid[6], uid[7], uid[8], uid[9]};
        const std::size_t at = (level - 1) * 3;
        return {0x88, uid[at], uid[at + 1], uid[at + 2]};
    }
    static Bytes reply(std::uint8_t status, const Bytes& data) {
        Bytes r{0x00, status, static_cast<std::uint8_t>(data.size())};
        r.insert(r.end(), data.begin(), data.end());
        std::uint8_t x = 0;
        for (auto b : r) x ^= b;
        r.push_back(static_cast<std::uint8_t>(~x));
        return r;
    }
    static std::int32_t ok(void*) { return 0; }
    static std::int32_t write(void* self, const std::uint8_t* bytes, std::int32_t count, std::uint32_t) {
        auto& card = *static_cast<TripleUidCard*>(self);
        card.pending_ = card.answer(Bytes(bytes, bytes + count));
        if (card.lose_replies.count(card.frames++)) card.pending_.reset();
        return 0;
    }
    static std::int32_t read(void* self, std::uint8_t* buffer, std::int32_t capacity, std::uint32_t) {
        auto& card = *static_cast<TripleUidCard*>(self);
        if (!card.pending_) return -1;
        const auto n = std::min<std::size_t>(card.pending_->size(), static_cast<std::size_t>(capacity));
        std::copy_n(card.pending_->begin(), n, buffer);
        card.pending_.reset();
        return static_cast<std::int32_t>(n);
    }

    enum class State { Idle, Ready, Active, Halt } state_ = State::Idle;
    std::size_t level_ = 1;
    std::optional<Bytes> pending_;
    pellam_backend backend_{this, &ok, &ok, &write, &read};
};

TEST(TripleUid, TenByteUidsActivateThroughThreeCascadeLevels) {
    TripleUidCard card;
    talvex::Reader reader;
    const auto found = reader.activate_next(talvex::Wake::All);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->uid_hex(), "08112233445566778899");
    EXPECT_EQ(found->sak, 0x20);
    EXPECT_TRUE(found->kind().iso14443_4);
    reader.halt();
    EXPECT_EQ(reader.activate(found->uid), 0x20);
    reader.halt();
    const auto scanned = talvex::scan(reader);
    ASSERT_EQ(scanned.cards.size(), 1u);
    EXPECT_EQ(scanned.cards[0].uid.size(), 10u);
    EXPECT_EQ(scanned.cards[0].atqa, 0x0084);
}

TEST(TripleUid, ALostSelectReplyAtTheLastLevelStartsOver) {
    TripleUidCard card;
    talvex::Reader reader;
    // Frames: request, then anticollision and select per level; the select of level 3 is frame 6.
    card.lose_replies = {6};
    const auto found = reader.activate_next(talvex::Wake::All);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->uid_hex(), "08112233445566778899");
}

}  // namespace
}  // namespace client_test
