// Classic cards: keys, blocks, values, trailers and the whole-card dump.
#include <algorithm>

#include "field.hpp"

namespace client_test {
namespace {

using talvex::ClassicCard;
using talvex::ClassicKey;
using talvex::KeyDictionary;
using talvex::KeyType;
using talvex::LockPolicy;
using talvex::Selection;

const ClassicKey transport{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const Bytes key_a2{0xA2, 0xA2, 0xA2, 0xA2, 0xA2, 0xA2}, key_b2{0xB2, 0xB2, 0xB2, 0xB2, 0xB2, 0xB2};
// Data blocks: read and decrement with A or B, write and increment with B only (110); the
// trailer: access bits and keys written with key B (011).
const Bytes purse_access{0x08, 0x77, 0x8F, 0x00};

class Classic : public Field {
  protected:
    cardimage::Image image = classic_1k();
    std::shared_ptr<emulator::Card> card_in_field;

    void place(const cardimage::Image& i) { card_in_field = link.place(i); }
    cardimage::Image on_card() const { return card_in_field->snapshot(); }
    ClassicCard card() { return ClassicCard(*reader, activate_only_card(), Selection::AlreadySelected); }
};

ClassicKey key_of(const Bytes& b) {
    ClassicKey k{};
    std::copy_n(b.begin(), 6, k.begin());
    return k;
}

TEST_F(Classic, ReadsAndWritesBlocksOfTheAuthenticatedSector) {
    place(image);
    auto c = card();
    EXPECT_EQ(c.sectors(), 16u);
    EXPECT_EQ(c.blocks(), 64u);
    ASSERT_TRUE(c.authenticate(1, KeyType::A, transport));
    const auto block = c.read_block(5);
    EXPECT_EQ(Bytes(block.begin(), block.end()), block_of(image, 5));
    talvex::Block data{};
    data.fill(0x5C);
    c.write_block(6, data);
    EXPECT_EQ(block_of(on_card(), 6), Bytes(16, 0x5C));
    // Another sector is not open: the reader says so, and the error says what was done.
    try {
        c.read_block(8);
        FAIL();
    } catch (const talvex::AccessDenied& e) {
        EXPECT_EQ(e.status(), 0x0A);
        EXPECT_EQ(e.operation(), "reading block 8");
    }
}

TEST_F(Classic, RefusesBlockZeroTrailersAndBlocksBeyondTheCardWithoutSending) {
    place(image);
    auto c = card();
    ASSERT_TRUE(c.authenticate(0, KeyType::A, transport));
    const std::size_t sent = link.frames.size();
    const talvex::Block data{};
    EXPECT_THROW(c.write_block(0, data), talvex::UnsafeOperation);
    EXPECT_THROW(c.write_block(3, data), talvex::UnsafeOperation);
    EXPECT_THROW(c.write_block(64, data), talvex::UnsafeOperation);
    EXPECT_THROW(c.read_block(64), talvex::UnsafeOperation);
    EXPECT_THROW(c.authenticate(16, KeyType::A, transport), talvex::UnsafeOperation);
    EXPECT_EQ(link.frames.size(), sent);
}

TEST_F(Classic, AWrongKeyIsFalseAndTheCardIsReadyForTheNextKey) {
    place(image);
    auto c = card();
    EXPECT_FALSE(c.authenticate(2, KeyType::A, key_of(key_a2)));
    EXPECT_EQ(c.wrong_keys(), 1u);
    EXPECT_TRUE(c.authenticate(2, KeyType::A, transport));
    EXPECT_NO_THROW(c.read_block(8));
}

TEST_F(Classic, ADictionaryTriesTheKeyThatOpenedTheLastSectorFirst) {
    for (std::size_t s : {1, 2}) set_trailer(image, s, key_a2, {0xFF, 0x07, 0x80, 0x69}, key_b2);
    place(image);
    KeyDictionary keys;
    keys.add(transport, "first");
    keys.add(key_of(key_a2), "second");
    auto c = card();
    ASSERT_EQ(c.authenticate(1, KeyType::A, keys)->origin, "second");
    EXPECT_EQ(c.wrong_keys(), 1u);
    const std::size_t before = link.frames.size();
    ASSERT_EQ(c.authenticate(2, KeyType::A, keys)->origin, "second");
    EXPECT_EQ(c.wrong_keys(), 1u);
    EXPECT_EQ(link.codes(before), Bytes{0x73});
    ASSERT_EQ(c.authenticate(3, KeyType::A, keys)->origin, "first");
    EXPECT_FALSE(c.authenticate(4, KeyType::B, KeyDictionary{}));
}

// A list that holds a card's keys in sector order (A, B, A, B...): after the first sector, each
// sector's key is the one after the last key found, so it costs at most the key of the sector
// before it.
TEST_F(Classic, AKeyListInSectorOrderIsFollowed) {
    std::string list;
    auto repeated = [](std::string pair) {
        std::string key;
        for (int i = 0; i < 6; ++i) key += pair;
        return key + "\n";
    };
    for (std::uint8_t s = 0; s < 6; ++s) {
        // Key B is not readable: it has to be found too.
        set_trailer(image, s, Bytes(6, static_cast<std::uint8_t>(0xA0 + s)), {0x7F, 0x07, 0x88, 0x40},
                    Bytes(6, static_cast<std::uint8_t>(0xB0 + s)));
        const std::string digit(1, static_cast<char>('0' + s));
        list += repeated("A" + digit) + repeated("B" + digit);
    }
    place(image);
    auto keys = KeyDictionary::parse(list, "card.keys");
    keys.add(KeyDictionary::well_known());
    const auto dump = talvex::dump_classic(*reader, activate_only_card(), keys, {Selection::AlreadySelected, true});
    EXPECT_TRUE(dump.complete());
    EXPECT_EQ(dump.sectors[0].wrong_keys, 0u);
    for (std::size_t s = 1; s < 6; ++s) EXPECT_EQ(dump.sectors[s].wrong_keys, 2u) << s;
    EXPECT_EQ(dump.sectors[6].wrong_keys, 1u);  // the key of sector 5, then the transport key
}

TEST_F(Classic, ValueBlocksCountUpAndDownAndCopy) {
    set_trailer(image, 2, key_a2, purse_access, key_b2);
    auto value = cardrules::classic::encode_value_block(100, 8);
    std::copy(value.begin(), value.end(), image.memory.begin() + 8 * 16);
    place(image);
    auto c = card();
    ASSERT_TRUE(c.authenticate(2, KeyType::A, key_of(key_a2)));
    EXPECT_EQ(c.read_value(8), 100);
    c.decrement(8, 30);
    EXPECT_EQ(c.read_value(8), 70);
    // Key A may not increment: the reader refuses, and the card is ready again afterwards.
    EXPECT_THROW(c.increment(8, 1), talvex::AccessDenied);
    ASSERT_TRUE(c.authenticate(2, KeyType::B, key_of(key_b2)));
    c.increment(8, 5);
    c.write_value(9, -7);
    EXPECT_EQ(c.read_value(9), -7);
    c.copy_value(8, 10);
    EXPECT_EQ(c.read_value(10), 75);
    EXPECT_EQ(block_of(on_card(), 10), block_of(on_card(), 8));
    // A block of zeros is not a value block: found by the library, with no reader status.
    c.write_block(9, talvex::Block{});
    try {
        c.read_value(9);
        FAIL();
    } catch (const talvex::ValueFormatError& e) {
        EXPECT_FALSE(e.status());
    }
}

TEST_F(Classic, TrailersThatWouldLockTheSectorAreRefusedUnlessAllowed) {
    place(image);
    auto c = card();
    ASSERT_TRUE(c.authenticate(1, KeyType::A, transport));
    talvex::Trailer inconsistent{transport, {0xFF, 0x07, 0x81, 0x69}, transport};
    talvex::Trailer frozen{transport, {0x77, 0x87, 0x88, 0x69}, transport};  // trailer condition 111
    const std::size_t sent = link.frames.size();
    EXPECT_THROW(c.write_trailer(1, inconsistent), talvex::UnsafeOperation);
    EXPECT_THROW(c.write_trailer(1, frozen), talvex::UnsafeOperation);
    EXPECT_EQ(link.frames.size(), sent);

    talvex::Trailer new_keys{key_of(key_a2), {0xFF, 0x07, 0x80, 0x69}, key_of(key_b2)};
    c.write_trailer(1, new_keys);
    EXPECT_EQ(block_of(on_card(), 7),
              (Bytes{0xA2, 0xA2, 0xA2, 0xA2, 0xA2, 0xA2, 0xFF, 0x07, 0x80, 0x69, 0xB2, 0xB2, 0xB2, 0xB2, 0xB2, 0xB2}));
    ASSERT_TRUE(c.authenticate(2, KeyType::A, transport));
    c.write_trailer(2, frozen, LockPolicy::Allow);
    EXPECT_EQ(block_of(on_card(), 11)[8], 0x88);
}

TEST_F(Classic, KeysChangeOnlyWhenEveryKeyWrittenIsKnown) {
    set_trailer(image, 2, key_a2, purse_access, key_b2);  // key B not readable
    place(image);
    auto c = card();
    // Transport configuration: key B is readable, key A the one the sector was opened with.
    ASSERT_TRUE(c.authenticate(1, KeyType::A, transport));
    c.change_keys(1, {key_of(key_a2), std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    EXPECT_EQ(block_of(on_card(), 7),
              (Bytes{0xA2, 0xA2, 0xA2, 0xA2, 0xA2, 0xA2, 0xFF, 0x07, 0x80, 0x69, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    // Opened with key B, key A cannot be read back: it has to be given, or the write is refused.
    ASSERT_TRUE(c.authenticate(2, KeyType::B, key_of(key_b2)));
    const std::size_t sent = link.frames.size();
    EXPECT_THROW(c.change_keys(2, {std::nullopt, transport, std::nullopt, std::nullopt, std::nullopt}),
                 talvex::UnsafeOperation);
    EXPECT_EQ(link.codes(sent), Bytes{0x46});  // the trailer was read, nothing written
    c.change_keys(2, {std::nullopt, transport, key_of(key_a2), std::nullopt, std::nullopt});
    const auto trailer = block_of(on_card(), 11);
    EXPECT_EQ(Bytes(trailer.begin(), trailer.begin() + 6), key_a2);
    EXPECT_EQ(Bytes(trailer.begin() + 10, trailer.end()), Bytes(6, 0xFF));
    EXPECT_THROW(c.change_keys(3, {transport, transport, std::nullopt, std::nullopt, std::nullopt}),
                 talvex::UnsafeOperation);
    // Only key B writes keys under these conditions: the card would keep key B as it is, so a
    // change through key A is refused after the trailer is read.
    ASSERT_TRUE(c.authenticate(2, KeyType::A, key_of(key_a2)));
    const std::size_t before = link.frames.size();
    EXPECT_THROW(c.change_keys(2, {std::nullopt, key_of(key_a2), key_of(key_a2), std::nullopt, std::nullopt}),
                 talvex::UnsafeOperation);
    EXPECT_EQ(link.codes(before), Bytes{0x46});
}

TEST_F(Classic, KeysChangeWhereTheConditionsAreFixedForGoodFromTheTrailerRead) {
    // Trailer condition 100: key B writes both keys, nobody the access bits.
    const Bytes fixed{0xF7, 0x8F, 0x00, 0x69};
    set_trailer(image, 1, key_a2, fixed, key_b2);
    place(image);
    auto c = card();
    ASSERT_TRUE(c.authenticate(1, KeyType::B, key_of(key_b2)));
    // The trailer the caller has read already is not read again.
    const talvex::Block read = c.read_block(7);
    const std::size_t sent = link.frames.size();
    c.change_keys(1, {transport, std::nullopt, std::nullopt, std::nullopt, read});
    EXPECT_EQ(link.codes(sent), Bytes{0x47});
    const auto trailer = block_of(on_card(), 7);
    EXPECT_EQ(Bytes(trailer.begin(), trailer.begin() + 6), Bytes(6, 0xFF));
    EXPECT_EQ(Bytes(trailer.begin() + 6, trailer.begin() + 10), fixed);
    EXPECT_EQ(Bytes(trailer.begin() + 10, trailer.end()), key_b2);
}

TEST_F(Classic, DumpOfABlankCardHoldsEveryByte) {
    place(image);
    const auto dump = talvex::dump_classic(*reader, activate_only_card(), KeyDictionary::well_known(),
                                           {Selection::AlreadySelected, true});
    EXPECT_TRUE(dump.complete());
    EXPECT_EQ(dump.memory(), image.memory);
    EXPECT_EQ(dump.wrong_keys, 0u);
    ASSERT_EQ(dump.sectors.size(), 16u);
    EXPECT_TRUE(dump.sectors[3].key_b_readable);
    EXPECT_EQ(dump.sectors[3].key_a->origin, "default key 1");
    EXPECT_EQ(dump.sectors[3].key_b->origin, "read from the trailer");
}

// Sectors with keys of their own, a purse whose key B is secret, a sector no key opens and one
// whose data key A may not read.
TEST_F(Classic, DumpFindsEachSectorsKeysAndReportsWhatNoKeyOpens) {
    set_trailer(image, 1, key_a2, purse_access, key_b2);
    set_trailer(image, 2, key_a2, purse_access, key_b2);
    const Bytes secret(6, 0x5E);
    set_trailer(image, 3, secret, {0xFF, 0x07, 0x80, 0x69}, secret);
    // Blocks 16 to 18 readable with key B only (condition 011 for each data group: 0x0F F0... via
    // encode); the trailer writable with B.
    const auto bits = cardrules::access::encode({3, 3, 3, 3});
    set_trailer(image, 4, key_a2, {bits[0], bits[1], bits[2], 0x00}, key_b2);
    place(image);

    const std::string list = "# the shop's keys\nA2A2A2A2A2A2\n\n  b2b2b2b2b2b2  # purse key B\n";
    KeyDictionary keys = KeyDictionary::parse(list, "shop.keys");
    keys.add(KeyDictionary::well_known());
    const auto dump = talvex::dump_classic(*reader, activate_only_card(), keys);
    EXPECT_FALSE(dump.complete());
    const auto memory = dump.memory();
    const auto known = dump.known();
    for (std::size_t i = 0; i < memory.size(); ++i) {
        const bool in_sector3 = i / 64 == 3;
        ASSERT_EQ(known[i], !in_sector3) << i;
        if (known[i]) {
            ASSERT_EQ(memory[i], image.memory[i]) << i;
        }
    }
    EXPECT_EQ(dump.sectors[1].key_a->origin, "shop.keys line 2");
    EXPECT_EQ(dump.sectors[1].key_b->origin, "shop.keys line 4");
    EXPECT_FALSE(dump.sectors[3].key_a);
    EXPECT_FALSE(dump.sectors[3].key_b);
    ASSERT_TRUE(dump.sectors[4].access);
    EXPECT_EQ((*dump.sectors[4].access)[0], 3);
}

TEST_F(Classic, KeyBThatKeyADoesNotNeedIsLeftWhenAsked) {
    set_trailer(image, 1, key_a2, purse_access, key_b2);
    place(image);
    KeyDictionary keys = KeyDictionary::well_known();
    keys.add(key_of(key_a2), "a");
    keys.add(key_of(key_b2), "b");
    const auto dump = talvex::dump_classic(*reader, activate_only_card(), keys, {Selection::AlreadySelected, false});
    EXPECT_FALSE(dump.sectors[1].key_b);
    const auto memory = dump.memory();
    EXPECT_EQ(Bytes(memory.begin() + 4 * 16, memory.begin() + 7 * 16),
              Bytes(image.memory.begin() + 4 * 16, image.memory.begin() + 7 * 16));
    EXPECT_FALSE(dump.known()[7 * 16 + 10]);
}

TEST_F(Classic, DumpsOfEverySize) {
    struct Case {
        Family family;
        std::uint16_t atqa;
        std::uint8_t sak;
        std::size_t sectors;
    };
    for (const Case& k : {Case{Family::ClassicMini, 0x0004, 0x09, 5}, Case{Family::Classic4K, 0x0002, 0x18, 40},
                          Case{Family::Classic1K, 0x0044, 0x08, 16}}) {
        EmulatedLink own;
        talvex::Reader r;
        const Bytes uid = k.atqa == 0x0044 ? Bytes{0x04, 1, 2, 3, 4, 5, 6} : Bytes{0x21, 0x22, 0x23, 0x24};
        const auto card_image = classic_card(k.family, uid, k.atqa, k.sak);
        own.place(card_image);
        const auto found = r.activate_next(talvex::Wake::All);
        ASSERT_TRUE(found);
        const auto dump = talvex::dump_classic(r, *found, KeyDictionary::well_known());
        EXPECT_EQ(dump.sectors.size(), k.sectors);
        EXPECT_TRUE(dump.complete());
        EXPECT_EQ(dump.memory(), card_image.memory);
    }
}

TEST_F(Classic, NotAClassicCardIsRefused) {
    link.place(page_card(Family::Ultralight, 16, {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
    EXPECT_THROW(card(), talvex::CardError);
}

}  // namespace
}  // namespace client_test
