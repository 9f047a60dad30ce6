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
    for (const Family family :
         {Family::Ultralight, Family::UltralightEv1_11, Family::UltralightEv1_21, Family::UltralightC, Family::Ntag203,
          Family::Ntag210, Family::Ntag212, Family::Ntag213, Family::Ntag215, Family::Ntag216}) {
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
            ASSERT_EQ(send(reader, 0x76, {static_cast<std::uint8_t>(layout.secret_first), 9, 9, 9, 9}).status,
                      Status::Ok);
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
    image.memory.resize(1008);
    image.known.resize(1008);
    EXPECT_THROW(make_card(image), std::invalid_argument);
    image = cardimage::load(data_dir / "MifareClassic1K.mfd");
    image.uid.push_back(0);
    EXPECT_THROW(make_card(image), std::invalid_argument);
}

// A dump whose key B was never found: key A still opens the sector, key B opens nothing, a block
// never read is refused, and what the card is given by a write is known from then on.
TEST(UnknownBytes, ClassicKeysAndBlocksNeverRead) {
    auto image = cardimage::load(data_dir / "MifareClassic1K.mfd");
    for (std::size_t i = 3 * 16 + 10; i < 4 * 16; ++i) image.known[i] = false;  // key B of sector 0
    for (std::size_t i = 16; i < 32; ++i) image.known[i] = false;               // block 1
    const Bytes key_b(image.memory.begin() + 3 * 16 + 10, image.memory.begin() + 4 * 16);
    auto card = make_card(image);
    Reader reader;
    reader.place(card);
    ASSERT_EQ(activate(reader).status, Status::Ok);
    // The bytes the image holds in place of the unknown key do not open the sector either.
    EXPECT_EQ(send(reader, 0x73, cat({{0x04, 0x00}, key_b})).status, Status::AuthFailed);
    ASSERT_EQ(activate(reader).status, Status::Ok);
    ASSERT_EQ(send(reader, 0x73, cat({{0x00, 0x00}, key_bytes(transport_key)})).status, Status::Ok);
    EXPECT_EQ(send(reader, 0x46, {0}).status, Status::Ok);
    EXPECT_EQ(send(reader, 0x46, {1}).status, Status::CardRefused);
    // Under FF 07 80 a read shows key B, which is unknown: the read is refused.
    EXPECT_EQ(send(reader, 0x46, {3}).status, Status::CardRefused);

    // Under 7F 07 88 key B stays hidden, and the trailer reads.
    ASSERT_EQ(send(reader, 0x47, cat({{3}, key_bytes(transport_key), {0x7F, 0x07, 0x88, 0x69}, key_b})).status,
              Status::Ok);
    const Answer trailer = send(reader, 0x46, {3});
    ASSERT_EQ(trailer.status, Status::Ok);
    EXPECT_EQ(Bytes(trailer.data.begin() + 6, trailer.data.end()), (Bytes{0x7F, 0x07, 0x88, 0x69, 0, 0, 0, 0, 0, 0}));

    auto snapshot = card->snapshot();
    // The whole trailer was written, key B with it.
    EXPECT_TRUE(snapshot.known[3 * 16 + 10]);
    for (std::size_t i = 3 * 16 + 10; i < 4 * 16; ++i) image.known[i] = true;
    EXPECT_EQ(snapshot.known, image.known);
    ASSERT_EQ(send(reader, 0x47, cat({{1}, Bytes(16, 0x5A)})).status, Status::Ok);
    EXPECT_EQ(send(reader, 0x46, {1}).data, Bytes(16, 0x5A));
    snapshot = card->snapshot();
    EXPECT_TRUE(std::all_of(snapshot.known.begin() + 16, snapshot.known.begin() + 32, [](bool k) { return k; }));
}

TEST(UnknownBytes, PagesNeverReadAndAnIdentityAlone) {
    auto image = cardimage::load(data_dir / "NTAG215_blank.bin");
    for (std::size_t i = 20 * 4; i < image.memory.size(); ++i) image.known[i] = false;
    auto card = make_card(image);
    Reader reader;
    reader.place(card);
    ASSERT_EQ(activate(reader).status, Status::Ok);
    EXPECT_EQ(send(reader, 0x46, {16}).status, Status::Ok);
    EXPECT_EQ(send(reader, 0x46, {17}).status, Status::CardRefused);  // reaches page 20
    // The dynamic lock bytes are unknown: the pages they guard may be locked.
    EXPECT_EQ(send(reader, 0x76, {4, 1, 2, 3, 4}).status, Status::Ok);
    EXPECT_EQ(send(reader, 0x76, {20, 1, 2, 3, 4}).status, Status::CardRefused);

    // A file with the card's identity alone answers anticollision with its UID.
    cardimage::Image uid_only;
    uid_only.family = cardimage::Family::Ultralight;
    uid_only.uid = {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    uid_only.atqa = 0x0044;
    uid_only.memory.assign(64, 0);
    uid_only.known.assign(64, false);
    Reader other;
    auto bare = make_card(uid_only);
    other.place(bare);
    ASSERT_EQ(activate(other).status, Status::Ok);
    EXPECT_EQ(bare->uid(), uid_only.uid);
    EXPECT_EQ(send(other, 0x46, {0}).status, Status::CardRefused);
}

}  // namespace
}  // namespace emulator::test
