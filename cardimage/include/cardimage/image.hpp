// Card images: the memory of one contactless card as people keep it on disk.
//
// One data model for every format, shared by the emulated reader (which loads cards from images
// and writes changes back) and by the command-line tool (which dumps cards into images and
// restores them). Nothing here talks to a reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <cardrules/card_types.hpp>
#include <cardrules/classic.hpp>
#include <cardrules/page_cards.hpp>

namespace cardimage {

// A card image's type is a row of the card rules' table of card types.
using Family = cardrules::CardType;

// Raw: the memory alone (libnfc's .mfd). ProxmarkBin: the same for a Classic card; a page card
// gets the 56-byte header of proxmark3's page dumps (version, signature, counters) before it.
// Mct: MIFARE Classic Tool's text dump.
enum class Format { Raw, Eml, ProxmarkJson, FlipperNfc, ProxmarkBin, Mct };

// A one-way counter of a page card and its tearing flag.
struct PageCounter {
    std::uint32_t value = 0;  // 24 bits
    std::uint8_t tearing = 0;
    friend bool operator==(const PageCounter&, const PageCounter&) = default;
};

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

namespace detail {
struct Original;
}  // namespace detail

// What a Flipper file holds of a DESFire-like card beyond what is emulated: the settings of the
// card and of its applications, and the applications' files, as "Key: value" lines in the order
// the file has them, so that the file written afresh keeps them. The NDEF file of the NFC Forum
// application (the Type 4 mapping) is the image's memory: its line, ndef_line, holds the key alone and
// is written with the memory.
struct NativeApplications {
    std::vector<std::string> lines;
    std::size_t ndef_line = std::string::npos;  // npos: the file holds no NDEF application
    std::size_t other_applications = 0;         // applications besides the NDEF one, not emulated
    friend bool operator==(const NativeApplications&, const NativeApplications&) = default;
};

struct Image {
    Family family = Family::Classic1K;
    std::vector<std::uint8_t> uid;     // 4, 7 or 10 bytes, in the order they travel; empty when not
                                       // known (block 0 never read, and the file names none)
    std::uint16_t atqa = 0;            // as a number: 0x0004 for a 1K
    std::uint8_t sak = 0;              // the final SAK
    std::vector<std::uint8_t> memory;  // blocks (16 bytes) or pages (4 bytes) from 0
    std::vector<bool> known;           // one flag per byte of memory; false = not read ("??");
                                       // left empty, every byte counts as known
    std::vector<std::uint8_t> ats;     // ISO 14443-4 cards: the ATS, length byte first; empty =
                                       // default_ats(family)
    std::string origin;                // the program that wrote the image, where the format
                                       // records it (the JSON "Created"); empty = this library

    // What a page card answers besides its pages, where the image holds it; empty = not known.
    std::vector<std::uint8_t> version;    // GET_VERSION, 8 bytes
    std::vector<std::uint8_t> signature;  // READ_SIG, 32 bytes
    std::vector<PageCounter> counters;    // counters 0 to 2
    std::vector<std::uint8_t> tbo;        // proxmark3's TBO_0 (2 bytes) then TBO_1 (1 byte)
    // A DESFire-like card's applications, where a Flipper file held them.
    NativeApplications applications;

    // The file the image was read from, as it was: written back in the same format, the file
    // changes only in the bytes of memory that changed, and keeps all else it holds (headers,
    // comments, metadata of the program that made it). Null for an image made in memory.
    std::shared_ptr<const detail::Original> original;

    std::size_t unit_size() const noexcept;   // 16 for Classic, 4 for page cards
    std::size_t unit_count() const noexcept;  // blocks or pages
    bool is_classic() const noexcept;
    bool is_page_card() const noexcept;  // Ultralight and NTAG pages; not the SHC1102
};

// Facts about a family: memory size, default ATQA and SAK, page or block size.
std::size_t memory_size(Family family) noexcept;
std::uint16_t default_atqa(Family family) noexcept;
std::uint8_t default_sak(Family family) noexcept;
const char* family_name(Family family) noexcept;
// The page card a family stands for: its geometry is cardrules::geometry(*page_card_type(f)).
std::optional<cardrules::PageCardType> page_card_type(Family family) noexcept;
Family page_card_family(cardrules::PageCardType type) noexcept;
// The family of a Classic card of this size.
Family classic_family(cardrules::classic::Size size) noexcept;
// The ATS an ISO 14443-4 card of this family answers when its image holds none; empty for the
// families that do not speak ISO 14443-4.
std::vector<std::uint8_t> default_ats(Family family);

// Classic geometry.
std::size_t sector_count(Family family) noexcept;
std::size_t first_block_of_sector(std::size_t sector) noexcept;
std::size_t blocks_in_sector(std::size_t sector) noexcept;
std::size_t trailer_of_sector(std::size_t sector) noexcept;

// The format from a file's extension: .mfd raw, .bin proxmark3 binary, .dump raw (or MIFARE
// Classic Tool text, told by its content when loading), .eml, .json, .nfc, .mct.
std::optional<Format> format_for(const std::filesystem::path& path);
// The format a file is read as, by its content whatever its extension: a text format by its
// first line, anything else as raw memory (Chameleon and proxmark3 page layouts included); the
// extension only tells a proxmark3 .bin from a raw image. nullopt for an empty file of no known
// extension. Writing a changed card back uses the same format, so that the file keeps its layout.
std::optional<Format> format_of_file(const std::filesystem::path& path);
// The format a name such as "nfc" or "mct" stands for (the tool's --format); nullopt if none.
std::optional<Format> format_named(std::string_view name);
const char* format_name(Format format) noexcept;
// The extensions format_for() knows, for messages: ".mfd, .bin, .dump, .eml, .json, .nfc or .mct".
std::string extensions_text();
// Every name format_named() takes, for the choices of a command line.
std::vector<std::string> format_names();

// Loads an image. `hint` settles what a raw file cannot say by its size alone (a 64-byte raw file
// is an Ultralight unless the hint says Shc1102). Throws ImageError, also for a file that fails
// its card's own checks (UID check bytes, the maker's byte, trailers of zeros) and for a
// proxmark3 key file, which is named as one.
// Which UID an image takes where its file names one (the UID line of .nfc and JSON) and its
// memory holds another (block 0 of a Classic card, pages 0 to 2 of a page card): by default
// neither, and the file is refused naming both. Memory takes what the card's memory holds; File
// takes the file's UID and puts it into the memory, with its check bytes.
enum class UidFrom { Agree, Memory, File };

Image load(const std::filesystem::path& path, std::optional<Family> hint = std::nullopt,
           UidFrom uid_from = UidFrom::Agree);
// The same, in the format given rather than the one the file's name and content show.
Image load(const std::filesystem::path& path, Format format, std::optional<Family> hint = std::nullopt,
           UidFrom uid_from = UidFrom::Agree);
// A file to be written back in its own format, read once: that format, as format_of_file() tells
// it, and the image as load() reads it, when the format is known (nullopt in both otherwise).
// Throws as load() does.
struct FoundImage {
    std::optional<Format> format;
    std::optional<Image> image;
};
FoundImage load_found(const std::filesystem::path& path, std::optional<Family> hint = std::nullopt,
                      UidFrom uid_from = UidFrom::Agree);

struct WriteOptions {
    // Formats that cannot mark an unknown byte (raw, .bin, .eml, JSON, and .nfc pages before the
    // last one read) refuse an image that has one, unless given a byte to write in its place.
    std::optional<std::uint8_t> fill;
    // An image read from a file and written in that file's format changes in it only the bytes
    // of memory that changed (the UID, ATQA, SAK and page card extras unchanged); false writes
    // the format afresh, as a conversion does.
    bool keep_file = true;
};

// Writes an image atomically: a temporary file beside the target, flushed, then renamed over it,
// so that a crash leaves either the old or the new file. Unknown bytes are written as the format
// marks them ("??" in .nfc, '-' in .mct) or as options.fill. Throws std::invalid_argument for an
// image the format cannot hold, std::runtime_error on I/O failure.
void save(const Image& image, const std::filesystem::path& path, Format format, const WriteOptions& options = {});

// Text forms, for tests and for the tool's stdout.
std::string to_text(const Image& image, Format format, const WriteOptions& options = {});

// What writing the image in this format would not keep (the signature and counters of a page card
// in a raw file, a UID that block 0 does not hold, ...), one sentence each; empty when nothing.
std::vector<std::string> losses(const Image& image, Format format);
Image from_text(const std::string& text, Format format, const std::string& file_name,
                std::optional<Family> hint = std::nullopt, UidFrom uid_from = UidFrom::Agree);

}  // namespace cardimage
