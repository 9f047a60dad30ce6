// The identity an image gets when its format stores none must be one the card rules take for
// the same card, or a card loaded from such an image would answer as something else.
#include <gtest/gtest.h>

#include <cardimage/image.hpp>
#include <cardrules/card_kind.hpp>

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
