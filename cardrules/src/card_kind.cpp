#include "cardrules/card_kind.hpp"

#include "cardrules/card_types.hpp"
#include "cardrules/uid.hpp"

namespace cardrules {

namespace {

// The page cards answer activation alike; until reads tell them apart they are one kind.
constexpr std::string_view page_kind_name = "Ultralight/NTAG";
constexpr std::string_view page_kind_id = "page";

const CardTypeRow* first_row_of(Family family) noexcept {
    for (const auto& r : card_types)
        if (r.kind == family) return &r;
    return nullptr;
}

}  // namespace

bool CardKind::is_classic() const noexcept { return classic_size(family).has_value(); }

CardKind card_kind(std::uint16_t atqa, std::uint8_t sak, std::size_t uid_length) noexcept {
    if (!uid::uid_complete(sak)) return {Family::None, false, true};
    // Only the ISO 14443-4 bit means anything on its own, for SAK values no row names too.
    const bool iso = (sak & uid::sak_iso14443_4) != 0;
    const auto type = identify(atqa, sak, uid_length);
    return {type ? row(*type).kind : Family::None, iso, false};
}

std::optional<classic::Size> classic_size(Family family) noexcept {
    const CardTypeRow* r = family == Family::None ? nullptr : first_row_of(family);
    if (!r || !r->is_classic()) return std::nullopt;
    return r->classic;
}

std::string_view family_name(Family family) noexcept {
    if (family == Family::PageCard) return page_kind_name;
    const CardTypeRow* r = family == Family::None ? nullptr : first_row_of(family);
    return r ? r->name : "";
}

std::string_view family_id(Family family) noexcept {
    if (family == Family::PageCard) return page_kind_id;
    const CardTypeRow* r = family == Family::None ? nullptr : first_row_of(family);
    return r ? r->id : "none";
}

std::string describe(const CardKind& kind) {
    if (kind.uid_incomplete) return "UID incomplete";
    std::string name(family_name(kind.family));
    if (kind.iso14443_4) name += name.empty() ? "ISO 14443-4" : " + ISO 14443-4";
    return name.empty() ? "unknown" : name;
}

}  // namespace cardrules
