// .eml images: one block (32 hex digits) or page (8 hex digits) a line, '#' starts a comment.
// A page dump may begin with proxmark3's header, as 14 lines of 4 bytes.
#include "internal.hpp"

namespace cardimage::detail {

Image read_eml(std::string_view text, const Source& source, std::optional<Family> hint, Places* places) {
    std::vector<std::uint8_t> memory;
    std::vector<std::size_t> offsets;  // of each byte's digits in the file
    std::size_t width = 0;             // hex digits a line, fixed by the first data line
    std::size_t number = 0;
    for (const std::string_view raw_line : split_lines(without_bom(text))) {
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
            source.fail(number, "wrong line width: " + std::to_string(line.size()) +
                                    " hex digits, the lines before have " + std::to_string(width));
        }
        // Digit pairs straight into memory, without a vector for each line.
        const std::size_t first = memory.size(), offset = static_cast<std::size_t>(line.data() - text.data());
        memory.resize(first + line.size() / 2);
        for (std::size_t i = 0; 2 * i < line.size(); ++i) {
            const auto byte = hex_byte(line[2 * i], line[2 * i + 1]);
            if (!byte) source.fail(number, "bad hex: " + bad_hex_digit(line));
            memory[first + i] = *byte;
            offsets.push_back(offset + 2 * i);
        }
    }
    if (width == 0) source.fail(number, "no blocks or pages");
    const bool pages = width == 8;
    std::optional<PageExtras> extras;
    auto family = family_for_size(memory.size(), hint);
    if (pages && !family) {
        extras = take_page_header(memory);
        if (extras) {
            family = family_for_size(memory.size(), hint);
            offsets.erase(offsets.begin(), offsets.end() - static_cast<std::ptrdiff_t>(memory.size()));
        }
    }
    // The width tells blocks from pages: 16 lines of blocks would be a page card's 64 bytes.
    if (family && is_page_family(*family) != pages) family.reset();
    if (!family) {
        const std::size_t units = memory.size() / (width / 2);
        source.fail(number, "wrong size: " + std::to_string(units) + (pages ? " pages" : " blocks") +
                                (hint ? std::string(" do not make a ") + family_name(*hint)
                                      : std::string(" match no card; accepted: ") +
                                            accepted_sizes(!pages, pages, width / 2) + (pages ? " pages" : " blocks")));
    }
    refuse_iso14443_4(*family, source);
    Image image;
    image.family = *family;
    image.memory = std::move(memory);
    derive_identity(image);
    if (places) {
        places->at = std::move(offsets);
        places->hex = true;
    }
    if (extras) {
        apply_extras(image, std::move(*extras));
        if (!hint) settle_by_version(image);
    }
    return image;
}

std::string write_eml(const Image& image, const WriteOptions& options) {
    refuse_iso14443_4(image, "an .eml image");
    std::vector<std::uint8_t> bytes;
    // The header keeps what a page card answers besides its pages; proxmark3 finds it by the
    // UID check bytes that follow it.
    if (has_page_extras(image)) bytes = page_header(image, image.unit_count());
    const auto memory = filled_memory(image, options, "an .eml image");
    bytes.insert(bytes.end(), memory.begin(), memory.end());
    std::string out;
    const std::size_t unit = image.unit_size();
    for (std::size_t start = 0; start < bytes.size(); start += unit) {
        if (start != 0) out += '\n';
        out += to_hex(bytes.data() + start, unit);
    }
    // No newline after the last line, as the tools that made the format write it.
    return out;
}

}  // namespace cardimage::detail
