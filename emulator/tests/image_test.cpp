#include <filesystem>

#include <cardimage/image.hpp>

#include "emulator/image.hpp"
#include "helpers.hpp"

namespace emulator::test {
namespace {

const std::filesystem::path data_dir = EMULATOR_TEST_IMAGES;

struct Loaded {
    Reader reader;
    cardimage::Image image;
    std::shared_ptr<Card> card;

    explicit Loaded(const char* file) : image(cardimage::load(data_dir / file)), card(make_card(image)) {
        reader.place(card);
    }
};

TEST(CardsFromImages, RealClassic1KAnswersWithItsUidAndFamilySak) {
    Loaded l("MifareClassic1K.mfd");
    EXPECT_EQ(l.card->uid(), (Bytes{0x9A, 0x51, 0xB6, 0x39}));
    EXPECT_EQ(activate(l.reader).data, (Bytes{0x08}));
    EXPECT_EQ(send(l.reader, 0x73, cat({{0x00, 0x01}, key_bytes(transport_key)})).status, Status::Ok);
    EXPECT_EQ(send(l.reader, 0x46, {0}).data, Bytes(l.image.memory.begin(), l.image.memory.begin() + 16));
}

TEST(CardsFromImages, AccessBitsOfTheRandom4KKeepItsDataUnreadable) {
    Loaded l("MFC4k_randomContent_fixedKeys.mfd");
    ASSERT_EQ(activate(l.reader).data, (Bytes{0x18}));
    const Bytes key_b(l.image.memory.begin() + 3 * 16 + 10, l.image.memory.begin() + 4 * 16);
    ASSERT_EQ(send(l.reader, 0x73, cat({{0x04, 0x01}, key_b})).status, Status::Ok);
    EXPECT_EQ(send(l.reader, 0x46, {1}).status, Status::AccessDenied);
    EXPECT_EQ(send(l.reader, 0x47, cat({{1}, Bytes(16, 0)})).status, Status::AccessDenied);
    EXPECT_EQ(send(l.reader, 0x46, {3}).status, Status::Ok);
}

TEST(CardsFromImages, PageCardsAndMini) {
    Loaded ul("MifareUltralight.mfd");
    EXPECT_EQ(ul.card->uid(), (Bytes{0x04, 0x1A, 0x74, 0xD9, 0xA1, 0x25, 0x81}));
    ASSERT_EQ(activate(ul.reader).status, Status::Ok);
    EXPECT_EQ(send(ul.reader, 0x46, {4}).data, Bytes(ul.image.memory.begin() + 16, ul.image.memory.begin() + 32));

    Loaded ntag("NTAG215_blank.bin");
    ASSERT_EQ(activate(ntag.reader).status, Status::Ok);
    EXPECT_EQ(send(ntag.reader, 0x76, {134, 0, 0, 0, 0}).status, Status::Ok);
    EXPECT_EQ(send(ntag.reader, 0x76, {135, 0, 0, 0, 0}).status, Status::BadArgument);

    Loaded mini("s20-empty.eml");
    EXPECT_EQ(activate(mini.reader).data, (Bytes{0x09}));
}

// Every page card answers up to its last page and no further, hides its secret pages, and
// comes back as the same family.
TEST(CardsFromImages, EveryPageCardFamilyHasItsOwnSize) {
    using cardimage::Family;
    for (const Family family : {Family::Ultralight, Family::UltralightEv1_11, Family::UltralightEv1_21, Family::UltralightC,
                                Family::Ntag203, Family::Ntag210, Family::Ntag212, Family::Ntag213, Family::Ntag215,
                                Family::Ntag216}) {
        SCOPED_TRACE(cardimage::family_name(family));
        const PageLayout layout = PageLayout::of(family);
        auto card = blank_page_card(layout);
        const auto last = static_cast<std::uint8_t>(layout.pages - 1);
        EXPECT_EQ(layout.pages * 4, cardimage::memory_size(family));
        Reader reader;
        reader.place(card);
        ASSERT_EQ(activate(reader).status, Status::Ok);
        EXPECT_EQ(send(reader, 0x46, {last}).status, Status::Ok);
        EXPECT_EQ(send(reader, 0x46, {static_cast<std::uint8_t>(last + 1)}).status, Status::BadArgument);
        EXPECT_EQ(send(reader, 0x76, {4, 1, 2, 3, 4}).status, Status::Ok);
        if (layout.secret_count != 0) {
            ASSERT_EQ(send(reader, 0x76, {static_cast<std::uint8_t>(layout.secret_first), 9, 9, 9, 9}).status, Status::Ok);
            EXPECT_EQ(send(reader, 0x46, {static_cast<std::uint8_t>(layout.secret_first)}).data.at(0), 0);
        }
        const auto image = card->snapshot();
        EXPECT_EQ(image.family, family);
        EXPECT_EQ(image.memory[16], 1);
    }
    EXPECT_THROW((void)PageLayout::of(Family::Classic1K), std::invalid_argument);
}

TEST(CardsFromImages, Classic2KHas32SectorsOfFourBlocks) {
    auto card = blank_classic(ClassicSize::K2);
    Reader reader;
    reader.place(card);
    ASSERT_EQ(activate(reader).data, (Bytes{0x19}));
    EXPECT_EQ(send(reader, 0x73, cat({{0x00, 127}, key_bytes(transport_key)})).status, Status::Ok);
    EXPECT_EQ(send(reader, 0x46, {127}).status, Status::Ok);
    EXPECT_EQ(send(reader, 0x73, cat({{0x00, 128}, key_bytes(transport_key)})).status, Status::BadArgument);
    EXPECT_EQ(card->snapshot().family, cardimage::Family::Classic2K);
}

TEST(CardsFromImages, SnapshotCarriesEveryChangeBack) {
    Loaded l("MifareClassic1K.mfd");
    ASSERT_EQ(activate(l.reader).status, Status::Ok);
    ASSERT_EQ(send(l.reader, 0x73, cat({{0x00, 0x05}, key_bytes(transport_key)})).status, Status::Ok);
    const auto before = l.card->generation();
    ASSERT_EQ(send(l.reader, 0x47, cat({{5}, Bytes(16, 0x42)})).status, Status::Ok);
    EXPECT_GT(l.card->generation(), before);
    const auto snap = l.card->snapshot();
    EXPECT_EQ(snap.family, cardimage::Family::Classic1K);
    EXPECT_EQ(snap.uid, l.image.uid);
    EXPECT_EQ(snap.sak, 0x08);
    auto expected = l.image.memory;
    std::fill_n(expected.begin() + 5 * 16, 16, 0x42);
    EXPECT_EQ(snap.memory, expected);
    EXPECT_EQ(make_card(snap)->snapshot().memory, expected);
}

TEST(CardsFromImages, ImagesThatCannotMakeACardAreRefused) {
    auto image = cardimage::load(data_dir / "MifareClassic1K.mfd");
    image.known[3 * 16 + 2] = false;  // a key byte that was never read
    EXPECT_THROW(make_card(image), std::invalid_argument);
    image = cardimage::load(data_dir / "MifareClassic1K.mfd");
    image.memory.resize(1008);
    image.known.resize(1008);
    EXPECT_THROW(make_card(image), std::invalid_argument);
    image = cardimage::load(data_dir / "MifareClassic1K.mfd");
    image.uid.push_back(0);
    EXPECT_THROW(make_card(image), std::invalid_argument);
}

}  // namespace
}  // namespace emulator::test
