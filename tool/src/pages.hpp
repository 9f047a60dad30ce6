// Page cards (Ultralight, NTAG, SHC1102) and ISO 14443-4 Type 4 tags: their memory as the tool
// reads and writes it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <cardimage/image.hpp>

#include "hex.hpp"
#include "reader.hpp"

namespace talvex_tool {

// The number of pages of the selected page card: the first page it refuses as out of range.
std::size_t page_count(const CardInfo& card);
std::optional<cardimage::Family> family_for_pages(std::size_t pages) noexcept;
// Pages a restore writes: the user memory after the UID, lock and OTP pages and before the
// configuration pages, which could lock the card for good.
std::pair<std::size_t, std::size_t> user_pages(cardimage::Family family) noexcept;

// All pages of the selected page card; a page the card refuses to read fails the whole read.
Bytes read_pages(const CardInfo& card, std::size_t pages);
// The same, pages the card refuses to show left unknown in `known` (one flag a byte).
Bytes read_pages(const CardInfo& card, std::size_t pages, std::vector<bool>& known);
std::uint8_t write_page(std::size_t page, std::span<const std::uint8_t, 4> data);

// SHC1102: the 16 pages; page 3, the key, reads as zeros and is not known.
Bytes read_shc1102(std::vector<bool>& known);

// Type 4 tag: the whole NDEF file (its two length bytes first), after activate() and RATS.
struct NdefFile {
    std::uint16_t file_id = 0xE104;
    std::size_t max_size = 0;
    std::size_t max_read = 58, max_write = 55;
    Bytes content;  // max_size bytes
};
NdefFile read_type4_ndef_file();
void write_type4_ndef_file(const NdefFile& file, std::span<const std::uint8_t> content);

}  // namespace talvex_tool
