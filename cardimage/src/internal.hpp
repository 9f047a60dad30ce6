// Pieces shared by the format readers and writers; not part of the public interface.
#pragma once

#include "cardimage/image.hpp"
#include "cardimage/known.hpp"

#include <cardrules/classic.hpp>
#include <cardrules/page_cards.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cardimage::detail {

// An ISO 14443-4 card's NDEF file may have any length up to this; memory_size() gives the usual one.
inline constexpr std::size_t kMaxNdefFile = 0x7FFF;

// Where a reader is in its input, so that every refusal names the same file and line.
struct Source {
    const std::string& file;
    [[noreturn]] void fail(std::size_t line, const std::string& reason) const;
};

std::optional<std::uint8_t> hex_byte(char high, char low) noexcept;
// Why hex digits were refused, by the place of the first bad one: the digits themselves stay out
// of the message, as the rest of a trailer's line is its keys.
std::string bad_hex_digit(std::string_view digits);
// A value read from the file, as a refusal shows it; a value that could hold key bytes (eight hex
// digits or more, separators between them or not) is named but not repeated, as a trailer's
// line broken anywhere still holds its keys.
std::string shown_value(std::string_view value);
// Hex digits without separators ("1D35"); nullopt on an odd length or a non-hex digit.
std::optional<std::vector<std::uint8_t>> parse_hex(std::string_view text);
// Upper-case hex, `separator` between bytes.
std::string to_hex(const std::uint8_t* data, std::size_t size, std::string_view separator = {});
inline std::string to_hex(const std::vector<std::uint8_t>& bytes, std::string_view separator = {}) {
    return to_hex(bytes.data(), bytes.size(), separator);
}

// A file's bytes as memory, and memory as a file's bytes, copied whole.
inline std::vector<std::uint8_t> as_bytes(std::string_view text) {
    const auto* first = reinterpret_cast<const std::uint8_t*>(text.data());
    return {first, first + text.size()};
}
inline std::string as_text(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
// Whether `size` bytes from `data` are all zeros, a word at a time.
bool all_zero(const std::uint8_t* data, std::size_t size) noexcept;
inline bool all_zero(const std::vector<std::uint8_t>& bytes) noexcept { return all_zero(bytes.data(), bytes.size()); }

std::string_view trim(std::string_view text) noexcept;
// Drops a UTF-8 byte-order mark, which editors on Windows put before text files.
std::string_view without_bom(std::string_view text) noexcept;
// Splits on '\n', dropping a '\r' before it; line numbers are the index plus one.
std::vector<std::string_view> split_lines(std::string_view text);
std::optional<std::size_t> parse_decimal(std::string_view text) noexcept;

// Where each byte of memory stands in the file it was read from, so that a changed byte can be
// put back in its place.
struct Places {
    std::vector<std::size_t> at;  // one a byte of memory: its offset in the file; npos: not in it
    bool hex = false;             // two hex digits a byte, or the byte itself
    // How the format marks a byte never read, in two characters; empty when it cannot.
    std::string_view unknown;
    // A raw file holds the memory as one run: byte i at run_start + i below run_size, the bytes
    // after it not in the file. Kept as the run alone, without `at`, which would cost a word a byte.
    bool run = false;
    std::size_t run_start = 0, run_size = 0;
    // Grows by doubling: a reader puts its bytes one by one, and ends by sizing `at` to the memory.
    void put(std::size_t byte, std::size_t offset) {
        if (at.size() <= byte) at.resize(std::max(byte + 1, 2 * at.size()), std::string_view::npos);
        at[byte] = offset;
    }
    void put_run(std::size_t start, std::size_t size) noexcept { run = true, run_start = start, run_size = size; }
    // Where byte `byte` of memory stands in the file; npos where it is not in it.
    std::size_t offset(std::size_t byte) const noexcept {
        if (run) return byte < run_size ? run_start + byte : std::string_view::npos;
        return at[byte];
    }
    // Whether every byte of a memory of this size has its entry.
    bool cover(std::size_t memory_size) const noexcept { return run || at.size() == memory_size; }
};

struct Original {
    Format format;
    std::string text;
    Image image;  // as read, without this record
    Places places;
};

// The file the image came from with the bytes of memory that changed put in their places;
// nullopt when the image was not read in this format, or changed in what the places do not cover.
std::optional<std::string> patched(const Image& image, Format format);
// A change of text: `size` characters at `offset` become `text`.
struct Edit {
    std::size_t offset, size;
    std::string text;
};
// proxmark3's JSON repeats each trailer's keys and access conditions under "SectorKeys": the
// edits that bring them in line with the trailers of `now`.
void sector_key_edits(const Image& now, const Image& was, std::string_view original, std::vector<Edit>& edits);

// ---- families ----
bool is_page_family(Family family) noexcept;  // 4-byte units: page cards and the SHC1102
// ISO 14443-4 types, whose memory is the NDEF file of the Type 4 mapping.
inline bool is_files_family(Family family) noexcept {
    return cardrules::row(family).layout == cardrules::MemoryLayout::Files;
}
std::optional<cardrules::PageCardType> page_type(Family family) noexcept;
Family family_of(cardrules::PageCardType type) noexcept;
// The Classic layout of a Classic family.
std::optional<cardrules::classic::Size> classic_size(Family family) noexcept;
std::optional<Family> classic_family_of_sectors(std::size_t sectors) noexcept;
// The family that a memory of `size` bytes belongs to, settled by `hint` where the size alone
// cannot tell; nullopt when no family fits.
std::optional<Family> family_for_size(std::size_t size, std::optional<Family> hint) noexcept;
// The sizes raw memory may have, for refusals: "320, 1024, 2048 or 4096 bytes (Classic), ...".
std::string accepted_sizes(bool classic, bool pages, std::size_t unit);
// A page card whose GET_VERSION answer is known is the card it names, where the sizes agree:
// it tells an NTAG210 from an MF0UL11 of the same 20 pages.
void settle_by_version(Image& image) noexcept;

// Fills uid, atqa, sak and known the way a format without them implies: the UID from block 0 or
// pages 0 to 2, the family's ATQA and SAK, every byte known.
void derive_identity(Image& image);
std::vector<std::uint8_t> uid_from_memory(Family family, const std::vector<std::uint8_t>& memory);
// The UID the image's memory holds, `size` bytes of it for a Classic card; empty where any of its
// bytes was never read.
std::vector<std::uint8_t> known_uid_of_memory(const Image& image, std::size_t size);
// One rule for a file that names a UID and holds one in memory: see UidFrom.
void settle_uid(Image& image, UidFrom uid_from, const Source& source);
// The UID an image is written with: its own, or, where it is not known, the one its memory gives
// with the fill byte for what was never read; nullopt without a fill byte.
std::optional<std::vector<std::uint8_t>> uid_to_write(const Image& image, const WriteOptions& options);
std::string unknown_uid_refusal(const char* format);
bool valid_uid_size(std::size_t size) noexcept;

// Refuses an image that fails its card's own checks: pages 0 to 2 of a page card whose UID check
// bytes do not match, or whose first UID byte is not the maker's that its version names; a
// Classic image whose every sector trailer is zeros, which no card holds.
void check_card(const Image& image, const Source& source);
// A proxmark3 key file (the keys A then B of every sector, 6 bytes each) is no card: it is
// refused as what it is.
void refuse_key_file(std::string_view bytes, const Source& source);

// Checks what a writer relies on; throws std::invalid_argument.
void check_writable(const Image& image);
// Raw, .eml, JSON and .mct images hold memory only; an ISO 14443-4 card's UID would be lost in them.
void refuse_iso14443_4(Family family, const Source& source);
void refuse_iso14443_4(const Image& image, const char* format);
bool byte_known(const Image& image, std::size_t index) noexcept;
// Whether every byte of [first, first + count) of memory is known.
inline bool bytes_known(const Image& image, std::size_t first, std::size_t count) noexcept {
    return image.known.empty() || all_set(image.known, first, count);
}
bool all_known(const Image& image) noexcept;
std::size_t unknown_count(const Image& image) noexcept;
// The memory a format without unknown markers writes: unknown bytes become options.fill, and
// without one the image is refused (std::invalid_argument) rather than written with guesses.
std::vector<std::uint8_t> filled_memory(const Image& image, const WriteOptions& options, const char* format);

// proxmark3's page dump header (56 bytes; 48 in its older layout), read from and written to .bin
// and .eml page dumps.
struct PageExtras {
    std::vector<std::uint8_t> version, signature, tbo;
    std::vector<PageCounter> counters;
};
void apply_extras(Image& image, PageExtras extras);
// Whether a page card's image holds any of what the header keeps. Without it the header is
// left out, so that a headerless dump written back stays as it was.
bool has_page_extras(const Image& image) noexcept;
// Memory of a page card that may start with a header: the header is taken off and returned.
std::optional<PageExtras> take_page_header(std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> page_header(const Image& image, std::size_t pages);

Image read_raw(std::string_view bytes, const Source& source, std::optional<Family> hint, Places* places = nullptr);
Image read_eml(std::string_view text, const Source& source, std::optional<Family> hint, Places* places = nullptr);
Image read_proxmark_json(std::string_view text, const Source& source, std::optional<Family> hint,
                         Places* places = nullptr);
Image read_flipper_nfc(std::string_view text, const Source& source, std::optional<Family> hint,
                       Places* places = nullptr);
Image read_mct(std::string_view text, const Source& source, std::optional<Family> hint, Places* places = nullptr);
// The format a file's content shows, for files whose extension does not settle it.
std::optional<Format> sniff_format(std::string_view bytes) noexcept;
std::optional<Format> format_of_content(const std::filesystem::path& path, std::string_view bytes) noexcept;
// The whole file, or ImageError naming it.
std::string read_whole_file(const std::filesystem::path& path);
Image read_file_bytes(const std::string& bytes, const std::filesystem::path& path, const std::string& name,
                      std::optional<Family> hint, UidFrom uid_from);

std::string write_raw(const Image& image, const WriteOptions& options);
std::string write_proxmark_bin(const Image& image, const WriteOptions& options);
std::string write_eml(const Image& image, const WriteOptions& options);
std::string write_proxmark_json(const Image& image, const WriteOptions& options);
std::string write_flipper_nfc(const Image& image, const WriteOptions& options);
// Where a Flipper page file's "Pages read" ends: the first page with an unknown byte, or, with a
// fill byte for those, the end of the last page fully known.
std::size_t first_unknown_page(const Image& image) noexcept;
std::size_t last_known_page_end(const Image& image) noexcept;
std::string write_mct(const Image& image, const WriteOptions& options);

}  // namespace cardimage::detail
