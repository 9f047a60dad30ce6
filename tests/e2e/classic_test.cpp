#include "support.hpp"

namespace e2e {
namespace {

using cardimage::Family;

class Classic : public EmulatedReader {
  protected:
    void SetUp() override {
        EmulatedReader::SetUp();
        open_cards({save(classic_image(Family::Classic1K, {0x11, 0x22, 0x33, 0x44}), "card.mfd")});
        ASSERT_EQ(activate(), 0x08);
    }
    static std::uint8_t auth(std::uint8_t mode, std::uint8_t block, const Bytes& key) {
        return TALVEX_authkey(mode, key.data(), block);
    }
};

TEST_F(Classic, ActivationReportsAtqSerialAndSize) {
    std::uint16_t atq = 0;
    std::uint32_t snr = 0;
    std::uint8_t size = 0;
    ASSERT_EQ(TALVEX_halt(), 0);
    ASSERT_EQ(TALVEX_request(0x26, &atq), 1);  // halted: only a wake-up reaches it
    ASSERT_EQ(TALVEX_request(0x52, &atq), 0);
    EXPECT_EQ(atq, 0x0004);
    ASSERT_EQ(TALVEX_anticoll(0, &snr), 0);
    EXPECT_EQ(snr, 0x44332211u);
    ASSERT_EQ(TALVEX_select(snr, &size), 0);
    EXPECT_EQ(size, 0x08);
}

TEST_F(Classic, AuthenticatesWithLoadedAndGivenKeys) {
    Bytes block(16);
    EXPECT_EQ(TALVEX_read(4, block.data()), 0x0A);
    ASSERT_EQ(TALVEX_load_key(0x00, 1, transport_key.data()), 0);
    EXPECT_EQ(TALVEX_authentication(0x00, 1), 0);
    EXPECT_EQ(TALVEX_read(4, block.data()), 0);
    EXPECT_EQ(TALVEX_authentication2(0x00, 1, 8), 0);
    EXPECT_EQ(TALVEX_read(8, block.data()), 0);
    EXPECT_EQ(auth(0x00, 12, transport_key), 0);
    EXPECT_EQ(TALVEX_read(12, block.data()), 0);

    const Bytes wrong{1, 2, 3, 4, 5, 6};
    EXPECT_EQ(auth(0x00, 12, wrong), 0x04);
    EXPECT_EQ(TALVEX_read(12, block.data()), 0x01);  // the card must be selected again
    ASSERT_EQ(activate(), 0x08);
    EXPECT_EQ(TALVEX_authentication(0x00, 2), 0x04);  // nothing loaded in that slot
}

TEST_F(Classic, ReadsAndWritesFollowTheAccessConditions) {
    Bytes block(16, 0x5A), back(16);
    ASSERT_EQ(auth(0x00, 4, transport_key), 0);
    ASSERT_EQ(TALVEX_write(4, block.data()), 0);
    ASSERT_EQ(TALVEX_read(4, back.data()), 0);
    EXPECT_EQ(back, block);
    EXPECT_EQ(TALVEX_write(0, block.data()), 0x0A);  // another sector
    ASSERT_EQ(auth(0x00, 0, transport_key), 0);
    EXPECT_EQ(TALVEX_write(0, block.data()), 0x0B);  // the manufacturer block

    // Sector 1 made read-only for key A, writable for key B (C1 C2 C3 = 100 on every data block).
    const Bytes trailer{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x78, 0x77, 0x88, 0x00, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};
    ASSERT_EQ(auth(0x00, 7, transport_key), 0);
    ASSERT_EQ(TALVEX_write(7, trailer.data()), 0);
    ASSERT_EQ(TALVEX_read(7, back.data()), 0);
    EXPECT_EQ(back, (Bytes{0, 0, 0, 0, 0, 0, 0x78, 0x77, 0x88, 0x00, 0, 0, 0, 0, 0, 0}));  // keys never show
    ASSERT_EQ(auth(0x00, 5, transport_key), 0);
    EXPECT_EQ(TALVEX_read(5, back.data()), 0);
    EXPECT_EQ(TALVEX_write(5, block.data()), 0x0A);
    ASSERT_EQ(auth(0x04, 5, {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5}), 0);
    EXPECT_EQ(TALVEX_write(5, block.data()), 0);
    // And the trailer itself can no longer be rewritten with key A.
    ASSERT_EQ(auth(0x00, 7, transport_key), 0);
    EXPECT_EQ(TALVEX_write(7, trailer.data()), 0x0A);
}

TEST_F(Classic, ValueBlocks) {
    ASSERT_EQ(auth(0x00, 8, transport_key), 0);
    ASSERT_EQ(TALVEX_writeval(8, 100), 0);
    std::int32_t v = 0;
    ASSERT_EQ(TALVEX_readval(8, &v), 0);
    EXPECT_EQ(v, 100);
    const std::int32_t ten = 10;
    EXPECT_EQ(TALVEX_value(0xC1, 8, &ten, 9), 0);  // increment, transferred into block 9
    ASSERT_EQ(TALVEX_readval(9, &v), 0);
    EXPECT_EQ(v, 110);
    EXPECT_EQ(TALVEX_ValueDebit(0xC0, 9, 30), 0);
    ASSERT_EQ(TALVEX_readval(9, &v), 0);
    EXPECT_EQ(v, 80);
    EXPECT_EQ(TALVEX_value(0xC2, 9, &ten, 10), 0);  // restore and transfer: a backup copy
    ASSERT_EQ(TALVEX_readval(10, &v), 0);
    EXPECT_EQ(v, 80);
    Bytes raw(16);
    ASSERT_EQ(TALVEX_read(10, raw.data()), 0);
    EXPECT_EQ(raw[12], 8);  // the address byte travels with the value from block 8

    // The format rule: a block that is no value block takes no value operation.
    const Bytes plain(16, 0x01);
    ASSERT_EQ(TALVEX_write(10, plain.data()), 0);
    EXPECT_EQ(TALVEX_ValueDebit(0xC1, 10, 1), 0x05);
    const std::int32_t huge = 0x7FFFFFFF;
    EXPECT_EQ(TALVEX_value(0xC1, 9, &huge, 9), 0x05);
    EXPECT_EQ(TALVEX_value(0xC1, 9, &ten, 12), 0x07);  // another sector
}

TEST_F(Classic, ChangedKeysAuthenticateAndOldOnesNoLonger) {
    const Bytes key_a{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
    ASSERT_EQ(auth(0x00, 4, transport_key), 0);
    ASSERT_EQ(TALVEX_changepwd(0, 1, key_a.data()), 0);
    ASSERT_EQ(activate(), 0x08);
    EXPECT_EQ(auth(0x00, 4, transport_key), 0x04);
    ASSERT_EQ(activate(), 0x08);
    EXPECT_EQ(auth(0x00, 4, key_a), 0);
    ASSERT_EQ(TALVEX_load_key(0x00, 1, key_a.data()), 0);
    EXPECT_EQ(TALVEX_authentication(0x00, 1), 0);
    Bytes block(16);
    EXPECT_EQ(TALVEX_read(4, block.data()), 0);
}

TEST_F(Classic, TrailerWithBadAccessBitsLocksItsSector) {
    const Bytes broken{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x07, 0x81, 0x69, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    ASSERT_EQ(auth(0x00, 7, transport_key), 0);
    ASSERT_EQ(TALVEX_write(7, broken.data()), 0);  // accepted, as a real card accepts it
    Bytes block(16);
    ASSERT_EQ(activate(), 0x08);
    ASSERT_EQ(auth(0x00, 4, transport_key), 0);
    EXPECT_EQ(TALVEX_read(4, block.data()), 0x0B);
    EXPECT_EQ(TALVEX_write(7, block.data()), 0x0B);
    EXPECT_EQ(TALVEX_writeval(5, 1), 0x0B);
}

TEST_F(Classic, VerifyChecksWrittenData) {
    const Bytes data(16, 0x33);
    ASSERT_EQ(TALVEX_load_key(0x00, 1, transport_key.data()), 0);
    ASSERT_EQ(auth(0x00, 4, transport_key), 0);
    ASSERT_EQ(TALVEX_write(5, data.data()), 0);
    EXPECT_EQ(TALVEX_check_write(0x44332211u, 0x00, 5, data.data()), 0);
    const Bytes other(16, 0x34);
    EXPECT_EQ(TALVEX_check_write(0x44332211u, 0x00, 5, other.data()), 0x08);
    EXPECT_EQ(TALVEX_check_write(0x01020304u, 0x00, 5, data.data()), 0x01);
}

}  // namespace
}  // namespace e2e
