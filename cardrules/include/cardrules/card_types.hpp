// The card types this project knows, one row each: every name a type goes by, how a card of the
// type is recognised, its memory, its default identity and its ATS. Everything else that needs a
// fact about a type (the card files, the emulator, the client, the tool, the PC/SC driver, the
// bindings through their generated rows file) reads it here. A new type is a new row.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "cardrules/card_kind.hpp"
#include "cardrules/classic.hpp"
#include "cardrules/page_cards.hpp"

namespace cardrules {

// The rows' identifiers. Code never counts on their order or on a last value: it walks
// card_types.
enum class CardType : std::uint8_t {
    ClassicMini,
    Classic1K,
    Classic4K,
    Ultralight,
    Ntag213,
    Ntag215,
    Shc1102,
    Iso14443_4,  // a Type 4 Tag; its memory is the NDEF file (2-byte length, then the message)
    Classic2K,
    UltralightEv1_11,
    UltralightEv1_21,
    UltralightC,
    Ntag203,
    Ntag210,
    Ntag212,
    Ntag216,
    Desfire,     // ISO 14443-4 with native commands wrapped in ISO 7816-4, holding an NDEF application
    PlusSL2_2K,  // Plus in security level 2: Classic commands with AES authentication
    PlusSL2_4K,
};

// How the memory of a type is laid out.
enum class MemoryLayout : std::uint8_t {
    Classic,  // sectors of blocks: CardTypeRow::classic
    Pages,    // 4-byte pages of the page card table: CardTypeRow::pages
    Shc1102,  // 16 pages of 4 bytes, page 3 the key
    Files,    // ISO 14443-4 files: the NDEF file of the NFC Forum Type 4 mapping
};

// Bytes of an ATS as a card sends them, its length byte first; empty for types without one.
struct AtsBytes {
    std::array<std::uint8_t, 16> bytes{};
    std::size_t size = 0;
    constexpr std::span<const std::uint8_t> span() const noexcept { return {bytes.data(), size}; }
};

struct CardTypeRow {
    CardType type;
    // ---- names ----
    std::string_view id;  // lower-case identifier for files, JSON and the bindings: "classic_1k"
    std::string_view
        name;  // what every output shows: "Classic 1K", "NTAG213"; a literal, so .data() ends in a terminator
    std::string_view short_name;       // the emulated reader's card option: "1k"; "" when it has none
    std::string_view flipper_device;   // Flipper's "Device type"
    std::string_view flipper_subtype;  // its "Mifare Classic type" or "NTAG/Ultralight type" as Flipper
                                       // writes it; "" when Flipper has no name for the type
    std::string_view proxmark;         // proxmark3's JSON "FileType"; "" when it keeps no such file
    bool mct;                          // MIFARE Classic Tool holds the type (Classic cards only)
    std::uint16_t pcsc_name;           // card name bytes of the PC/SC Part 3 registry; 0 when it has none
    // ---- recognition ----
    Family kind;                       // what card_kind() reports for it
    std::array<std::uint8_t, 3> saks;  // SAK values that name it; the first is its own
    std::size_t sak_count;
    std::uint16_t atqa;      // its own ATQA; also what tells types of one SAK apart
    std::size_t uid_length;  // its default UID length
    // ---- memory ----
    MemoryLayout layout;
    classic::Size classic;   // MemoryLayout::Classic
    PageCardType pages;      // MemoryLayout::Pages
    std::size_t file_bytes;  // MemoryLayout::Shc1102 and Files: bytes of memory an image holds
    // ---- identity beyond UID, ATQA and SAK ----
    AtsBytes ats;  // ISO 14443-4 types: the ATS a card answers when its image holds none
    // Native GetVersion answer frames (hardware, software, production), 7, 7 and 14 bytes:
    // a type that has none leaves them empty.
    std::array<std::uint8_t, 28> native_version;
    std::size_t native_version_size;

    constexpr std::uint8_t sak() const noexcept { return saks[0]; }
    constexpr std::span<const std::uint8_t> sak_values() const noexcept { return {saks.data(), sak_count}; }
    constexpr bool is_classic() const noexcept { return layout == MemoryLayout::Classic; }
    constexpr bool is_page_card() const noexcept { return layout == MemoryLayout::Pages; }
    constexpr bool iso14443_4() const noexcept { return ats.size != 0; }
    constexpr std::size_t unit_size() const noexcept { return layout == MemoryLayout::Classic ? 16 : 4; }
    constexpr std::size_t memory_bytes() const noexcept {
        switch (layout) {
            case MemoryLayout::Classic:
                return classic::byte_count(classic);
            case MemoryLayout::Pages:
                return geometry(pages).memory_bytes();
            default:
                return file_bytes;
        }
    }
};

// scripts/check-card-rows builds with another value here to show that every consumer's tests
// notice a row's fact turned; nothing else sets it.
#ifndef TALVEX_CLASSIC_1K_SAK
#define TALVEX_CLASSIC_1K_SAK 0x08
#endif

namespace detail {
template <std::size_t N>
constexpr AtsBytes ats(const std::uint8_t (&b)[N]) noexcept {
    AtsBytes a;
    for (std::size_t i = 0; i < N; ++i) a.bytes[i] = b[i];
    a.size = N;
    return a;
}
// The ATS the emulated Type 4 Tag answers: FSCI 8 (256 bytes), TA 80, TB 70 (FWI 7), TC 02.
constexpr std::uint8_t type4_ats[] = {0x05, 0x78, 0x80, 0x70, 0x02};
// The DESFire-like card's: FSCI 5 (64 bytes), TA 77, TB 81 (FWI 8, SFGI 1), TC 02, historical 80.
constexpr std::uint8_t desfire_ats[] = {0x06, 0x75, 0x77, 0x81, 0x02, 0x80};
constexpr std::array<std::uint8_t, 28> desfire_version{
    0x04, 0x01, 0x01, 0x01, 0x00, 0x18, 0x05,                                            // hardware: 4 KB storage
    0x04, 0x01, 0x01, 0x01, 0x04, 0x18, 0x05,                                            // software 1.4
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // UID, batch, week, year
};
constexpr std::array<std::uint8_t, 28> no_native_version{};
constexpr std::array<std::uint8_t, 3> saks(std::uint8_t a) noexcept { return {a, 0, 0}; }
constexpr std::array<std::uint8_t, 3> saks(std::uint8_t a, std::uint8_t b, std::uint8_t c) noexcept {
    return {a, b, c};
}
constexpr std::array<std::uint8_t, 3> saks(std::uint8_t a, std::uint8_t b) noexcept { return {a, b, 0}; }
}  // namespace detail

// Each row's fields in the order of CardTypeRow. Extra SAKs: 01 is the TNP3xxx with a 1K
// memory, 28 and 38 a Classic memory beside ISO 14443-4.
// clang-format off
#define TALVEX_CLASSIC_ROW(type, id, name, short_name, subtype, pcsc, sak_count, saks, atqa, size)              \
    CardTypeRow{CardType::type, id, name, short_name, "Mifare Classic", subtype, "mfc v2", true, pcsc,           \
                Family::type, saks, sak_count, atqa, 4, MemoryLayout::Classic, classic::Size::size,              \
                PageCardType::Ultralight, 0, AtsBytes{}, detail::no_native_version, 0}
#define TALVEX_PAGE_ROW(type, id, short_name, subtype, pcsc)                                                     \
    CardTypeRow{CardType::type, id, geometry(PageCardType::type).name, short_name, "NTAG/Ultralight", subtype,   \
                "mfu", false, pcsc, Family::PageCard, detail::saks(0x00), 1, 0x0044, 7, MemoryLayout::Pages,     \
                classic::Size::K1, PageCardType::type, 0, AtsBytes{}, detail::no_native_version, 0}

inline constexpr std::array<CardTypeRow, 19> card_types{{
    TALVEX_CLASSIC_ROW(ClassicMini, "classic_mini", "Classic Mini", "mini", "MINI", 0x0026, 1, detail::saks(0x09), 0x0004, Mini),
    TALVEX_CLASSIC_ROW(Classic1K, "classic_1k", "Classic 1K", "1k", "1K", 0x0001, 3,
                       detail::saks(TALVEX_CLASSIC_1K_SAK, 0x01, 0x28), 0x0004, K1),
    TALVEX_CLASSIC_ROW(Classic4K, "classic_4k", "Classic 4K", "4k", "4K", 0x0002, 2, detail::saks(0x18, 0x38), 0x0002, K4),
    TALVEX_PAGE_ROW(Ultralight, "ultralight", "ultralight", "Mifare Ultralight", 0x0003),
    TALVEX_PAGE_ROW(Ntag213, "ntag213", "ntag213", "NTAG213", 0x0003),
    TALVEX_PAGE_ROW(Ntag215, "ntag215", "ntag215", "NTAG215", 0x0003),
    CardTypeRow{CardType::Shc1102, "shc1102", "SHC1102", "shc1102", "ISO14443-3A", "", "", false, 0x0000,
                Family::Shc1102, detail::saks(0x00), 1, 0x0004, 4, MemoryLayout::Shc1102, classic::Size::K1,
                PageCardType::Ultralight, 64, AtsBytes{}, detail::no_native_version, 0},
    // Room for the NDEF file the emulated Type 4 Tag serves: its length field plus the message.
    CardTypeRow{CardType::Iso14443_4, "iso14443_4", "ISO 14443-4", "iso14443-4", "ISO14443-4A", "", "", false, 0x0000,
                Family::None, detail::saks(0x20), 1, 0x0344, 7, MemoryLayout::Files, classic::Size::K1,
                PageCardType::Ultralight, 2048, detail::ats(detail::type4_ats), detail::no_native_version, 0},
    TALVEX_CLASSIC_ROW(Classic2K, "classic_2k", "Classic 2K", "2k", "Plus 2K", 0x0000, 1, detail::saks(0x19), 0x0004, K2),
    TALVEX_PAGE_ROW(UltralightEv1_11, "ultralight_ev1_11", "ultralight-ev1-11", "Mifare Ultralight 11", 0x0003),
    TALVEX_PAGE_ROW(UltralightEv1_21, "ultralight_ev1_21", "ultralight-ev1-21", "Mifare Ultralight 21", 0x0003),
    TALVEX_PAGE_ROW(UltralightC, "ultralight_c", "ultralight-c", "Mifare Ultralight C", 0x003A),
    TALVEX_PAGE_ROW(Ntag203, "ntag203", "ntag203", "NTAG203", 0x0003),
    TALVEX_PAGE_ROW(Ntag210, "ntag210", "ntag210", "", 0x0003),
    TALVEX_PAGE_ROW(Ntag212, "ntag212", "ntag212", "", 0x0003),
    TALVEX_PAGE_ROW(Ntag216, "ntag216", "ntag216", "NTAG216", 0x0003),
    // Its own ATQA (double-size UID, bit frame anticollision bit 2) tells it from the Type 4 Tag
    // of the same SAK; the NDEF file of its NDEF application is the image's memory. proxmark3
    // keeps its identity and ATS in JSON files of FileType "mfdes".
    CardTypeRow{CardType::Desfire, "desfire", "DESFire", "desfire", "Mifare DESFire", "", "mfdes", false, 0x0000,
                Family::None, detail::saks(0x20), 1, 0x0342, 7, MemoryLayout::Files, classic::Size::K1,
                PageCardType::Ultralight, 2048, detail::ats(detail::desfire_ats), detail::desfire_version, 28},
    // Recognised only: no file format keeps these, and the Classic type of their size stands for
    // their memory.
    CardTypeRow{CardType::PlusSL2_2K, "plus_sl2_2k", "Plus 2K (security level 2)", "", "Mifare Classic", "", "", false,
                0x0000, Family::PlusSL2_2K, detail::saks(0x10), 1, 0x0004, 4, MemoryLayout::Classic, classic::Size::K2,
                PageCardType::Ultralight, 0, AtsBytes{}, detail::no_native_version, 0},
    CardTypeRow{CardType::PlusSL2_4K, "plus_sl2_4k", "Plus 4K (security level 2)", "", "Mifare Classic", "", "", false,
                0x0000, Family::PlusSL2_4K, detail::saks(0x11), 1, 0x0002, 4, MemoryLayout::Classic, classic::Size::K4,
                PageCardType::Ultralight, 0, AtsBytes{}, detail::no_native_version, 0},
}};
// clang-format on

#undef TALVEX_CLASSIC_ROW
#undef TALVEX_PAGE_ROW

constexpr const CardTypeRow& row(CardType type) noexcept {
    for (const auto& r : card_types)
        if (r.type == type) return r;
    return card_types[0];
}

// The row of an identifier, a display name or the emulated reader's short name; nullopt if none.
std::optional<CardType> card_type_by_id(std::string_view id) noexcept;
std::optional<CardType> card_type_by_name(std::string_view name) noexcept;
std::optional<CardType> card_type_by_short_name(std::string_view short_name) noexcept;
// The Classic type of a memory size, and of a sector count.
std::optional<CardType> classic_type(classic::Size size) noexcept;
std::optional<CardType> classic_type_of_sectors(std::size_t sectors) noexcept;
// The page card type of a row of the page card table.
CardType page_type(PageCardType pages) noexcept;

// The type whose row names this SAK with this ATQA, from what activation sees: the SAK decides,
// then the ATQA among rows of one SAK, then the UID length for SAK 00 (uid_length 0: from the
// ATQA). Page cards all answer alike: their rows give the Ultralight, which reads settle. nullopt
// when no row fits.
std::optional<CardType> identify(std::uint16_t atqa, std::uint8_t sak, std::size_t uid_length) noexcept;

}  // namespace cardrules
