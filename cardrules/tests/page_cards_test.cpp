// Page card geometry against the memory maps of the cards' datasheets, written out here by hand
// rather than derived from the table under test.
#include <gtest/gtest.h>

#include <cardrules/page_cards.hpp>

#include <set>

namespace {

using cardrules::PageCardType;

struct Datasheet {
    PageCardType type;
    std::size_t pages;
    std::size_t user_bytes;
    std::uint8_t cc_size;
    std::size_t dynamic_lock;  // 0: none
    std::size_t cfg0;          // 0: none
    std::size_t pwd;           // first page that never reads back; 0: none
    std::size_t secret_pages;
    std::array<std::uint8_t, 8> version;  // zeros: no GET_VERSION
};

void PrintTo(const Datasheet& row, std::ostream* os) { *os << cardrules::geometry(row.type).name; }

constexpr std::array<std::uint8_t, 8> none{};

const Datasheet kRows[] = {
    // MF0ICU1: 64 bytes, 48 of them user memory, page 3 the OTP page.
    {PageCardType::Ultralight, 16, 48, 0x06, 0, 0, 0, 0, none},
    // MF0UL11: pages 10h-13h CFG0, CFG1, PWD, PACK.
    {PageCardType::UltralightEv1_11, 20, 48, 0x06, 0, 0x10, 0x12, 2, {0x00, 0x04, 0x03, 0x01, 0x01, 0x00, 0x0B, 0x03}},
    // MF0UL21: lock bytes 24h, then CFG0 25h, CFG1 26h, PWD 27h, PACK 28h.
    {PageCardType::UltralightEv1_21,
     41,
     128,
     0x10,
     0x24,
     0x25,
     0x27,
     2,
     {0x00, 0x04, 0x03, 0x01, 0x01, 0x00, 0x0E, 0x03}},
    // MF0ICU2: lock bytes 28h, counter 29h, AUTH0 2Ah, AUTH1 2Bh, the 3DES key 2Ch-2Fh.
    {PageCardType::UltralightC, 48, 144, 0x12, 0x28, 0x2A, 0x2C, 4, none},
    // NTAG203: lock bytes 28h, counter 29h.
    {PageCardType::Ntag203, 42, 144, 0x12, 0x28, 0, 0, 0, none},
    {PageCardType::Ntag210, 20, 48, 0x06, 0, 0x10, 0x12, 2, {0x00, 0x04, 0x04, 0x01, 0x01, 0x00, 0x0B, 0x03}},
    {PageCardType::Ntag212, 41, 128, 0x10, 0x24, 0x25, 0x27, 2, {0x00, 0x04, 0x04, 0x01, 0x01, 0x00, 0x0E, 0x03}},
    {PageCardType::Ntag213, 45, 144, 0x12, 0x28, 0x29, 0x2B, 2, {0x00, 0x04, 0x04, 0x02, 0x01, 0x00, 0x0F, 0x03}},
    {PageCardType::Ntag215, 135, 504, 0x3E, 0x82, 0x83, 0x85, 2, {0x00, 0x04, 0x04, 0x02, 0x01, 0x00, 0x11, 0x03}},
    {PageCardType::Ntag216, 231, 888, 0x6D, 0xE2, 0xE3, 0xE5, 2, {0x00, 0x04, 0x04, 0x02, 0x01, 0x00, 0x13, 0x03}},
};

class PageCardGeometry : public testing::TestWithParam<Datasheet> {};

TEST_P(PageCardGeometry, MatchesTheDatasheet) {
    const Datasheet& row = GetParam();
    const auto& card = cardrules::geometry(row.type);
    EXPECT_EQ(card.type, row.type);
    EXPECT_EQ(card.pages, row.pages);
    EXPECT_EQ(card.memory_bytes(), row.pages * 4);
    EXPECT_EQ(card.user_bytes(), row.user_bytes);
    EXPECT_EQ(card.cc_size, row.cc_size);
    EXPECT_EQ(cardrules::capability_container(card), (std::array<std::uint8_t, 4>{0xE1, 0x10, row.cc_size, 0x00}));
    EXPECT_EQ(card.dynamic_lock, row.dynamic_lock);
    EXPECT_EQ(card.config, row.cfg0);
    EXPECT_EQ(card.version, row.version);
    EXPECT_EQ(card.has_version(), row.version != none);
    for (std::size_t page = 0; page < card.pages; ++page) {
        const bool secret = row.secret_pages != 0 && page >= row.pwd && page < row.pwd + row.secret_pages;
        EXPECT_EQ(card.secret(page), secret) << page;
    }
    // The pages the layout names all lie on the card, after the user memory.
    for (const std::size_t page : {row.dynamic_lock, row.cfg0, row.pwd}) {
        if (page == 0) continue;
        EXPECT_LT(page, card.pages);
        EXPECT_GE(page, card.user_end);
    }
    if (card.has_version()) {
        EXPECT_EQ(cardrules::type_from_version(card.version), row.type);
    }
}

INSTANTIATE_TEST_SUITE_P(Datasheets, PageCardGeometry, testing::ValuesIn(kRows));

TEST(PageCardGeometry, ASizeNamesOneCardAndTheSharedSizesTheEv1) {
    EXPECT_EQ(cardrules::type_from_pages(16), PageCardType::Ultralight);
    EXPECT_EQ(cardrules::type_from_pages(20), PageCardType::UltralightEv1_11);  // or an NTAG210
    EXPECT_EQ(cardrules::type_from_pages(41), PageCardType::UltralightEv1_21);  // or an NTAG212
    EXPECT_EQ(cardrules::type_from_pages(42), PageCardType::Ntag203);
    EXPECT_EQ(cardrules::type_from_pages(231), PageCardType::Ntag216);
    EXPECT_EQ(cardrules::type_from_pages(17), std::nullopt);
    // The version tells the pairs apart; an answer of another vendor or product names none.
    EXPECT_EQ(cardrules::type_from_version(std::array<std::uint8_t, 8>{0, 4, 4, 1, 1, 0, 0x0B, 3}),
              PageCardType::Ntag210);
    EXPECT_EQ(cardrules::type_from_version(std::array<std::uint8_t, 8>{0, 5, 4, 2, 1, 0, 0x0F, 3}), std::nullopt);
    EXPECT_EQ(cardrules::type_from_version(std::array<std::uint8_t, 8>{0, 4, 4, 2, 1, 0, 0x15, 3}), std::nullopt);
    EXPECT_EQ(cardrules::type_from_version(std::array<std::uint8_t, 3>{0, 4, 4}), std::nullopt);
}

struct LockCase {
    PageCardType type;
    std::size_t page;
    std::optional<cardrules::LockBit> bit;
};

TEST(PageCardLocks, EachPageHasTheBitItsDatasheetGivesIt) {
    using cardrules::LockBit;
    const LockCase cases[] = {
        // Static lock bytes: L-OTP is bit 3 of byte 2, L15 bit 7 of byte 3; the UID has none.
        {PageCardType::Ultralight, 3, LockBit{2, 2, 0x08}},
        {PageCardType::Ultralight, 7, LockBit{2, 2, 0x80}},
        {PageCardType::Ultralight, 8, LockBit{2, 3, 0x01}},
        {PageCardType::Ultralight, 15, LockBit{2, 3, 0x80}},
        {PageCardType::Ultralight, 1, std::nullopt},
        {PageCardType::Ultralight, 2, std::nullopt},
        // NTAG213: two pages a bit, pages 16-17 bit 0 of byte 0, 38-39 bit 3 of byte 1.
        {PageCardType::Ntag213, 16, LockBit{0x28, 0, 0x01}},
        {PageCardType::Ntag213, 17, LockBit{0x28, 0, 0x01}},
        {PageCardType::Ntag213, 18, LockBit{0x28, 0, 0x02}},
        {PageCardType::Ntag213, 39, LockBit{0x28, 1, 0x08}},
        {PageCardType::Ntag213, 0x29, std::nullopt},  // CFG0: locked by CFGLCK, not a lock bit
        // NTAG215 and 216: sixteen pages a bit.
        {PageCardType::Ntag215, 31, LockBit{0x82, 0, 0x01}},
        {PageCardType::Ntag215, 32, LockBit{0x82, 0, 0x02}},
        {PageCardType::Ntag215, 129, LockBit{0x82, 0, 0x80}},
        {PageCardType::Ntag216, 225, LockBit{0xE2, 1, 0x20}},
        {PageCardType::UltralightEv1_21, 35, LockBit{0x24, 1, 0x02}},
        // NTAG203 and Ultralight C: four pages a bit around the block-locking bits 0 and 4.
        {PageCardType::Ntag203, 16, LockBit{0x28, 0, 0x02}},
        {PageCardType::Ntag203, 27, LockBit{0x28, 0, 0x08}},
        {PageCardType::Ntag203, 28, LockBit{0x28, 0, 0x20}},
        {PageCardType::UltralightC, 39, LockBit{0x28, 0, 0x80}},
        {PageCardType::UltralightC, 0x2C, std::nullopt},
        {PageCardType::UltralightEv1_11, 16, std::nullopt},
    };
    for (const LockCase& c : cases) {
        EXPECT_EQ(cardrules::lock_bit(cardrules::geometry(c.type), c.page), c.bit)
            << cardrules::geometry(c.type).name << " page " << c.page;
    }
}

// No lock bit of a card is shared by pages that are not in one run, and every user page has one.
TEST(PageCardLocks, EveryUserPageIsLockable) {
    for (const auto& card : cardrules::page_cards) {
        std::set<std::tuple<std::size_t, std::size_t, int>> bits;
        for (std::size_t page = cardrules::capability_page; page < card.user_end; ++page) {
            const auto bit = cardrules::lock_bit(card, page);
            ASSERT_TRUE(bit) << card.name << " page " << page;
            EXPECT_LT(bit->page, card.pages);
            EXPECT_LT(bit->byte, 4u);
            bits.insert({bit->page, bit->byte, bit->mask});
        }
        const std::size_t dynamic_pages = card.user_end > 16 ? card.user_end - 16 : 0;
        const std::size_t per_bit = card.pages_per_dynamic_bit == 0 ? 1 : card.pages_per_dynamic_bit;
        EXPECT_EQ(bits.size(), 13 + (dynamic_pages + per_bit - 1) / per_bit) << card.name;
    }
}

}  // namespace
