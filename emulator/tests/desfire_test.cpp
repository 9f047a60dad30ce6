// The DESFire-like card and the ISO 14443-4 base it shares with the Type 4 Tag.
#include <cardimage/image.hpp>
#include <cardrules/card_types.hpp>

#include "emulator/desfire.hpp"
#include "helpers.hpp"

namespace emulator::test {
namespace {

const auto& desfire_row = cardrules::row(cardrules::CardType::Desfire);
const Bytes uid{0x04, 0x3D, 0x1F, 0x6A, 0x52, 0x29, 0x80};
const Bytes select_app{0x00, 0xA4, 0x04, 0x00, 0x07, 0xD2, 0x76, 0x00, 0x00, 0x85, 0x01, 0x01, 0x00};
const Bytes get_version{0x90, 0x60, 0x00, 0x00, 0x00};
const Bytes more{0x90, 0xAF, 0x00, 0x00, 0x00};

class Desfire : public ProtocolCardTest {
  protected:
    Desfire() : ProtocolCardTest(cardrules::CardType::Desfire) {}
    void SetUp() override {
        Bytes file(64, 0);
        const Bytes message{0xD1, 0x01, 0x04, 0x54, 0x02, 'e', 'n', 'D'};
        file[1] = static_cast<std::uint8_t>(message.size());
        std::copy(message.begin(), message.end(), file.begin() + 2);
        card = std::make_shared<DesfireCard>(uid, desfire_row.atqa, desfire_row.sak(), file);
        reader.place(card);
        const auto a = activate(reader);
        ASSERT_EQ(a.data, (Bytes{desfire_row.sak()}));
    }

    std::shared_ptr<DesfireCard> card;
};

TEST_F(Desfire, AnswersWithTheIdentityAndAtsOfItsRow) {
    EXPECT_EQ(card->atqa(), 0x0342);
    EXPECT_EQ(card->sak(), 0x20);
    enter_protocol();
    EXPECT_EQ(card->state(), State::Protocol);
}

TEST_F(Desfire, GetVersionGivesThreeFramesTheLastWithItsUid) {
    enter_protocol();
    const Bytes hardware{0x04, 0x01, 0x01, 0x01, 0x00, 0x18, 0x05, 0x91, 0xAF};
    const Bytes software{0x04, 0x01, 0x01, 0x01, 0x04, 0x18, 0x05, 0x91, 0xAF};
    EXPECT_EQ(apdu(get_version), hardware);
    EXPECT_EQ(apdu(more), software);
    Bytes production = uid;
    production.insert(production.end(), 7, 0x00);
    production.insert(production.end(), {0x91, 0x00});
    EXPECT_EQ(apdu(more), production);
    // The answer is over: a further frame is a command out of place, and so is one before it.
    EXPECT_EQ(apdu(more), (Bytes{0x91, 0x1C}));
    EXPECT_EQ(apdu(get_version), hardware);
    EXPECT_EQ(apdu(select_app), (Bytes{0x90, 0x00}));
    EXPECT_EQ(apdu(more), (Bytes{0x91, 0x1C}));
}

TEST_F(Desfire, RefusesNativeCommandsItDoesNotHaveAndMalformedWrapping) {
    enter_protocol();
    EXPECT_EQ(apdu({0x90, 0x6A, 0x00, 0x00, 0x00}), (Bytes{0x91, 0x1C}));              // GetApplicationIDs
    EXPECT_EQ(apdu({0x90, 0x60, 0x00, 0x00, 0x01, 0x00, 0x00}), (Bytes{0x91, 0x7E}));  // GetVersion with data
    EXPECT_EQ(apdu({0x90, 0x60, 0x01, 0x00, 0x00}), (Bytes{0x67, 0x00}));              // P1 not 00
    EXPECT_EQ(apdu({0x90, 0x60, 0x00, 0x00}), (Bytes{0x67, 0x00}));                    // no Le
}

TEST_F(Desfire, HoldsTheNdefApplicationOfTheType4Mapping) {
    enter_protocol();
    ASSERT_EQ(apdu(select_app), (Bytes{0x90, 0x00}));
    ASSERT_EQ(apdu({0x00, 0xA4, 0x00, 0x0C, 0x02, 0xE1, 0x04}), (Bytes{0x90, 0x00}));
    EXPECT_EQ(apdu({0x00, 0xB0, 0x00, 0x02, 0x08}), (Bytes{0xD1, 0x01, 0x04, 0x54, 0x02, 'e', 'n', 'D', 0x90, 0x00}));
    const auto image = card->snapshot();
    EXPECT_EQ(image.family, cardrules::CardType::Desfire);
    EXPECT_EQ(image.version.size(), 28u);
    // Deselect ends the session: the card halts, and a new activation starts with no file selected.
    EXPECT_EQ(send(reader, 0x7B, {0x00}).status, Status::Ok);
    EXPECT_EQ(card->state(), State::Halt);
}

// An application whose response is longer than one reply frame.
class LongAnswer final : public Iso14443_4Card {
  public:
    LongAnswer() : Iso14443_4Card({0x01, 0x02, 0x03, 0x04}, 0x0004, 0x20, {0x02, 0x00}) {}
    cardimage::Image snapshot() const override { return {}; }
    std::span<const std::uint8_t> kept_memory() const noexcept override { return {}; }
    void restore_kept_memory(std::span<const std::uint8_t>) noexcept override {}

  protected:
    std::size_t respond(std::span<const std::uint8_t>, std::span<std::uint8_t, max_apdu_response> out) override {
        for (std::size_t i = 0; i < 130; ++i) out[i] = static_cast<std::uint8_t>(i);
        out[130] = 0x91;
        out[131] = 0x00;
        return 132;
    }
};

TEST(Iso14443_4, ALongResponseGoesOutInPartsForGetResponse) {
    Reader reader;
    auto card = std::make_shared<LongAnswer>();
    reader.place(card);
    activate(reader);
    const auto ats = send(reader, 0x7A, {0x50});
    ASSERT_EQ(ats.data, (Bytes{0x02, 0x00}));
    EXPECT_EQ(ats.status, Status::Ok);
    Bytes whole;
    auto part = send(reader, 0x7D, {0x00, 0x01, 0x00, 0x00, 0x00}).data;
    ASSERT_EQ(part.size(), 60u);
    EXPECT_EQ(Bytes(part.end() - 2, part.end()), (Bytes{0x61, 72}));  // 130 - 58 bytes left
    whole.insert(whole.end(), part.begin(), part.end() - 2);
    part = send(reader, 0x7D, {0x00, 0xC0, 0x00, 0x00, 0x20}).data;  // asks for 32 of them
    ASSERT_EQ(part.size(), 34u);
    EXPECT_EQ(Bytes(part.end() - 2, part.end()), (Bytes{0x61, 40}));
    whole.insert(whole.end(), part.begin(), part.end() - 2);
    part = send(reader, 0x7D, {0x00, 0xC0, 0x00, 0x00, 0x00}).data;
    EXPECT_EQ(Bytes(part.end() - 2, part.end()), (Bytes{0x91, 0x00}));  // the application's own status word
    whole.insert(whole.end(), part.begin(), part.end() - 2);
    ASSERT_EQ(whole.size(), 130u);
    for (std::size_t i = 0; i < whole.size(); ++i) EXPECT_EQ(whole[i], i);
    // Nothing is left to fetch.
    EXPECT_EQ(send(reader, 0x7D, {0x00, 0xC0, 0x00, 0x00, 0x00}).data, (Bytes{0x69, 0x85}));
}

TEST(Iso14443_4, RefusesAnAtsWhoseLengthByteDisagrees) {
    EXPECT_THROW(DesfireCard(uid, 0x0342, 0x20, Bytes(2, 0), {}, {0x05, 0x78}), std::invalid_argument);
}

}  // namespace
}  // namespace emulator::test
