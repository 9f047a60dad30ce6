#include <cstring>
#include <string>
#include <tuple>

#include "helpers.hpp"

namespace emulator::test {
namespace {

Bytes value_block(std::int32_t v, std::uint8_t addr) {
    const auto b = emulator::value_block(v, addr);
    return {b.begin(), b.end()};
}

const ClassicKey key_a{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
const ClassicKey key_b{0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};

Bytes trailer(const ClassicKey& a, cardrules::access::Conditions groups, const ClassicKey& b) {
    const auto bits = cardrules::access::encode(groups);
    return cat({key_bytes(a), {bits.begin(), bits.end()}, {0x69}, key_bytes(b)});
}

class Classic : public ::testing::Test {
  protected:
    void SetUp() override { put(blank_classic(ClassicSize::K1)); }

    void put(std::shared_ptr<ClassicCard> c) {
        if (card) reader.remove(card);
        card = std::move(c);
        reader.place(card);
        ASSERT_EQ(activate(reader).status, Status::Ok);
    }
    // Rewrites a trailer through the card itself, authenticated with the transport key A.
    void set_trailer(std::uint8_t sector, const Bytes& t) {
        const auto block = static_cast<std::uint8_t>(card->trailer(sector));
        ASSERT_EQ(auth(KeyType::A, block, transport_key), Status::Ok);
        ASSERT_EQ(send(reader, 0x47, cat({{block}, t})).status, Status::Ok);
    }
    // Writes a block under transport access, before the test changes the sector's rules.
    void put_block(std::uint8_t block, const Bytes& data) {
        ASSERT_EQ(auth(KeyType::A, block, transport_key), Status::Ok);
        ASSERT_EQ(send(reader, 0x47, cat({{block}, data})).status, Status::Ok);
    }
    Status auth(KeyType type, std::uint8_t block, const ClassicKey& key) {
        return send(reader, 0x73, cat({{std::uint8_t(type == KeyType::B ? 0x04 : 0x00), block}, key_bytes(key)}))
            .status;
    }
    Answer read(std::uint8_t block) { return send(reader, 0x46, {block}); }
    Status write(std::uint8_t block, const Bytes& data) { return send(reader, 0x47, cat({{block}, data})).status; }
    Status value(std::uint8_t op, std::uint8_t src, std::int32_t v, std::uint8_t dst) {
        const auto u = static_cast<std::uint32_t>(v);
        return send(reader, 0x70,
                    {op, src, std::uint8_t(u), std::uint8_t(u >> 8), std::uint8_t(u >> 16), std::uint8_t(u >> 24), dst})
            .status;
    }

    Reader reader;
    std::shared_ptr<ClassicCard> card;
};

TEST_F(Classic, AuthenticatesWithStoredAndGivenKeys) {
    EXPECT_EQ(send(reader, 0x4C, cat({{0x00, 0x01}, key_bytes(transport_key)})).status, Status::Ok);
    EXPECT_EQ(send(reader, 0x44, {0x00, 0x01}).status, Status::Ok);
    EXPECT_EQ(card->authenticated_sector(), 1u);
    EXPECT_EQ(read(4).status, Status::Ok);
    EXPECT_EQ(read(8).status, Status::AccessDenied);                       // another sector
    EXPECT_EQ(send(reader, 0x72, {0x00, 0x01, 0x09}).status, Status::Ok);  // slot of sector 1, block of sector 2
    EXPECT_EQ(card->authenticated_sector(), 2u);
    EXPECT_EQ(auth(KeyType::A, 63, transport_key), Status::Ok);
    EXPECT_EQ(card->authenticated_sector(), 15u);

    EXPECT_EQ(send(reader, 0x4C, cat({{0x00, 40}, key_bytes(transport_key)})).status, Status::BadArgument);
    EXPECT_EQ(send(reader, 0x44, {0x00, 16}).status, Status::BadArgument);  // no sector 16 on a 1K
    EXPECT_EQ(auth(KeyType::A, 64, transport_key), Status::BadArgument);
}

TEST_F(Classic, KeySlotsAreApartByKeyTypeKeySetAndSector) {
    set_trailer(1, trailer(key_a, {0, 0, 0, 0b011}, key_b));  // key B not readable: it serves as a key
    ASSERT_EQ(activate(reader).status, Status::Ok);
    const ClassicKey other{9, 9, 9, 9, 9, 9};
    for (const auto& [mode, sector, key] :
         {std::tuple{0x00, 1, key_a}, std::tuple{0x04, 1, key_b}, std::tuple{0x01, 1, other},
          std::tuple{0x05, 1, other}, std::tuple{0x04, 2, other}})
        ASSERT_EQ(send(reader, 0x4C, cat({{std::uint8_t(mode), std::uint8_t(sector)}, key_bytes(key)})).status,
                  Status::Ok);
    EXPECT_EQ(send(reader, 0x44, {0x04, 1}).status, Status::Ok);
    EXPECT_EQ(send(reader, 0x46, {4}).status, Status::Ok);
    EXPECT_EQ(send(reader, 0x44, {0x00, 1}).status, Status::Ok);
    EXPECT_EQ(send(reader, 0x72, {0x04, 1, 6}).status, Status::Ok);
    // Another key set of the same sector holds other keys.
    EXPECT_EQ(send(reader, 0x44, {0x05, 1}).status, Status::AuthFailed);
    ASSERT_EQ(activate(reader).status, Status::Ok);
    EXPECT_EQ(send(reader, 0x44, {0x01, 1}).status, Status::AuthFailed);
}

TEST(ClassicLayout, FourKAuthenticatesTheLargeSectorThatHoldsTheBlock) {
    Reader reader;
    auto card = blank_classic(ClassicSize::K4);
    reader.place(card);
    ASSERT_EQ(activate(reader).status, Status::Ok);
    ASSERT_EQ(send(reader, 0x4C, cat({{0x00, 39}, key_bytes(transport_key)})).status, Status::Ok);
    struct Case {
        std::uint8_t code;
        Bytes data;
        std::size_t sector;
    };
    const Case cases[] = {
        {0x72, {0x00, 39, 200}, 36},  // 128 + 4 * 16 <= 200 < 128 + 5 * 16
        {0x72, {0x00, 39, 127}, 31},
        {0x72, {0x00, 39, 128}, 32},
        {0x73, cat({{0x00, 255}, key_bytes(transport_key)}), 39},
        {0x73, cat({{0x00, 143}, key_bytes(transport_key)}), 32},
        {0x73, cat({{0x00, 144}, key_bytes(transport_key)}), 33},
        {0x44, {0x00, 39}, 39},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(send(reader, c.code, c.data).status, Status::Ok) << ::testing::PrintToString(c.data);
        EXPECT_EQ(card->authenticated_sector(), c.sector) << ::testing::PrintToString(c.data);
    }
    EXPECT_EQ(send(reader, 0x46, {255}).status, Status::Ok);
    EXPECT_EQ(send(reader, 0x46, {239}).status, Status::AccessDenied);  // sector 38
    EXPECT_EQ(send(reader, 0x44, {0x00, 40}).status, Status::BadArgument);
}

TEST_F(Classic, FailedAuthenticationNeedsANewSelect) {
    struct Case {
        const char* what;
        Bytes frame_data;
        std::uint8_t code;
    };
    const Case cases[] = {
        {"wrong key in the frame", cat({{0x00, 4}, {1, 2, 3, 4, 5, 6}}), 0x73},
        {"empty key slot", {0x04, 0x02}, 0x44},
        {"empty slot of another key set", {0x08, 0x01}, 0x44},
    };
    EXPECT_EQ(send(reader, 0x4C, cat({{0x00, 0x01}, key_bytes(transport_key)})).status, Status::Ok);
    for (const auto& c : cases) {
        ASSERT_EQ(activate(reader).status, Status::Ok);
        ASSERT_EQ(auth(KeyType::A, 4, transport_key), Status::Ok);
        EXPECT_EQ(send(reader, c.code, c.frame_data).status, Status::AuthFailed) << c.what;
        EXPECT_EQ(card->state(), State::Halt) << c.what;  // woken from HALT, it falls back there
        EXPECT_EQ(read(4).status, Status::NoCard) << c.what;
    }
    ASSERT_EQ(activate(reader).status, Status::Ok);
    EXPECT_EQ(auth(KeyType::A, 4, transport_key), Status::Ok);
}

TEST_F(Classic, BlockZeroIsReadOnly) {
    ASSERT_EQ(auth(KeyType::A, 0, transport_key), Status::Ok);
    EXPECT_EQ(read(0).data.at(0), 0x11);
    EXPECT_EQ(write(0, Bytes(16, 0x55)), Status::CardRefused);
    EXPECT_EQ(read(0).data.at(0), 0x11);
}

TEST_F(Classic, TrailerReadsWithoutKeyAAndWithKeyBOnlyWhereReadable) {
    ASSERT_EQ(auth(KeyType::A, 7, transport_key), Status::Ok);
    EXPECT_EQ(read(7).data, cat({Bytes(6, 0), {0xFF, 0x07, 0x80, 0x69}, Bytes(6, 0xFF)}));
    set_trailer(1, trailer(key_a, {0, 0, 0, 3}, key_b));
    ASSERT_EQ(auth(KeyType::A, 7, key_a), Status::Ok);
    const auto bits = cardrules::access::encode({0, 0, 0, 3});
    EXPECT_EQ(read(7).data, cat({Bytes(6, 0), {bits.begin(), bits.end()}, {0x69}, Bytes(6, 0)}));
}

// The data-block rows of the access condition table, each right as "A", "B", "AB" or "-".
TEST_F(Classic, DataBlocksFollowTheAccessConditions) {
    struct Row {
        cardrules::access::Condition bits;
        const char *read, *write, *increment, *decrement;
    };
    const Row rows[] = {
        {0b000, "AB", "AB", "AB", "AB"}, {0b010, "AB", "-", "-", "-"},  {0b100, "AB", "B", "-", "-"},
        {0b110, "AB", "B", "B", "AB"},   {0b001, "AB", "-", "-", "AB"}, {0b011, "B", "B", "-", "-"},
        {0b101, "B", "-", "-", "-"},     {0b111, "-", "-", "-", "-"},
    };
    auto expect = [](const char* keys, KeyType k) {
        return std::strchr(keys, k == KeyType::A ? 'A' : 'B') ? Status::Ok : Status::AccessDenied;
    };
    for (const auto& row : rows) {
        put(blank_classic(ClassicSize::K1));
        put_block(5, value_block(10, 5));
        // Block 5 is group 1; group 2 (block 6) stays open so that transfers land somewhere.
        set_trailer(1, trailer(key_a, {0, row.bits, 0, 3}, key_b));
        for (KeyType k : {KeyType::A, KeyType::B}) {
            const std::string where = "bits " + std::to_string(row.bits) + (k == KeyType::A ? " key A" : " key B");
            ASSERT_EQ(activate(reader).status, Status::Ok);
            ASSERT_EQ(auth(k, 5, k == KeyType::A ? key_a : key_b), Status::Ok) << where;
            EXPECT_EQ(read(5).status, expect(row.read, k)) << where;
            EXPECT_EQ(write(5, value_block(10, 5)), expect(row.write, k)) << where;
            EXPECT_EQ(value(0xC1, 5, 1, 6), expect(row.increment, k)) << where;
            EXPECT_EQ(value(0xC0, 5, 1, 6), expect(row.decrement, k)) << where;
            EXPECT_EQ(value(0xC2, 5, 0, 6), expect(row.decrement, k)) << where;
        }
    }
}

TEST_F(Classic, TrailerWritesOnlyTheFieldsTheKeyMayWrite) {
    // Rows 011 and 100: key B writes keys; only 011 lets it write the access bits.
    set_trailer(1, trailer(key_a, {0, 0, 0, 0b100}, key_b));
    ASSERT_EQ(auth(KeyType::A, 7, key_a), Status::Ok);
    EXPECT_EQ(write(7, trailer(transport_key, {0, 0, 0, 1}, transport_key)), Status::AccessDenied);
    ASSERT_EQ(activate(reader).status, Status::Ok);
    ASSERT_EQ(auth(KeyType::B, 7, key_b), Status::Ok);
    const ClassicKey new_a{1, 2, 3, 4, 5, 6};
    EXPECT_EQ(write(7, trailer(new_a, {0, 0, 0, 1}, key_b)), Status::Ok);
    const auto kept = cardrules::access::encode({0, 0, 0, 0b100});
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), card->memory().begin() + 7 * 16 + 6));

    ASSERT_EQ(activate(reader).status, Status::Ok);
    EXPECT_EQ(auth(KeyType::A, 4, key_a), Status::AuthFailed);
    ASSERT_EQ(activate(reader).status, Status::Ok);
    EXPECT_EQ(auth(KeyType::A, 4, new_a), Status::Ok);
    EXPECT_EQ(read(4).status, Status::Ok);

    // Row 110: nothing in the trailer can be written any more.
    set_trailer(2, trailer(key_a, {0, 0, 0, 0b110}, key_b));
    ASSERT_EQ(activate(reader).status, Status::Ok);
    ASSERT_EQ(auth(KeyType::B, 11, key_b), Status::Ok);
    EXPECT_EQ(write(11, trailer(key_a, {0, 0, 0, 1}, key_b)), Status::AccessDenied);
}

// The card goes by its trailer as it stands now, not as it stood when the sector was
// authenticated: a trailer write changes the rules within the same authentication.
TEST_F(Classic, ATrailerWriteRulesTheSectorAtOnce) {
    ASSERT_EQ(auth(KeyType::A, 7, transport_key), Status::Ok);
    EXPECT_EQ(write(4, Bytes(16, 1)), Status::Ok);
    // Block 4 read-only (010); the trailer stays writable with key A (001).
    ASSERT_EQ(write(7, trailer(transport_key, {0b010, 0, 0, 0b001}, transport_key)), Status::Ok);
    EXPECT_EQ(write(4, Bytes(16, 2)), Status::AccessDenied);
    EXPECT_EQ(read(4).status, Status::Ok);
    ASSERT_EQ(write(7, trailer(transport_key, {0, 0, 0, 0b001}, transport_key)), Status::Ok);
    EXPECT_EQ(write(4, Bytes(16, 3)), Status::Ok);
    // Bits that disagree with their inverted copy lock the sector from the write that puts them.
    ASSERT_EQ(write(7, cat({key_bytes(transport_key), {0xFF, 0x07, 0x81, 0x69}, key_bytes(transport_key)})),
              Status::Ok);
    EXPECT_EQ(read(4).status, Status::CardRefused);
}

TEST_F(Classic, KeyBThatIsReadableServesForNothing) {
    // Transport configuration: key B is data, so an authentication with it leaves every access refused.
    ASSERT_EQ(auth(KeyType::B, 4, transport_key), Status::Ok);
    EXPECT_EQ(read(4).status, Status::AccessDenied);
    EXPECT_EQ(write(4, Bytes(16, 1)), Status::AccessDenied);
}

TEST_F(Classic, InconsistentAccessBitsLockTheSectorForGood) {
    set_trailer(1, cat({key_bytes(transport_key), {0xFF, 0x07, 0x81, 0x69}, key_bytes(transport_key)}));
    for (KeyType k : {KeyType::A, KeyType::B}) {
        ASSERT_EQ(activate(reader).status, Status::Ok);
        ASSERT_EQ(auth(k, 4, transport_key), Status::Ok);
        EXPECT_EQ(read(4).status, Status::CardRefused);
        EXPECT_EQ(write(4, Bytes(16, 0)), Status::CardRefused);
        EXPECT_EQ(write(7, trailer(transport_key, {0, 0, 0, 1}, transport_key)), Status::CardRefused);
        EXPECT_EQ(send(reader, 0x77, {0xC1, 4, 1, 0, 0, 0}).status, Status::CardRefused);
    }
    ASSERT_EQ(activate(reader).status, Status::Ok);
    ASSERT_EQ(auth(KeyType::A, 8, transport_key), Status::Ok);
    EXPECT_EQ(read(8).status, Status::Ok);  // the neighbour sector is untouched
}

TEST_F(Classic, ValueOperations) {
    ASSERT_EQ(auth(KeyType::A, 4, transport_key), Status::Ok);
    ASSERT_EQ(write(4, value_block(100, 4)), Status::Ok);
    EXPECT_EQ(value(0xC1, 4, 5, 4), Status::Ok);
    EXPECT_EQ(read(4).data, value_block(105, 4));
    EXPECT_EQ(send(reader, 0x77, {0xC0, 4, 0x06, 0, 0, 0}).status, Status::Ok);
    EXPECT_EQ(read(4).data, value_block(99, 4));
    // Restore and transfer copy the value and its address byte into another block of the sector.
    EXPECT_EQ(value(0xC2, 4, 12345, 5), Status::Ok);
    EXPECT_EQ(read(5).data, value_block(99, 4));
    EXPECT_EQ(value(0xC0, 4, 200, 6), Status::Ok);
    EXPECT_EQ(read(6).data, value_block(-101, 4));

    struct Case {
        const char* what;
        std::uint8_t op, src;
        std::int32_t operand;
        std::uint8_t dst;
        Status status;
    };
    const Case cases[] = {
        {"the restored copy", 0xC1, 5, 1, 5, Status::Ok},
        {"in place", 0xC1, 4, 1, 4, Status::Ok},
        {"overflow", 0xC1, 4, 0x7FFFFFFF, 4, Status::ValueFormat},
        {"underflow", 0xC0, 6, 0x7FFFFFFF, 6, Status::ValueFormat},
        {"other sector", 0xC1, 4, 1, 8, Status::BadArgument},
        {"trailer", 0xC1, 7, 1, 7, Status::AccessDenied},
        {"unknown operation", 0xC3, 4, 1, 4, Status::BadArgument},
        {"block outside the card", 0xC1, 64, 1, 64, Status::BadArgument},
    };
    for (const auto& c : cases) EXPECT_EQ(value(c.op, c.src, c.operand, c.dst), c.status) << c.what;

    // The format rule: any broken copy makes the block no value block.
    for (std::size_t i : {0u, 4u, 8u, 12u, 13u, 14u}) {
        Bytes broken = value_block(7, 5);
        broken[i] ^= 0x01;
        ASSERT_EQ(write(5, broken), Status::Ok);
        EXPECT_EQ(value(0xC1, 5, 1, 5), Status::ValueFormat) << "byte " << i;
    }
    ASSERT_EQ(write(5, Bytes(16, 0)), Status::Ok);
    EXPECT_EQ(value(0xC2, 5, 0, 6), Status::ValueFormat);
}

TEST_F(Classic, TransferNeedsTheDecrementRightOnTheDestination) {
    put_block(4, value_block(1, 4));
    set_trailer(1, trailer(key_a, {0, 0, 0b010, 3}, key_b));
    ASSERT_EQ(activate(reader).status, Status::Ok);
    ASSERT_EQ(auth(KeyType::A, 4, key_a), Status::Ok);
    EXPECT_EQ(value(0xC1, 4, 1, 6), Status::AccessDenied);
    EXPECT_EQ(value(0xC1, 4, 1, 5), Status::Ok);
    EXPECT_EQ(read(6).data, Bytes(16, 0));
}

TEST_F(Classic, VerifyComparesABlockUnderAStoredKey) {
    ASSERT_EQ(send(reader, 0x4C, cat({{0x00, 0x01}, key_bytes(transport_key)})).status, Status::Ok);
    ASSERT_EQ(auth(KeyType::A, 4, transport_key), Status::Ok);
    ASSERT_EQ(write(5, Bytes(16, 0x5A)), Status::Ok);
    const Bytes serial{0x11, 0x22, 0x33, 0x44};
    EXPECT_EQ(send(reader, 0x53, cat({serial, {0x00, 5}, Bytes(16, 0x5A)})).status, Status::Ok);
    EXPECT_EQ(send(reader, 0x53, cat({serial, {0x00, 5}, Bytes(16, 0x5B)})).status, Status::CompareFailed);
    EXPECT_EQ(send(reader, 0x53, cat({{1, 2, 3, 4}, {0x00, 5}, Bytes(16, 0x5A)})).status, Status::NoCard);
    EXPECT_EQ(send(reader, 0x53, cat({serial, {0x00, 9}, Bytes(16, 0)})).status,
              Status::AuthFailed);  // no key for sector 2
}

TEST(ClassicLayout, FourKLargeSectorsShareGroupsAmongFiveBlocks) {
    Reader reader;
    auto card = blank_classic(ClassicSize::K4);
    reader.place(card);
    ASSERT_EQ(activate(reader).data, (Bytes{0x18}));
    EXPECT_EQ(card->sector_of(143), 32u);
    EXPECT_EQ(card->sector_of(255), 39u);
    auto authenticate = [&](std::uint8_t block, const ClassicKey& key) {
        return send(reader, 0x73, cat({{0x00, block}, key_bytes(key)})).status;
    };
    ASSERT_EQ(authenticate(143, transport_key), Status::Ok);
    ASSERT_EQ(send(reader, 0x47, cat({{143}, trailer(key_a, {0b111, 0, 0b111, 1}, key_b)})).status, Status::Ok);
    ASSERT_EQ(activate(reader).status, Status::Ok);
    ASSERT_EQ(authenticate(128, key_a), Status::Ok);
    struct Case {
        std::uint8_t block;
        Status status;
    };
    for (auto c : {Case{128, Status::AccessDenied}, Case{132, Status::AccessDenied}, Case{133, Status::Ok},
                   Case{137, Status::Ok}, Case{138, Status::AccessDenied}, Case{142, Status::AccessDenied},
                   Case{143, Status::Ok}})
        EXPECT_EQ(send(reader, 0x46, {c.block}).status, c.status) << int(c.block);
}

TEST(ClassicLayout, MiniHasFiveSectors) {
    Reader reader;
    reader.place(blank_classic(ClassicSize::Mini));
    ASSERT_EQ(activate(reader).data, (Bytes{0x09}));
    EXPECT_EQ(send(reader, 0x73, cat({{0x00, 19}, key_bytes(transport_key)})).status, Status::Ok);
    EXPECT_EQ(send(reader, 0x73, cat({{0x00, 20}, key_bytes(transport_key)})).status, Status::BadArgument);
}

}  // namespace
}  // namespace emulator::test
