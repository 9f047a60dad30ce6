// Cards of 4-byte pages (NFC Forum Type 2): how large each one is and where its lock bytes,
// capability container, configuration and secret pages sit, as the datasheets lay them out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "cardrules/uid.hpp"

namespace cardrules {

enum class PageCardType {
    Ultralight,        // MF0ICU1
    UltralightEv1_11,  // MF0UL11
    UltralightEv1_21,  // MF0UL21
    UltralightC,       // MF0ICU2
    Ntag203,
    Ntag210,
    Ntag212,
    Ntag213,
    Ntag215,
    Ntag216,
};

inline constexpr std::size_t page_size = 4;
// Page 2 bytes 2 and 3 hold the static lock bits, page 3 the capability container (OTP on the
// first Ultralight); user memory starts at page 4 on every one of these cards.
inline constexpr std::size_t static_lock_page = 2;
inline constexpr std::size_t capability_page = 3;
inline constexpr std::size_t first_user_page = 4;
// Pages from here on are locked through the dynamic lock bytes, where a card has them.
inline constexpr std::size_t first_dynamic_page = 16;

// How the dynamic lock bytes map to pages. NTAG21x and the Ultralight EV1 give each bit of
// their first bytes a run of pages in order; NTAG203 and the Ultralight C give a bit to each
// 4 pages but keep bits 0 and 4 of their first byte for block-locking bits.
enum class DynamicLocks { None, InOrder, AroundBlockBits };

struct PageCardGeometry {
    PageCardType type;
    const char* name;
    std::size_t pages;         // pages 0 to pages - 1
    std::size_t user_end;      // first page after user memory
    std::size_t dynamic_lock;  // page of the dynamic lock bytes; 0 when there are none
    std::size_t pages_per_dynamic_bit;
    DynamicLocks dynamic_locks;
    std::size_t config;        // first configuration page (CFG0, or AUTH0 on Ultralight C); 0 when none
    std::size_t secret_first;  // pages that never read back (PWD and PACK, or the 3DES key); 0 when none
    std::size_t secret_count;
    std::uint8_t cc_size;                 // byte 2 of the capability container: the data area in units of 8 bytes
    std::array<std::uint8_t, 8> version;  // GET_VERSION answer; all zeros when the card has no GET_VERSION
    std::size_t counters;                 // one-way counters READ_CNT reaches (0 to 2, or only counter 2 on NTAG21x)
    bool signature;                       // answers READ_SIG with a 32-byte originality signature

    constexpr bool has_version() const noexcept { return version[0] != 0 || version[1] != 0; }
    constexpr std::size_t user_bytes() const noexcept { return (user_end - first_user_page) * page_size; }
    constexpr std::size_t memory_bytes() const noexcept { return pages * page_size; }
    constexpr bool secret(std::size_t page) const noexcept {
        return secret_count != 0 && page >= secret_first && page < secret_first + secret_count;
    }
};

namespace detail {
constexpr std::array<std::uint8_t, 8> version_of(std::uint8_t product, std::uint8_t subtype, std::uint8_t storage) {
    return {0x00, 0x04, product, subtype, 0x01, 0x00, storage, 0x03};
}
constexpr std::array<std::uint8_t, 8> no_version{};
}  // namespace detail

// One row a card, in the order of PageCardType.
inline constexpr std::array<PageCardGeometry, 10> page_cards{{
    {PageCardType::Ultralight, "Ultralight", 16, 16, 0, 0, DynamicLocks::None, 0, 0, 0, 0x06, detail::no_version, 0,
     false},
    {PageCardType::UltralightEv1_11, "Ultralight EV1 (MF0UL11)", 20, 16, 0, 0, DynamicLocks::None, 0x10, 0x12, 2, 0x06,
     detail::version_of(0x03, 0x01, 0x0B), 3, true},
    {PageCardType::UltralightEv1_21, "Ultralight EV1 (MF0UL21)", 41, 36, 0x24, 2, DynamicLocks::InOrder, 0x25, 0x27, 2,
     0x10, detail::version_of(0x03, 0x01, 0x0E), 3, true},
    {PageCardType::UltralightC, "Ultralight C", 48, 40, 0x28, 4, DynamicLocks::AroundBlockBits, 0x2A, 0x2C, 4, 0x12,
     detail::no_version, 0, false},
    {PageCardType::Ntag203, "NTAG203", 42, 40, 0x28, 4, DynamicLocks::AroundBlockBits, 0, 0, 0, 0x12,
     detail::no_version, 0, false},
    {PageCardType::Ntag210, "NTAG210", 20, 16, 0, 0, DynamicLocks::None, 0x10, 0x12, 2, 0x06,
     detail::version_of(0x04, 0x01, 0x0B), 0, true},
    {PageCardType::Ntag212, "NTAG212", 41, 36, 0x24, 2, DynamicLocks::InOrder, 0x25, 0x27, 2, 0x10,
     detail::version_of(0x04, 0x01, 0x0E), 0, true},
    {PageCardType::Ntag213, "NTAG213", 45, 40, 0x28, 2, DynamicLocks::InOrder, 0x29, 0x2B, 2, 0x12,
     detail::version_of(0x04, 0x02, 0x0F), 1, true},
    {PageCardType::Ntag215, "NTAG215", 135, 130, 0x82, 16, DynamicLocks::InOrder, 0x83, 0x85, 2, 0x3E,
     detail::version_of(0x04, 0x02, 0x11), 1, true},
    {PageCardType::Ntag216, "NTAG216", 231, 226, 0xE2, 16, DynamicLocks::InOrder, 0xE3, 0xE5, 2, 0x6D,
     detail::version_of(0x04, 0x02, 0x13), 1, true},
}};

constexpr const PageCardGeometry& geometry(PageCardType type) noexcept {
    return page_cards[static_cast<std::size_t>(type)];
}

// The bit that makes a page read-only: its page (2 for the static lock bytes, the dynamic lock
// page otherwise), the byte within that page and the bit's mask.
struct LockBit {
    std::size_t page;
    std::size_t byte;
    std::uint8_t mask;
    friend constexpr bool operator==(const LockBit&, const LockBit&) = default;
};

// The lock bit of a page of user memory or of the capability container; nullopt for pages no
// lock bit covers (the UID and lock pages themselves, configuration pages, pages past the user
// memory).
constexpr std::optional<LockBit> lock_bit(const PageCardGeometry& card, std::size_t page) noexcept {
    // Static lock bytes 2 and 3 of page 2: bit n of the 16 locks page n, from the OTP page on.
    if (page >= capability_page && page < first_dynamic_page && page < card.user_end) {
        return LockBit{static_lock_page, 2 + page / 8, static_cast<std::uint8_t>(1U << (page % 8))};
    }
    if (page < first_dynamic_page || page >= card.user_end) return std::nullopt;
    const std::size_t run = (page - first_dynamic_page) / card.pages_per_dynamic_bit;
    switch (card.dynamic_locks) {
        case DynamicLocks::InOrder:
            return LockBit{card.dynamic_lock, run / 8, static_cast<std::uint8_t>(1U << (run % 8))};
        case DynamicLocks::AroundBlockBits:
            // Bits 1 to 3 lock pages 16 to 27, bits 5 to 7 pages 28 to 39.
            return LockBit{card.dynamic_lock, 0, static_cast<std::uint8_t>(1U << (run < 3 ? run + 1 : run + 2))};
        case DynamicLocks::None:
            break;
    }
    return std::nullopt;
}

// The capability container a blank card of this type holds in page 3 as an NFC Forum Type 2 Tag:
// magic number, mapping version 1.0, data area size, read and write access granted.
constexpr std::array<std::uint8_t, page_size> capability_container(const PageCardGeometry& card) noexcept {
    return {0xE1, 0x10, card.cc_size, 0x00};
}

// NXP's manufacturer code (ISO/IEC 7816-6): the vendor byte of the GET_VERSION answers of the
// cards above, and the first UID byte of every card NXP makes.
inline constexpr std::uint8_t nxp_manufacturer = 0x04;

// The check bytes that pages 0 to 2 keep beside a 7-byte UID: BCC0 (page 0 byte 3) over the
// cascade tag and UID0 to UID2, BCC1 (page 2 byte 0) over UID3 to UID6.
constexpr std::array<std::uint8_t, 2> uid_check_bytes(std::span<const std::uint8_t, 7> uid) noexcept {
    return {static_cast<std::uint8_t>(uid::cascade_tag ^ uid[0] ^ uid[1] ^ uid[2]),
            static_cast<std::uint8_t>(uid[3] ^ uid[4] ^ uid[5] ^ uid[6])};
}

// The card a GET_VERSION answer names: the product type (byte 2) tells Ultralight EV1 from NTAG,
// the storage size (byte 6) tells the members of each family apart.
constexpr std::optional<PageCardType> type_from_version(std::span<const std::uint8_t> version) noexcept {
    if (version.size() != 8 || version[1] != nxp_manufacturer) return std::nullopt;
    for (const auto& card : page_cards) {
        if (card.has_version() && card.version[2] == version[2] && card.version[6] == version[6]) return card.type;
    }
    return std::nullopt;
}

// The cards of a memory size; two pairs share one (20 pages: MF0UL11 and NTAG210, 41 pages:
// MF0UL21 and NTAG212), of which the Ultralight EV1 comes first.
constexpr std::optional<PageCardType> type_from_pages(std::size_t pages) noexcept {
    for (const auto& card : page_cards) {
        if (card.pages == pages) return card.type;
    }
    return std::nullopt;
}

}  // namespace cardrules
