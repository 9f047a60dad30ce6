// .eml images: one block (32 hex digits) or page (8 hex digits) a line, '#' starts a comment.
#include "internal.hpp"

namespace cardimage::detail {

Image read_eml(std::string_view text, const Source& source, std::optional<Family> hint) {
    std::vector<std::uint8_t> memory;
    std::size_t width = 0;  // hex digits a line, fixed by the first data line
    std::size_t number = 0;
    for (const std::string_view raw_line : split_lines(text)) {
        ++number;
        const std::string_view line = trim(raw_line);
        if (line.empty() || line.front() == '#') continue;
        if (width == 0) {
            if (line.size() != 32 && line.size() != 8) {
                source.fail(number, "wrong line width: " + std::to_string(line.size()) +
                                        " hex digits (a block has 32, a page 8)");
            }
            width = line.size();
        } else if (line.size() != width) {
            source.fail(number, "wrong line width: " + std::to_string(line.size()) + " hex digits, the lines before have " +
                                    std::to_string(width));
        }
        const auto bytes = parse_hex(line);
        if (!bytes) source.fail(number, "bad hex: " + std::string(line));
        memory.insert(memory.end(), bytes->begin(), bytes->end());
    }
    if (width == 0) source.fail(number, "no blocks or pages");
    const std::size_t units = memory.size() / (width / 2);
    auto family = family_for_size(memory.size(), hint);
    // The width tells blocks from pages: 16 lines of blocks would be a page card's 64 bytes.
    if (family && is_page_family(*family) != (width == 8)) family.reset();
    if (!family) {
        source.fail(number, "wrong size: " + std::to_string(units) + (width == 8 ? " pages" : " blocks") +
                                (hint ? std::string(" do not make a ") + family_name(*hint)
                                      : std::string(" match no card")));
    }
    refuse_iso14443_4(*family, source);
    Image image;
    image.family = *family;
    image.memory = std::move(memory);
    derive_identity(image);
    return image;
}

std::string write_eml(const Image& image) {
    refuse_iso14443_4(image, "an .eml image");
    std::string out;
    if (!all_known(image)) out += "# Bytes that were not read are written as 00.\n";
    const std::size_t unit = image.unit_size();
    std::vector<std::uint8_t> line(unit);
    for (std::size_t start = 0; start < image.memory.size(); start += unit) {
        for (std::size_t i = 0; i < unit; ++i) line[i] = byte_known(image, start + i) ? image.memory[start + i] : 0;
        if (start != 0) out += '\n';
        out += to_hex(line);
    }
    // No newline after the last line, as the tools that made the format write it.
    return out;
}

}  // namespace cardimage::detail
