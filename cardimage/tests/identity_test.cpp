// The identity an image gets when its format stores none must be one the card rules take for
// the same card, or a card loaded from such an image would answer as something else.
#include <gtest/gtest.h>

#include <cardimage/image.hpp>
#include <cardrules/card_kind.hpp>

#include <algorithm>

#include "test_support.hpp"

namespace cardimage {
namespace {

using cardrules::Family;

struct Expected {
    cardimage::Family image;
    std::size_t uid_length;
    Family kind;
    bool iso14443_4;
};

TEST(DefaultIdentity, IsTheCardKindOfTheFamily) {
    const Expected rows[] = {
        {cardimage::Family::ClassicMini, 4, Family::ClassicMini, false},
        {cardimage::Family::Classic1K, 4, Family::Classic1K, false},
        {cardimage::Family::Classic2K, 4, Family::Classic2K, false},
        {cardimage::Family::Classic4K, 4, Family::Classic4K, false},
        {cardimage::Family::Ultralight, 7, Family::PageCard, false},
        {cardimage::Family::UltralightEv1_11, 7, Family::PageCard, false},
        {cardimage::Family::UltralightEv1_21, 7, Family::PageCard, false},
        {cardimage::Family::UltralightC, 7, Family::PageCard, false},
        {cardimage::Family::Ntag203, 7, Family::PageCard, false},
        {cardimage::Family::Ntag210, 7, Family::PageCard, false},
        {cardimage::Family::Ntag212, 7, Family::PageCard, false},
        {cardimage::Family::Ntag213, 7, Family::PageCard, false},
        {cardimage::Family::Ntag215, 7, Family::PageCard, false},
        {cardimage::Family::Ntag216, 7, Family::PageCard, false},
        {cardimage::Family::Shc1102, 4, Family::Shc1102, false},
        {cardimage::Family::Iso14443_4, 7, Family::None, true},
    };
    for (const auto& row : rows) {
        const auto kind = cardrules::card_kind(default_atqa(row.image), default_sak(row.image), row.uid_length);
        EXPECT_EQ(kind.family, row.kind) << family_name(row.image);
        EXPECT_EQ(kind.iso14443_4, row.iso14443_4) << family_name(row.image);
        // A Classic image holds exactly the memory of the layout its identity names.
        if (const auto size = cardrules::classic_size(kind.family)) {
            EXPECT_EQ(memory_size(row.image), cardrules::classic::byte_count(*size)) << family_name(row.image);
            // And a card of that size is imaged as this family.
            EXPECT_EQ(classic_family(*size), row.image) << family_name(row.image);
        }
    }
}

}  // namespace
}  // namespace cardimage

namespace cardimage {
namespace {

using test::bytes;

std::string refusal_of(const std::string& text, Format format, UidFrom uid_from = UidFrom::Agree) {
    try {
        (void)from_text(text, format, "card", std::nullopt, uid_from);
    } catch (const ImageError& error) {
        return error.reason();
    }
    return "(loaded)";
}

std::string with_uid_line(std::string text, const std::string& uid) {
    const auto at = text.find("\nUID: ") + 6;
    return text.replace(at, text.find('\n', at) - at, uid);
}

// A file that names one UID and holds another is refused naming both, unless told which to take.
TEST(IdentityRule, AUidLineAndMemoryThatDisagreeAreRefusedUnlessOneIsChosen) {
    const Image ntag = test::blank_image(cardimage::Family::Ntag213);
    const std::string ten = with_uid_line(to_text(ntag, Format::FlipperNfc), "04 11 22 33 44 55 66 77 88 99");
    const std::string reason = refusal_of(ten, Format::FlipperNfc);
    EXPECT_NE(reason.find("04 11 22 33 44 55 66 77 88 99"), std::string::npos) << reason;
    EXPECT_NE(reason.find("04 5E 71 2A 00 00 90"), std::string::npos) << reason;
    EXPECT_EQ(from_text(ten, Format::FlipperNfc, "n", std::nullopt, UidFrom::Memory).uid, ntag.uid);
    EXPECT_NE(refusal_of(ten, Format::FlipperNfc, UidFrom::File).find("cannot hold"), std::string::npos);

    // The file's UID put into pages 0 to 2, with its check bytes.
    const std::string other = with_uid_line(to_text(ntag, Format::FlipperNfc), "04 A1 B2 C3 D4 E5 F6");
    const Image taken = from_text(other, Format::FlipperNfc, "n", std::nullopt, UidFrom::File);
    EXPECT_EQ(taken.uid, bytes({0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}));
    EXPECT_EQ(std::vector<std::uint8_t>(taken.memory.begin(), taken.memory.begin() + 9),
              bytes({0x04, 0xA1, 0xB2, 0x88 ^ 0x04 ^ 0xA1 ^ 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0xC3 ^ 0xD4 ^ 0xE5 ^ 0xF6}));

    // Classic: block 0 against the UID line, in both formats that have one.
    const Image classic = test::blank_image(cardimage::Family::Classic1K);
    for (const Format format : {Format::FlipperNfc, Format::ProxmarkJson}) {
        SCOPED_TRACE(format_name(format));
        Image named = classic;
        named.uid = bytes({0x11, 0x22, 0x33, 0x44});
        const std::string text = to_text(named, format);
        EXPECT_NE(refusal_of(text, format).find("block 0"), std::string::npos);
        EXPECT_EQ(from_text(text, format, "c", std::nullopt, UidFrom::Memory).uid, classic.uid);
        const Image filed = from_text(text, format, "c", std::nullopt, UidFrom::File);
        EXPECT_EQ(filed.uid, named.uid);
        EXPECT_EQ(std::vector<std::uint8_t>(filed.memory.begin(), filed.memory.begin() + 5),
                  bytes({0x11, 0x22, 0x33, 0x44, 0x11 ^ 0x22 ^ 0x33 ^ 0x44}));
    }
    // Where block 0 was never read, the file's UID is the only one there is.
    Image unread = classic;
    unread.uid = bytes({0x11, 0x22, 0x33, 0x44});
    std::fill_n(unread.known.begin(), 16, false);
    EXPECT_EQ(from_text(to_text(unread, Format::FlipperNfc), Format::FlipperNfc, "u").uid, unread.uid);
    // Filled, the bytes that hold it are the UID, so that the file is the same card.
    for (const Format format : {Format::ProxmarkJson, Format::Raw}) {
        const Image filled = from_text(to_text(unread, format, WriteOptions{.fill = 0xEE}), format, "f");
        EXPECT_EQ(filled.uid, unread.uid) << format_name(format);
        EXPECT_EQ(filled.memory[4], 0x11 ^ 0x22 ^ 0x33 ^ 0x44) << format_name(format);
        EXPECT_EQ(filled.memory[5], 0xEE) << format_name(format);
    }
    Image pages = test::blank_image(cardimage::Family::Ntag213);
    std::fill_n(pages.known.begin(), 12, false);
    const Image page_back = from_text(to_text(pages, Format::Raw, WriteOptions{.fill = 0x00}), Format::Raw, "p");
    EXPECT_EQ(page_back.uid, pages.uid);
}

// MIFARE Classic Tool marks a sector it could not read; its block 0 then gives no UID.
TEST(IdentityRule, AnUnknownBlockZeroNeverBecomesAUid) {
    std::string text = "+Sector: 0\n*No keys found or dead sector\n";
    for (int sector = 1; sector < 16; ++sector) {
        text += "+Sector: " + std::to_string(sector) + "\n";
        for (int block = 0; block < 4; ++block)
            text += (block == 3 ? std::string("FFFFFFFFFFFFFF078069FFFFFFFFFFFF") : std::string(32, '0')) + "\n";
    }
    const Image image = from_text(text, Format::Mct, "dead.mct");
    EXPECT_TRUE(image.uid.empty());
    // Kept unknown where the format can mark it, refused where it cannot, filled on request.
    EXPECT_TRUE(from_text(to_text(image, Format::Mct), Format::Mct, "again.mct").uid.empty());
    for (const Format format : {Format::FlipperNfc, Format::ProxmarkJson, Format::Raw}) {
        SCOPED_TRACE(format_name(format));
        EXPECT_THROW((void)to_text(image, format), std::invalid_argument);
        const Image filled = from_text(to_text(image, format, WriteOptions{.fill = 0x00}), format, "f");
        EXPECT_EQ(filled.uid, bytes({0, 0, 0, 0}));
    }
    const auto lost = losses(image, Format::FlipperNfc);
    EXPECT_TRUE(std::any_of(lost.begin(), lost.end(), [](const std::string& s) {
        return s.find("UID, which is not known") != std::string::npos;
    }));
}

// A file of the identity alone is the card a scan names from the same ATQA, SAK and UID length.
TEST(IdentityRule, AUidOnlyFileIsTheCardTheCardRulesName) {
    const auto uid_only = [](const std::string& uid, const std::string& atqa, const std::string& sak) {
        return "Filetype: Flipper NFC device\nVersion: 4\nDevice type: ISO14443-3A\nUID: " + uid + "\nATQA: " + atqa +
               "\nSAK: " + sak + "\n";
    };
    EXPECT_EQ(cardrules::card_kind(0x0004, 0x88, 4).known(), false);
    EXPECT_NE(refusal_of(uid_only("01 02 03 04", "00 04", "88"), Format::FlipperNfc).find("SAK 88"), std::string::npos);
    const auto shc = cardrules::card_kind(0x0004, 0x00, 4);
    ASSERT_EQ(shc.family, cardrules::Family::Shc1102);
    EXPECT_EQ(from_text(uid_only("01 02 03 04", "00 04", "00"), Format::FlipperNfc, "s").family,
              cardimage::Family::Shc1102);
    EXPECT_EQ(from_text(uid_only("01 02 03 04", "00 04", "08"), Format::FlipperNfc, "c").family,
              cardimage::Family::Classic1K);
}

// NTAG210 and NTAG212 share their size with an Ultralight EV1: only the version tells them.
TEST(IdentityRule, Ntag210And212KeepTheirTypeOrSaySoOnConversion) {
    for (const auto family : {cardimage::Family::Ntag210, cardimage::Family::Ntag212}) {
        SCOPED_TRACE(family_name(family));
        Image image = test::blank_image(family);
        image.version = family == cardimage::Family::Ntag210 ? bytes({0x00, 0x04, 0x04, 0x01, 0x01, 0x00, 0x0B, 0x03})
                                                             : bytes({0x00, 0x04, 0x04, 0x01, 0x01, 0x00, 0x0E, 0x03});
        const auto says_type = [](const std::vector<std::string>& lost) {
            return std::any_of(lost.begin(), lost.end(),
                               [](const std::string& s) { return s.find("the card type") != std::string::npos; });
        };
        for (const Format format : {Format::ProxmarkBin, Format::Eml, Format::ProxmarkJson, Format::FlipperNfc}) {
            SCOPED_TRACE(format_name(format));
            EXPECT_EQ(from_text(to_text(image, format), format, "t").family, family);
            EXPECT_FALSE(says_type(losses(image, format)));
        }
        EXPECT_TRUE(says_type(losses(image, Format::Raw)));
        Image no_version = image;
        no_version.version.clear();
        EXPECT_TRUE(says_type(losses(no_version, Format::FlipperNfc)));
        EXPECT_NE(from_text(to_text(no_version, Format::FlipperNfc), Format::FlipperNfc, "t").family, family);
    }
}

}  // namespace
}  // namespace cardimage
