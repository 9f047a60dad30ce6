#include "helpers.hpp"

namespace emulator::test {
namespace {

class Ultralight : public ::testing::Test {
  protected:
    void SetUp() override {
        reader.place(card);
        ASSERT_EQ(activate(reader).data, (Bytes{0x00}));
    }
    Status write_page(std::uint8_t page, Bytes data) { return send(reader, 0x76, cat({{page}, data})).status; }
    Bytes page(std::uint8_t p) {
        const auto a = send(reader, 0x46, {p});
        return Bytes(a.data.begin(), a.data.begin() + 4);
    }

    Reader reader;
    std::shared_ptr<PageCard> card = blank_page_card(PageLayout::ultralight());
};

TEST_F(Ultralight, UidComesFromThePagesThroughTwoCascadeLevels) {
    EXPECT_EQ(card->uid(), (Bytes{0x04, 0x1A, 0x74, 0xD9, 0xA1, 0x25, 0x81}));
    EXPECT_EQ(card->state(), State::Active);
}

TEST_F(Ultralight, ReadReturnsFourPagesRollingOverToPageZero) {
    ASSERT_EQ(write_page(15, {1, 2, 3, 4}), Status::Ok);
    const auto a = send(reader, 0x46, {14});
    EXPECT_EQ(a.data, cat({{0, 0, 0, 0}, {1, 2, 3, 4}, Bytes(card->memory().begin(), card->memory().begin() + 8)}));
    EXPECT_EQ(send(reader, 0x46, {16}).status, Status::BadArgument);
    EXPECT_EQ(write_page(16, {1, 2, 3, 4}), Status::BadArgument);
}

TEST_F(Ultralight, CompatibilityWriteStoresOnlyTheFirstFourBytes) {
    ASSERT_EQ(send(reader, 0x47, cat({{5}, {9, 8, 7, 6}, Bytes(12, 0xEE)})).status, Status::Ok);
    EXPECT_EQ(page(5), (Bytes{9, 8, 7, 6}));
    EXPECT_EQ(page(6), (Bytes{0, 0, 0, 0}));
}

TEST_F(Ultralight, SerialNumberPagesCannotBeWritten) {
    const Bytes before(card->memory().begin(), card->memory().begin() + 12);
    EXPECT_EQ(write_page(0, {0, 0, 0, 0}), Status::CardRefused);
    EXPECT_EQ(write_page(1, {0, 0, 0, 0}), Status::CardRefused);
    EXPECT_EQ(write_page(2, {0xAA, 0xBB, 0x00, 0x00}), Status::Ok);  // check bytes ignored
    EXPECT_EQ(Bytes(card->memory().begin(), card->memory().begin() + 12), before);
}

TEST_F(Ultralight, OtpAndLockBitsCanOnlyBeSet) {
    ASSERT_EQ(write_page(3, {0x01, 0x00, 0x10, 0x00}), Status::Ok);
    ASSERT_EQ(write_page(3, {0x02, 0x00, 0x00, 0x80}), Status::Ok);
    EXPECT_EQ(page(3), (Bytes{0x03, 0x00, 0x10, 0x80}));
    ASSERT_EQ(write_page(2, {0, 0, 0x10, 0x01}), Status::Ok);  // L4 and L8
    ASSERT_EQ(write_page(2, {0, 0, 0x00, 0x02}), Status::Ok);  // L9; L4 and L8 stay
    EXPECT_EQ(page(2), (Bytes{card->memory()[8], 0x48, 0x10, 0x03}));
}

TEST_F(Ultralight, LockedPagesRefuseWrites) {
    ASSERT_EQ(write_page(4, {1, 1, 1, 1}), Status::Ok);
    ASSERT_EQ(write_page(2, {0, 0, 0x18, 0x80}), Status::Ok);  // L3, L4, L15
    for (std::uint8_t p : {3, 4, 15}) EXPECT_EQ(write_page(p, {2, 2, 2, 2}), Status::CardRefused) << int(p);
    EXPECT_EQ(page(4), (Bytes{1, 1, 1, 1}));
    EXPECT_EQ(write_page(5, {2, 2, 2, 2}), Status::Ok);
    EXPECT_EQ(write_page(14, {2, 2, 2, 2}), Status::Ok);
}

TEST_F(Ultralight, BlockLockingBitsFreezeTheirLockBits) {
    ASSERT_EQ(write_page(2, {0, 0, 0x02, 0x00}), Status::Ok);  // BL 9-4
    ASSERT_EQ(write_page(2, {0, 0, 0x30, 0x07}), Status::Ok);  // L4, L5, L8, L9 frozen; L10 not
    EXPECT_EQ(page(2)[2], 0x02);
    EXPECT_EQ(page(2)[3], 0x04);
    EXPECT_EQ(write_page(4, {1, 1, 1, 1}), Status::Ok);
    EXPECT_EQ(write_page(10, {1, 1, 1, 1}), Status::CardRefused);
}

// NTAG203 and the Ultralight C keep bit 0 of the first lock byte for block locking: bit 1 locks
// pages 16 to 19.
TEST(Ntag, LockBitsAroundTheBlockLockingBits) {
    for (const auto family : {cardimage::Family::Ntag203, cardimage::Family::UltralightC}) {
        Reader reader;
        const PageLayout layout = PageLayout::of(family);
        auto card = blank_page_card(layout);
        reader.place(card);
        ASSERT_EQ(activate(reader).status, Status::Ok);
        const auto lock = static_cast<std::uint8_t>(layout.dynamic_lock);
        ASSERT_EQ(send(reader, 0x76, {lock, 0x01, 0x00, 0x00, 0x00}).status, Status::Ok);
        EXPECT_EQ(send(reader, 0x76, {16, 1, 2, 3, 4}).status, Status::Ok);
        ASSERT_EQ(send(reader, 0x76, {lock, 0x02, 0x00, 0x00, 0x00}).status, Status::Ok);
        EXPECT_EQ(send(reader, 0x76, {19, 1, 2, 3, 4}).status, Status::CardRefused);
        EXPECT_EQ(send(reader, 0x76, {20, 1, 2, 3, 4}).status, Status::Ok);
    }
}

TEST(Ntag, DynamicLockBitsAndHiddenPassword) {
    struct Case {
        PageLayout layout;
        std::uint8_t locked_page, free_page;
    };
    // NTAG213 locks two pages a bit, NTAG215 sixteen.
    for (const auto& c : {Case{PageLayout::ntag213(), 17, 18}, Case{PageLayout::ntag215(), 31, 32}}) {
        Reader reader;
        auto card = blank_page_card(c.layout);
        reader.place(card);
        ASSERT_EQ(activate(reader).status, Status::Ok);
        const auto lock = static_cast<std::uint8_t>(c.layout.dynamic_lock);
        const auto pwd = static_cast<std::uint8_t>(c.layout.secret_first);
        ASSERT_EQ(send(reader, 0x76, {pwd, 0x12, 0x34, 0x56, 0x78}).status, Status::Ok);
        // PWD and PACK read as zeros; the read then rolls over to page 0.
        EXPECT_EQ(send(reader, 0x46, {pwd}).data,
                  cat({Bytes(8, 0), Bytes(card->memory().begin(), card->memory().begin() + 8)}));
        EXPECT_EQ(card->memory()[pwd * 4u], 0x12);

        ASSERT_EQ(send(reader, 0x76, {lock, 0x01, 0x00, 0x00, 0x00}).status, Status::Ok);
        EXPECT_EQ(send(reader, 0x76, {c.locked_page, 1, 2, 3, 4}).status, Status::CardRefused);
        EXPECT_EQ(send(reader, 0x76, {16, 1, 2, 3, 4}).status, Status::CardRefused);
        EXPECT_EQ(send(reader, 0x76, {c.free_page, 1, 2, 3, 4}).status, Status::Ok);
        ASSERT_EQ(send(reader, 0x76, {lock, 0x00, 0x00, 0x00, 0x00}).status, Status::Ok);
        EXPECT_EQ(card->memory()[lock * 4u], 0x01);  // lock bits stay set
    }
}

class Shc1102 : public ::testing::Test {
  protected:
    void SetUp() override {
        Bytes memory(64, 0);
        const Bytes head{0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04, 0, 0, 0, 0, 0x4B, 0x45, 0x59, 0x21};
        std::copy(head.begin(), head.end(), memory.begin());
        card = std::make_shared<Shc1102Card>(0x0004, 0x00, memory);
        reader.place(card);
        ASSERT_EQ(activate(reader).data, (Bytes{0x00}));
    }
    Reader reader;
    std::shared_ptr<Shc1102Card> card;
};

TEST_F(Shc1102, ReadsFreelyButHidesItsKey) {
    EXPECT_EQ(card->uid(), (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
    EXPECT_EQ(send(reader, 0x81, {1}).data, (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(send(reader, 0x81, {3}).data, (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(send(reader, 0x81, {16}).status, Status::BadArgument);
    EXPECT_EQ(send(reader, 0x46, {1}).status, Status::NotSupported);  // no block read on this card
}

TEST_F(Shc1102, WritesNeedTheKeySinceTheCardWasSelected) {
    EXPECT_EQ(send(reader, 0x82, {5, 1, 1, 1, 1}).status, Status::AccessDenied);
    EXPECT_EQ(send(reader, 0x80, {0, 0x4B, 0x45, 0x59, 0x22}).status, Status::AuthFailed);
    EXPECT_EQ(send(reader, 0x80, {1, 0x4B, 0x45, 0x59, 0x21}).status, Status::BadArgument);
    EXPECT_EQ(send(reader, 0x82, {5, 1, 1, 1, 1}).status, Status::AccessDenied);
    ASSERT_EQ(send(reader, 0x80, {0, 0x4B, 0x45, 0x59, 0x21}).status, Status::Ok);
    EXPECT_EQ(send(reader, 0x82, {5, 1, 1, 1, 1}).status, Status::Ok);
    EXPECT_EQ(send(reader, 0x82, {1, 1, 1, 1, 1}).status, Status::CardRefused);
    EXPECT_EQ(send(reader, 0x81, {5}).data, (Bytes{1, 1, 1, 1}));

    ASSERT_EQ(activate(reader).status, Status::Ok);
    EXPECT_EQ(send(reader, 0x82, {5, 2, 2, 2, 2}).status, Status::AccessDenied);
}

}  // namespace
}  // namespace emulator::test
