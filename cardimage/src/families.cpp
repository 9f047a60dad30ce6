// What each card family is: its memory, its default identity and its geometry, from the card
// rules' rows.
#include "internal.hpp"

#include <array>

#include <cardrules/card_types.hpp>
#include <cardrules/classic.hpp>

namespace cardimage {

using cardrules::PageCardType;

bool Image::is_classic() const noexcept { return detail::classic_size(family).has_value(); }

bool Image::is_page_card() const noexcept { return detail::page_type(family).has_value(); }

std::size_t Image::unit_size() const noexcept { return detail::is_page_family(family) ? 4 : 16; }

std::size_t Image::unit_count() const noexcept { return memory.size() / unit_size(); }

std::size_t memory_size(Family family) noexcept { return cardrules::row(family).memory_bytes(); }

std::uint16_t default_atqa(Family family) noexcept { return cardrules::row(family).atqa; }

std::uint8_t default_sak(Family family) noexcept { return cardrules::row(family).sak(); }

const char* family_name(Family family) noexcept { return cardrules::row(family).name.data(); }

std::optional<PageCardType> page_card_type(Family family) noexcept { return detail::page_type(family); }

Family page_card_family(PageCardType type) noexcept { return detail::family_of(type); }

std::vector<std::uint8_t> default_ats(Family family) {
    const auto ats = cardrules::row(family).ats.span();
    return {ats.begin(), ats.end()};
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
    const auto& r = cardrules::row(family);
    return r.is_page_card() ? std::optional(r.pages) : std::nullopt;
}

Family family_of(PageCardType type) noexcept { return cardrules::page_type(type); }

bool is_page_family(Family family) noexcept { return cardrules::row(family).unit_size() == cardrules::page_size; }

std::optional<cardrules::classic::Size> classic_size(Family family) noexcept {
    const auto& r = cardrules::row(family);
    return r.is_classic() ? std::optional(r.classic) : std::nullopt;
}

}  // namespace detail

Family classic_family(cardrules::classic::Size size) noexcept {
    return cardrules::classic_type(size).value_or(Family::Classic1K);
}

namespace detail {

std::optional<Family> classic_family_of_sectors(std::size_t sectors) noexcept {
    return cardrules::classic_type_of_sectors(sectors);
}

std::optional<Family> family_for_size(std::size_t size, std::optional<Family> hint) noexcept {
    if (hint) {
        if (memory_size(*hint) == size) return hint;
        return std::nullopt;
    }
    for (const auto& r : cardrules::card_types)
        if (r.is_classic() && r.mct && r.memory_bytes() == size) return r.type;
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
        for (const auto& r : cardrules::card_types)
            if (r.is_classic() && r.mct) add(r.memory_bytes());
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
