// A card written back to the file it came from changes in that file only the bytes the card
// changed: headers, comments, version, signature, counters and the metadata of the program that
// made the file stay as they were, in every format that holds page cards or Classic cards.
#include "helpers.hpp"

#include <cardimage/image.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "emulator/image.hpp"

namespace emulator::test {
namespace {

using cardimage::Family;
using cardimage::Format;

std::string file_text(const std::string& name) {
    std::ifstream in(std::filesystem::path(EMULATOR_TEST_IMAGES) / name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// An NTAG213 with all a page card's extras, as a file of this library writes it.
cardimage::Image ntag213() {
    cardimage::Image image;
    image.family = Family::Ntag213;
    const std::array<std::uint8_t, 7> uid{0x04, 0x51, 0x7C, 0xA2, 0x3B, 0x4D, 0x80};
    image.memory = page_card_header(uid);
    image.memory.resize(cardimage::memory_size(Family::Ntag213), 0);
    image.memory[12] = 0xE1, image.memory[13] = 0x10, image.memory[14] = 0x12;
    image.uid.assign(uid.begin(), uid.end());
    image.atqa = 0x0044;
    image.known.assign(image.memory.size(), true);
    image.version = {0x00, 0x04, 0x04, 0x02, 0x01, 0x00, 0x0F, 0x03};
    image.signature.assign(32, 0x5C);
    image.counters = {{0, 0}, {0, 0}, {0x000102, 0xBD}};
    image.tbo = {0x00, 0x00, 0x00};
    return image;
}

// The same file as another program would have written it: its own comment lines or fields.
std::string foreign(std::string text, Format format) {
    switch (format) {
        case Format::FlipperNfc:
            return "# Saved by another program\n" + text;
        case Format::ProxmarkJson:
            return text.replace(text.find("\"talvex\""), 8, "\"proxmark3\"");
        default:
            return text;
    }
}

struct WriteCase {
    std::string name;
    Format format;
    std::function<std::string()> text;
    std::uint8_t unit;  // the page or block written
    bool classic;
};

std::vector<WriteCase> write_cases() {
    std::vector<WriteCase> cases;
    for (const Format format :
         {Format::Raw, Format::ProxmarkBin, Format::Eml, Format::ProxmarkJson, Format::FlipperNfc}) {
        cases.push_back({std::string("NTAG213 as ") + cardimage::format_name(format), format,
                         [format] { return foreign(cardimage::to_text(ntag213(), format), format); }, 6, false});
    }
    // The Chameleon's layout: the memory, then a counter, the version and the signature.
    cases.push_back({"NTAG213 in the Chameleon layout", Format::Raw,
                     [] {
                         const auto image = ntag213();
                         return cardimage::to_text(image, Format::Raw) + std::string("\x02\x01\x00\xBD", 4) +
                                std::string(image.version.begin(), image.version.end()) +
                                std::string(image.signature.begin(), image.signature.end());
                     },
                     6, false});
    cases.push_back({"a blank NTAG215, raw", Format::Raw, [] { return file_text("NTAG215_blank.bin"); }, 4, false});
    // Old tools' 4096-byte layout of a 1K stays 4096 bytes long.
    cases.push_back(
        {"a real 1K in the padded layout", Format::Raw, [] { return file_text("MifareClassic1K.mfd"); }, 1, true});
    cases.push_back({"a real Mini, .eml", Format::Eml, [] { return file_text("s20-empty.eml"); }, 1, true});
    cases.push_back({"a real Mini, JSON", Format::ProxmarkJson, [] { return file_text("s20-empty.json"); }, 1, true});
    for (const Format format : {Format::FlipperNfc, Format::Mct}) {
        cases.push_back({std::string("a real Mini as ") + cardimage::format_name(format), format,
                         [format] {
                             const auto mini = cardimage::from_text(file_text("s20-empty.eml"), Format::Eml, "mini");
                             return foreign(cardimage::to_text(mini, format), format);
                         },
                         1, true});
    }
    return cases;
}

void PrintTo(const WriteCase& c, std::ostream* out) { *out << c.name; }

class WriteBack : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WriteBack, ChangesOnlyTheBytesTheCardChanged) {
    const WriteCase& c = GetParam();
    const std::string original = c.text();
    const auto image = cardimage::from_text(original, c.format, "card");
    const auto card = make_card(image);
    Reader reader;
    reader.place(card);
    ASSERT_EQ(activate(reader).status, Status::Ok);
    const Bytes data{0xA1, 0xB2, 0xC3, 0xD4, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xA0, 0xB0, 0xC0};
    if (c.classic) {
        ASSERT_EQ(send(reader, 0x73, cat({{0x00, c.unit}, key_bytes(transport_key)})).status, Status::Ok);
        ASSERT_EQ(send(reader, 0x47, cat({{c.unit}, data})).status, Status::Ok);
    } else {
        ASSERT_EQ(send(reader, 0x76, cat({{c.unit}, Bytes(data.begin(), data.begin() + 4)})).status, Status::Ok);
    }
    const std::string written = cardimage::to_text(card->snapshot(), c.format);

    ASSERT_EQ(written.size(), original.size());
    const std::size_t unit = c.classic ? 16 : 4;
    std::size_t changed_bytes = 0;
    for (std::size_t i = 0; i < unit; ++i) changed_bytes += image.memory[c.unit * unit + i] != data[i];
    std::size_t differing = 0;
    for (std::size_t i = 0; i < written.size(); ++i) differing += written[i] != original[i];
    const bool binary = c.format == Format::Raw || c.format == Format::ProxmarkBin;
    EXPECT_GT(differing, 0u);
    EXPECT_LE(differing, changed_bytes * (binary ? 1 : 2)) << "only the digits of the changed bytes differ";

    const auto back = cardimage::from_text(written, c.format, "back");
    EXPECT_EQ(back.memory, Bytes(card->kept_memory().begin(), card->kept_memory().end()));
    EXPECT_EQ(back.version, image.version);
    EXPECT_EQ(back.signature, image.signature);
    EXPECT_EQ(back.counters, image.counters);
    EXPECT_EQ(back.tbo, image.tbo);
    EXPECT_EQ(back.origin, image.origin);
}

INSTANTIATE_TEST_SUITE_P(EveryFormat, WriteBack, ::testing::ValuesIn(write_cases()), [](const auto& test) {
    std::string name;
    for (const char ch : test.param.name)
        if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
    return name;
});

// What the file holds besides memory is in the card's image, whatever format it is written in.
TEST(WriteBack, ACardKeepsWhatItsImageHeld) {
    auto image = ntag213();
    const auto card = make_card(image);
    const auto snapshot = card->snapshot();
    EXPECT_EQ(snapshot.version, image.version);
    EXPECT_EQ(snapshot.signature, image.signature);
    EXPECT_EQ(snapshot.counters, image.counters);
    EXPECT_EQ(snapshot.tbo, image.tbo);

    cardimage::Image type4;
    type4.family = Family::Iso14443_4;
    type4.uid = {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    type4.atqa = 0x0344;
    type4.sak = 0x20;
    type4.memory = {0x00, 0x00};
    type4.ats = {0x06, 0x75, 0x77, 0x81, 0x02, 0x80};
    EXPECT_EQ(make_card(type4)->snapshot().ats, type4.ats);
}

}  // namespace
}  // namespace emulator::test

namespace emulator::test {
namespace {

// A Classic card whose block 0 was never read has no UID to answer anticollision with.
TEST(WriteBack, ACardWithoutAKnownUidIsNotMade) {
    cardimage::Image image;
    image.family = cardimage::Family::Classic1K;
    image.atqa = 0x0004;
    image.sak = 0x08;
    image.memory.assign(1024, 0xFF);
    image.known.assign(1024, true);
    std::fill_n(image.known.begin(), 16, false);
    try {
        (void)make_card(image);
        FAIL() << "a card was made";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("UID is not known"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace emulator::test
