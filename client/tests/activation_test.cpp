// Finding and activating cards: scan, activation by UID, lost replies on the way.
#include <algorithm>
#include <cstdlib>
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

// A 10-byte UID among 4- and 7-byte ones: three cascade levels, in a scan, by UID and in a dump.
TEST_F(Activation, TenByteUidsAmongOthers) {
    const Bytes uid{0x08, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99};
    const auto image = classic_card(Family::Classic1K, uid, 0x0084, 0x08);
    link.place(image);
    link.place(classic_1k({0x01, 0x02, 0x03, 0x04}));
    link.place(classic_1k({0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}));
    const auto cards = by_uid(talvex::scan(*reader).cards);
    ASSERT_TRUE(cards.count("08112233445566778899"));
    EXPECT_EQ(cards.at("08112233445566778899").atqa, 0x0084);
    EXPECT_EQ(reader->activate(uid), 0x08);
    reader->halt();
    const auto dump =
        talvex::dump_classic(*reader, cards.at("08112233445566778899"), talvex::KeyDictionary::well_known());
    EXPECT_TRUE(dump.complete());
    EXPECT_EQ(dump.memory(), image.memory);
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
    for (const Bytes& uid : {Bytes{0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6},
                             Bytes{0x08, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99}}) {
        EmulatedLink own;
        talvex::Reader r;
        own.place(classic_card(Family::Classic1K, uid, uid.size() == 7 ? 0x0044 : 0x0084, 0x08));
        const std::string hex = talvex::CardInfo{uid, 0, 0, {}}.uid_hex();
        // The request, then anticollision and select at each cascade level.
        const std::size_t frames = 1 + 2 * (uid.size() == 7 ? 2 : 3);
        for (std::size_t lost = 0; lost < frames; ++lost) {
            SCOPED_TRACE(hex + " losing the reply to frame " + std::to_string(lost));
            r.reset_field();
            own.lose_replies = {own.frames.size() + lost};
            const auto card = r.activate_next(Wake::Idle);
            ASSERT_TRUE(card);
            EXPECT_EQ(card->uid_hex(), hex);
            EXPECT_EQ(card->sak, 0x08);
        }
        for (std::size_t lost = 0; lost < frames / 2 + 1; ++lost) {
            SCOPED_TRACE(hex + " by UID, losing the reply to frame " + std::to_string(lost));
            r.reset_field();
            own.lose_replies = {own.frames.size() + lost};
            EXPECT_EQ(r.activate(uid), 0x08);
        }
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

#ifdef _WIN32
int setenv(const char* name, const char* value, int) { return _putenv_s(name, value); }
int unsetenv(const char* name) { return _putenv_s(name, ""); }
#endif

// The reader a program names, without PELLAM_LINK, and the link library's reason when it cannot
// be opened: in the exception, never on the program's stderr.
TEST(ReaderDevice, OpensTheDeviceNamedAndCarriesTheReasonWhenItCannot) {
    setenv("PELLAM_LINK", "no-such-driver", 1);
    {
        talvex::Reader reader("emulator:demo");
        EXPECT_EQ(talvex::scan(reader).cards.size(), 3u);
    }
    unsetenv("PELLAM_LINK");
    testing::internal::CaptureStderr();
    try {
        talvex::Reader reader("no-such-driver:x");
        ADD_FAILURE() << "a link that cannot open opened";
    } catch (const talvex::LinkError& e) {
        EXPECT_EQ(e.operation(), "opening the link to 'no-such-driver:x'");
        EXPECT_EQ(e.reason().rfind("cannot open link 'no-such-driver:x': ", 0), 0u) << e.reason();
        EXPECT_EQ(std::string(e.what()), e.operation() + ": " + e.reason());
        EXPECT_FALSE(e.status());
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The string was for that opening alone.
    talvex::Reader reader;
    EXPECT_EQ(talvex::scan(reader).cards.size(), 3u);
}

}  // namespace
}  // namespace client_test
