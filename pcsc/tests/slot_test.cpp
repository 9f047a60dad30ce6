// The slot against the emulated reader, through the real library and the link library's backend
// seam: every pseudo-APDU becomes frames that the emulated cards answer.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "emulator/classic.hpp"
#include "emulator/desfire.hpp"
#include "emulator/page_card.hpp"
#include "emulator/reader.hpp"
#include "emulator/shc1102.hpp"
#include "emulator/type4.hpp"
#include "pellam.h"
#include "slot.hpp"

namespace talvex_pcsc {
namespace {

const Bytes classic_uid{0x11, 0x22, 0x33, 0x44};
const std::array<std::uint8_t, 7> page_uid{0x04, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
const Bytes type4_uid{0x04, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6};
const Bytes sector_1_key{0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};

// A 1K card in transport configuration, but for sector 1's own key A; block 4 holds the value 100.
std::shared_ptr<emulator::Card> classic_card(Bytes uid = classic_uid) {
    Bytes m(1024, 0);
    std::copy(uid.begin(), uid.end(), m.begin());
    m[4] = uid[0] ^ uid[1] ^ uid[2] ^ uid[3];
    for (std::size_t s = 0; s < 16; ++s) {
        const std::size_t t = (s * 4 + 3) * 16;
        std::fill_n(m.begin() + static_cast<std::ptrdiff_t>(t), 16, 0xFF);
        const std::uint8_t bits[] = {0xFF, 0x07, 0x80, 0x69};
        std::copy(std::begin(bits), std::end(bits), m.begin() + static_cast<std::ptrdiff_t>(t + 6));
    }
    std::copy(sector_1_key.begin(), sector_1_key.end(), m.begin() + 7 * 16);
    const auto value = emulator::value_block(100, 4);
    std::copy(value.begin(), value.end(), m.begin() + 4 * 16);
    return std::make_shared<emulator::ClassicCard>(emulator::ClassicSize::K1, std::move(uid), 0x0004, 0x08,
                                                   std::move(m));
}

std::shared_ptr<emulator::Card> page_card() {
    Bytes m = emulator::page_card_header(page_uid);
    m.resize(64, 0);
    for (std::size_t i = 16; i < 64; ++i) m[i] = static_cast<std::uint8_t>(i);
    return std::make_shared<emulator::PageCard>(emulator::PageLayout::ultralight(), 0x0044, 0x00, std::move(m));
}

std::shared_ptr<emulator::Card> type4_card() {
    Bytes file(64, 0);
    file[1] = 0x05;
    return std::make_shared<emulator::Type4Card>(type4_uid, 0x0344, 0x20, std::move(file));
}

std::shared_ptr<emulator::Card> desfire_card() {
    const auto& row = cardrules::row(cardrules::CardType::Desfire);
    return std::make_shared<emulator::DesfireCard>(type4_uid, row.atqa, row.sak(), Bytes(64, 0));
}

class SlotTest : public ::testing::Test {
  protected:
    void SetUp() override {
        backend_ = {this, [](void*) { return 0; }, &SlotTest::reset, &SlotTest::write, &SlotTest::read};
        pellam_install_backend(&backend_);
        link_.emplace();
        slot_.emplace(*link_, &SlotTest::now);
    }
    void TearDown() override {
        slot_.reset();
        link_.reset();
        pellam_install_backend(nullptr);
    }

    // As the serial and tcp drivers: a device that went away stays failed until the link is reset,
    // and a reset succeeds only once it is back.
    static std::int32_t reset(void* self) {
        auto& t = *static_cast<SlotTest*>(self);
        if (t.unplugged_) return -1;
        t.stale_ = false;
        return 0;
    }
    static std::int32_t write(void* self, const std::uint8_t* bytes, std::int32_t count, std::uint32_t) {
        auto& t = *static_cast<SlotTest*>(self);
        if (t.link_down_ || t.stale_) return -1;
        ++t.frames_;
        t.pending_ = t.reader_.exchange({bytes, static_cast<std::size_t>(count)});
        return 0;
    }
    static std::int32_t read(void* self, std::uint8_t* buffer, std::int32_t capacity, std::uint32_t) {
        auto& t = *static_cast<SlotTest*>(self);
        if (!t.pending_) return -1;
        const auto n = std::min<std::size_t>(static_cast<std::size_t>(capacity), t.pending_->size());
        std::copy_n(t.pending_->begin(), n, buffer);
        t.pending_.reset();
        return static_cast<std::int32_t>(n);
    }

    static Slot::Clock::time_point now() { return clock_; }
    static void pass_removal_hold() { clock_ += Slot::removal_hold; }

    std::shared_ptr<emulator::Card> insert(std::shared_ptr<emulator::Card> card) {
        reader_.place(card);
        return card;
    }
    void power_up_with(std::shared_ptr<emulator::Card> card) {
        insert(std::move(card));
        ASSERT_EQ(slot_->power_up(), Outcome::Ok);
    }
    // The response of one command that the slot answers with a status word.
    Bytes send(const Bytes& command) {
        Bytes response;
        EXPECT_EQ(slot_->transmit(command, response), Outcome::Ok);
        return response;
    }
    void authenticate_sector_1() {
        ASSERT_EQ(send({0xFF, 0x82, 0x00, 0x03, 0x06, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6}), (Bytes{0x90, 0x00}));
        ASSERT_EQ(send({0xFF, 0x86, 0x00, 0x00, 0x05, 0x01, 0x00, 0x04, 0x60, 0x03}), (Bytes{0x90, 0x00}));
    }

    static inline Slot::Clock::time_point clock_{};
    emulator::Reader reader_;
    pellam_backend backend_{};
    std::optional<std::vector<std::uint8_t>> pending_;
    bool link_down_ = false;
    std::size_t frames_ = 0;
    bool unplugged_ = false, stale_ = false;
    std::optional<talvex::Reader> link_;
    std::optional<Slot> slot_;
};

Bytes with_ok(Bytes data) {
    data.insert(data.end(), {0x90, 0x00});
    return data;
}

TEST_F(SlotTest, PowerUpActivatesEachFamilyAndBuildsItsAtr) {
    struct Case {
        std::shared_ptr<emulator::Card> card;
        Bytes uid;
        const char* kind;
        Bytes atr;
    };
    using cardrules::CardType;
    const Case cases[] = {
        {classic_card(), classic_uid, "Classic 1K", storage_card_atr(CardType::Classic1K)},
        {page_card(), Bytes(page_uid.begin(), page_uid.end()), "Ultralight/NTAG",
         storage_card_atr(CardType::Ultralight)},
        {type4_card(), type4_uid, "ISO 14443-4", Bytes{0x3B, 0x80, 0x80, 0x01, 0x01}},
        // The DESFire-like card's ATS has one historical byte, 80, which its ATR carries.
        {desfire_card(), type4_uid, "ISO 14443-4", Bytes{0x3B, 0x81, 0x80, 0x01, 0x80, 0x80}},
    };
    for (const auto& c : cases) {
        reader_.place(c.card);
        ASSERT_EQ(slot_->power_up(), Outcome::Ok);
        ASSERT_TRUE(slot_->card());
        EXPECT_EQ(slot_->card()->uid, c.uid);
        EXPECT_EQ(slot_->card()->description(), c.kind);
        EXPECT_EQ(slot_->atr(), c.atr);
        EXPECT_EQ(send({0xFF, 0xCA, 0x00, 0x00, 0x00}), with_ok(c.uid));
        reader_.remove(c.card);
        EXPECT_EQ(slot_->presence(), Outcome::NoCard);
        EXPECT_FALSE(slot_->card());
        pass_removal_hold();
    }
    EXPECT_EQ(slot_->power_up(), Outcome::NoCard);
}

TEST_F(SlotTest, GetDataAnswersLeAsPcscPart3Says) {
    power_up_with(classic_card());
    struct Case {
        Bytes command, response;
    };
    const Case cases[] = {
        {{0xFF, 0xCA, 0x00, 0x00, 0x00}, with_ok(classic_uid)},
        {{0xFF, 0xCA, 0x00, 0x00, 0x04}, with_ok(classic_uid)},
        {{0xFF, 0xCA, 0x00, 0x00}, with_ok(classic_uid)},
        {{0xFF, 0xCA, 0x00, 0x00, 0x02}, {0x6C, 0x04}},
        {{0xFF, 0xCA, 0x00, 0x00, 0x0A}, {0x11, 0x22, 0x33, 0x44, 0x62, 0x82}},
        {{0xFF, 0xCA, 0x01, 0x00, 0x00}, {0x6A, 0x81}},  // a storage card has no ATS
        {{0xFF, 0xCA, 0x02, 0x00, 0x00}, {0x6A, 0x81}},
        {{0xFF, 0xCA, 0x00, 0x01, 0x00}, {0x6A, 0x81}},
        {{0xFF, 0xCA, 0x00}, {0x67, 0x00}},
        {{0xFF, 0xCA, 0x00, 0x00, 0x02, 0x00}, {0x67, 0x00}},  // Lc 2 announces bytes that are not there
        {{0xFF, 0x12, 0x00, 0x00, 0x00}, {0x6A, 0x81}},
        {{0x00, 0xA4, 0x04, 0x00, 0x00}, {0x6E, 0x00}},  // a plain APDU has nowhere to go
    };
    for (const auto& c : cases) EXPECT_EQ(send(c.command), c.response) << ::testing::PrintToString(c.command);
}

TEST_F(SlotTest, ClassicBlocksNeedAnAuthenticationWithALoadedKey) {
    power_up_with(classic_card());
    EXPECT_EQ(send({0xFF, 0xB0, 0x00, 0x04, 0x10}), (Bytes{0x69, 0x82}));
    // Key number 3 holds nothing yet, then the wrong key: the card must still take the right one.
    EXPECT_EQ(send({0xFF, 0x86, 0x00, 0x00, 0x05, 0x01, 0x00, 0x04, 0x60, 0x03}), (Bytes{0x63, 0x00}));
    EXPECT_EQ(send({0xFF, 0x82, 0x00, 0x02, 0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), (Bytes{0x90, 0x00}));
    EXPECT_EQ(send({0xFF, 0x86, 0x00, 0x00, 0x05, 0x01, 0x00, 0x04, 0x60, 0x02}), (Bytes{0x63, 0x00}));
    authenticate_sector_1();

    const auto value = emulator::value_block(100, 4);
    EXPECT_EQ(send({0xFF, 0xB0, 0x00, 0x04, 0x00}), with_ok(Bytes(value.begin(), value.end())));
    EXPECT_EQ(send({0xFF, 0xB0, 0x00, 0x04, 0x04}), with_ok(Bytes(value.begin(), value.begin() + 4)));
    EXPECT_EQ(send({0xFF, 0xB0, 0x00, 0x04, 0x20}), (Bytes{0x6C, 0x10}));
    EXPECT_EQ(send({0xFF, 0xB0, 0x00, 0x08, 0x10}), (Bytes{0x69, 0x82}));  // another sector
    EXPECT_EQ(send({0xFF, 0xB0, 0x01, 0x04, 0x10}), (Bytes{0x6A, 0x82}));

    Bytes block(16);
    for (std::size_t i = 0; i < 16; ++i) block[i] = static_cast<std::uint8_t>(0xC0 + i);
    Bytes update{0xFF, 0xD6, 0x00, 0x05, 0x10};
    update.insert(update.end(), block.begin(), block.end());
    EXPECT_EQ(send(update), (Bytes{0x90, 0x00}));
    EXPECT_EQ(send({0xFF, 0xB0, 0x00, 0x05, 0x10}), with_ok(block));
    EXPECT_EQ(send({0xFF, 0xD6, 0x00, 0x05, 0x04, 0x01, 0x02, 0x03, 0x04}), (Bytes{0x67, 0x00}));

    // The older AUTHENTICATE, on sector 0 whose block 0 no one may write.
    EXPECT_EQ(send({0xFF, 0x82, 0x00, 0x00, 0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), (Bytes{0x90, 0x00}));
    EXPECT_EQ(send({0xFF, 0x88, 0x00, 0x01, 0x60, 0x00}), (Bytes{0x90, 0x00}));
    update[3] = 0x00;
    EXPECT_EQ(send(update), (Bytes{0x69, 0x86}));
}

TEST_F(SlotTest, LoadKeysAndAuthenticateRefuseWhatTheyCannotDo) {
    power_up_with(classic_card());
    struct Case {
        Bytes command, response;
    };
    const Case cases[] = {
        {{0xFF, 0x82, 0x80, 0x00, 0x06, 1, 2, 3, 4, 5, 6}, {0x69, 0x83}},  // a reader key
        {{0xFF, 0x82, 0x40, 0x00, 0x06, 1, 2, 3, 4, 5, 6}, {0x69, 0x85}},  // secured transmission
        {{0xFF, 0x82, 0x20, 0x00, 0x06, 1, 2, 3, 4, 5, 6}, {0x69, 0x87}},  // non-volatile memory
        {{0xFF, 0x82, 0x00, 0x28, 0x06, 1, 2, 3, 4, 5, 6}, {0x69, 0x88}},  // key number 40
        {{0xFF, 0x82, 0x00, 0x00, 0x05, 1, 2, 3, 4, 5}, {0x69, 0x89}},
        {{0xFF, 0x86, 0x00, 0x00, 0x05, 0x01, 0x00, 0x04, 0x62, 0x00}, {0x69, 0x86}},  // key type
        {{0xFF, 0x86, 0x00, 0x00, 0x05, 0x01, 0x00, 0x04, 0x60, 0x28}, {0x69, 0x88}},
        {{0xFF, 0x86, 0x00, 0x00, 0x05, 0x02, 0x00, 0x04, 0x60, 0x00}, {0x6A, 0x81}},  // version 2
        {{0xFF, 0x86, 0x00, 0x00, 0x04, 0x01, 0x00, 0x04, 0x60}, {0x67, 0x00}},
        {{0xFF, 0x86, 0x00, 0x00, 0x05, 0x01, 0x00, 0x40, 0x60, 0x00}, {0x6A, 0x82}},  // block 64 of a 1K
    };
    for (const auto& c : cases) EXPECT_EQ(send(c.command), c.response) << ::testing::PrintToString(c.command);
}

TEST_F(SlotTest, IncrementAndDecrementChangeTheValueBlockInPlace) {
    power_up_with(classic_card());
    authenticate_sector_1();
    const Bytes done{0xC0, 0x03, 0x00, 0x90, 0x00, 0x90, 0x00};
    EXPECT_EQ(
        send({0xFF, 0xC2, 0x00, 0x03, 0x0B, 0xA0, 0x09, 0x80, 0x01, 0x04, 0x81, 0x04, 0x05, 0x00, 0x00, 0x00, 0x00}),
        done);
    EXPECT_EQ(send({0xFF, 0xC2, 0x00, 0x03, 0x0B, 0xA1, 0x09, 0x81, 0x04, 0x0A, 0x00, 0x00, 0x00, 0x80, 0x01, 0x04}),
              done);
    const auto value = emulator::value_block(95, 4);
    EXPECT_EQ(send({0xFF, 0xB0, 0x00, 0x04, 0x10}), with_ok(Bytes(value.begin(), value.end())));

    struct Case {
        Bytes command;
        std::uint16_t sw;
    };
    const Case failures[] = {
        {{0xFF, 0xC2, 0x00, 0x03, 0x0B, 0xA0, 0x09, 0x80, 0x01, 0x05, 0x81, 0x04, 0x01, 0x00, 0x00, 0x00},
         0x6981},                                                                                  // not a value block
        {{0xFF, 0xC2, 0x00, 0x03, 0x08, 0xA0, 0x06, 0x80, 0x01, 0x04, 0x82, 0x01, 0x00}, 0x6A80},  // unknown object
        {{0xFF, 0xC2, 0x00, 0x03, 0x05, 0xA0, 0x03, 0x80, 0x01, 0x04}, 0x6A80},                    // no amount
        {{0xFF, 0xC2, 0x00, 0x03, 0x05, 0xA0, 0x04, 0x80, 0x01, 0x04}, 0x6700},                    // short object
        {{0xFF, 0xC2, 0x00, 0x03, 0x02, 0xA2, 0x00}, 0x6A81},
    };
    for (const auto& c : failures) {
        const auto hi = static_cast<std::uint8_t>(c.sw >> 8), lo = static_cast<std::uint8_t>(c.sw);
        EXPECT_EQ(send(c.command), (Bytes{0xC0, 0x03, 0x01, hi, lo, hi, lo})) << ::testing::PrintToString(c.command);
    }
}

TEST_F(SlotTest, PresenceKeepsTheSessionOfACardThatStays) {
    power_up_with(classic_card());
    authenticate_sector_1();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(slot_->presence(), Outcome::Ok);
    EXPECT_EQ(send({0xFF, 0xB0, 0x00, 0x04, 0x10}).size(), 18u);

    const auto other = Bytes{0x55, 0x66, 0x77, 0x88};
    reader_.remove(reader_.cards().front());
    insert(classic_card(other));
    EXPECT_EQ(slot_->presence(), Outcome::NoCard);  // a swap shows as a removal first
    Bytes response;
    EXPECT_EQ(slot_->transmit({{0xFF, 0xCA, 0x00, 0x00, 0x00}}, response), Outcome::NoCard);
    pass_removal_hold();
    EXPECT_EQ(slot_->presence(), Outcome::Ok);
    ASSERT_EQ(slot_->power_up(), Outcome::Ok);
    EXPECT_EQ(send({0xFF, 0xCA, 0x00, 0x00, 0x00}), with_ok(other));
}

// pcscd polls presence from its event loop, and its power-up asks for presence first as well: a
// removal has to stay reported until the event loop has seen it, whichever call comes first.
TEST_F(SlotTest, ASwapStaysAReportedRemovalUntilTheHoldHasPassed) {
    const auto other = Bytes{0x55, 0x66, 0x77, 0x88};
    struct Case {
        const char* name;
        bool power_up_first;  // a client's connect reaches the slot before the next poll
    };
    for (const Case c : {Case{"poll first", false}, Case{"power-up first", true}}) {
        SCOPED_TRACE(c.name);
        power_up_with(classic_card());
        ASSERT_EQ(slot_->presence(), Outcome::Ok);
        reader_.remove(reader_.cards().front());
        insert(classic_card(other));
        if (c.power_up_first) {
            EXPECT_EQ(slot_->power_up(), Outcome::NoCard);
        }
        for (int poll = 0; poll < 3; ++poll) {
            EXPECT_EQ(slot_->presence(), Outcome::NoCard);
        }
        EXPECT_EQ(slot_->power_up(), Outcome::NoCard);
        const std::size_t before = frames_;
        EXPECT_EQ(slot_->presence(), Outcome::NoCard);
        EXPECT_EQ(frames_, before) << "a held removal costs the field nothing";
        pass_removal_hold();
        EXPECT_EQ(slot_->presence(), Outcome::Ok);
        ASSERT_EQ(slot_->power_up(), Outcome::Ok);
        EXPECT_EQ(send({0xFF, 0xCA, 0x00, 0x00, 0x00}), with_ok(other));
        reader_.remove(reader_.cards().front());
        EXPECT_EQ(slot_->presence(), Outcome::NoCard);
        pass_removal_hold();
    }
}

// A card swapped while powered down, found by a power-up before any poll: the slot's card is
// another, and that is a removal, not a new ATR under the old card's state.
TEST_F(SlotTest, APowerUpThatFindsAnotherCardReportsTheRemovalFirst) {
    power_up_with(classic_card());
    slot_->power_down();
    reader_.remove(reader_.cards().front());
    insert(page_card());
    EXPECT_EQ(slot_->power_up(), Outcome::NoCard);
    EXPECT_FALSE(slot_->card());
    EXPECT_EQ(slot_->presence(), Outcome::NoCard);
    pass_removal_hold();
    EXPECT_EQ(slot_->presence(), Outcome::Ok);
    ASSERT_EQ(slot_->power_up(), Outcome::Ok);
    EXPECT_EQ(slot_->atr(), storage_card_atr(cardrules::CardType::Ultralight));
}

TEST_F(SlotTest, AKeyRewrittenInTheTrailerEndsTheSessionAtTheNextPresence) {
    power_up_with(classic_card());
    authenticate_sector_1();
    Bytes update{0xFF, 0xD6, 0x00, 0x07, 0x10, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xFF, 0x07, 0x80, 0x69};
    update.insert(update.end(), 6, 0xFF);
    ASSERT_EQ(send(update), (Bytes{0x90, 0x00}));
    EXPECT_EQ(send({0xFF, 0xB0, 0x00, 0x04, 0x10}).size(), 18u);
    ASSERT_EQ(slot_->presence(), Outcome::Ok);
    EXPECT_EQ(send({0xFF, 0xB0, 0x00, 0x04, 0x10}), (Bytes{0x69, 0x82}));
    EXPECT_EQ(send({0xFF, 0x82, 0x00, 0x03, 0x06, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}), (Bytes{0x90, 0x00}));
    EXPECT_EQ(send({0xFF, 0x86, 0x00, 0x00, 0x05, 0x01, 0x00, 0x04, 0x60, 0x03}), (Bytes{0x90, 0x00}));
}

TEST_F(SlotTest, ATrailerThatWouldLockItsSectorNeverReachesTheCard) {
    power_up_with(classic_card());
    authenticate_sector_1();
    // Access bits whose inverted copy disagrees (byte 8 should be 80); read-only conditions that
    // no key could change again (trailer 110); key B alone may write the keys, but never the
    // access bits again (trailer 100).
    for (const Bytes& bits : {Bytes{0xFF, 0x07, 0x81}, Bytes{0x07, 0x8F, 0x0F}, Bytes{0xF7, 0x8F, 0x00}}) {
        Bytes update{0xFF, 0xD6, 0x00, 0x07, 0x10, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
        update.insert(update.end(), bits.begin(), bits.end());
        update.push_back(0x69);
        update.insert(update.end(), 6, 0xFF);
        const std::size_t before = frames_;
        EXPECT_EQ(send(update), (Bytes{0x69, 0x86})) << int(bits[2]);
        EXPECT_EQ(frames_, before);
    }
    // The sector still opens and reads.
    EXPECT_EQ(send({0xFF, 0xB0, 0x00, 0x04, 0x10}).size(), 18u);
}

TEST_F(SlotTest, Shc1102PagesReadOneAtATime) {
    Bytes m(64, 0);
    for (std::size_t i = 0; i < 64; ++i) m[i] = static_cast<std::uint8_t>(0x40 + i);
    power_up_with(std::make_shared<emulator::Shc1102Card>(0x0004, 0x00, m));
    EXPECT_EQ(slot_->card()->description(), "SHC1102");
    EXPECT_EQ(send({0xFF, 0xB0, 0x00, 0x05, 0x00}), with_ok({0x54, 0x55, 0x56, 0x57}));
    EXPECT_EQ(send({0xFF, 0xB0, 0x00, 0x10, 0x04}), (Bytes{0x6A, 0x82}));
    EXPECT_EQ(send({0xFF, 0xB0, 0x00, 0x05, 0x10}), (Bytes{0x6C, 0x04}));
}

TEST_F(SlotTest, PageCardsReadFourPagesAndWritePageByPage) {
    power_up_with(page_card());
    Bytes pages_4_to_7;
    for (std::uint8_t i = 16; i < 32; ++i) pages_4_to_7.push_back(i);
    EXPECT_EQ(send({0xFF, 0xB0, 0x00, 0x04, 0x10}), with_ok(pages_4_to_7));
    EXPECT_EQ(send({0xFF, 0xB0, 0x00, 0x04, 0x04}), with_ok(Bytes(pages_4_to_7.begin(), pages_4_to_7.begin() + 4)));
    EXPECT_EQ(send({0xFF, 0xB0, 0x00, 0x10, 0x04}), (Bytes{0x6A, 0x82}));

    EXPECT_EQ(send({0xFF, 0xD6, 0x00, 0x05, 0x08, 0xA0, 0xA1, 0xA2, 0xA3, 0xB0, 0xB1, 0xB2, 0xB3}),
              (Bytes{0x90, 0x00}));
    EXPECT_EQ(send({0xFF, 0xB0, 0x00, 0x05, 0x08}), with_ok({0xA0, 0xA1, 0xA2, 0xA3, 0xB0, 0xB1, 0xB2, 0xB3}));
    EXPECT_EQ(send({0xFF, 0xD6, 0x00, 0x05, 0x03, 0x01, 0x02, 0x03}), (Bytes{0x67, 0x00}));
    EXPECT_EQ(send({0xFF, 0xD6, 0x00, 0x01, 0x04, 0x01, 0x02, 0x03, 0x04}), (Bytes{0x69, 0x86}));  // UID page
    // Page 15 is the last: the second page of the pair does not exist, the first stays written.
    EXPECT_EQ(send({0xFF, 0xD6, 0x00, 0x0F, 0x08, 1, 2, 3, 4, 5, 6, 7, 8}), (Bytes{0x65, 0x81}));
    EXPECT_EQ(send({0xFF, 0xB0, 0x00, 0x0F, 0x04}), with_ok({1, 2, 3, 4}));
    EXPECT_EQ(send({0xFF, 0x86, 0x00, 0x00, 0x05, 0x01, 0x00, 0x04, 0x60, 0x00}), (Bytes{0x6A, 0x81}));
}

TEST_F(SlotTest, PlainApdusGoToTheIso14443_4CardAndSurvivePresence) {
    power_up_with(type4_card());
    const Bytes select_ndef{0x00, 0xA4, 0x04, 0x00, 0x07, 0xD2, 0x76, 0x00, 0x00, 0x85, 0x01, 0x01, 0x00};
    EXPECT_EQ(send(select_ndef), (Bytes{0x90, 0x00}));
    EXPECT_EQ(slot_->presence(), Outcome::Ok);
    EXPECT_EQ(send({0x00, 0xA4, 0x00, 0x0C, 0x02, 0xE1, 0x03}),
              (Bytes{0x90, 0x00}));  // the application is still selected
    EXPECT_EQ(send({0x00, 0xB0, 0x00, 0x00, 0x02}), (Bytes{0x00, 0x0F, 0x90, 0x00}));
    EXPECT_EQ(send({0xFF, 0xCA, 0x01, 0x00, 0x00}), (Bytes{0x90, 0x00}));  // no historical bytes in its ATS
    EXPECT_EQ(send({0xFF, 0xB0, 0x00, 0x04, 0x10}), (Bytes{0x6A, 0x81}));
    EXPECT_EQ(send({0xFF, 0x86, 0x00, 0x00, 0x05, 0x01, 0x00, 0x04, 0x60, 0x00}), (Bytes{0x6A, 0x81}));
    EXPECT_EQ(send({0x00, 0xB0, 0x00, 0x00, 0x02}), (Bytes{0x00, 0x0F, 0x90, 0x00}));  // the session goes on
    Bytes too_long{0x00, 0xD6, 0x00, 0x00, 0x38};
    too_long.resize(too_long.size() + 0x38, 0x00);
    EXPECT_EQ(send(too_long), (Bytes{0x67, 0x00}));

    // Powered down, it is halted; activation finds it again and power-up brings the protocol back.
    slot_->power_down();
    EXPECT_EQ(slot_->presence(), Outcome::Ok);
    ASSERT_EQ(slot_->power_up(), Outcome::Ok);
    EXPECT_EQ(send(select_ndef), (Bytes{0x90, 0x00}));
    reader_.remove(reader_.cards().front());
    EXPECT_EQ(slot_->presence(), Outcome::NoCard);
    pass_removal_hold();
}

TEST_F(SlotTest, ALinkThatFailsIsNotTakenForAnEmptyField) {
    power_up_with(classic_card());
    link_down_ = true;
    Bytes response;
    EXPECT_EQ(slot_->transmit({{0xFF, 0xB0, 0x00, 0x04, 0x10}}, response), Outcome::LinkFailed);
    EXPECT_EQ(slot_->presence(), Outcome::LinkFailed);
    EXPECT_EQ(slot_->power_up(), Outcome::LinkFailed);
    link_down_ = false;
    EXPECT_EQ(slot_->presence(), Outcome::Ok);
}

TEST_F(SlotTest, AReaderThatCameBackIsFoundAgainByTheNextPresenceChecks) {
    power_up_with(classic_card());
    unplugged_ = stale_ = true;
    EXPECT_EQ(slot_->presence(), Outcome::LinkFailed);
    EXPECT_EQ(slot_->presence(), Outcome::LinkFailed);
    unplugged_ = false;  // plugged in again: the link stays failed until it is opened anew
    EXPECT_EQ(slot_->presence(), Outcome::LinkFailed);
    EXPECT_EQ(slot_->presence(), Outcome::Ok);
    ASSERT_EQ(slot_->power_up(), Outcome::Ok);
    EXPECT_EQ(send({0xFF, 0xCA, 0x00, 0x00, 0x00}), with_ok(classic_uid));
}

}  // namespace
}  // namespace talvex_pcsc
