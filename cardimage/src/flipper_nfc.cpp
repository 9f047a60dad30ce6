// Flipper-style .nfc images, version 4: "Key: value" lines, '#' comments, hex bytes separated by
// spaces, "??" for a byte that was not read.
#include "internal.hpp"

#include <algorithm>
#include <map>

namespace cardimage::detail {

namespace {

constexpr const char* kFileType = "Flipper NFC device";
constexpr const char* kClassic = "Mifare Classic";
constexpr const char* kPages = "NTAG/Ultralight";
constexpr const char* kIso4 = "ISO14443-4A";
// This library's own addition for ISO 14443-4 cards, whose NDEF file the format has no place
// for: other readers skip keys they do not know.
constexpr const char* kNdefPrefix = "NDEF block ";

struct Entry {
    std::string value;
    std::size_t line;
};

struct Document {
    std::map<std::string, Entry, std::less<>> keys;
    std::map<std::size_t, Entry> units;  // "Block N" or "Page N"
    std::size_t last_line = 0;
};

Document parse_lines(std::string_view text, const Source& source, std::string_view unit_prefix) {
    Document doc;
    for (const std::string_view raw_line : split_lines(text)) {
        ++doc.last_line;
        const std::string_view line = trim(raw_line);
        if (line.empty() || line.front() == '#') continue;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) source.fail(doc.last_line, "expected \"key: value\"");
        const std::string key(trim(line.substr(0, colon)));
        Entry entry{std::string(trim(line.substr(colon + 1))), doc.last_line};
        if (!unit_prefix.empty() && key.rfind(unit_prefix, 0) == 0) {
            const auto number = parse_decimal(std::string_view(key).substr(unit_prefix.size()));
            if (!number) source.fail(doc.last_line, "bad number in \"" + key + "\"");
            if (!doc.units.emplace(*number, std::move(entry)).second) {
                source.fail(doc.last_line, "duplicate " + key);
            }
        } else if (!doc.keys.emplace(key, std::move(entry)).second) {
            source.fail(doc.last_line, "duplicate key " + key);
        }
    }
    return doc;
}

const Entry& required(const Document& doc, std::string_view key, const Source& source) {
    const auto it = doc.keys.find(key);
    if (it == doc.keys.end()) source.fail(doc.last_line, "missing required key " + std::string(key));
    return it->second;
}

// Hex bytes separated by spaces; "??" leaves a byte unknown when `unknown` is given.
std::vector<std::uint8_t> hex_bytes(const Entry& entry, std::string_view what, std::size_t size,
                                    const Source& source, std::vector<bool>* unknown = nullptr) {
    std::vector<std::uint8_t> bytes;
    std::string_view rest = entry.value;
    while (!rest.empty()) {
        const auto end = rest.find(' ');
        const std::string_view token = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : trim(rest.substr(end + 1));
        if (token.size() != 2) source.fail(entry.line, "bad hex in " + std::string(what) + ": " + std::string(token));
        if (unknown && token == "??") {
            unknown->push_back(true);
            bytes.push_back(0);
            continue;
        }
        const auto byte = hex_byte(token[0], token[1]);
        if (!byte) source.fail(entry.line, "bad hex in " + std::string(what) + ": " + std::string(token));
        if (unknown) unknown->push_back(false);
        bytes.push_back(*byte);
    }
    if (size != 0 && bytes.size() != size) {
        source.fail(entry.line, std::string(what) + " has " + std::to_string(bytes.size()) + " bytes, not " +
                                    std::to_string(size));
    }
    return bytes;
}

// Fills memory from numbered lines 0..count-1, each `unit` bytes.
void read_units(Image& image, const Document& doc, std::string_view name, const Source& source) {
    const std::size_t unit = image.unit_size();
    const std::size_t count = image.memory.size() / unit;
    for (const auto& [number, entry] : doc.units) {
        if (number >= count) {
            source.fail(entry.line, std::string(name) + " " + std::to_string(number) + " is past the last of " +
                                        std::to_string(count));
        }
        std::vector<bool> unknown;
        const auto bytes = hex_bytes(entry, std::string(name) + " " + std::to_string(number), unit, source, &unknown);
        for (std::size_t i = 0; i < unit; ++i) {
            image.memory[number * unit + i] = bytes[i];
            image.known[number * unit + i] = !unknown[i];
        }
    }
    for (std::size_t number = 0; number < count; ++number) {
        if (doc.units.count(number) == 0) source.fail(doc.last_line, "missing " + std::string(name) + " " + std::to_string(number));
    }
}

// The NDEF file has the length the emulated card gave it: 16 bytes a line, the last one shorter.
void read_ndef(Image& image, const Document& doc, const Source& source) {
    image.memory.clear();
    image.known.clear();
    std::size_t expected = 0;
    for (const auto& [number, entry] : doc.units) {
        if (number != expected) source.fail(entry.line, "missing NDEF block " + std::to_string(expected));
        if (image.memory.size() % 16 != 0) source.fail(entry.line, "only the last NDEF block may be short");
        std::vector<bool> unknown;
        const auto bytes = hex_bytes(entry, "NDEF block " + std::to_string(number), 0, source, &unknown);
        if (bytes.empty() || bytes.size() > 16) source.fail(entry.line, "an NDEF block has 1 to 16 bytes");
        image.memory.insert(image.memory.end(), bytes.begin(), bytes.end());
        for (const bool u : unknown) image.known.push_back(!u);
        ++expected;
    }
    if (image.memory.size() < 2 || image.memory.size() > kMaxNdefFile) {
        source.fail(doc.last_line, "an NDEF file has 2 to " + std::to_string(kMaxNdefFile) + " bytes");
    }
}

std::optional<Family> classic_family(std::string_view type) {
    if (type == "MINI") return Family::ClassicMini;
    if (type == "1K") return Family::Classic1K;
    if (type == "4K") return Family::Classic4K;
    return std::nullopt;
}

const char* classic_type(Family family) {
    switch (family) {
    case Family::ClassicMini: return "MINI";
    case Family::Classic4K: return "4K";
    default: return "1K";
    }
}

const char* page_type(Family family) {
    switch (family) {
    case Family::Ntag213: return "NTAG213";
    case Family::Ntag215: return "NTAG215";
    default: return "Mifare Ultralight";
    }
}

std::string device_type_of(std::string_view text) {
    for (const std::string_view line : split_lines(text)) {
        const std::string_view t = trim(line);
        if (t.rfind("Device type:", 0) == 0) return std::string(trim(t.substr(12)));
    }
    return {};
}

void line(std::string& out, std::string_view key, std::string_view value) {
    out.append(key).append(": ").append(value).append("\n");
}

std::string hex_or_unknown(const Image& image, std::size_t start, std::size_t size) {
    std::string out;
    for (std::size_t i = start; i < start + size; ++i) {
        if (i != start) out += ' ';
        out += byte_known(image, i) ? to_hex(&image.memory[i], 1) : std::string("??");
    }
    return out;
}

}  // namespace

Image read_flipper_nfc(std::string_view text, const Source& source, std::optional<Family> hint) {
    const std::string device = device_type_of(text);
    const char* unit_prefix = device == kClassic ? "Block " : device == kPages ? "Page " : kNdefPrefix;
    const Document doc = parse_lines(text, source, unit_prefix);

    const Entry& file_type = required(doc, "Filetype", source);
    if (file_type.value != kFileType) source.fail(file_type.line, "not an NFC device file: " + file_type.value);
    const Entry& version = required(doc, "Version", source);
    if (version.value != "4") source.fail(version.line, "unsupported version " + version.value + " (expected 4)");
    const Entry& device_entry = required(doc, "Device type", source);

    Image image;
    if (device == kClassic) {
        const Entry& type = required(doc, "Mifare Classic type", source);
        const auto family = classic_family(type.value);
        if (!family) source.fail(type.line, "unknown Mifare Classic type " + type.value);
        if (hint && *hint != *family) source.fail(type.line, std::string("not a ") + family_name(*hint));
        image.family = *family;
        required(doc, "Data format version", source);
    } else if (device == kPages) {
        required(doc, "Data format version", source);
        const Entry& total = required(doc, "Pages total", source);
        const auto pages = parse_decimal(total.value);
        if (!pages) source.fail(total.line, "bad number in Pages total: " + total.value);
        const auto family = family_for_size(*pages * 4, hint);
        if (!family || !is_page_family(*family)) {
            source.fail(total.line, "wrong size: " + total.value + " pages" +
                                        (hint ? std::string(" do not make a ") + family_name(*hint)
                                              : std::string(" match no card (16, 45 or 135)")));
        }
        image.family = *family;
    } else if (device == kIso4) {
        image.family = Family::Iso14443_4;
    } else {
        source.fail(device_entry.line, "unknown device type " + device_entry.value);
    }

    image.memory.assign(memory_size(image.family), 0);
    image.known.assign(image.memory.size(), false);
    const Entry& uid = required(doc, "UID", source);
    image.uid = hex_bytes(uid, "UID", 0, source);
    if (image.uid.size() != 4 && image.uid.size() != 7) source.fail(uid.line, "a UID has 4 or 7 bytes");
    const auto atqa = hex_bytes(required(doc, "ATQA", source), "ATQA", 2, source);
    image.atqa = static_cast<std::uint16_t>(atqa[0] << 8 | atqa[1]);
    image.sak = hex_bytes(required(doc, "SAK", source), "SAK", 1, source)[0];

    if (image.family == Family::Iso14443_4) {
        if (const auto ats = doc.keys.find("ATS"); ats != doc.keys.end()) {
            image.ats = hex_bytes(ats->second, "ATS", 0, source);
            if (image.ats.empty() || image.ats[0] != image.ats.size()) {
                source.fail(ats->second.line, "the ATS length byte does not match its length");
            }
        }
        // The NDEF file is optional: a file made elsewhere holds none, and the card then starts
        // with unknown (empty) memory.
        if (!doc.units.empty()) read_ndef(image, doc, source);
        return image;
    }
    // Only the UID tells an SHC1102 (4 bytes) from an Ultralight (7) of the same size.
    if (image.family == Family::Ultralight && image.uid.size() == 4 && !hint) image.family = Family::Shc1102;
    read_units(image, doc, image.is_classic() ? "Block" : "Page", source);
    if (!image.is_classic()) {
        // Pages past "Pages read" were never read from the card.
        if (const auto read = doc.keys.find("Pages read"); read != doc.keys.end()) {
            const auto pages = parse_decimal(read->second.value);
            if (!pages || *pages > image.unit_count()) source.fail(read->second.line, "bad Pages read: " + read->second.value);
            for (std::size_t i = *pages * 4; i < image.known.size(); ++i) image.known[i] = false;
        }
    }
    return image;
}

std::string write_flipper_nfc(const Image& image) {
    const char* device = image.is_classic() ? kClassic : image.family == Family::Iso14443_4 ? kIso4 : kPages;
    std::string out;
    line(out, "Filetype", kFileType);
    line(out, "Version", "4");
    out += "# Device type can be ISO14443-3A, ISO14443-3B, ISO14443-4A, NTAG/Ultralight, Mifare Classic, Mifare DESFire\n";
    line(out, "Device type", device);
    out += "# UID is common for all formats\n";
    line(out, "UID", to_hex(image.uid, " "));
    out += "# ISO14443-3A specific data\n";
    const std::uint8_t atqa[2] = {static_cast<std::uint8_t>(image.atqa >> 8), static_cast<std::uint8_t>(image.atqa & 0xFF)};
    line(out, "ATQA", to_hex(atqa, 2, " "));
    line(out, "SAK", to_hex(&image.sak, 1));

    if (image.is_classic()) {
        out += "# Mifare Classic specific data\n";
        line(out, "Mifare Classic type", classic_type(image.family));
        line(out, "Data format version", "2");
        out += "# Mifare Classic blocks, '?" "?' means unknown data\n";
        for (std::size_t block = 0; block < image.unit_count(); ++block) {
            line(out, "Block " + std::to_string(block), hex_or_unknown(image, block * 16, 16));
        }
        return out;
    }
    if (image.family == Family::Iso14443_4) {
        out += "# ISO14443-4A specific data\n";
        line(out, "ATS", to_hex(image.ats.empty() ? default_ats(image.family) : image.ats, " "));
        const bool nothing_known =
            !image.known.empty() && std::none_of(image.known.begin(), image.known.end(), [](bool k) { return k; });
        if (nothing_known) return out;
        out += "# NDEF file of the emulated card, '?" "?' means unknown data\n";
        for (std::size_t start = 0; start < image.memory.size(); start += 16) {
            line(out, kNdefPrefix + std::to_string(start / 16),
                 hex_or_unknown(image, start, std::min<std::size_t>(16, image.memory.size() - start)));
        }
        return out;
    }

    // Page lines carry no unknown marker; "Pages read" says where the pages that were read end.
    const auto page_known = [&image](std::size_t page) {
        for (std::size_t i = 0; i < 4; ++i) {
            if (!byte_known(image, page * 4 + i)) return false;
        }
        return true;
    };
    std::size_t pages_read = 0;
    while (pages_read < image.unit_count() && page_known(pages_read)) ++pages_read;
    out += "# NTAG/Ultralight specific data\n";
    line(out, "Data format version", "2");
    line(out, "NTAG/Ultralight type", page_type(image.family));
    out += "# Not kept in this image: signature, version and counters below are zeros\n";
    line(out, "Signature", to_hex(std::vector<std::uint8_t>(32, 0), " "));
    line(out, "Mifare version", to_hex(std::vector<std::uint8_t>(8, 0), " "));
    for (int counter = 0; counter < 3; ++counter) {
        line(out, "Counter " + std::to_string(counter), "0");
        line(out, "Tearing " + std::to_string(counter), "00");
    }
    line(out, "Pages total", std::to_string(image.unit_count()));
    line(out, "Pages read", std::to_string(pages_read));
    for (std::size_t page = 0; page < image.unit_count(); ++page) {
        std::uint8_t bytes[4];
        for (std::size_t i = 0; i < 4; ++i) bytes[i] = byte_known(image, page * 4 + i) ? image.memory[page * 4 + i] : 0;
        line(out, "Page " + std::to_string(page), to_hex(bytes, 4, " "));
    }
    return out;
}

}  // namespace cardimage::detail
