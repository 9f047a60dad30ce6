#include "helpers.hpp"

namespace emulator::test {
namespace {

const Bytes select_app{0x00, 0xA4, 0x04, 0x00, 0x07, 0xD2, 0x76, 0x00, 0x00, 0x85, 0x01, 0x01, 0x00};
const Bytes ok_sw{0x90, 0x00};

Bytes select_file(std::uint16_t id) {
    return {0x00, 0xA4, 0x00, 0x0C, 0x02, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
}
Bytes read_binary(std::uint16_t offset, std::uint8_t le) {
    return {0x00, 0xB0, static_cast<std::uint8_t>(offset >> 8), static_cast<std::uint8_t>(offset), le};
}

class Type4 : public ProtocolCardTest {
  protected:
    Type4() : ProtocolCardTest(cardrules::CardType::Iso14443_4) {}
    void SetUp() override {
        Bytes file(100, 0);
        const Bytes message{0xD1, 0x01, 0x04, 0x54, 0x02, 'e', 'n', 'H'};  // a text record "H"
        file[1] = static_cast<std::uint8_t>(message.size());
        std::copy(message.begin(), message.end(), file.begin() + 2);
        card = std::make_shared<Type4Card>(Bytes{0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, 0x0344, 0x20, file);
        reader.place(card);
        ASSERT_EQ(activate(reader).data, (Bytes{0x20}));
    }

    std::shared_ptr<Type4Card> card;
};

TEST_F(Type4, ApduNeedsRatsFirst) {
    EXPECT_EQ(send(reader, 0x7D, select_app).status, Status::NoCard);
    enter_protocol();
    EXPECT_EQ(card->state(), State::Protocol);
    EXPECT_EQ(send(reader, 0x7A, {0x50}).status, Status::NoCard);  // no card left in ACTIVE
    EXPECT_EQ(apdu(select_app), ok_sw);
}

TEST_F(Type4, ReadsTheNdefMessageThroughTheCapabilityContainer) {
    enter_protocol();
    ASSERT_EQ(apdu(select_app), ok_sw);
    ASSERT_EQ(apdu(select_file(0xE103)), ok_sw);
    EXPECT_EQ(apdu(read_binary(0, 15)), (Bytes{0x00, 0x0F, 0x20, 0x00, 0x3A, 0x00, 0x37, 0x04, 0x06, 0xE1, 0x04, 0x00,
                                               100, 0x00, 0x00, 0x90, 0x00}));
    ASSERT_EQ(apdu(select_file(0xE104)), ok_sw);
    EXPECT_EQ(apdu(read_binary(0, 2)), (Bytes{0x00, 0x08, 0x90, 0x00}));
    EXPECT_EQ(apdu(read_binary(2, 8)), (Bytes{0xD1, 0x01, 0x04, 0x54, 0x02, 'e', 'n', 'H', 0x90, 0x00}));
    EXPECT_EQ(apdu(read_binary(0, 58)).size(), 60u);
}

TEST_F(Type4, UpdatesTheNdefFileButNotTheCapabilityContainer) {
    enter_protocol();
    ASSERT_EQ(apdu(select_app), ok_sw);
    ASSERT_EQ(apdu(select_file(0xE104)), ok_sw);
    const auto before = card->generation();
    EXPECT_EQ(apdu({0x00, 0xD6, 0x00, 0x05, 0x02, 'o', 'k'}), ok_sw);
    EXPECT_EQ(card->ndef_file()[5], 'o');
    EXPECT_GT(card->generation(), before);
    ASSERT_EQ(apdu(select_file(0xE103)), ok_sw);
    EXPECT_EQ(apdu({0x00, 0xD6, 0x00, 0x00, 0x01, 0xFF}), (Bytes{0x69, 0x82}));
}

TEST_F(Type4, AnswersWrongCommandsWithTheirStatusWords) {
    enter_protocol();
    struct Case {
        const char* what;
        Bytes command;
        Bytes sw;
    };
    const Case before_select[] = {
        {"file before the application", select_file(0xE104), {0x6A, 0x82}},
        {"read with nothing selected", read_binary(0, 2), {0x6A, 0x82}},
        {"unknown application", {0x00, 0xA4, 0x04, 0x00, 0x03, 1, 2, 3}, {0x6A, 0x82}},
    };
    for (const auto& c : before_select) EXPECT_EQ(apdu(c.command), c.sw) << c.what;
    ASSERT_EQ(apdu(select_app), ok_sw);
    const Case cases[] = {
        {"unknown class", {0x80, 0xA4, 0x04, 0x00}, {0x6E, 0x00}},
        {"unknown instruction", {0x00, 0xCA, 0x00, 0x00, 0x00}, {0x6D, 0x00}},
        {"too short", {0x00, 0xA4}, {0x67, 0x00}},
        {"Lc disagrees with the data", {0x00, 0xA4, 0x00, 0x0C, 0x03, 0xE1, 0x04}, {0x67, 0x00}},
        {"unknown file", select_file(0xE105), {0x6A, 0x82}},
        {"select with other parameters", {0x00, 0xA4, 0x01, 0x00, 0x02, 0xE1, 0x04}, {0x6A, 0x86}},
    };
    for (const auto& c : cases) EXPECT_EQ(apdu(c.command), c.sw) << c.what;
    ASSERT_EQ(apdu(select_file(0xE104)), ok_sw);
    const Case file_cases[] = {
        {"read beyond the frame", read_binary(0, 59), {0x67, 0x00}},
        {"read of 256", read_binary(0, 0), {0x67, 0x00}},
        {"offset past the end", read_binary(100, 1), {0x6B, 0x00}},
        {"update beyond the frame", cat({{0x00, 0xD6, 0x00, 0x00, 56}, Bytes(56, 0)}), {0x67, 0x00}},
        {"update past the end", {0x00, 0xD6, 0x00, 99, 0x02, 1, 2}, {0x6B, 0x00}},
    };
    for (const auto& c : file_cases) EXPECT_EQ(apdu(c.command), c.sw) << c.what;
    EXPECT_EQ(apdu(read_binary(98, 4)), (Bytes{0, 0, 0x62, 0x82}));  // end of file before Le bytes
}

TEST_F(Type4, DeselectHaltsTheCard) {
    EXPECT_EQ(send(reader, 0x7B, {0}).status, Status::NoCard);
    enter_protocol();
    EXPECT_EQ(send(reader, 0x7B, {0}).status, Status::Ok);
    EXPECT_EQ(card->state(), State::Halt);
    EXPECT_EQ(send(reader, 0x7D, select_app).status, Status::NoCard);
    ASSERT_EQ(activate(reader).status, Status::Ok);
    enter_protocol();
    EXPECT_EQ(apdu(select_file(0xE104)), (Bytes{0x6A, 0x82}));  // the application was forgotten
}

TEST(CardFamilies, CommandsOfOtherFamiliesAreNotSupported) {
    Reader reader;
    reader.place(blank_classic(ClassicSize::K1));
    ASSERT_EQ(activate(reader).status, Status::Ok);
    EXPECT_EQ(send(reader, 0x7A, {0x50}).status, Status::NotSupported);
    EXPECT_EQ(send(reader, 0x80, {0, 1, 2, 3, 4}).status, Status::NotSupported);
    EXPECT_EQ(send(reader, 0x76, {4, 1, 2, 3, 4}).status, Status::NotSupported);
    reader.remove(reader.cards()[0]);
    reader.place(blank_page_card(PageLayout::ultralight()));
    ASSERT_EQ(activate(reader).status, Status::Ok);
    EXPECT_EQ(send(reader, 0x44, {0, 1}).status, Status::NotSupported);
    EXPECT_EQ(send(reader, 0x77, {0xC1, 4, 1, 0, 0, 0}).status, Status::NotSupported);
}

}  // namespace
}  // namespace emulator::test
