// NDEF messages read from and written to Classic, Type 2 and Type 4 cards.
#include <algorithm>

#include <cardrules/card_types.hpp>
#include <cardrules/ndef.hpp>

#include "field.hpp"

namespace client_test {
namespace {

namespace ndef = cardrules::ndef;
using talvex::NdefMapping;

const Bytes ul_uid{0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
const Bytes t4_uid{0x04, 0x7C, 0x55, 0x12, 0x9B, 0x2E, 0x80};
// One short well-known URI record, "https://ab.cd": MB ME SR, type "U", prefix code 04.
const Bytes uri_message{0xD1, 0x01, 0x06, 0x55, 0x04, 0x61, 0x62, 0x2E, 0x63, 0x64};

// A message of one MIME record whose payload is `n` bytes.
Bytes long_message(std::size_t n) {
    Bytes payload(n);
    for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return ndef::encode_message({ndef::mime_record("application/octet-stream", payload)});
}

class Ndef : public Field {
  protected:
    std::shared_ptr<emulator::Card> card_in_field;
    talvex::CardInfo info;

    void place(const cardimage::Image& image) {
        card_in_field = link.place(image);
        info = {image.uid, image.atqa, image.sak, {}};
    }
};

TEST_F(Ndef, Type2MessageAsTheMappingLaysItOut) {
    // CC for 48 bytes, a lock control TLV readers skip, the message TLV, the terminator.
    Bytes data{0xE1, 0x10, 0x06, 0x00, 0x01, 0x03, 0xA0, 0x0C, 0x34, 0x03, 0x0A};
    data.insert(data.end(), uri_message.begin(), uri_message.end());
    data.push_back(0xFE);
    place(page_card(Family::Ultralight, 16, ul_uid, data));
    const auto content = talvex::read_ndef(*reader, info);
    EXPECT_EQ(content.mapping, NdefMapping::Type2);
    EXPECT_EQ(content.message, uri_message);
    EXPECT_EQ(content.capacity, 48u);
    EXPECT_EQ(content.writable, true);
    const auto records = ndef::decode_message(content.message);
    ASSERT_TRUE(records);
    EXPECT_EQ(ndef::decode_uri(records->front())->full(), "https://ab.cd");
}

TEST_F(Ndef, Type2WriteThenReadAndWhatDoesNotFit) {
    place(page_card(Family::Ntag213, 45, ul_uid, {0xE1, 0x10, 0x12, 0x00, 0x03, 0x00, 0xFE}));
    const Bytes message = long_message(100);
    talvex::write_ndef(*reader, info, message);
    EXPECT_EQ(talvex::read_ndef(*reader, info).message, message);
    // The area on the card: T, L, the message, the terminator, from page 4.
    const auto memory = card_in_field->snapshot().memory;
    EXPECT_EQ(memory[16], 0x03);
    EXPECT_EQ(memory[17], message.size());
    EXPECT_TRUE(std::equal(message.begin(), message.end(), memory.begin() + 18));
    EXPECT_EQ(memory[18 + message.size()], 0xFE);

    const std::size_t sent = link.frames.size();
    EXPECT_THROW(talvex::write_ndef(*reader, info, long_message(200)), talvex::UnsafeOperation);
    EXPECT_TRUE(std::none_of(link.frames.begin() + static_cast<std::ptrdiff_t>(sent), link.frames.end(),
                             [](const Bytes& f) { return f[1] == 0x76 || f[1] == 0x47; }));
    EXPECT_EQ(talvex::read_ndef(*reader, info).message, message);
}

TEST_F(Ndef, Type2ReadOnlyAndUnformattedCards) {
    place(page_card(Family::Ultralight, 16, ul_uid, {0xE1, 0x10, 0x06, 0x0F, 0x03, 0x00, 0xFE}));
    EXPECT_THROW(talvex::write_ndef(*reader, info, uri_message), talvex::UnsafeOperation);
    EmulatedLink blank;
    talvex::Reader r;
    blank.place(page_card(Family::Ultralight, 16, ul_uid));
    EXPECT_THROW(talvex::read_ndef(r, info), talvex::CardError);
    EXPECT_THROW(talvex::write_ndef(r, info, uri_message), talvex::CardError);
}

TEST_F(Ndef, Type4ReadAndWriteAcrossSeveralApdus) {
    place(type4_card(t4_uid, uri_message, 512));
    const auto content = talvex::read_ndef(*reader, info);
    EXPECT_EQ(content.mapping, NdefMapping::Type4);
    EXPECT_EQ(content.message, uri_message);
    EXPECT_EQ(content.capacity, 512u);

    const Bytes message = long_message(300);
    talvex::write_ndef(*reader, info, message);
    const auto file = card_in_field->snapshot().memory;
    EXPECT_EQ(file[0] << 8 | file[1], static_cast<int>(message.size()));
    EXPECT_TRUE(std::equal(message.begin(), message.end(), file.begin() + 2));
    EXPECT_EQ(talvex::read_ndef(*reader, info).message, message);
    EXPECT_THROW(talvex::write_ndef(*reader, info, long_message(600)), talvex::UnsafeOperation);
}

// The DESFire-like card: its NDEF application reads as a Type 4 Tag's, and the file read keeps
// its native version, which a plain Type 4 Tag has none of.
TEST_F(Ndef, DesfireFileKeepsItsVersion) {
    auto image = type4_card(t4_uid, uri_message, 128);
    const auto& row = cardrules::row(cardrules::CardType::Desfire);
    image.family = cardrules::CardType::Desfire;
    image.atqa = row.atqa;
    image.sak = row.sak();
    place(image);
    const auto file = talvex::read_type4_file(*reader, info);
    EXPECT_EQ(file.content, card_in_field->snapshot().memory);
    ASSERT_EQ(file.version.size(), 28u);
    EXPECT_EQ(Bytes(file.version.begin(), file.version.begin() + 7), (Bytes{0x04, 0x01, 0x01, 0x01, 0x00, 0x18, 0x05}));
    EXPECT_EQ(Bytes(file.version.begin() + 14, file.version.begin() + 21), t4_uid);
    EXPECT_EQ(talvex::read_ndef(*reader, info).message, uri_message);

    link.reader.remove(card_in_field);
    place(type4_card(t4_uid, uri_message, 128));
    EXPECT_TRUE(talvex::read_type4_file(*reader, info).version.empty());
    // A plain Type 4 Tag has no native commands: asked for its version, it answers 6E 00.
    const auto found = reader->activate_next(talvex::Wake::All);
    ASSERT_TRUE(found);
    talvex::DesfireCard plain(*reader, *found, talvex::Selection::AlreadySelected);
    EXPECT_THROW((void)plain.version(), talvex::CardError);
}

// The whole NDEF file, as an image keeps it: read in MLe pieces, written back in MLc pieces.
TEST_F(Ndef, Type4FileReadAndWrittenWhole) {
    place(type4_card(t4_uid, uri_message, 300));
    const auto file = talvex::read_type4_file(*reader, info);
    EXPECT_EQ(file.file_id, 0xE104);
    EXPECT_TRUE(file.writable);
    EXPECT_EQ(file.content, card_in_field->snapshot().memory);

    const Bytes message = long_message(200);
    Bytes content{static_cast<std::uint8_t>(message.size() >> 8), static_cast<std::uint8_t>(message.size())};
    content.insert(content.end(), message.begin(), message.end());
    content.resize(300, 0xA5);
    talvex::write_type4_file(*reader, info, content);
    EXPECT_EQ(card_in_field->snapshot().memory, content);
    EXPECT_EQ(talvex::read_ndef(*reader, info).message, message);

    EXPECT_THROW(talvex::write_type4_file(*reader, info, Bytes(301, 0)), talvex::UnsafeOperation);
    // Content without the length is refused before the card is even activated.
    const std::size_t sent = link.frames.size();
    EXPECT_THROW(talvex::write_type4_file(*reader, info, Bytes{0x00}), talvex::UnsafeOperation);
    EXPECT_EQ(link.frames.size(), sent);
    EXPECT_EQ(card_in_field->snapshot().memory, content);
}

// A restore is shown the file before anything is written, and writes in the same session.
TEST_F(Ndef, Type4RestoreAsksFirstAndNeedsOneRats) {
    place(type4_card(t4_uid, uri_message, 100));
    const Bytes before = card_in_field->snapshot().memory;
    Bytes image = before;
    image[5] ^= 0xFF;
    std::size_t asked = 0;
    const auto refuse = [&](const talvex::Type4File& now) {
        ++asked;
        EXPECT_EQ(now.content, before);
        return false;
    };
    EXPECT_FALSE(talvex::restore_type4_file(*reader, info, image, refuse).written);
    EXPECT_EQ(card_in_field->snapshot().memory, before);

    const std::size_t from = link.frames.size();
    const auto agree = [&](const talvex::Type4File&) {
        ++asked;
        return true;
    };
    const auto done = talvex::restore_type4_file(*reader, info, image, agree);
    EXPECT_TRUE(done.written);
    EXPECT_EQ(done.before.content, before);
    EXPECT_EQ(card_in_field->snapshot().memory, image);
    const Bytes codes = link.codes(from);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), std::uint8_t{0x7A}), 1);

    // What the card already holds is not written, and nobody is asked.
    EXPECT_FALSE(talvex::restore_type4_file(*reader, info, image, agree).written);
    EXPECT_EQ(asked, 2u);
}

TEST_F(Ndef, ClassicCardsAreFormattedOnlyWhenAsked) {
    place(classic_1k());
    EXPECT_THROW(talvex::read_ndef(*reader, info), talvex::CardError);
    EXPECT_THROW(talvex::write_ndef(*reader, info, uri_message), talvex::CardError);

    talvex::NdefWriteOptions options;
    options.format = true;
    const talvex::ClassicKey owner{0x0B, 0x0B, 0x0B, 0x0B, 0x0B, 0x0B};
    options.key_b = owner;
    talvex::write_ndef(*reader, info, uri_message, options);
    const auto memory = card_in_field->snapshot().memory;
    auto trailer = [&](std::size_t sector) { return block_of(card_in_field->snapshot(), sector * 4 + 3); };
    // Sector 0: the directory's public key A, its access bits with a version 1 directory, key B.
    EXPECT_EQ(trailer(0),
              (Bytes{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0x78, 0x77, 0x88, 0xC1, 0x0B, 0x0B, 0x0B, 0x0B, 0x0B, 0x0B}));
    for (std::size_t s = 1; s < 16; ++s)
        EXPECT_EQ(trailer(s), (Bytes{0xD3, 0xF7, 0xD3, 0xF7, 0xD3, 0xF7, 0x7F, 0x07, 0x88, 0x40, 0x0B, 0x0B, 0x0B, 0x0B,
                                     0x0B, 0x0B}))
            << s;
    // Directory entries: sectors 1 to 15 hold NDEF (03 E1).
    for (std::size_t s = 1; s < 16; ++s) {
        EXPECT_EQ(memory[16 + 2 * s], 0x03) << s;
        EXPECT_EQ(memory[16 + 2 * s + 1], 0xE1) << s;
    }
    EXPECT_EQ(Bytes(memory.begin() + 64, memory.begin() + 66), (Bytes{0x03, 0x0A}));
    EXPECT_EQ(talvex::read_ndef(*reader, info).message, uri_message);

    // A message over several sectors, written to the card now formatted, with no keys given.
    const Bytes message = long_message(150);
    talvex::write_ndef(*reader, info, message);
    EXPECT_EQ(talvex::read_ndef(*reader, info).message, message);
    EXPECT_THROW(talvex::write_ndef(*reader, info, long_message(800)), talvex::UnsafeOperation);
}

TEST_F(Ndef, Classic4KGetsTheLargerDirectory) {
    place(classic_card(Family::Classic4K, {0x02, 0x00, 0x00, 0x20}, 0x0002, 0x18));
    talvex::NdefWriteOptions options;
    options.format = true;
    const Bytes message = long_message(1000);
    talvex::write_ndef(*reader, info, message, options);
    const auto image = card_in_field->snapshot();
    EXPECT_EQ(block_of(image, 3)[9], 0xC2);
    EXPECT_EQ(block_of(image, 16 * 4 + 3)[9], 0xC2);
    EXPECT_EQ(talvex::read_ndef(*reader, info).message, message);
}

TEST_F(Ndef, CardsWithoutAMappingAreRefused) {
    place(shc1102_card({0x08, 0xAB, 0xCD, 0xEF}, {1, 2, 3, 4}));
    EXPECT_THROW(talvex::read_ndef(*reader, info), talvex::CardError);
}

}  // namespace
}  // namespace client_test
