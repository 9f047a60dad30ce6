// Card images: the memory of one contactless card as people keep it on disk.
//
// One data model for every format, shared by the emulated reader (which loads cards from images
// and writes changes back) and by the command-line tool (which dumps cards into images and
// restores them). Nothing here talks to a reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace cardimage {

enum class Family {
    ClassicMini,  // 5 sectors of 4 blocks, 320 bytes
    Classic1K,    // 16 sectors of 4 blocks, 1024 bytes
    Classic4K,    // 32 sectors of 4 blocks then 8 of 16, 4096 bytes
    Ultralight,   // 16 pages of 4 bytes
    Ntag213,      // 45 pages
    Ntag215,      // 135 pages
    Shc1102,      // 16 pages, 4-byte UID
    Iso14443_4,   // a Type 4 Tag; memory holds the NDEF file (2-byte length, then the message)
};

enum class Format { Raw, Eml, ProxmarkJson, FlipperNfc };

// Raised by load() for anything it cannot take: names the file, the line (0 where lines do not
// apply, as in raw images) and the reason, in what() as "FILE:LINE: REASON".
class ImageError : public std::runtime_error {
public:
    ImageError(std::string file, std::size_t line, std::string reason);
    const std::string& file() const noexcept { return file_; }
    std::size_t line() const noexcept { return line_; }
    const std::string& reason() const noexcept { return reason_; }

private:
    std::string file_;
    std::size_t line_;
    std::string reason_;
};

struct Image {
    Family family = Family::Classic1K;
    std::vector<std::uint8_t> uid;     // 4 or 7 bytes, in the order they travel
    std::uint16_t atqa = 0;            // as a number: 0x0004 for a 1K
    std::uint8_t sak = 0;              // the final SAK
    std::vector<std::uint8_t> memory;  // blocks (16 bytes) or pages (4 bytes) from 0
    std::vector<bool> known;           // one flag per byte of memory; false = not read ("??");
                                       // left empty, every byte counts as known
    std::vector<std::uint8_t> ats;     // ISO 14443-4 cards: the ATS, length byte first; empty =
                                       // default_ats(family)
    std::string origin;                // the program that wrote the image, where the format
                                       // records it (the JSON "Created"); empty = this library

    std::size_t unit_size() const noexcept;   // 16 for Classic, 4 for page cards
    std::size_t unit_count() const noexcept;  // blocks or pages
    bool is_classic() const noexcept;
};

// Facts about a family: memory size, default ATQA and SAK, page or block size.
std::size_t memory_size(Family family) noexcept;
std::uint16_t default_atqa(Family family) noexcept;
std::uint8_t default_sak(Family family) noexcept;
const char* family_name(Family family) noexcept;
// The ATS an ISO 14443-4 card of this family answers when its image holds none; empty for the
// families that do not speak ISO 14443-4.
std::vector<std::uint8_t> default_ats(Family family);

// Classic geometry.
std::size_t sector_count(Family family) noexcept;
std::size_t first_block_of_sector(std::size_t sector) noexcept;
std::size_t blocks_in_sector(std::size_t sector) noexcept;
std::size_t trailer_of_sector(std::size_t sector) noexcept;

// The format from a file's extension: .mfd/.bin/.dump raw, .eml, .json, .nfc.
std::optional<Format> format_for(const std::filesystem::path& path);

// Loads an image. `hint` settles what a raw file cannot say by its size alone (a 64-byte raw file
// is an Ultralight unless the hint says Shc1102). Throws ImageError.
Image load(const std::filesystem::path& path, std::optional<Family> hint = std::nullopt);

// Writes an image atomically: a temporary file beside the target, flushed, then renamed over it,
// so that a crash leaves either the old or the new file. Unknown bytes are written as the format
// allows ("??" in .nfc, zeros in raw). Throws std::runtime_error on I/O failure.
void save(const Image& image, const std::filesystem::path& path, Format format);

// Text forms, for tests and for the tool's stdout.
std::string to_text(const Image& image, Format format);
Image from_text(const std::string& text, Format format, const std::string& file_name,
                std::optional<Family> hint = std::nullopt);

}  // namespace cardimage
