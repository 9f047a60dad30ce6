// How many exchanges each job costs, counted from the link's trace (PELLAM_LINK=...,trace) over
// the emulated reader: the frames a job sends, against the least the cards allow.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "field.hpp"

namespace client_test {
namespace {

// The command codes of every frame sent while it lives, from the trace the link prints to
// stderr: lines "pellam TIME > 00 CODE ...".
class TracedFrames {
  public:
    explicit TracedFrames(std::filesystem::path file) : file_(std::move(file)) {
        std::fflush(stderr);
        saved_ = ::dup(2);
        const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~TracedFrames() { stop(); }
    TracedFrames(const TracedFrames&) = delete;
    TracedFrames& operator=(const TracedFrames&) = delete;

    // Stops capturing and returns the codes sent.
    Bytes codes() {
        stop();
        Bytes out;
        std::ifstream in(file_);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string who, time, direction, first, code;
            if (words >> who >> time >> direction >> first >> code && who == "pellam" && direction == ">")
                out.push_back(static_cast<std::uint8_t>(std::stoul(code, nullptr, 16)));
        }
        return out;
    }

  private:
    void stop() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }
    std::filesystem::path file_;
    int saved_ = -1;
};

std::size_t count(const Bytes& codes, std::uint8_t code) {
    return static_cast<std::size_t>(std::count(codes.begin(), codes.end(), code));
}

constexpr std::uint8_t request = 0x41, select = 0x75, halt = 0x45, authenticate = 0x73, read = 0x46, rats = 0x7A,
                       apdu = 0x7D, deselect = 0x7B;

// Prints a job's count, so that a run of the tests shows the figures.
void report(const std::string& job, std::size_t exchanges) {
    std::cout << "[ exchanges ] " << job << ": " << exchanges << '\n';
    ::testing::Test::RecordProperty(job, static_cast<int>(exchanges));
}

class Exchanges : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = std::filesystem::temp_directory_path() /
               ("talvex-client-" + std::to_string(::getpid()) + "-" + info->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        reader.reset();
        ::unsetenv("PELLAM_LINK");
        std::filesystem::remove_all(dir_);
    }
    // Opens the reader on these cards (or the demo cards), traced.
    void open(const std::vector<cardimage::Image>& cards, bool demo = false) {
        std::string list;
        for (std::size_t i = 0; i < cards.size(); ++i) {
            const auto path = dir_ / ("card" + std::to_string(i) + ".nfc");
            cardimage::save(cards[i], path, cardimage::Format::FlipperNfc);
            list += (list.empty() ? "" : ";") + path.string();
        }
        std::string connection = "emulator:trace,timescale=0.01";
        if (!list.empty()) connection += ",cards=" + list;
        if (demo) connection += ",demo";
        ::setenv("PELLAM_LINK", connection.c_str(), 1);
        reader.emplace();
    }
    std::filesystem::path trace_file() const { return dir_ / "trace"; }
    talvex::CardInfo card_with_uid(const std::string& uid) {
        TracedFrames not_counted(dir_ / "scan-trace");
        for (const auto& c : talvex::scan(*reader).cards)
            if (c.uid_hex() == uid) return c;
        throw std::runtime_error("no card " + uid);
    }

    std::filesystem::path dir_;
    std::optional<talvex::Reader> reader;
};

// Activation by anticollision for a 4-byte UID: request, anticollision and select.
constexpr std::size_t activation_4 = 3;

TEST_F(Exchanges, DumpOfABlankClassicCardIsOneAuthenticationPerSectorAndOneReadPerBlock) {
    struct Case {
        const char* job;
        cardimage::Image image;
        std::size_t sectors, blocks;
    };
    const Case cases[] = {
        {"dump, blank Classic 1K", classic_1k(), 16, 64},
        {"dump, blank Classic Mini", classic_card(Family::ClassicMini, {0x21, 0x22, 0x23, 0x24}, 0x0004, 0x09), 5, 20},
        {"dump, blank Classic 4K", classic_card(Family::Classic4K, {0x21, 0x22, 0x23, 0x24}, 0x0002, 0x18), 40, 256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.job);
        open({c.image});
        TracedFrames trace(trace_file());
        const auto card = reader->activate_next(talvex::Wake::All);
        ASSERT_TRUE(card);
        const auto dump = talvex::dump_classic(*reader, *card, talvex::KeyDictionary::well_known(),
                                               {talvex::Selection::AlreadySelected, true});
        const Bytes codes = trace.codes();
        EXPECT_TRUE(dump.complete());
        EXPECT_EQ(count(codes, authenticate), c.sectors);
        EXPECT_EQ(count(codes, read), c.blocks);
        EXPECT_LE(count(codes, halt), 1u);
        const std::size_t least = activation_4 + c.sectors + c.blocks + 1;
        EXPECT_EQ(codes.size(), least);
        report(c.job, codes.size());
        reader.reset();
    }
}

// The demo card's own keys in a list as a user would write it, then the well-known keys: each
// wrong key costs its refused authentication and a reselection (request and select), and
// sectors that share keys try none after the first of them.
TEST_F(Exchanges, DumpWithAKeyListTriesTheKeyOfTheLastSectorFirst) {
    open({}, true);
    const auto card = card_with_uid("D3401C7A");
    auto keys = talvex::KeyDictionary::parse("A2A2A2A2A2A2\nB2B2B2B2B2B2\nA3A3A3A3A3A3\nB3B3B3B3B3B3\n", "demo.keys");
    keys.add(talvex::KeyDictionary::well_known());
    TracedFrames trace(trace_file());
    const auto dump = talvex::dump_classic(*reader, card, keys);
    const Bytes codes = trace.codes();
    EXPECT_TRUE(dump.complete());
    std::size_t key_b_needed = 0;
    for (const auto& s : dump.sectors) key_b_needed += s.key_b_readable ? 0 : 1;
    const std::size_t authentications = 16 + key_b_needed + dump.wrong_keys;
    EXPECT_EQ(count(codes, authenticate), authentications);
    EXPECT_EQ(count(codes, read), 64u);
    // Activation by UID (request, select), and per wrong key a request and a select again.
    EXPECT_EQ(codes.size(), 2 + authentications + 64 + 1 + 2 * dump.wrong_keys);
    // Sectors 4 to 15 share the transport key: no wrong key is tried after sector 4.
    for (std::size_t sector = 5; sector < 16; ++sector) EXPECT_EQ(dump.sectors[sector].wrong_keys, 0u) << sector;
    report("dump, demo Classic 1K with its keys in a list", codes.size());
    report("  of which wrong keys", dump.wrong_keys);
}

// A full key map: each sector opened by its own key A at the first try, and key B, which no
// block of the demo card needs, taken from the map: one authentication per sector.
TEST_F(Exchanges, DumpWithAFullKeyMapIsOneAuthenticationPerSector) {
    open({}, true);
    const auto card = card_with_uid("D3401C7A");
    const auto map = talvex::KeyMap::load(std::filesystem::path(KEY_LISTS) / "demo-card.map");
    ASSERT_TRUE(map.covers(16));
    TracedFrames trace(trace_file());
    talvex::DumpOptions options;
    options.key_map = &map;
    const auto dump = talvex::dump_classic(*reader, card, talvex::KeyDictionary::well_known(), options);
    const Bytes codes = trace.codes();
    EXPECT_TRUE(dump.complete());
    EXPECT_EQ(dump.wrong_keys, 0u);
    EXPECT_EQ(count(codes, authenticate), 16u);
    EXPECT_EQ(count(codes, read), 64u);
    // Activation by UID (request, select), the authentications and reads, a halt.
    EXPECT_EQ(codes.size(), 2u + 16 + 64 + 1);
    for (const auto& s : dump.sectors) {
        ASSERT_TRUE(s.key_b) << s.sector;
        EXPECT_EQ(s.key_b->key, map.find(s.sector, talvex::KeyType::B)->key) << s.sector;
        EXPECT_EQ(s.key_b_from_map, !s.key_b_readable) << s.sector;
    }
    report("dump, demo Classic 1K with a full key map", codes.size());

    // A map whose key is wrong for a sector costs that refusal, then the list's order: the key of
    // the sector before (refused too), then the list, which holds the key.
    auto wrong = map;
    wrong.set(2, talvex::KeyType::A, *talvex::parse_key("A3A3A3A3A3A3"), "wrong");
    auto keys = talvex::KeyDictionary::parse("A2A2A2A2A2A2\n", "demo.keys");
    TracedFrames again(trace_file());
    options.key_map = &wrong;
    const auto second = talvex::dump_classic(*reader, card, keys, options);
    const Bytes second_codes = again.codes();
    EXPECT_TRUE(second.complete());
    EXPECT_EQ(second.wrong_keys, 2u);
    EXPECT_EQ(second.sectors[2].key_a->origin, "demo.keys line 1");
    EXPECT_EQ(count(second_codes, authenticate), 18u);
}

TEST_F(Exchanges, PageCardDumpReadsFourPagesAtATime) {
    open({}, true);
    const auto card = card_with_uid("045E219A336180");
    TracedFrames trace(trace_file());
    const auto dump = talvex::dump_pages(*reader, card);
    const Bytes codes = trace.codes();
    EXPECT_EQ(dump.pages, 16u);
    // Activation by UID: a request and two selects; 16 pages in four reads, one more read that
    // confirms the size the capability container gives, a halt.
    EXPECT_EQ(codes, (Bytes{request, select, select, read, read, read, read, read, halt}));
    report("dump, Ultralight (16 pages)", codes.size());

    // 45 pages in twelve reads, the last of which shows page 0 after page 44: no read more.
    open({page_card(Family::Ntag213, 45, {0x04, 1, 2, 3, 4, 5, 6}, {0xE1, 0x10, 0x12, 0x00})});
    TracedFrames ntag(trace_file());
    EXPECT_EQ(talvex::dump_pages(*reader, {{0x04, 1, 2, 3, 4, 5, 6}, 0x0044, 0x00, {}}).pages, 45u);
    const Bytes ntag_codes = ntag.codes();
    EXPECT_EQ(count(ntag_codes, read), (45 + 3) / 4);
    EXPECT_EQ(ntag_codes.size(), 3 + (45 + 3) / 4 + 1);
    report("dump, NTAG213 (45 pages)", ntag_codes.size());
}

// A card that hides its last pages: the reads of a whole card, two more that find the first
// hidden page and the size, and the reselection (a request and two selects) that each of the
// two refused reads needs; here a request more, which the selected card that refused ignores.
TEST_F(Exchanges, PageDumpOfAPartlyHiddenCard) {
    const auto image =
        cardimage::load(std::filesystem::path(TALVEX_FIXTURES) / "flipper_v4_ultralight_21_partly_read.nfc");
    open({image});
    TracedFrames trace(trace_file());
    const auto dump = talvex::dump_pages(*reader, {image.uid, 0x0044, 0x00, {}});
    const Bytes codes = trace.codes();
    EXPECT_EQ(dump.pages, 41u);
    EXPECT_EQ(std::count(dump.known.begin(), dump.known.end(), true), 37 * 4);
    const std::size_t reads = (41 + 3) / 4 + 2, refused = 2;
    EXPECT_EQ(count(codes, read), reads);
    EXPECT_EQ(count(codes, select), 2 * (1 + refused));
    EXPECT_EQ(count(codes, halt), 1u);
    EXPECT_LE(codes.size(), 3 + reads + 4 * refused + 1);
    report("dump, Ultralight EV1 of 41 pages, 37 shown", codes.size());
}

// Naming a page card's type: pages 0 to 3, whose capability container names the sizes it can
// have, and the reads that show page 0 again after the last page.
TEST_F(Exchanges, PageCardTypeIsTheContainerAndAtMostTwoReads) {
    const Bytes uid{0x04, 1, 2, 3, 4, 5, 6};
    for (const auto type : {cardrules::PageCardType::Ultralight, cardrules::PageCardType::UltralightEv1_11,
                            cardrules::PageCardType::UltralightEv1_21, cardrules::PageCardType::Ntag213,
                            cardrules::PageCardType::Ntag215, cardrules::PageCardType::Ntag216}) {
        const auto& card = cardrules::geometry(type);
        SCOPED_TRACE(card.name);
        const auto cc = cardrules::capability_container(card);
        open({page_card(cardimage::page_card_family(type), card.pages, uid, Bytes(cc.begin(), cc.end()))});
        TracedFrames trace(trace_file());
        const auto size = talvex::page_card_size(*reader, {uid, 0x0044, 0x00, {}});
        const Bytes codes = trace.codes();
        EXPECT_EQ(size.pages, card.pages);
        EXPECT_LE(count(codes, read), 1 + 2u);
        EXPECT_EQ(codes.size(), 3 + count(codes, read) + 1);
        report(std::string("type of a page card, ") + card.name, codes.size());
        reader.reset();
    }
}

TEST_F(Exchanges, Type4NdefIsTheMappingsCommandsAndOneRats) {
    open({}, true);
    const auto card = card_with_uid("047C55129B2E80");
    {
        TracedFrames trace(trace_file());
        const auto content = talvex::read_ndef(*reader, card);
        const Bytes codes = trace.codes();
        const auto records = cardrules::ndef::decode_message(content.message);
        ASSERT_TRUE(records);
        EXPECT_EQ(cardrules::ndef::decode_text(records->front())->text, "Hello from the Type 4 card");
        EXPECT_EQ(codes, (Bytes{request, select, select, rats, apdu, apdu, apdu, apdu, apdu, deselect}));
        report("NDEF of the Type 4 card, by UID", codes.size());
    }
    // As a job from an empty start, the card alone in the field: find it, then read it.
    const Bytes text{0xD1, 0x01, 0x09, 0x54, 0x02, 0x65, 0x6E, 0x48, 0x65, 0x6C, 0x6C, 0x6F, 0x21};
    open({type4_card({0x04, 0x7C, 0x55, 0x12, 0x9B, 0x2E, 0x80}, text)});
    TracedFrames trace(trace_file());
    reader->reset_field();
    const auto found = reader->activate_next(talvex::Wake::Idle);
    ASSERT_TRUE(found);
    EXPECT_EQ(talvex::read_ndef(*reader, *found, {}, talvex::Selection::AlreadySelected).message, text);
    const Bytes codes = trace.codes();
    EXPECT_EQ(count(codes, rats), 1u);
    EXPECT_GE(codes.size(), 12u);
    EXPECT_LE(codes.size(), 14u);
    report("NDEF of the Type 4 card, field reset first", codes.size());
}

TEST_F(Exchanges, NdefOfTheOtherDemoCards) {
    open({}, true);
    for (const char* uid : {"D3401C7A", "045E219A336180"}) {
        SCOPED_TRACE(uid);
        const auto card = card_with_uid(uid);
        TracedFrames trace(trace_file());
        const auto content = talvex::read_ndef(*reader, card);
        const Bytes codes = trace.codes();
        EXPECT_FALSE(content.message.empty());
        EXPECT_EQ(count(codes, halt), 1u);
        report(std::string("NDEF of the demo card ") + uid, codes.size());
    }
}

TEST_F(Exchanges, ScanOfNCardsIsAtMostFourExchangesACardAndThree) {
    for (std::size_t n : {1, 2, 4, 10, 16, 20}) {
        SCOPED_TRACE(n);
        std::vector<cardimage::Image> cards;
        for (std::size_t i = 0; i < n; ++i)
            cards.push_back(classic_1k({0x30, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i * 13), 0x77}));
        open(cards);
        TracedFrames trace(trace_file());
        const auto result = talvex::scan(*reader);
        const Bytes codes = trace.codes();
        EXPECT_EQ(result.cards.size(), n);
        EXPECT_LE(codes.size(), 4 * n + 3);
        report("scan, " + std::to_string(n) + " cards", codes.size());

        // One card among them by its UID: no more than the scan and the dump.
        const auto& target = result.cards[n / 2];
        TracedFrames dump_trace(trace_file());
        const auto dump = talvex::dump_classic(*reader, target, talvex::KeyDictionary::well_known());
        const Bytes dump_codes = dump_trace.codes();
        EXPECT_TRUE(dump.complete());
        EXPECT_LE(dump_codes.size(), 2 + 16 + 64 + 1u);
        reader.reset();
    }
}

// Cards whose answers to request share bits: each card's own ATQA costs waking them again, and
// a scan that does not need it costs no more than 4n + 3 and the further cascade levels.
TEST_F(Exchanges, ScanOfTheDemoCards) {
    open({}, true);
    for (const bool own_atqa : {true, false}) {
        SCOPED_TRACE(own_atqa);
        TracedFrames trace(trace_file());
        talvex::ScanOptions options;
        options.own_atqa = own_atqa;
        const auto result = talvex::scan(*reader, options);
        const Bytes codes = trace.codes();
        ASSERT_EQ(result.cards.size(), 3u);
        EXPECT_EQ(result.atqa_exact, own_atqa);
        // One 4-byte UID and two 7-byte UIDs: two more exchanges for each of those.
        if (!own_atqa) {
            EXPECT_EQ(codes.size(), 4 * 3 + 3 + 2 * 2);
        }
        report(std::string("scan, the three demo cards, ") + (own_atqa ? "each card's own ATQA" : "ATQA not needed"),
               codes.size());
    }
}

}  // namespace
}  // namespace client_test
