#include <set>

#include "support.hpp"

namespace e2e {
namespace {

using cardimage::Family;

using Cards = EmulatedReader;

TEST_F(Cards, SeveralCardsAreEnumeratedThroughHaltAndWakeUp) {
    open_cards({save(classic_image(Family::Classic1K, {0x01, 0x00, 0x00, 0x10}), "a.mfd"),
                save(classic_image(Family::Classic4K, {0x02, 0x00, 0x00, 0x20}), "b.json"),
                save(classic_image(Family::Classic1K, {0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}), "c.nfc"),
                save(page_image(Family::Ultralight, {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}), "d.bin")});
    std::set<std::uint32_t> serials;
    std::multiset<std::uint8_t> saks;
    for (int round = 0; round < 8; ++round) {
        std::uint16_t atq = 0;
        if (TALVEX_request(0x26, &atq) != 0) break;  // REQA: halted cards keep quiet
        std::uint8_t sak = 0;
        std::uint32_t snr = 0;
        ASSERT_EQ(TALVEX_anticoll(0, &snr), 0);
        ASSERT_EQ(TALVEX_select(snr, &sak), 0);
        if (sak & 0x04) {  // a 7-byte UID: the second cascade level
            EXPECT_EQ(snr & 0xFF, 0x88u);
            ASSERT_EQ(TALVEX_anticoll2(0x20, 0x95, &snr), 0);
            ASSERT_EQ(TALVEX_CaseSelect(0x95, snr, &sak), 0);
        }
        serials.insert(snr);
        saks.insert(sak);
        ASSERT_EQ(TALVEX_halt(), 0);
    }
    EXPECT_EQ(serials, (std::set<std::uint32_t>{0x10000001u, 0x20000002u, 0xF6E5D4C3u, 0x66554433u}));
    EXPECT_EQ(saks, (std::multiset<std::uint8_t>{0x00, 0x08, 0x08, 0x18}));
}

TEST_F(Cards, UltralightPagesAndLockBits) {
    open_cards({save(page_image(Family::Ultralight, {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}), "ul.mfd")});
    ASSERT_EQ(activate(), 0x00);
    const Bytes page{0xDE, 0xAD, 0xBE, 0xEF};
    ASSERT_EQ(TALVEX_ULwrite(4, page.data()), 0);
    ASSERT_EQ(TALVEX_Lwrite(5, page.data()), 0);
    Bytes eight(8);
    ASSERT_EQ(TALVEX_Lread(4, eight.data()), 0);
    EXPECT_EQ(eight, (Bytes{0xDE, 0xAD, 0xBE, 0xEF, 0xDE, 0xAD, 0xBE, 0xEF}));
    EXPECT_EQ(TALVEX_ULwrite(0, page.data()), 0x0B);

    const Bytes lock_page4{0x00, 0x00, 0x10, 0x00};  // L4
    ASSERT_EQ(TALVEX_ULwrite(2, lock_page4.data()), 0);
    EXPECT_EQ(TALVEX_ULwrite(4, lock_page4.data()), 0x0B);
    EXPECT_EQ(TALVEX_ULwrite(5, lock_page4.data()), 0);
    ASSERT_EQ(TALVEX_Lread(4, eight.data()), 0);
    EXPECT_EQ(Bytes(eight.begin(), eight.begin() + 4), page);
}

TEST_F(Cards, Shc1102NeedsItsKeyToWrite) {
    auto image = page_image(Family::Shc1102, {0xDE, 0xAD, 0xBE, 0xEF});
    const Bytes key{0x4B, 0x45, 0x59, 0x31};
    std::copy(key.begin(), key.end(), image.memory.begin() + 12);
    // A 64-byte raw image is an Ultralight unless the connection string says otherwise.
    ASSERT_EQ(open("emulator:cards=" + save(image, "shc.bin").string() + "@shc1102"), 0);
    ASSERT_EQ(activate(), 0x00);
    Bytes page(4);
    ASSERT_EQ(TALVEX_readshc1102(3, page.data()), 0);
    EXPECT_EQ(page, Bytes(4, 0));
    const Bytes data{1, 2, 3, 4};
    EXPECT_EQ(TALVEX_writeshc1102(6, data.data()), 0x0A);
    ASSERT_EQ(TALVEX_authshc1102(0, key.data()), 0);
    EXPECT_EQ(TALVEX_writeshc1102(6, data.data()), 0);
    ASSERT_EQ(TALVEX_readshc1102(6, page.data()), 0);
    EXPECT_EQ(page, data);
}

// Nothing in PELLAM_LINK: the demo cards.
TEST_F(Cards, DemoType4CardGivesItsNdefMessageThroughApdus) {
    ::unsetenv("PELLAM_LINK");
    ASSERT_EQ(TALVEX_init(), 0);
    ASSERT_TRUE(select_card_with_sak(0x20));
    Bytes ats(60, 0);
    ASSERT_EQ(TALVEX_RATS(0x50, ats.data()), 0);
    EXPECT_EQ(Bytes(ats.begin(), ats.begin() + 5), (Bytes{0x05, 0x78, 0x80, 0x70, 0x02}));

    auto apdu = [](const Bytes& c) {
        Bytes out(60);
        std::uint8_t len = 0;
        EXPECT_EQ(TALVEX_DSFBTrans(c.data(), static_cast<std::uint8_t>(c.size()), out.data(), &len), 0);
        out.resize(len);
        return out;
    };
    const Bytes ok{0x90, 0x00};
    EXPECT_EQ(apdu({0x00, 0xA4, 0x04, 0x00, 0x07, 0xD2, 0x76, 0x00, 0x00, 0x85, 0x01, 0x01, 0x00}), ok);
    EXPECT_EQ(apdu({0x00, 0xA4, 0x00, 0x0C, 0x02, 0xE1, 0x03}), ok);
    const Bytes cc = apdu({0x00, 0xB0, 0x00, 0x00, 0x0F});
    ASSERT_EQ(cc.size(), 17u);
    EXPECT_EQ(cc[4], 58);  // MLe
    EXPECT_EQ(apdu({0x00, 0xA4, 0x00, 0x0C, 0x02, 0xE1, 0x04}), ok);
    const Bytes nlen = apdu({0x00, 0xB0, 0x00, 0x00, 0x02});
    ASSERT_EQ(nlen.size(), 4u);
    const Bytes record = apdu({0x00, 0xB0, 0x00, 0x02, nlen[1]});
    const std::string text(record.begin() + 7, record.end() - 2);
    EXPECT_EQ(text, "Hello from the Type 4 card");
    EXPECT_EQ(apdu({0x00, 0xB0, 0x00, 0x00, 59}), (Bytes{0x67, 0x00}));
    ASSERT_EQ(TALVEX_DeSelect(0), 0);
    std::uint8_t len = 0;
    Bytes out(60);
    EXPECT_EQ(TALVEX_DSFBTrans(ok.data(), 2, out.data(), &len), 0x01);
}

TEST_F(Cards, DemoClassicCardShowsItsSectors) {
    ::unsetenv("PELLAM_LINK");
    ASSERT_EQ(TALVEX_init(), 0);
    ASSERT_TRUE(select_card_with_sak(0x08));
    const Bytes ndef_key{0xD3, 0xF7, 0xD3, 0xF7, 0xD3, 0xF7};
    ASSERT_EQ(TALVEX_authkey(0x00, ndef_key.data(), 4), 0);
    Bytes block(16);
    ASSERT_EQ(TALVEX_read(4, block.data()), 0);
    EXPECT_EQ(block[0], 0x03);  // an NDEF message TLV
    const Bytes purse_a(6, 0xA2), purse_b(6, 0xB2);
    ASSERT_EQ(TALVEX_authkey(0x00, purse_a.data(), 8), 0);
    std::int32_t v = 0;
    ASSERT_EQ(TALVEX_readval(8, &v), 0);
    EXPECT_EQ(v, 100);
    EXPECT_EQ(TALVEX_ValueDebit(0xC0, 8, 1), 0);
    EXPECT_EQ(TALVEX_ValueDebit(0xC1, 8, 1), 0x0A);  // only key B tops up
    ASSERT_EQ(TALVEX_authkey(0x04, purse_b.data(), 8), 0);
    EXPECT_EQ(TALVEX_ValueDebit(0xC1, 8, 5), 0);
    ASSERT_EQ(TALVEX_readval(8, &v), 0);
    EXPECT_EQ(v, 104);
}

TEST_F(Cards, ReaderDeviceCommands) {
    ASSERT_EQ(open("emulator"), 0);
    const Bytes bytes{1, 2, 3, 4, 5};
    ASSERT_EQ(TALVEX_write_E2(0x20, 5, bytes.data()), 0);
    Bytes back(5);
    ASSERT_EQ(TALVEX_read_E2(0x20, 5, back.data()), 0);
    EXPECT_EQ(back, bytes);
    EXPECT_EQ(TALVEX_read_E2(0xFE, 5, back.data()), 0x07);
    Bytes info(60, 0);
    ASSERT_EQ(TALVEX_get_info(info.data()), 0);
    EXPECT_NE(info[0], 0);
    EXPECT_EQ(TALVEX_set_control_bit(), 0);
    EXPECT_EQ(TALVEX_clr_control_bit(), 0);
    EXPECT_EQ(TALVEX_buzzer(1, 1, 0, 2), 0);
    EXPECT_EQ(TALVEX_config(), 0);
    EXPECT_EQ(TALVEX_reset(1), 0);
    EXPECT_EQ(TALVEX_close(), 0);
    std::uint16_t atq = 0;
    EXPECT_EQ(TALVEX_request(0x52, &atq), 0x01);  // an empty field
}

}  // namespace
}  // namespace e2e
