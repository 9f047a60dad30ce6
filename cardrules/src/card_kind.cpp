#include "cardrules/card_kind.hpp"

#include <array>

#include "cardrules/uid.hpp"

namespace cardrules {

namespace {

constexpr std::uint8_t sak_iso14443_4 = 0x20;

struct SakRow {
    std::uint8_t sak;
    Family family;
    bool iso14443_4;
};

// The SAK values the identification procedure names. SAK 0x00 is decided by the UID below.
constexpr std::array<SakRow, 10> sak_table{{
    {0x01, Family::Classic1K, false},  // TNP3xxx: Classic 1K memory
    {0x08, Family::Classic1K, false},
    {0x09, Family::ClassicMini, false},
    {0x10, Family::PlusSL2_2K, false},
    {0x11, Family::PlusSL2_4K, false},
    {0x18, Family::Classic4K, false},
    {0x19, Family::Classic2K, false},
    {0x20, Family::None, true},
    {0x28, Family::Classic1K, true},  // Classic 1K emulation beside ISO 14443-4
    {0x38, Family::Classic4K, true},  // Classic 4K emulation beside ISO 14443-4
}};

}  // namespace

bool CardKind::is_classic() const noexcept { return classic_size(family).has_value(); }

CardKind card_kind(std::uint16_t atqa, std::uint8_t sak, std::size_t uid_length) noexcept {
    if (!uid::uid_complete(sak)) return {Family::None, false, true};
    for (const SakRow& row : sak_table)
        if (row.sak == sak) return {row.family, row.iso14443_4, false};
    if (sak == 0x00) {
        // Page cards carry double-size UIDs; the single-size UID with SAK 00 is the SHC1102.
        const std::size_t length = uid_length != 0 ? uid_length : uid::length_from_atqa(atqa).value_or(0);
        if (length == 7) return {Family::PageCard, false, false};
        if (length == 4) return {Family::Shc1102, false, false};
        return {};
    }
    // Other values: only the ISO 14443-4 bit is meaningful on its own.
    return {Family::None, (sak & sak_iso14443_4) != 0, false};
}

std::optional<classic::Size> classic_size(Family family) noexcept {
    switch (family) {
        case Family::ClassicMini:
            return classic::Size::Mini;
        case Family::Classic1K:
            return classic::Size::K1;
        case Family::Classic2K:
        case Family::PlusSL2_2K:
            return classic::Size::K2;
        case Family::Classic4K:
        case Family::PlusSL2_4K:
            return classic::Size::K4;
        default:
            return std::nullopt;
    }
}

std::string_view family_name(Family family) noexcept {
    switch (family) {
        case Family::None:
            return "";
        case Family::ClassicMini:
            return "Classic Mini";
        case Family::Classic1K:
            return "Classic 1K";
        case Family::Classic2K:
            return "Classic 2K";
        case Family::Classic4K:
            return "Classic 4K";
        case Family::PlusSL2_2K:
            return "Plus 2K (security level 2)";
        case Family::PlusSL2_4K:
            return "Plus 4K (security level 2)";
        case Family::PageCard:
            return "Ultralight/NTAG";
        case Family::Shc1102:
            return "SHC1102";
    }
    return "";
}

std::string_view family_id(Family family) noexcept {
    switch (family) {
        case Family::None:
            return "none";
        case Family::ClassicMini:
            return "classic_mini";
        case Family::Classic1K:
            return "classic_1k";
        case Family::Classic2K:
            return "classic_2k";
        case Family::Classic4K:
            return "classic_4k";
        case Family::PlusSL2_2K:
            return "plus_sl2_2k";
        case Family::PlusSL2_4K:
            return "plus_sl2_4k";
        case Family::PageCard:
            return "page";
        case Family::Shc1102:
            return "shc1102";
    }
    return "none";
}

std::string describe(const CardKind& kind) {
    if (kind.uid_incomplete) return "UID incomplete";
    std::string name(family_name(kind.family));
    if (kind.iso14443_4) name += name.empty() ? "ISO 14443-4" : " + ISO 14443-4";
    return name.empty() ? "unknown" : name;
}

}  // namespace cardrules
