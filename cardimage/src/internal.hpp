// Pieces shared by the format readers and writers; not part of the public interface.
#pragma once

#include "cardimage/image.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cardimage::detail {

// Where a reader is in its input, so that every refusal names the same file and line.
// An ISO 14443-4 card's NDEF file may have any length up to this; memory_size() gives the usual one.
inline constexpr std::size_t kMaxNdefFile = 0x7FFF;

struct Source {
    const std::string& file;
    [[noreturn]] void fail(std::size_t line, const std::string& reason) const;
};

std::optional<std::uint8_t> hex_byte(char high, char low) noexcept;
// Hex digits without separators ("1D35"); nullopt on an odd length or a non-hex digit.
std::optional<std::vector<std::uint8_t>> parse_hex(std::string_view text);
// Upper-case hex, `separator` between bytes.
std::string to_hex(const std::uint8_t* data, std::size_t size, std::string_view separator = {});
inline std::string to_hex(const std::vector<std::uint8_t>& bytes, std::string_view separator = {}) {
    return to_hex(bytes.data(), bytes.size(), separator);
}

std::string_view trim(std::string_view text) noexcept;
// Splits on '\n', dropping a '\r' before it; line numbers are the index plus one.
std::vector<std::string_view> split_lines(std::string_view text);
std::optional<std::size_t> parse_decimal(std::string_view text) noexcept;

// The family that a memory of `size` bytes belongs to, settled by `hint` where the size alone
// cannot tell; nullopt when no family fits.
std::optional<Family> family_for_size(std::size_t size, std::optional<Family> hint) noexcept;
bool is_page_family(Family family) noexcept;

// Fills uid, atqa, sak and known the way a format without them implies: the UID from block 0 or
// pages 0 to 2, the family's ATQA and SAK, every byte known.
void derive_identity(Image& image);
std::vector<std::uint8_t> uid_from_memory(Family family, const std::vector<std::uint8_t>& memory);

// Checks what a writer relies on; throws std::invalid_argument.
void check_writable(const Image& image);
// Raw, .eml and JSON images hold memory only; an ISO 14443-4 card's UID would be lost in them.
void refuse_iso14443_4(Family family, const Source& source);
void refuse_iso14443_4(const Image& image, const char* format);
bool byte_known(const Image& image, std::size_t index) noexcept;
bool all_known(const Image& image) noexcept;

Image read_raw(std::string_view bytes, const Source& source, std::optional<Family> hint);
Image read_eml(std::string_view text, const Source& source, std::optional<Family> hint);
Image read_proxmark_json(std::string_view text, const Source& source, std::optional<Family> hint);
Image read_flipper_nfc(std::string_view text, const Source& source, std::optional<Family> hint);

std::string write_raw(const Image& image);
std::string write_eml(const Image& image);
std::string write_proxmark_json(const Image& image);
std::string write_flipper_nfc(const Image& image);

}  // namespace cardimage::detail
