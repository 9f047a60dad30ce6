// What each card family is: its memory, its default identity and its geometry.
#include "internal.hpp"

#include <array>

#include <cardrules/classic.hpp>

namespace cardimage {

namespace {

using cardrules::PageCardType;

struct FamilyFacts {
    Family family;
    const char* name;
    std::size_t memory;
    std::uint16_t atqa;
    std::uint8_t sak;
};

// Page cards take their name and size from the page card table, Classic cards their size from
// the Classic layouts.
constexpr std::array<FamilyFacts, 16> kFamilies{{
    {Family::ClassicMini, "Classic Mini", 0, 0x0004, 0x09},
    {Family::Classic1K, "Classic 1K", 0, 0x0004, 0x08},
    {Family::Classic4K, "Classic 4K", 0, 0x0002, 0x18},
    {Family::Ultralight, nullptr, 0, 0x0044, 0x00},
    {Family::Ntag213, nullptr, 0, 0x0044, 0x00},
    {Family::Ntag215, nullptr, 0, 0x0044, 0x00},
    {Family::Shc1102, "SHC1102", 64, 0x0004, 0x00},
    // Room for the NDEF file the emulated Type 4 Tag serves: its length field plus the message.
    {Family::Iso14443_4, "ISO 14443-4", 2048, 0x0344, 0x20},
    {Family::Classic2K, "Classic 2K", 0, 0x0004, 0x19},
    {Family::UltralightEv1_11, nullptr, 0, 0x0044, 0x00},
    {Family::UltralightEv1_21, nullptr, 0, 0x0044, 0x00},
    {Family::UltralightC, nullptr, 0, 0x0044, 0x00},
    {Family::Ntag203, nullptr, 0, 0x0044, 0x00},
    {Family::Ntag210, nullptr, 0, 0x0044, 0x00},
    {Family::Ntag212, nullptr, 0, 0x0044, 0x00},
    {Family::Ntag216, nullptr, 0, 0x0044, 0x00},
}};

const FamilyFacts& facts(Family family) noexcept { return kFamilies[static_cast<std::size_t>(family)]; }

}  // namespace

bool Image::is_classic() const noexcept { return detail::classic_size(family).has_value(); }

bool Image::is_page_card() const noexcept { return detail::page_type(family).has_value(); }

std::size_t Image::unit_size() const noexcept { return detail::is_page_family(family) ? 4 : 16; }

std::size_t Image::unit_count() const noexcept { return memory.size() / unit_size(); }

std::size_t memory_size(Family family) noexcept {
    if (const auto type = detail::page_type(family)) return cardrules::geometry(*type).memory_bytes();
    if (const auto size = detail::classic_size(family)) return cardrules::classic::byte_count(*size);
    return facts(family).memory;
}

std::uint16_t default_atqa(Family family) noexcept { return facts(family).atqa; }

std::uint8_t default_sak(Family family) noexcept { return facts(family).sak; }

const char* family_name(Family family) noexcept {
    if (const auto type = detail::page_type(family)) return cardrules::geometry(*type).name;
    return facts(family).name;
}

std::optional<PageCardType> page_card_type(Family family) noexcept { return detail::page_type(family); }

Family page_card_family(PageCardType type) noexcept { return detail::family_of(type); }

std::vector<std::uint8_t> default_ats(Family family) {
    if (family != Family::Iso14443_4) return {};
    return {0x05, 0x78, 0x80, 0x70, 0x02};
}

std::size_t sector_count(Family family) noexcept {
    const auto size = detail::classic_size(family);
    return size ? cardrules::classic::sector_count(*size) : 0;
}

std::size_t first_block_of_sector(std::size_t sector) noexcept { return cardrules::classic::first_block(sector); }

std::size_t blocks_in_sector(std::size_t sector) noexcept { return cardrules::classic::blocks_in_sector(sector); }

std::size_t trailer_of_sector(std::size_t sector) noexcept { return cardrules::classic::trailer_block(sector); }

namespace detail {

std::optional<PageCardType> page_type(Family family) noexcept {
    switch (family) {
        case Family::Ultralight:
            return PageCardType::Ultralight;
        case Family::UltralightEv1_11:
            return PageCardType::UltralightEv1_11;
        case Family::UltralightEv1_21:
            return PageCardType::UltralightEv1_21;
        case Family::UltralightC:
            return PageCardType::UltralightC;
        case Family::Ntag203:
            return PageCardType::Ntag203;
        case Family::Ntag210:
            return PageCardType::Ntag210;
        case Family::Ntag212:
            return PageCardType::Ntag212;
        case Family::Ntag213:
            return PageCardType::Ntag213;
        case Family::Ntag215:
            return PageCardType::Ntag215;
        case Family::Ntag216:
            return PageCardType::Ntag216;
        default:
            return std::nullopt;
    }
}

Family family_of(PageCardType type) noexcept {
    switch (type) {
        case PageCardType::Ultralight:
            return Family::Ultralight;
        case PageCardType::UltralightEv1_11:
            return Family::UltralightEv1_11;
        case PageCardType::UltralightEv1_21:
            return Family::UltralightEv1_21;
        case PageCardType::UltralightC:
            return Family::UltralightC;
        case PageCardType::Ntag203:
            return Family::Ntag203;
        case PageCardType::Ntag210:
            return Family::Ntag210;
        case PageCardType::Ntag212:
            return Family::Ntag212;
        case PageCardType::Ntag213:
            return Family::Ntag213;
        case PageCardType::Ntag215:
            return Family::Ntag215;
        case PageCardType::Ntag216:
            return Family::Ntag216;
    }
    return Family::Ultralight;
}

bool is_page_family(Family family) noexcept { return family == Family::Shc1102 || page_type(family).has_value(); }

std::optional<cardrules::classic::Size> classic_size(Family family) noexcept {
    switch (family) {
        case Family::ClassicMini:
            return cardrules::classic::Size::Mini;
        case Family::Classic1K:
            return cardrules::classic::Size::K1;
        case Family::Classic2K:
            return cardrules::classic::Size::K2;
        case Family::Classic4K:
            return cardrules::classic::Size::K4;
        default:
            return std::nullopt;
    }
}

}  // namespace detail

Family classic_family(cardrules::classic::Size size) noexcept {
    for (const Family classic : {Family::ClassicMini, Family::Classic1K, Family::Classic2K, Family::Classic4K}) {
        if (detail::classic_size(classic) == size) return classic;
    }
    return Family::Classic1K;
}

namespace detail {

std::optional<Family> classic_family_of_sectors(std::size_t sectors) noexcept {
    for (const Family classic : {Family::ClassicMini, Family::Classic1K, Family::Classic2K, Family::Classic4K}) {
        if (cardrules::classic::sector_count(*classic_size(classic)) == sectors) return classic;
    }
    return std::nullopt;
}

std::optional<Family> family_for_size(std::size_t size, std::optional<Family> hint) noexcept {
    if (hint) {
        if (memory_size(*hint) == size) return hint;
        return std::nullopt;
    }
    for (const Family classic : {Family::ClassicMini, Family::Classic1K, Family::Classic2K, Family::Classic4K}) {
        if (memory_size(classic) == size) return classic;
    }
    if (size % 4 != 0) return std::nullopt;
    if (const auto type = cardrules::type_from_pages(size / 4)) return family_of(*type);
    return std::nullopt;
}

std::string accepted_sizes(bool classic, bool pages, std::size_t unit) {
    std::string out;
    const auto add = [&](std::size_t bytes) {
        if (!out.empty()) out += ", ";
        out += std::to_string(bytes / unit);
    };
    if (classic) {
        for (const Family f : {Family::ClassicMini, Family::Classic1K, Family::Classic2K, Family::Classic4K}) {
            add(memory_size(f));
        }
    }
    if (pages) {
        for (const auto& card : cardrules::page_cards) {
            // Two pairs of cards share a size; each size is listed once.
            if (cardrules::type_from_pages(card.pages) == card.type) add(card.memory_bytes());
        }
    }
    return out;
}

void settle_by_version(Image& image) noexcept {
    if (!page_type(image.family)) return;
    const auto named = cardrules::type_from_version(image.version);
    if (named && cardrules::geometry(*named).memory_bytes() == image.memory.size()) image.family = family_of(*named);
}

}  // namespace detail
}  // namespace cardimage
