// Which format a file is in, and the one place that sends each format to its reader and writer.
#include "internal.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <stdexcept>

namespace cardimage {

namespace {

// Each format's name and the extensions that stand for it. A .dump is raw memory from libnfc's
// tools, or the text of older MIFARE Classic Tool versions, which its content tells apart.
struct FormatName {
    Format format;
    const char* name;
    std::array<const char*, 2> extensions;
};

constexpr std::array<FormatName, 6> kFormatNames{{
    {Format::Raw, "raw", {".mfd", ".dump"}},
    {Format::ProxmarkBin, "bin", {".bin", nullptr}},
    {Format::Eml, "eml", {".eml", nullptr}},
    {Format::ProxmarkJson, "json", {".json", nullptr}},
    {Format::FlipperNfc, "nfc", {".nfc", nullptr}},
    {Format::Mct, "mct", {".mct", nullptr}},
}};

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// A line of hex digits alone, as .eml files have them.
bool hex_line(std::string_view line) {
    line = detail::trim(line);
    return !line.empty() && std::all_of(line.begin(), line.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// Text as the text formats are written: no control character but tab, line feed and carriage
// return (nor a NUL, which every raw image of a real card has somewhere).
bool printable(std::string_view bytes) {
    return std::all_of(bytes.begin(), bytes.end(),
                       [](unsigned char c) { return c >= 0x20 || c == '\t' || c == '\n' || c == '\r'; });
}

}  // namespace

std::optional<Format> format_for(const std::filesystem::path& path) {
    const std::string ext = lower(path.extension().string());
    for (const auto& entry : kFormatNames) {
        for (const char* known : entry.extensions) {
            if (known && ext == known) return entry.format;
        }
    }
    return std::nullopt;
}

std::string extensions_text() {
    std::vector<std::string> all;
    for (const auto& entry : kFormatNames) {
        for (const char* known : entry.extensions) {
            if (known) all.emplace_back(known);
        }
    }
    std::string out;
    for (std::size_t i = 0; i < all.size(); ++i) out += (i == 0 ? "" : i + 1 == all.size() ? " or " : ", ") + all[i];
    return out;
}

std::optional<Format> format_named(std::string_view name) {
    for (const auto& entry : kFormatNames) {
        if (name == entry.name) return entry.format;
    }
    return std::nullopt;
}

std::vector<std::string> format_names() {
    std::vector<std::string> out;
    for (const auto& entry : kFormatNames) out.emplace_back(entry.name);
    return out;
}

const char* format_name(Format format) noexcept {
    for (const auto& entry : kFormatNames) {
        if (entry.format == format) return entry.name;
    }
    return "unknown";
}

namespace {

Image read_text(const std::string& text, Format format, const detail::Source& source, std::optional<Family> hint,
                detail::Places& places) {
    switch (format) {
        case Format::Raw:
        case Format::ProxmarkBin:
            return detail::read_raw(text, source, hint, &places);
        case Format::Eml:
            return detail::read_eml(text, source, hint, &places);
        case Format::ProxmarkJson:
            return detail::read_proxmark_json(text, source, hint, &places);
        case Format::FlipperNfc:
            return detail::read_flipper_nfc(text, source, hint, &places);
        case Format::Mct:
            return detail::read_mct(text, source, hint, &places);
    }
    source.fail(0, "unknown format");
}

bool same_identity(const Image& a, const Image& b) {
    return a.family == b.family && a.uid == b.uid && a.atqa == b.atqa && a.sak == b.sak && a.ats == b.ats &&
           a.origin == b.origin && a.version == b.version && a.signature == b.signature && a.counters == b.counters &&
           a.tbo == b.tbo && a.applications == b.applications && a.memory.size() == b.memory.size();
}

// Whether bytes [first, first + count) are known in a as they are in b.
bool same_known(const Image& a, const Image& b, std::size_t first, std::size_t count) noexcept {
    if (a.known.empty()) return b.known.empty() || all_set(b.known, first, count);
    if (b.known.empty()) return all_set(a.known, first, count);
    return same_flags(a.known, b.known, first, count);
}

// Two hex digits in the case the file used where it had letters.
std::string hex_like(std::uint8_t byte, std::string_view before) {
    std::string out = detail::to_hex(&byte, 1);
    if (std::any_of(before.begin(), before.end(), [](char c) { return c >= 'a' && c <= 'f'; }))
        std::transform(out.begin(), out.end(), out.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace

Image from_text(const std::string& text, Format format, const std::string& file_name, std::optional<Family> hint,
                UidFrom uid_from) {
    const detail::Source source{file_name};
    detail::Places places;
    Image image = read_text(text, format, source, hint, places);
    // What the file holds, before a UID taken from it is put into memory: written back, the file
    // then changes where the memory did.
    Image as_read = image;
    detail::settle_uid(image, uid_from, source);
    detail::check_card(image, source);
    if (places.cover(image.memory.size())) {
        image.original =
            std::make_shared<detail::Original>(detail::Original{format, text, std::move(as_read), std::move(places)});
    }
    return image;
}

namespace detail {

std::optional<std::string> patched(const Image& image, Format format) {
    const auto& original = image.original;
    if (!original || original->format != format || !same_identity(image, original->image)) return std::nullopt;
    const Image& was = original->image;
    const Places& places = original->places;
    std::vector<Edit> edits;
    // Most of a card is as it was read: runs that are so in flags and bytes alike are passed whole.
    constexpr std::size_t run = 64;
    const std::size_t size = image.memory.size();
    for (std::size_t first = 0; first < size; first += run) {
        const std::size_t count = std::min(run, size - first);
        if (same_known(image, was, first, count) &&
            std::memcmp(image.memory.data() + first, was.memory.data() + first, count) == 0)
            continue;
        for (std::size_t i = first; i < first + count; ++i) {
            const bool known = byte_known(image, i), known_before = byte_known(was, i);
            if (known == known_before && (!known || image.memory[i] == was.memory[i])) continue;
            const std::size_t at = places.offset(i);
            if (at == std::string_view::npos) return std::nullopt;
            if (!places.hex) {
                if (!known) return std::nullopt;
                edits.push_back({at, 1, std::string(1, static_cast<char>(image.memory[i]))});
            } else if (!known) {
                if (places.unknown.empty()) return std::nullopt;
                edits.push_back({at, 2, std::string(places.unknown)});
            } else {
                edits.push_back({at, 2, hex_like(image.memory[i], std::string_view(original->text).substr(at, 2))});
            }
        }
    }
    if (format == Format::ProxmarkJson) sector_key_edits(image, was, original->text, edits);
    std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.offset > b.offset; });
    std::string out = original->text;
    for (const Edit& edit : edits) out.replace(edit.offset, edit.size, edit.text);
    return out;
}

}  // namespace detail

std::string to_text(const Image& image, Format format, const WriteOptions& options) {
    detail::check_writable(image);
    if (options.keep_file) {
        if (auto kept = detail::patched(image, format)) return std::move(*kept);
    }
    switch (format) {
        case Format::Raw:
            return detail::write_raw(image, options);
        case Format::ProxmarkBin:
            return detail::write_proxmark_bin(image, options);
        case Format::Eml:
            return detail::write_eml(image, options);
        case Format::ProxmarkJson:
            return detail::write_proxmark_json(image, options);
        case Format::FlipperNfc:
            return detail::write_flipper_nfc(image, options);
        case Format::Mct:
            return detail::write_mct(image, options);
    }
    throw std::invalid_argument("unknown format");
}

namespace detail {

std::optional<Format> sniff_format(std::string_view bytes) noexcept {
    const std::string_view text = trim(without_bom(bytes));
    if (starts_with(text, "Filetype:")) return Format::FlipperNfc;
    if (starts_with(text, "{")) return Format::ProxmarkJson;
    if (starts_with(text, "+Sector:")) return Format::Mct;
    const auto first_line = text.substr(0, text.find('\n'));
    if (hex_line(first_line) && (trim(first_line).size() == 32 || trim(first_line).size() == 8)) return Format::Eml;
    return std::nullopt;
}

std::optional<Format> format_of_content(const std::filesystem::path& path, std::string_view bytes) noexcept {
    const auto named = format_for(path);
    // The content decides: a text format shows itself by its first line, and anything else is a
    // raw image (whose size and UID check bytes then say whether it is one). A raw image is
    // taken for text only when it is text throughout, as no card's memory is.
    const bool binary_name = named == Format::Raw || named == Format::ProxmarkBin;
    if (const auto shown = sniff_format(bytes); shown && (!binary_name || printable(bytes))) return shown;
    if (binary_name) return named;
    // A text extension on bytes that are no text, or no extension at all: raw memory.
    if (!named || !printable(bytes)) return bytes.empty() ? named : std::optional<Format>(Format::Raw);
    return named;
}

Image read_file_bytes(const std::string& bytes, const std::filesystem::path& path, const std::string& name,
                      std::optional<Family> hint, UidFrom uid_from) {
    const auto format = format_of_content(path, bytes);
    if (!format) throw ImageError(name, 0, "an empty file, not a card image");
    return from_text(bytes, *format, name, hint, uid_from);
}

}  // namespace detail

}  // namespace cardimage
