#include "cardrules/card_types.hpp"

#include <algorithm>

#include "cardrules/uid.hpp"

namespace cardrules {

namespace {

template <typename Matches>
std::optional<CardType> first_type(Matches matches) noexcept {
    for (const auto& r : card_types)
        if (matches(r)) return r.type;
    return std::nullopt;
}

bool names_sak(const CardTypeRow& r, std::uint8_t sak) noexcept {
    const auto saks = r.sak_values();
    return std::find(saks.begin(), saks.end(), sak) != saks.end();
}

}  // namespace

std::optional<CardType> card_type_by_id(std::string_view id) noexcept {
    return first_type([&](const CardTypeRow& r) { return r.id == id; });
}

std::optional<CardType> card_type_by_name(std::string_view name) noexcept {
    return first_type([&](const CardTypeRow& r) { return r.name == name; });
}

std::optional<CardType> card_type_by_short_name(std::string_view short_name) noexcept {
    if (short_name.empty()) return std::nullopt;
    return first_type([&](const CardTypeRow& r) { return r.short_name == short_name; });
}

std::optional<CardType> classic_type(classic::Size size) noexcept {
    // The plain Classic card of a size: the row MIFARE Classic Tool holds, not a Plus row.
    return first_type([&](const CardTypeRow& r) { return r.is_classic() && r.mct && r.classic == size; });
}

std::optional<CardType> classic_type_of_sectors(std::size_t sectors) noexcept {
    return first_type(
        [&](const CardTypeRow& r) { return r.is_classic() && r.mct && classic::sector_count(r.classic) == sectors; });
}

CardType page_type(PageCardType pages) noexcept {
    return first_type([&](const CardTypeRow& r) { return r.is_page_card() && r.pages == pages; })
        .value_or(CardType::Ultralight);
}

std::optional<CardType> identify(std::uint16_t atqa, std::uint8_t sak, std::size_t uid_length) noexcept {
    if (!uid::uid_complete(sak)) return std::nullopt;
    if (sak == 0x00) {
        // Page cards carry double-size UIDs; the single-size UID with SAK 00 is the SHC1102.
        const std::size_t length = uid_length != 0 ? uid_length : uid::length_from_atqa(atqa).value_or(0);
        return first_type([&](const CardTypeRow& r) { return names_sak(r, sak) && r.uid_length == length; });
    }
    if (const auto exact = first_type([&](const CardTypeRow& r) { return names_sak(r, sak) && r.atqa == atqa; }))
        return exact;
    return first_type([&](const CardTypeRow& r) { return names_sak(r, sak); });
}

}  // namespace cardrules
