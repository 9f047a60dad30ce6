// MIFARE Classic Tool's text dumps (.mct, and .dump from its older versions): "+Sector: N"
// before each sector's blocks, one block of 32 hex digits a line, "--" for a byte that was not
// read, and a line starting with '*' for a sector of which nothing was read.
#include "internal.hpp"

#include <cardrules/card_types.hpp>

#include <algorithm>
#include <map>

namespace cardimage::detail {

namespace {

constexpr std::string_view kSectorHeader = "+Sector:";
constexpr std::string_view kDeadSector = "*No keys found or dead sector";

struct SectorLines {
    std::size_t line;
    bool unreadable = false;
    std::vector<std::pair<std::string_view, std::size_t>> blocks;  // text and line number
};

std::map<std::size_t, SectorLines> parse_sectors(std::string_view text, const Source& source) {
    std::map<std::size_t, SectorLines> sectors;
    SectorLines* current = nullptr;
    std::size_t number = 0;
    for (const std::string_view raw_line : split_lines(text)) {
        ++number;
        const std::string_view line = trim(raw_line);
        if (line.empty()) continue;
        if (line.substr(0, kSectorHeader.size()) == kSectorHeader) {
            const auto sector = parse_decimal(trim(line.substr(kSectorHeader.size())));
            if (!sector || *sector >= 40) source.fail(number, "bad sector number: " + shown_value(line));
            const auto [it, fresh] = sectors.emplace(*sector, SectorLines{number, false, {}});
            if (!fresh) source.fail(number, "duplicate sector " + std::to_string(*sector));
            current = &it->second;
            continue;
        }
        if (!current) source.fail(number, "a block before the first \"+Sector: N\" line");
        if (line.front() == '*') {
            current->unreadable = true;
            continue;
        }
        current->blocks.emplace_back(line, number);
    }
    if (sectors.empty()) source.fail(number, "no \"+Sector: N\" line");
    return sectors;
}

Family family_of_sectors(const std::map<std::size_t, SectorLines>& sectors) {
    const std::size_t last = sectors.rbegin()->first;
    if (last == 4 && sectors.size() == 5) return Family::ClassicMini;
    if (last < 16) return Family::Classic1K;
    if (last < 32) return Family::Classic2K;
    return Family::Classic4K;
}

void read_block(Image& image, std::size_t block, std::string_view text, std::size_t line, const Source& source,
                std::size_t offset, Places* places) {
    if (text.size() != 32) {
        source.fail(line, "a block has 32 hex digits, not " + std::to_string(text.size()));
    }
    for (std::size_t i = 0; i < 16; ++i) {
        const char high = text[2 * i], low = text[2 * i + 1];
        const std::size_t at = block * 16 + i;
        if (places) places->put(at, offset + 2 * i);
        if (high == '-' && low == '-') continue;  // not read
        const auto byte = hex_byte(high, low);
        if (!byte) source.fail(line, "bad hex: byte " + std::to_string(i + 1) + " is neither two hex digits nor --");
        image.memory[at] = *byte;
        image.known[at] = true;
    }
}

}  // namespace

Image read_mct(std::string_view text, const Source& source, std::optional<Family> hint, Places* places) {
    const auto sectors = parse_sectors(without_bom(text), source);
    Image image;
    image.family = hint ? *hint : family_of_sectors(sectors);
    if (!cardrules::row(image.family).mct)
        source.fail(0,
                    std::string("a MIFARE Classic Tool dump holds a Classic card, not a ") + family_name(image.family));
    image.memory.assign(memory_size(image.family), 0);
    for (const auto& [sector, lines] : sectors) {
        if (sector >= sector_count(image.family)) {
            source.fail(lines.line,
                        "sector " + std::to_string(sector) + " is past the last of a " + family_name(image.family));
        }
    }
    derive_identity(image);
    image.known.assign(image.memory.size(), false);
    for (const auto& [sector, lines] : sectors) {
        if (lines.unreadable && lines.blocks.empty()) continue;
        if (lines.blocks.size() != blocks_in_sector(sector)) {
            source.fail(lines.line, "sector " + std::to_string(sector) + " has " + std::to_string(lines.blocks.size()) +
                                        " blocks, not " + std::to_string(blocks_in_sector(sector)));
        }
        for (std::size_t i = 0; i < lines.blocks.size(); ++i) {
            const std::string_view block = lines.blocks[i].first;
            read_block(image, first_block_of_sector(sector) + i, block, lines.blocks[i].second, source,
                       static_cast<std::size_t>(block.data() - text.data()), places);
        }
    }
    if (places) {
        places->at.resize(image.memory.size(), std::string_view::npos);
        places->hex = true;
        places->unknown = "--";
    }
    // The dump says nothing about the card but its memory: the UID is the one block 0 holds, and
    // not known where block 0 was never read.
    image.uid = known_uid_of_memory(image, 4);
    return image;
}

std::string write_mct(const Image& image, const WriteOptions&) {
    if (!cardrules::row(image.family).mct) {
        throw std::invalid_argument(std::string("a MIFARE Classic Tool dump holds only Classic cards, not a ") +
                                    family_name(image.family));
    }
    std::string out;
    for (std::size_t sector = 0; sector < sector_count(image.family); ++sector) {
        if (sector != 0) out += '\n';
        out += "+Sector: " + std::to_string(sector);
        const std::size_t first = first_block_of_sector(sector);
        // A sector of which nothing was read is one line, as MIFARE Classic Tool writes it.
        const std::size_t start = first * 16, end = (first + blocks_in_sector(sector)) * 16;
        bool any_known = false;
        for (std::size_t i = start; i < end && !any_known; ++i) any_known = byte_known(image, i);
        if (!any_known) {
            out += "\n";
            out += kDeadSector;
            continue;
        }
        for (std::size_t block = first; block < first + blocks_in_sector(sector); ++block) {
            out += '\n';
            if (bytes_known(image, block * 16, 16)) {
                out += to_hex(image.memory.data() + block * 16, 16);
                continue;
            }
            for (std::size_t i = block * 16; i < block * 16 + 16; ++i) {
                out += byte_known(image, i) ? to_hex(&image.memory[i], 1) : std::string("--");
            }
        }
    }
    return out;
}

}  // namespace cardimage::detail
