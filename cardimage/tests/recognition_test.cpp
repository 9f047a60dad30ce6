// A file is taken for what its content shows, whatever its name, and refused, with the reason,
// where the content is no card: a key file, pages without their UID check bytes, trailers of zeros.
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

namespace cardimage {
namespace {

using test::bytes;

void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::string refusal(const std::function<void()>& load_it) {
    try {
        load_it();
    } catch (const ImageError& error) {
        return error.reason();
    }
    return "(loaded)";
}

TEST(Recognition, ContentDecidesWhateverTheName) {
    const test::TempDir dir;
    const Image classic = test::blank_image(Family::Classic1K);
    const Image ntag = test::blank_image(Family::Ntag215);
    struct Case {
        const char* name;
        std::string text;
        Format format;
        Family family;
    };
    const Case cases[] = {
        {"card", to_text(classic, Format::Raw), Format::Raw, Family::Classic1K},
        {"card.img", to_text(ntag, Format::Raw), Format::Raw, Family::Ntag215},
        {"raw-named.nfc", to_text(ntag, Format::Raw), Format::Raw, Family::Ntag215},
        {"flipper.bin", to_text(classic, Format::FlipperNfc), Format::FlipperNfc, Family::Classic1K},
        {"proxmark.txt", to_text(ntag, Format::ProxmarkJson), Format::ProxmarkJson, Family::Ntag215},
        {"pages.dump", to_text(ntag, Format::Eml), Format::Eml, Family::Ntag215},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir.path() / c.name, c.text);
        EXPECT_EQ(format_of_file(dir.path() / c.name), c.format);
        const Image image = load(dir.path() / c.name);
        EXPECT_EQ(image.family, c.family);
        EXPECT_EQ(image.memory, c.family == Family::Classic1K ? classic.memory : ntag.memory);
        // Read once, for a card written back in its own format: the same answers.
        const FoundImage found = load_found(dir.path() / c.name);
        EXPECT_EQ(found.format, c.format);
        ASSERT_TRUE(found.image);
        EXPECT_EQ(found.image->family, image.family);
        EXPECT_EQ(found.image->memory, image.memory);
        EXPECT_EQ(found.image->uid, image.uid);
    }
}

TEST(Recognition, LoadFoundTellsAnUnknownFormatFromAFileThatCannotBeRead) {
    const test::TempDir dir;
    write_file(dir.path() / "empty", "");
    EXPECT_FALSE(load_found(dir.path() / "empty").format);
    EXPECT_FALSE(load_found(dir.path() / "missing").format);
    // A name that gives the format: the file's absence is the failure to report.
    EXPECT_NE(refusal([&] { (void)load_found(dir.path() / "missing.nfc"); }), "(loaded)");
}

TEST(Recognition, AProxmarkKeyFileIsNamedAsOne) {
    const test::TempDir dir;
    // The keys A of every sector, then the keys B: 12 bytes a sector.
    for (const auto& [sectors, name] : {std::pair{16, "hf-mf-9A51B639-key.bin"}, std::pair{5, "mini-key.bin"},
                                        std::pair{40, "hf-mf-01020304-key.bin"}}) {
        std::string keys;
        for (int i = 0; i < sectors * 12; ++i) keys += static_cast<char>(i % 6 == 0 ? 0xA0 : 0xFF);
        // A named copy: clang before 16 cannot capture a structured binding in a lambda.
        const std::filesystem::path file = dir.path() / name;
        write_file(file, keys);
        const std::string reason = refusal([&] { (void)load(file); });
        EXPECT_NE(reason.find("a key file, not a card dump"), std::string::npos) << name << ": " << reason;
        EXPECT_NE(reason.find(std::to_string(sectors) + " sectors"), std::string::npos) << reason;
    }
    // An Ultralight C dump has the size of a 1K's keys, and its UID check bytes.
    const Image ultralight_c = test::blank_image(Family::UltralightC);
    EXPECT_EQ(from_text(to_text(ultralight_c, Format::Raw), Format::Raw, "c.bin").family, Family::UltralightC);
}

TEST(Recognition, PagesThatFailTheCardsChecksAreRefusedWithBothValues) {
    Image ntag = test::blank_image(Family::Ntag213);
    ntag.memory[3] ^= 0x01;
    const std::string reason = refusal([&] { (void)from_text(to_text(ntag, Format::Raw), Format::Raw, "n.bin"); });
    const auto hex = [](std::uint8_t b) {
        const char digits[] = "0123456789ABCDEF";
        return std::string{digits[b >> 4], digits[b & 15]};
    };
    EXPECT_NE(reason.find("check bytes " + hex(ntag.memory[3])), std::string::npos) << reason;
    EXPECT_NE(reason.find("gives " + hex(ntag.memory[3] ^ 0x01)), std::string::npos) << reason;

    // Where the version names an NXP card, the UID starts with NXP's code.
    Image named = test::blank_image(Family::Ntag213);
    named.version = bytes({0x00, 0x04, 0x04, 0x02, 0x01, 0x00, 0x0F, 0x03});
    named.memory[0] = 0x05;
    named.memory[3] = static_cast<std::uint8_t>(0x88 ^ 0x05 ^ named.memory[1] ^ named.memory[2]);
    named.uid[0] = 0x05;
    EXPECT_NE(refusal([&] {
                  (void)from_text(to_text(named, Format::FlipperNfc), Format::FlipperNfc, "n.nfc");
              }).find("does not start with 04"),
              std::string::npos);
    named.version.clear();
    EXPECT_EQ(from_text(to_text(named, Format::FlipperNfc), Format::FlipperNfc, "n.nfc").uid[0], 0x05)
        << "without a version the maker is not known";
}

TEST(Recognition, ClassicTrailersOfZerosAreNoCard) {
    Image zeros = test::blank_image(Family::Classic1K);
    for (std::size_t s = 0; s < 16; ++s) std::fill_n(zeros.memory.begin() + trailer_of_sector(s) * 16, 16, 0);
    for (const Format format : {Format::Raw, Format::Eml, Format::ProxmarkJson, Format::FlipperNfc, Format::Mct}) {
        SCOPED_TRACE(format_name(format));
        EXPECT_NE(refusal([&] { (void)from_text(to_text(zeros, format), format, "z"); }).find("trailer is zeros"),
                  std::string::npos);
    }
    // A trailer that was never read is no trailer of zeros.
    Image unread = zeros;
    for (std::size_t i = 3 * 16; i < 4 * 16; ++i) unread.known[i] = false;
    EXPECT_EQ(from_text(to_text(unread, Format::FlipperNfc), Format::FlipperNfc, "u.nfc").family, Family::Classic1K);
}

// The Chameleon keeps a page card's memory, then its counter, version and signature (older
// firmware: fewer of them), in one file.
TEST(Recognition, ChameleonPageLayoutsLoad) {
    const Image ntag = test::blank_image(Family::Ntag215);
    const std::string memory = to_text(ntag, Format::Raw);
    const std::string counter("\x2A\x00\x00\x00", 4);
    const std::string version("\x00\x04\x04\x02\x01\x00\x11\x03", 8);
    const std::string signature(32, '\x5C');
    struct Case {
        std::string text;
        bool has_version;
    };
    for (const Case& c : {Case{memory + counter + version + signature, true}, Case{memory + version + signature, true},
                          Case{memory + counter + signature, false}}) {
        SCOPED_TRACE(c.text.size());
        const Image image = from_text(c.text, Format::Raw, "chameleon.bin");
        EXPECT_EQ(image.family, Family::Ntag215);
        EXPECT_EQ(image.memory, ntag.memory);
        EXPECT_EQ(image.signature, std::vector<std::uint8_t>(32, 0x5C));
        EXPECT_EQ(image.version.empty(), !c.has_version);
        // Written back unchanged, it is the same file.
        EXPECT_EQ(to_text(image, Format::Raw), c.text);
    }
    EXPECT_EQ(from_text(memory + counter + signature, Format::Raw, "c.bin").memory.size(), 540u);
    EXPECT_EQ((memory + counter + signature).size(), 576u);

    // The version settles which card of a shared size it is.
    const std::string ntag210 = to_text(test::blank_image(Family::Ntag210), Format::Raw) + counter +
                                std::string("\x00\x04\x04\x01\x01\x00\x0B\x03", 8) + signature;
    EXPECT_EQ(from_text(ntag210, Format::Raw, "c.bin").family, Family::Ntag210);
}

}  // namespace
}  // namespace cardimage

namespace cardimage {
namespace {

// A Classic image of which only sector 0 was read, filled with zeros, would be a file of zero
// trailers: the reader refuses those, so the writer does not make one. Another fill byte does.
TEST(Recognition, AFillThatWouldZeroEveryTrailerIsRefusedOnWriting) {
    Image image = test::blank_image(Family::Classic1K);
    image.known.assign(image.memory.size(), false);
    for (std::size_t i = 0; i < 64; ++i) image.known[i] = true;
    for (std::size_t i = 48; i < 64; ++i) image.memory[i] = 0;  // sector 0's trailer read as zeros too
    EXPECT_THROW(to_text(image, Format::ProxmarkJson, WriteOptions{.fill = 0x00}), std::invalid_argument);
    const std::string text = to_text(image, Format::ProxmarkJson, WriteOptions{.fill = 0xFF});
    EXPECT_EQ(from_text(text, Format::ProxmarkJson, "card.json").family, Family::Classic1K);
}

}  // namespace
}  // namespace cardimage

namespace cardimage {
namespace {

// proxmark3 writes its 48- or 56-byte header before page memory only: behind it, 320 bytes with a
// page card's UID are no Classic Mini, and a file taken for one would not be read back as one.
TEST(Recognition, APageHeaderBeforeAClassicSizeIsNoCard) {
    const Image ntag = test::blank_image(Family::Ntag213);
    std::string text(48, '\0');
    text.append(reinterpret_cast<const char*>(ntag.memory.data()), 9);
    text.resize(48 + 320, '\0');
    EXPECT_NE(refusal([&] { from_text(text, Format::Raw, "card.bin"); }), "(loaded)");
}

}  // namespace
}  // namespace cardimage
