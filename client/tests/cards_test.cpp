// Page cards, SHC1102 cards and ISO/IEC 14443-4 cards; key lists; errors.
#include <algorithm>
#include <filesystem>

#include <cardrules/page_cards.hpp>

#include "field.hpp"

namespace client_test {
namespace {

using talvex::LockPolicy;
using talvex::Selection;

const Bytes ul_uid{0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
// A capability container for 48 bytes of data (16 pages), then an NDEF TLV and a terminator.
const Bytes ul_ndef{0xE1, 0x10, 0x06, 0x00, 0x03, 0x03, 0xD0, 0x00, 0x00, 0xFE};

using Cards = Field;

TEST_F(Cards, PageDumpsFindTheSizeOfTheCard) {
    struct Case {
        const char* name;
        Family family;
        std::size_t pages;
        Bytes from_page3;
    };
    const Bytes ntag213_cc{0xE1, 0x10, 0x12, 0x00};
    const Bytes cc_too_small{0xE1, 0x10, 0x02, 0x00};  // says 8 pages
    const Case cases[] = {
        {"Ultralight with a container", Family::Ultralight, 16, ul_ndef},
        {"blank Ultralight", Family::Ultralight, 16, {}},
        {"NTAG213 with a container", Family::Ntag213, 45, ntag213_cc},
        {"blank NTAG213", Family::Ntag213, 45, {}},
        {"container smaller than the card", Family::Ultralight, 16, cc_too_small},
        {"NTAG215", Family::Ntag215, 135, {0xE1, 0x10, 0x3E, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EmulatedLink own;
        talvex::Reader r;
        auto image = page_card(c.family, c.pages, ul_uid, c.from_page3);
        // Data that looks like page 0 further on must not end the dump early.
        std::copy_n(image.memory.begin(), 2, image.memory.begin() + 40);
        own.place(image);
        const auto dump = talvex::dump_pages(r, {ul_uid, 0x0044, 0x00, {}});
        EXPECT_EQ(dump.pages, c.pages);
        // The last two pages of an NTAG (password and its acknowledge) read as zeros.
        const std::size_t shown = c.family == Family::Ultralight ? c.pages * 4 : (c.pages - 2) * 4;
        ASSERT_EQ(dump.memory.size(), image.memory.size());
        EXPECT_TRUE(std::equal(image.memory.begin(), image.memory.begin() + static_cast<std::ptrdiff_t>(shown),
                               dump.memory.begin()));
    }
}

// What a page dump must give for an image: its memory where the card shows it, its size, and
// which bytes are known; the password pages of the card's type read as zeros and are not known.
void expect_dump_of(const cardimage::Image& image, const talvex::PageDump& dump) {
    const auto type = cardimage::page_card_type(image.family);
    ASSERT_TRUE(type);
    const auto& geometry = cardrules::geometry(*type);
    ASSERT_EQ(dump.pages, geometry.pages);
    EXPECT_EQ(dump.type, cardrules::type_from_pages(geometry.pages));
    ASSERT_EQ(dump.known.size(), image.memory.size());
    for (std::size_t i = 0; i < image.memory.size(); ++i) {
        const bool shown = image.known[i] && !geometry.secret(i / 4);
        EXPECT_EQ(dump.known[i], shown) << "byte " << i;
        EXPECT_EQ(dump.memory[i], shown ? image.memory[i] : 0) << "byte " << i;
    }
}

TEST_F(Cards, EveryPageCardOfTheRulesIsDumpedWholeAndNamedBySize) {
    for (const auto& card : cardrules::page_cards) {
        for (const bool with_container : {true, false}) {
            SCOPED_TRACE(std::string(card.name) + (with_container ? ", container" : ", no container"));
            EmulatedLink own;
            talvex::Reader r;
            const auto cc = cardrules::capability_container(card);
            auto image = page_card(cardimage::page_card_family(card.type), card.pages, ul_uid,
                                   with_container ? Bytes(cc.begin(), cc.end()) : Bytes{});
            for (std::size_t i = 16; i < image.memory.size(); ++i) image.memory[i] = static_cast<std::uint8_t>(i * 7);
            own.place(image);
            const talvex::CardInfo info{ul_uid, 0x0044, 0x00, {}};
            expect_dump_of(image, talvex::dump_pages(r, info));
            const auto size = talvex::page_card_size(r, info);
            EXPECT_EQ(size.pages, card.pages);
            EXPECT_EQ(size.type, cardrules::type_from_pages(card.pages));
        }
    }
}

// A card that hides its pages from one page to its end, as a password does: every page before
// it is shown, the size is still the card's, and the card is left halted.
TEST_F(Cards, PagesHiddenToTheEndDoNotEndThePageDump) {
    const auto& ntag213 = cardrules::geometry(cardrules::PageCardType::Ntag213);
    for (const bool with_container : {true, false}) {
        for (std::size_t hidden = 3; hidden < ntag213.pages; ++hidden) {
            SCOPED_TRACE(std::to_string(hidden) + (with_container ? ", container" : ", no container"));
            EmulatedLink own;
            talvex::Reader r;
            const auto cc = cardrules::capability_container(ntag213);
            auto image = page_card(Family::Ntag213, ntag213.pages, ul_uid,
                                   with_container ? Bytes(cc.begin(), cc.end()) : Bytes{});
            for (std::size_t i = 16; i < image.memory.size(); ++i) image.memory[i] = static_cast<std::uint8_t>(i * 5);
            std::fill(image.known.begin() + static_cast<std::ptrdiff_t>(hidden * 4), image.known.end(), false);
            own.place(image);
            const auto dump = talvex::dump_pages(r, {ul_uid, 0x0044, 0x00, {}});
            if (hidden < 4) {
                // Pages 0 to 3 hidden together: nothing to compare later reads with, but the size.
                EXPECT_EQ(dump.pages, ntag213.pages);
            } else {
                expect_dump_of(image, dump);
            }
            EXPECT_FALSE(r.request(talvex::Wake::Idle));
        }
    }
}

// A dump another reader made of a card whose last pages it could not read, as a card.
TEST_F(Cards, PartlyReadUltralightEv1IsDumpedAsItsReaderSawIt) {
    const auto image =
        cardimage::load(std::filesystem::path(TALVEX_FIXTURES) / "flipper_v4_ultralight_21_partly_read.nfc");
    link.place(image);
    const auto dump = talvex::dump_pages(*reader, {image.uid, 0x0044, 0x00, {}});
    EXPECT_EQ(dump.pages, 41u);
    EXPECT_EQ(dump.type, cardrules::PageCardType::UltralightEv1_21);
    EXPECT_EQ(std::count(dump.known.begin(), dump.known.end(), true), 37 * 4);
    expect_dump_of(image, dump);
}

TEST_F(Cards, UltralightDumpIsExactAndEndsHalted) {
    auto image = page_card(Family::Ultralight, 16, ul_uid, ul_ndef);
    for (std::size_t i = 24; i < 64; ++i) image.memory[i] = static_cast<std::uint8_t>(i * 3);
    link.place(image);
    const auto dump = talvex::dump_pages(*reader, {ul_uid, 0x0044, 0x00, {}});
    EXPECT_EQ(dump.memory, image.memory);
    EXPECT_FALSE(reader->request(talvex::Wake::Idle));
}

TEST_F(Cards, PageWritesRefuseTheUidAndAskBeforeLocking) {
    const auto card_in_field = link.place(page_card(Family::Ultralight, 16, ul_uid));
    talvex::PageCard card(*reader, {ul_uid, 0x0044, 0x00, {}});
    const std::size_t sent = link.frames.size();
    EXPECT_THROW(card.write_page(1, {1, 2, 3, 4}), talvex::UnsafeOperation);
    EXPECT_THROW(card.write_page(2, {0, 0, 0x10, 0}), talvex::UnsafeOperation);
    EXPECT_THROW(card.write_page(3, {0xE1, 0x10, 0x06, 0x00}), talvex::UnsafeOperation);
    EXPECT_EQ(link.frames.size(), sent);
    card.write_page(4, {0xDE, 0xAD, 0xBE, 0xEF});
    card.write_page(3, {0xE1, 0x10, 0x06, 0x00}, LockPolicy::Allow);
    card.write_page(2, {0, 0, 0x20, 0}, LockPolicy::Allow);  // locks page 5
    EXPECT_THROW(card.write_page(5, {1, 1, 1, 1}), talvex::CardRefused);
    const auto pages = card.read_pages(3);
    EXPECT_EQ(Bytes(pages.begin(), pages.begin() + 8), (Bytes{0xE1, 0x10, 0x06, 0x00, 0xDE, 0xAD, 0xBE, 0xEF}));
    EXPECT_EQ(card_in_field->snapshot().memory[10], 0x20);
}

TEST_F(Cards, Shc1102PagesWithAndWithoutItsKey) {
    const Bytes uid{0x08, 0xAB, 0xCD, 0xEF};
    const auto image = shc1102_card(uid, {0x4B, 0x45, 0x59, 0x31});
    link.place(image);
    const auto dump = talvex::dump_shc1102(*reader, {uid, 0x0004, 0x00, {}});
    ASSERT_EQ(dump.memory.size(), 64u);
    for (std::size_t i = 0; i < 64; ++i) {
        const bool key = i / 4 == 3;
        EXPECT_EQ(dump.known[i], !key) << i;
        EXPECT_EQ(dump.memory[i], key ? 0 : image.memory[i]) << i;
    }
    talvex::Shc1102Card card(*reader, {uid, 0x0004, 0x00, {}});
    EXPECT_THROW(card.write_page(5, {9, 9, 9, 9}), talvex::ReaderError);
    card.reselect();
    EXPECT_FALSE(card.authenticate({0, 0, 0, 0}));
    card.reselect();
    EXPECT_TRUE(card.authenticate({0x4B, 0x45, 0x59, 0x31}));
    card.write_page(5, {9, 9, 9, 9});
    EXPECT_EQ(card.read_page(5), (talvex::Page{9, 9, 9, 9}));
    EXPECT_THROW(card.read_page(16), talvex::UnsafeOperation);
}

TEST_F(Cards, IsoCardsExchangeApdus) {
    const Bytes uid{0x04, 0x7C, 0x55, 0x12, 0x9B, 0x2E, 0x80};
    link.place(type4_card(uid, {0xD0, 0x00, 0x00}));
    talvex::Iso14443Card card(*reader, {uid, 0x0344, 0x20, {}});
    EXPECT_EQ(card.ats(), (Bytes{0x05, 0x78, 0x80, 0x70, 0x02}));
    const Bytes select_app{0x00, 0xA4, 0x04, 0x00, 0x07, 0xD2, 0x76, 0x00, 0x00, 0x85, 0x01, 0x01, 0x00};
    EXPECT_EQ(card.transceive(select_app), (Bytes{0x90, 0x00}));
    EXPECT_TRUE(card.command(select_app, "selecting the application").empty());
    try {
        card.command(Bytes{0x00, 0xA4, 0x00, 0x0C, 0x02, 0xE1, 0x05}, "selecting file E105");
        FAIL();
    } catch (const talvex::CardError& e) {
        EXPECT_EQ(e.operation(), "selecting file E105");
        EXPECT_NE(std::string(e.what()).find("6A82"), std::string::npos) << e.what();
    }
    EXPECT_THROW(card.transceive(Bytes(61, 0)), talvex::UnsafeOperation);
    card.halt();
    EXPECT_FALSE(reader->request(talvex::Wake::Idle));
}

TEST_F(Cards, ACardObjectOfTheWrongKindIsRefusedBeforeAnythingIsSent) {
    const std::size_t sent = link.frames.size();
    const talvex::CardInfo classic{{1, 2, 3, 4}, 0x0004, 0x08, {}};
    EXPECT_THROW(talvex::PageCard(*reader, classic), talvex::CardError);
    EXPECT_THROW(talvex::Shc1102Card(*reader, classic), talvex::CardError);
    EXPECT_THROW(talvex::Iso14443Card(*reader, classic), talvex::CardError);
    EXPECT_EQ(link.frames.size(), sent);
}

TEST_F(Cards, ReaderCommands) {
    EXPECT_EQ(talvex::Reader::library_version(), "V1.5");
    EXPECT_FALSE(reader->identity().empty());
    reader->write_eeprom(0x10, Bytes{1, 2, 3});
    EXPECT_EQ(reader->read_eeprom(0x10, 3), (Bytes{1, 2, 3}));
    EXPECT_THROW(reader->read_eeprom(250, 10), talvex::ReaderError);
    EXPECT_THROW(reader->read_eeprom(0, 61), talvex::UnsafeOperation);
    reader->set_output(true);
    EXPECT_TRUE(link.reader.control_bit());
    reader->set_output(false);
    EXPECT_FALSE(link.reader.control_bit());
    reader->beep(2, 5, 5);
    EXPECT_EQ(link.reader.beeps().size(), 2u);
}

// ---- key lists ----------------------------------------------------------------------------------

TEST(KeyLists, ParseKeysInOrderOnceEachAndNameLinesWithoutQuotingThem) {
    const auto keys =
        talvex::KeyDictionary::parse("a0a1a2a3a4a5\r\n# comment\n\tFFFFFFFFFFFF # tail\nA0A1A2A3A4A5\n", "x.keys");
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys.entries()[0].key, (talvex::ClassicKey{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}));
    EXPECT_EQ(keys.entries()[0].origin, "x.keys line 1");
    EXPECT_EQ(keys.entries()[1].origin, "x.keys line 3");
    EXPECT_TRUE(keys.entries()[1].secret);

    for (const char* bad : {"A0A1A2A3A4\n", "A0A1A2A3A4A5A6\n", "A0A1A2A3A4AZ\n", "A0 A1 A2 A3 A4 A5 x\n"}) {
        SCOPED_TRACE(bad);
        try {
            talvex::KeyDictionary::parse(std::string("# ok\n") + bad, "y.keys");
            FAIL();
        } catch (const talvex::KeyFileError& e) {
            EXPECT_EQ(e.line(), 2u);
            EXPECT_EQ(std::string(e.what()).find("A0A1"), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(talvex::KeyDictionary::load("/nonexistent/dir/keys"), talvex::KeyFileError);
    EXPECT_FALSE(talvex::parse_key("FFFFFFFFFFF"));
    EXPECT_FALSE(talvex::KeyDictionary::well_known().entries().front().secret);
}

TEST(KeyLists, ALongListKeepsEachKeyOnceThroughCopiesAndMerges) {
    // Past the index's first growths, keys that collide in it, and a copy that goes on alone.
    talvex::KeyDictionary keys;
    for (unsigned i = 0; i < 300; ++i) {
        const talvex::ClassicKey key{0x5A, 0x00, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), 0, 0};
        keys.add(key, "first " + std::to_string(i));
        keys.add(key, "again " + std::to_string(i));
    }
    ASSERT_EQ(keys.size(), 300u);
    auto copy = keys;
    copy.add(talvex::KeyDictionary::well_known());
    copy.add(keys);
    EXPECT_EQ(copy.size(), 300u + talvex::KeyDictionary::well_known().size());
    for (unsigned i = 0; i < 300; i += 37) {
        const talvex::ClassicKey key{0x5A, 0x00, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), 0, 0};
        ASSERT_NE(copy.find(key), nullptr);
        EXPECT_EQ(copy.find(key)->origin, "first " + std::to_string(i));
        EXPECT_EQ(keys.find(key), &keys.entries()[i]);
    }
    EXPECT_EQ(keys.find(talvex::ClassicKey{1, 2, 3, 4, 5, 6}), nullptr);
    EXPECT_EQ(talvex::KeyDictionary{}.find(talvex::ClassicKey{}), nullptr);
}

TEST(Errors, EachStatusHasItsExceptionAndSentence) {
    struct Case {
        std::uint8_t status;
        const std::type_info& type;
    };
    const Case cases[] = {
        {0x01, typeid(talvex::NoCardError)},      {0x04, typeid(talvex::AuthError)},
        {0x05, typeid(talvex::ValueFormatError)}, {0x0A, typeid(talvex::AccessDenied)},
        {0x0B, typeid(talvex::CardRefused)},      {0x0C, typeid(talvex::NotStored)},
        {0xFF, typeid(talvex::LinkError)},        {0x07, typeid(talvex::ReaderError)},
        {0x42, typeid(talvex::ReaderError)},
    };
    for (const auto& c : cases) {
        try {
            talvex::check(c.status, "doing it");
            FAIL();
        } catch (const talvex::Error& e) {
            EXPECT_EQ(typeid(e), c.type) << int(c.status);
            EXPECT_EQ(e.status(), c.status);
            EXPECT_EQ(e.operation(), "doing it");
            EXPECT_EQ(std::string(e.what()).rfind("doing it: ", 0), 0u);
        }
    }
    EXPECT_NO_THROW(talvex::check(0, "fine"));
}

}  // namespace
}  // namespace client_test
