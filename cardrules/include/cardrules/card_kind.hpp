// What kind of card answered, from its ATQA, SAK and UID length, following the MIFARE type
// identification procedure. A card can offer two protocols at once (SAK 0x28, 0x38): a Classic
// memory and ISO/IEC 14443-4; both are then reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cardrules/classic.hpp"

namespace cardrules {

// The memory-card protocol a card speaks besides (or instead of) ISO/IEC 14443-4.
enum class Family : std::uint8_t {
    None,  // no memory protocol known: ISO 14443-4 only, or unknown
    ClassicMini,
    Classic1K,  // also Plus 2K/4K in security level 1, which answer alike
    Classic2K,
    Classic4K,
    PlusSL2_2K,  // Plus in security level 2: Classic commands with AES authentication
    PlusSL2_4K,
    PageCard,  // Ultralight and NTAG family, 4-byte pages
    Shc1102,   // this project's 16-page card with a 4-byte key
};

struct CardKind {
    Family family = Family::None;
    bool iso14443_4 = false;
    // SAK bit 3 (0x04): the UID goes on at the next cascade level; nothing else is known yet.
    bool uid_incomplete = false;

    bool known() const noexcept { return family != Family::None || iso14443_4; }
    bool is_classic() const noexcept;
    friend bool operator==(const CardKind&, const CardKind&) = default;
};

// uid_length is 4, 7 or 10, or 0 when not known (the ATQA's UID size bits then stand in).
CardKind card_kind(std::uint16_t atqa, std::uint8_t sak, std::size_t uid_length) noexcept;

// The Classic layout of a family that uses it.
std::optional<classic::Size> classic_size(Family family) noexcept;

// Short names: "Classic 1K", "Ultralight/NTAG", "SHC1102", ...; "" for None.
std::string_view family_name(Family family) noexcept;
// Stable lower-case identifiers for files and bindings: "classic_1k", "page", "shc1102", "none".
std::string_view family_id(Family family) noexcept;
// "Classic 1K", "Classic 1K + ISO 14443-4", "ISO 14443-4", "unknown".
std::string describe(const CardKind& kind);

}  // namespace cardrules
