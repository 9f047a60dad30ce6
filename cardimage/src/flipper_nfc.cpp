// Flipper .nfc images, format versions 2 to 4: "Key: value" lines, '#' comments, hex bytes
// separated by spaces, "??" for a byte that was not read. Version 2 keeps the ATQA least
// significant byte first, later versions most significant first; version 4 moved the page card
// type from "Device type" into "NTAG/Ultralight type" and named the UID-only file ISO14443-3A.
#include "internal.hpp"

#include <cardrules/card_kind.hpp>

#include <algorithm>
#include <array>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

#include <cardrules/ats.hpp>
#include <cardrules/card_types.hpp>
#include <cardrules/ndef.hpp>

namespace cardimage::detail {

namespace {

using cardrules::PageCardType;

bool page_known(const Image& image, std::size_t page) noexcept {
    for (std::size_t i = 0; i < 4; ++i) {
        if (!byte_known(image, page * 4 + i)) return false;
    }
    return true;
}

constexpr const char* kFileType = "Flipper NFC device";
constexpr const char* kClassic = "Mifare Classic";
constexpr const char* kPages = "NTAG/Ultralight";
constexpr const char* kIso4 = "ISO14443-4A";
constexpr std::size_t kCurrentVersion = 4;
// This library's own addition for ISO 14443-4 cards, whose NDEF file the format has no place
// for: other readers skip keys they do not know.
constexpr const char* kNdefPrefix = "NDEF block ";

struct Entry {
    std::string_view value;  // in the text read, which outlives the document
    std::size_t line;
    std::size_t offset = 0;  // of the value in the file
};

struct Document {
    std::map<std::string, Entry, std::less<>> keys;
    std::map<std::size_t, Entry> units;  // "Block N", "Page N" or "NDEF block N"
    std::size_t last_line = 0;
};

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::string_view unit_prefix_of(std::string_view key) {
    for (const std::string_view prefix : {"Block ", "Page ", kNdefPrefix}) {
        if (starts_with(key, prefix)) return prefix;
    }
    return {};
}

Document parse_lines(std::string_view text, const char* base, const Source& source) {
    Document doc;
    std::string_view units_prefix;
    for (const std::string_view raw_line : split_lines(text)) {
        ++doc.last_line;
        const std::string_view line = trim(raw_line);
        if (line.empty() || line.front() == '#') continue;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) source.fail(doc.last_line, "expected \"key: value\"");
        const std::string key(trim(line.substr(0, colon)));
        const std::string_view value = trim(line.substr(colon + 1));
        Entry entry{value, doc.last_line, static_cast<std::size_t>(value.data() - base)};
        const std::string_view prefix = unit_prefix_of(key);
        if (!prefix.empty()) {
            if (!units_prefix.empty() && prefix != units_prefix) {
                source.fail(doc.last_line,
                            "\"" + shown_value(key) + "\" among \"" + std::string(units_prefix) + "N\" lines");
            }
            units_prefix = prefix;
            const auto number = parse_decimal(std::string_view(key).substr(prefix.size()));
            if (!number) source.fail(doc.last_line, "bad number in \"" + shown_value(key) + "\"");
            if (!doc.units.emplace(*number, std::move(entry)).second)
                source.fail(doc.last_line, "duplicate " + shown_value(key));
        } else if (!doc.keys.emplace(key, std::move(entry)).second) {
            source.fail(doc.last_line, "duplicate key " + shown_value(key));
        }
    }
    return doc;
}

const Entry* optional(const Document& doc, std::string_view key) {
    const auto it = doc.keys.find(key);
    return it == doc.keys.end() ? nullptr : &it->second;
}

const Entry& required(const Document& doc, std::string_view key, const Source& source) {
    const Entry* entry = optional(doc, key);
    if (!entry) source.fail(doc.last_line, "missing required key " + std::string(key));
    return *entry;
}

// Hex bytes separated by spaces, each handed to `put` with its offset in the file; "??" is an
// unknown byte (put as nullopt) where `unknown_allowed`. `what` names the value for a refusal,
// made only then. Returns the number of bytes.
template <typename What, typename Put>
std::size_t each_hex_byte(const Entry& entry, const What& what, bool unknown_allowed, const Source& source, Put&& put) {
    std::size_t count = 0;
    std::string_view rest = entry.value;
    while (!rest.empty()) {
        const auto end = rest.find(' ');
        const std::string_view token = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : trim(rest.substr(end + 1));
        if (token.size() != 2) source.fail(entry.line, "bad hex in " + what() + ": a byte is two hex digits");
        const std::size_t offset = entry.offset + static_cast<std::size_t>(token.data() - entry.value.data());
        if (unknown_allowed && token == "??") {
            put(count++, std::optional<std::uint8_t>{}, offset);
            continue;
        }
        const auto byte = hex_byte(token[0], token[1]);
        if (!byte) source.fail(entry.line, "bad hex in " + what() + ": " + bad_hex_digit(token));
        put(count++, byte, offset);
    }
    return count;
}

template <typename What>
void check_byte_count(const Entry& entry, const What& what, std::size_t count, std::size_t size, const Source& source) {
    if (size != 0 && count != size) {
        source.fail(entry.line, what() + " has " + std::to_string(count) + " bytes, not " + std::to_string(size));
    }
}

// Hex bytes separated by spaces; "??" leaves a byte unknown when `unknown` is given.
std::vector<std::uint8_t> hex_bytes(const Entry& entry, std::string_view what, std::size_t size, const Source& source,
                                    std::vector<bool>* unknown = nullptr, std::vector<std::size_t>* offsets = nullptr) {
    std::vector<std::uint8_t> bytes;
    const auto name = [&] { return std::string(what); };
    each_hex_byte(entry, name, unknown != nullptr, source,
                  [&](std::size_t, std::optional<std::uint8_t> byte, std::size_t offset) {
                      if (offsets) offsets->push_back(offset);
                      if (unknown) unknown->push_back(!byte);
                      bytes.push_back(byte.value_or(0));
                  });
    check_byte_count(entry, name, bytes.size(), size, source);
    return bytes;
}

std::size_t decimal(const Entry& entry, std::string_view what, const Source& source) {
    const auto value = parse_decimal(entry.value);
    if (!value) source.fail(entry.line, "bad number in " + std::string(what) + ": " + shown_value(entry.value));
    return *value;
}

// Fills memory from numbered lines; lines the file does not have stay unknown only where the
// format allows it (`all_required` false).
void read_units(Image& image, const Document& doc, std::string_view name, const Source& source, bool all_required,
                Places* places) {
    const std::size_t unit = image.unit_size();
    const std::size_t count = image.memory.size() / unit;
    for (const auto& numbered : doc.units) {
        // Named copies: clang before 16 cannot capture a structured binding in a lambda.
        const std::size_t number = numbered.first;
        const auto& entry = numbered.second;
        if (number >= count) {
            source.fail(entry.line, std::string(name) + " " + std::to_string(number) + " is past the last of " +
                                        std::to_string(count));
        }
        // Straight into memory: a line of a dump is parsed without a vector of its own.
        const auto what = [&] { return std::string(name) + " " + std::to_string(number); };
        const std::size_t first = number * unit;
        const std::size_t given = each_hex_byte(
            entry, what, true, source, [&](std::size_t i, std::optional<std::uint8_t> byte, std::size_t offset) {
                if (i >= unit) return;  // refused below, by the count
                image.memory[first + i] = byte.value_or(0);
                image.known[first + i] = byte.has_value();
                if (places) places->put(first + i, offset);
            });
        check_byte_count(entry, what, given, unit, source);
    }
    if (!all_required) return;
    for (std::size_t number = 0; number < count; ++number) {
        if (doc.units.count(number) == 0)
            source.fail(doc.last_line, "missing " + std::string(name) + " " + std::to_string(number));
    }
}

// The NDEF file has the length the emulated card gave it: 16 bytes a line, the last one shorter.
void read_ndef(Image& image, const Document& doc, const Source& source, Places* places) {
    image.memory.clear();
    image.known.clear();
    std::size_t expected = 0;
    for (const auto& [number, entry] : doc.units) {
        if (number != expected) source.fail(entry.line, "missing NDEF block " + std::to_string(expected));
        if (image.memory.size() % 16 != 0) source.fail(entry.line, "only the last NDEF block may be short");
        std::vector<bool> unknown;
        std::vector<std::size_t> offsets;
        const auto bytes = hex_bytes(entry, "NDEF block " + std::to_string(number), 0, source, &unknown, &offsets);
        if (bytes.empty() || bytes.size() > 16) source.fail(entry.line, "an NDEF block has 1 to 16 bytes");
        if (places)
            for (std::size_t i = 0; i < offsets.size(); ++i) places->put(image.memory.size() + i, offsets[i]);
        image.memory.insert(image.memory.end(), bytes.begin(), bytes.end());
        for (const bool u : unknown) image.known.push_back(!u);
        ++expected;
    }
    if (image.memory.size() < 2 || image.memory.size() > kMaxNdefFile) {
        source.fail(doc.last_line, "an NDEF file has 2 to " + std::to_string(kMaxNdefFile) + " bytes");
    }
}

// A DESFire-like card's own lines: the card's settings ("PICC ..."; its version aside, which the
// image holds) and its applications ("Application ...").
bool native_key(std::string_view key) {
    return (starts_with(key, "PICC ") && key != "PICC Version") || starts_with(key, "Application ");
}

using Aid = std::array<std::uint8_t, 3>;

// A file's data line of one application, as Flipper names it: "Application 010000 File 2".
std::string file_key(const Aid& aid, std::uint8_t number) {
    return "Application " + to_hex(aid.data(), aid.size()) + " File " + std::to_string(number);
}

// Whether the application lists the native file, by its "File IDs" line.
bool lists_file(const Document& doc, const Aid& aid, std::uint8_t number, const Source& source) {
    const Entry* ids = optional(doc, "Application " + to_hex(aid.data(), aid.size()) + " File IDs");
    if (!ids) return false;
    const auto listed = hex_bytes(*ids, "File IDs", 0, source);
    return std::find(listed.begin(), listed.end(), number) != listed.end();
}

// The data of a native file the application lists, where it was read; null otherwise.
const Entry* listed_file(const Document& doc, const Aid& aid, std::uint8_t number, const Source& source) {
    return lists_file(doc, aid, number, source) ? optional(doc, file_key(aid, number)) : nullptr;
}

// The application of the Type 4 mapping among those the file lists. Its AID is 000001, sent least
// significant byte first; written the other way round it is taken only where its first file is a
// capability container, so that an application 010000 of some other use stays one.
std::optional<Aid> ndef_application(const Document& doc, const std::vector<Aid>& aids, const Source& source) {
    constexpr Aid mapped = cardrules::ndef::desfire_ndef_application;
    if (std::find(aids.begin(), aids.end(), mapped) != aids.end()) return mapped;
    const Aid reversed{mapped[2], mapped[1], mapped[0]};
    if (std::find(aids.begin(), aids.end(), reversed) == aids.end()) return std::nullopt;
    const Entry* cc = listed_file(doc, reversed, cardrules::ndef::desfire_container_file, source);
    if (!cc) return std::nullopt;
    std::string digits;
    for (const char c : cc->value)
        if (c != ' ') digits += c;
    const auto bytes = parse_hex(digits);
    if (!bytes || !cardrules::ndef::decode_type4_container(*bytes)) return std::nullopt;
    return reversed;
}

// A file's data agrees with the size its settings give it, where they give one.
void check_file_size(const Document& doc, const std::string& key, std::size_t size, const Entry& data,
                     const Source& source) {
    const Entry* declared = optional(doc, key + " Size");
    if (declared && decimal(*declared, key + " Size", source) != size)
        source.fail(data.line, key + " holds " + std::to_string(size) + " bytes, its Size line says " +
                                   shown_value(declared->value));
}

// The NDEF file of the NDEF application, as the image's memory: the capability container (file 1)
// names it, and it is file 2. Where either was not read the card's NDEF file stays unknown (false).
// An application whose container names a file it does not hold, or whose sizes disagree, is
// refused: the card it describes could not be read as a Type 4 Tag.
bool read_ndef_application(Image& image, const Document& doc, const Aid& aid, const Source& source, Places* places) {
    namespace ndef = cardrules::ndef;
    const std::string name = "NDEF application " + to_hex(aid.data(), aid.size());
    const Entry* cc_entry = listed_file(doc, aid, ndef::desfire_container_file, source);
    if (!cc_entry) return false;
    const std::string cc_key = file_key(aid, ndef::desfire_container_file);
    std::vector<bool> unknown;
    const auto cc_bytes = hex_bytes(*cc_entry, cc_key, 0, source, &unknown);
    check_file_size(doc, cc_key, cc_bytes.size(), *cc_entry, source);
    if (std::find(unknown.begin(), unknown.end(), true) != unknown.end()) return false;
    const auto cc = ndef::decode_type4_container(cc_bytes);
    if (!cc) {
        source.fail(cc_entry->line,
                    "the capability container of the " + name + " does not decode: " + std::string(cc.error().reason));
    }
    const std::uint8_t id[2] = {static_cast<std::uint8_t>(cc->ndef_file.file_id >> 8),
                                static_cast<std::uint8_t>(cc->ndef_file.file_id & 0xFF)};
    const std::string named = "the capability container names the NDEF file " + to_hex(id, 2);
    if (cc->ndef_file.file_id != ndef::type4_ndef_file || !lists_file(doc, aid, ndef::desfire_ndef_file, source)) {
        source.fail(cc_entry->line, named + ", which the " + name + " does not hold (its NDEF file is file " +
                                        std::to_string(ndef::desfire_ndef_file) + ")");
    }
    const std::string ndef_key = file_key(aid, ndef::desfire_ndef_file);
    const Entry* data = optional(doc, ndef_key);
    if (!data) return false;
    unknown.clear();
    std::vector<std::size_t> offsets;
    auto bytes = hex_bytes(*data, ndef_key, 0, source, &unknown, &offsets);
    check_file_size(doc, ndef_key, bytes.size(), *data, source);
    if (bytes.size() != cc->ndef_file.max_size) {
        source.fail(data->line, ndef_key + " holds " + std::to_string(bytes.size()) +
                                    " bytes, the capability container gives the NDEF file " +
                                    std::to_string(cc->ndef_file.max_size));
    }
    if (bytes.size() > kMaxNdefFile)
        source.fail(data->line, "an NDEF file has 2 to " + std::to_string(kMaxNdefFile) + " bytes");
    const std::size_t length = static_cast<std::size_t>(bytes[0]) << 8 | bytes[1];
    if (!unknown[0] && !unknown[1] && length + 2 > bytes.size()) {
        source.fail(data->line, "the NDEF message of " + std::to_string(length) + " bytes runs past the NDEF file of " +
                                    std::to_string(bytes.size()));
    }
    image.memory = std::move(bytes);
    image.known.clear();
    for (const bool u : unknown) image.known.push_back(!u);
    if (places)
        for (std::size_t i = 0; i < offsets.size(); ++i) places->put(i, offsets[i]);
    return true;
}

// A DESFire-like card's settings and applications, kept line by line; the NDEF application's NDEF
// file, where the file holds it, becomes the image's memory.
void read_applications(Image& image, const Document& doc, const Source& source, Places* places) {
    std::vector<const std::pair<const std::string, Entry>*> native;
    for (const auto& key : doc.keys)
        if (native_key(key.first)) native.push_back(&key);
    if (native.empty()) return;
    std::sort(native.begin(), native.end(),
              [](const auto* a, const auto* b) { return a->second.line < b->second.line; });
    std::vector<Aid> aids;
    if (const Entry* ids = optional(doc, "Application IDs")) {
        const auto bytes = hex_bytes(*ids, "Application IDs", 0, source);
        if (bytes.size() % 3 != 0) source.fail(ids->line, "Application IDs: an application ID has 3 bytes");
        for (std::size_t i = 0; i < bytes.size(); i += 3) aids.push_back({bytes[i], bytes[i + 1], bytes[i + 2]});
    }
    NativeApplications& apps = image.applications;
    const auto aid = ndef_application(doc, aids, source);
    apps.other_applications = aids.size() - (aid ? 1 : 0);
    const bool ndef_read = aid && read_ndef_application(image, doc, *aid, source, places);
    if (ndef_read && !doc.units.empty()) {
        source.fail(doc.units.begin()->second.line,
                    "NDEF block lines beside the NDEF application, which holds the NDEF file");
    }
    const std::string ndef_key = ndef_read ? file_key(*aid, cardrules::ndef::desfire_ndef_file) : std::string();
    for (const auto* key : native) {
        // The NDEF file's data is the memory: its line holds the key alone.
        const bool ndef_line = ndef_read && key->first == ndef_key;
        if (ndef_line) apps.ndef_line = apps.lines.size();
        apps.lines.push_back(ndef_line ? key->first : key->first + ": " + std::string(key->second.value));
    }
}

// The ATS, from this library's "ATS" line or from Flipper's own lines for it: T0, then TA(1),
// TB(1) and TC(1) where T0 announces them, then the historical bytes "T1...Tk".
std::vector<std::uint8_t> read_ats(const Document& doc, const Source& source) {
    if (const Entry* ats = optional(doc, "ATS")) {
        auto bytes = hex_bytes(*ats, "ATS", 0, source);
        if (bytes.empty() || bytes[0] != bytes.size())
            source.fail(ats->line, "the ATS length byte does not match its length");
        return bytes;
    }
    const Entry* t0 = optional(doc, "T0");
    if (!t0) return {};
    std::vector<std::uint8_t> bytes{0, hex_bytes(*t0, "T0", 1, source)[0]};
    const std::pair<std::uint8_t, const char*> interface_bytes[] = {{cardrules::ats::ta_present, "TA(1)"},
                                                                    {cardrules::ats::tb_present, "TB(1)"},
                                                                    {cardrules::ats::tc_present, "TC(1)"}};
    for (const auto& [bit, key] : interface_bytes)
        if (bytes[1] & bit) bytes.push_back(hex_bytes(required(doc, key, source), key, 1, source)[0]);
    if (const Entry* historical = optional(doc, "T1...Tk")) {
        const auto more = hex_bytes(*historical, "T1...Tk", 0, source);
        bytes.insert(bytes.end(), more.begin(), more.end());
    }
    if (bytes.size() > 0xFF) source.fail(t0->line, "an ATS has at most 255 bytes");
    bytes[0] = static_cast<std::uint8_t>(bytes.size());
    return bytes;
}

// The card type whose row carries this Flipper "Mifare Classic type"; "Mini" and "2K" are the
// spellings of other Flipper versions.
std::optional<Family> classic_family(std::string_view type) {
    if (type == "Mini") return Family::ClassicMini;
    if (type == "2K") return Family::Classic2K;
    for (const auto& r : cardrules::card_types)
        if (r.is_classic() && r.mct && r.flipper_subtype == type) return r.type;
    return std::nullopt;
}

const char* classic_type(Family family) {
    const auto& r = cardrules::row(family);
    return r.flipper_subtype.empty() ? "1K" : r.flipper_subtype.data();
}

// The page card a Flipper "NTAG/Ultralight type" names: the row's Flipper name, or the row's own
// name for the types Flipper has none for (NTAG210, NTAG212), as earlier files wrote them.
std::optional<PageCardType> page_type_named(std::string_view name) {
    for (const auto& r : cardrules::card_types)
        if (r.is_page_card() && (r.flipper_subtype == name || r.name == name)) return r.pages;
    return std::nullopt;
}

// Flipper keeps a page card it has no name for as the card of its size that it has one for (the
// Ultralight EV1); the version tells them apart again.
const char* page_type_name(PageCardType type) {
    const auto& own = cardrules::row(cardrules::page_type(type));
    if (!own.flipper_subtype.empty()) return own.flipper_subtype.data();
    for (const auto& r : cardrules::card_types)
        if (r.is_page_card() && !r.flipper_subtype.empty() && r.memory_bytes() == own.memory_bytes())
            return r.flipper_subtype.data();
    return "Mifare Ultralight";
}

// The ISO 14443-4 type whose row carries this Flipper device type.
std::optional<Family> files_type_named(std::string_view device) {
    for (const auto& r : cardrules::card_types)
        if (r.layout == cardrules::MemoryLayout::Files && r.type != Family::Iso14443_4 && r.flipper_device == device)
            return r.type;
    return std::nullopt;
}

// A file with the card's identity alone: the family the card rules give its ATQA, SAK and UID
// length, as a scan names it; no byte of its memory known.
std::optional<Family> family_of_identity(std::uint16_t atqa, std::uint8_t sak, std::size_t uid_length) {
    const auto kind = cardrules::card_kind(atqa, sak, uid_length);
    if (const auto size = cardrules::classic_size(kind.family)) return cardimage::classic_family(*size);
    switch (kind.family) {
        case cardrules::Family::PageCard:
            return Family::Ultralight;
        case cardrules::Family::Shc1102:
            return Family::Shc1102;
        case cardrules::Family::None: {
            if (!kind.iso14443_4) return std::nullopt;
            // The ISO 14443-4 row its ATQA names (the DESFire's), else the Type 4 Tag's.
            const auto type = cardrules::identify(atqa, sak, uid_length);
            return type && is_files_family(*type) ? *type : Family::Iso14443_4;
        }
        default:
            return std::nullopt;
    }
}

void line(std::string& out, std::string_view key, std::string_view value) {
    out.append(key).append(": ").append(value).append("\n");
}

std::string hex_or_unknown(const Image& image, std::size_t start, std::size_t size) {
    if (bytes_known(image, start, size)) return to_hex(image.memory.data() + start, size, " ");
    std::string out;
    for (std::size_t i = start; i < start + size; ++i) {
        if (i != start) out += ' ';
        out += byte_known(image, i) ? to_hex(&image.memory[i], 1) : std::string("??");
    }
    return out;
}

// Data format version 1 of Classic files marked the keys found in two 64-bit sector masks
// instead of writing "??" for the others.
void apply_key_maps(Image& image, const Document& doc, const Source& source) {
    for (const auto& [key, offset] :
         {std::pair{"Key A map", std::size_t{0}}, std::pair{"Key B map", std::size_t{10}}}) {
        const Entry* map = optional(doc, key);
        if (!map) continue;
        const auto bytes = parse_hex(map->value);
        if (!bytes || bytes->empty() || bytes->size() > 8)
            source.fail(map->line, std::string("bad ") + key + ": " + shown_value(map->value));
        std::uint64_t mask = 0;
        for (const std::uint8_t b : *bytes) mask = mask << 8 | b;
        for (std::size_t sector = 0; sector < sector_count(image.family); ++sector) {
            if ((mask >> sector) & 1U) continue;
            const std::size_t at = trailer_of_sector(sector) * 16 + offset;
            std::fill_n(image.known.begin() + static_cast<std::ptrdiff_t>(at), 6, false);
        }
    }
}

void read_page_extras(Image& image, const Document& doc, const Source& source) {
    PageExtras extras;
    if (const Entry* e = optional(doc, "Mifare version")) extras.version = hex_bytes(*e, "Mifare version", 8, source);
    if (const Entry* e = optional(doc, "Signature")) extras.signature = hex_bytes(*e, "Signature", 32, source);
    for (int i = 0; i < 3; ++i) {
        const std::string counter = "Counter " + std::to_string(i);
        const std::string tearing = "Tearing " + std::to_string(i);
        PageCounter c;
        if (const Entry* e = optional(doc, counter)) {
            const std::size_t value = decimal(*e, counter, source);
            if (value > 0xFFFFFF) source.fail(e->line, counter + " is past 24 bits: " + shown_value(e->value));
            c.value = static_cast<std::uint32_t>(value);
        }
        if (const Entry* e = optional(doc, tearing)) c.tearing = hex_bytes(*e, tearing, 1, source)[0];
        extras.counters.push_back(c);
    }
    apply_extras(image, std::move(extras));
}

Family read_page_family(const Document& doc, const Entry& type_entry, std::optional<Family> hint,
                        const Source& source) {
    const Entry& total = required(doc, "Pages total", source);
    const std::size_t pages = decimal(total, "Pages total", source);
    auto type = page_type_named(type_entry.value);
    if (!type) source.fail(type_entry.line, "unknown page card type " + shown_value(type_entry.value));
    // Flipper names every card it cannot tell apart "Mifare Ultralight"; its size says which it is.
    if (*type == PageCardType::Ultralight && pages != 16) type = cardrules::type_from_pages(pages);
    if (!type || cardrules::geometry(*type).pages != pages) {
        source.fail(total.line, "wrong size: " + shown_value(total.value) + " pages do not make " +
                                    (type ? std::string("a ") + cardrules::geometry(*type).name
                                          : std::string("a card; accepted: ") + accepted_sizes(false, true, 4)));
    }
    Family family = family_of(*type);
    if (hint) {
        if (memory_size(*hint) != memory_size(family) || !is_page_family(*hint)) {
            source.fail(type_entry.line, std::string("not a ") + family_name(*hint));
        }
        family = *hint;
    }
    return family;
}

void mark_places(const Image& image, Places* places) {
    if (!places) return;
    places->at.resize(image.memory.size(), std::string_view::npos);
    places->hex = true;
    places->unknown = "??";
}

}  // namespace

std::size_t first_unknown_page(const Image& image) noexcept {
    std::size_t page = 0;
    while (page < image.unit_count() && page_known(image, page)) ++page;
    return page;
}

std::size_t last_known_page_end(const Image& image) noexcept {
    std::size_t end = image.unit_count();
    while (end > 0 && !page_known(image, end - 1)) --end;
    return end;
}

Image read_flipper_nfc(std::string_view text, const Source& source, std::optional<Family> hint, Places* places) {
    const Document doc = parse_lines(without_bom(text), text.data(), source);

    const Entry& file_type = required(doc, "Filetype", source);
    if (file_type.value != kFileType)
        source.fail(file_type.line, "not an NFC device file: " + shown_value(file_type.value));
    const Entry& version_entry = required(doc, "Version", source);
    const auto version = parse_decimal(version_entry.value);
    if (!version || *version < 2 || *version > kCurrentVersion) {
        source.fail(version_entry.line,
                    "unsupported version " + shown_value(version_entry.value) + " (versions 2 to 4 are read)");
    }
    const Entry& device_entry = required(doc, "Device type", source);
    const std::string_view device = device_entry.value;

    Image image;
    // Before version 4 the device type named the page card itself.
    const Entry* page_type_entry = device == kPages ? &required(doc, "NTAG/Ultralight type", source)
                                   : *version < 4 && page_type_named(device) ? &device_entry
                                                                             : nullptr;
    const bool identity_only = device == "UID" || device == "ISO14443-3A";
    if (device == kClassic) {
        const Entry& type = required(doc, "Mifare Classic type", source);
        const auto family = classic_family(type.value);
        if (!family) source.fail(type.line, "unknown Mifare Classic type " + shown_value(type.value));
        if (hint && *hint != *family) source.fail(type.line, std::string("not a ") + family_name(*hint));
        image.family = *family;
    } else if (page_type_entry) {
        image.family = read_page_family(doc, *page_type_entry, hint, source);
    } else if (device == kIso4) {
        image.family = Family::Iso14443_4;
    } else if (const auto type = files_type_named(device)) {
        image.family = *type;
    } else if (!identity_only) {
        source.fail(device_entry.line, "unknown device type " + shown_value(device) + " (not a card the reader meets)");
    }

    const Entry& uid = required(doc, "UID", source);
    image.uid = hex_bytes(uid, "UID", 0, source);
    if (!valid_uid_size(image.uid.size())) source.fail(uid.line, "a UID has 4, 7 or 10 bytes");
    const Entry& atqa_entry = required(doc, "ATQA", source);
    const auto atqa = hex_bytes(atqa_entry, "ATQA", 2, source);
    image.atqa = *version == 2 ? static_cast<std::uint16_t>(atqa[0] | atqa[1] << 8)
                               : static_cast<std::uint16_t>(atqa[0] << 8 | atqa[1]);
    const Entry& sak = required(doc, "SAK", source);
    image.sak = hex_bytes(sak, "SAK", 1, source)[0];

    if (identity_only) {
        const auto family = hint ? hint : family_of_identity(image.atqa, image.sak, image.uid.size());
        if (!family) {
            source.fail(sak.line, "a card with ATQA " + shown_value(atqa_entry.value) + " and SAK " +
                                      shown_value(sak.value) + " is not one the reader meets: a scan names it unknown");
        }
        image.family = *family;
        // Only the identity was read: the card answers anticollision, and no byte of its memory.
        image.memory.assign(is_files_family(image.family) ? 2 : memory_size(image.family), 0);
        image.known.assign(image.memory.size(), false);
        return image;
    }

    image.memory.assign(memory_size(image.family), 0);
    image.known.assign(image.memory.size(), false);
    if (is_files_family(image.family)) {
        image.ats = read_ats(doc, source);
        // DESFire files keep the card's GetVersion answer (hardware, software, production).
        if (const Entry* picc = optional(doc, "PICC Version"))
            image.version = hex_bytes(*picc, "PICC Version", cardrules::row(image.family).native_version_size, source);
        // Flipper keeps a DESFire card's applications file by file: the NDEF application's NDEF
        // file is the card's memory, the others are kept as they are. Without one the NDEF file
        // is in this library's own lines, or, in a file made elsewhere, nowhere: the card then
        // starts with unknown (empty) memory.
        read_applications(image, doc, source, places);
        if (image.applications.ndef_line == std::string::npos && !doc.units.empty())
            read_ndef(image, doc, source, places);
        mark_places(image, places);
        return image;
    }
    if (image.is_classic()) {
        read_units(image, doc, "Block", source, true, places);
        const Entry* format = optional(doc, "Data format version");
        if (format && decimal(*format, "Data format version", source) == 1) {
            apply_key_maps(image, doc, source);
            // The maps, not the bytes, say which keys are known: such a file is written afresh.
            return image;
        }
        mark_places(image, places);
        return image;
    }
    // Only the UID tells an SHC1102 (4 bytes) from an Ultralight (7) of the same size.
    if (image.family == Family::Ultralight && image.uid.size() == 4 && !hint) image.family = Family::Shc1102;
    // Pages past "Pages read" were never read from the card, and may be missing from the file.
    std::size_t pages_read = image.unit_count();
    if (const Entry* read = optional(doc, "Pages read")) {
        pages_read = decimal(*read, "Pages read", source);
        if (pages_read > image.unit_count()) source.fail(read->line, "bad Pages read: " + shown_value(read->value));
    }
    read_units(image, doc, "Page", source, false, places);
    for (std::size_t page = 0; page < pages_read; ++page) {
        if (doc.units.count(page) == 0) source.fail(doc.last_line, "missing Page " + std::to_string(page));
    }
    std::fill(image.known.begin() + static_cast<std::ptrdiff_t>(pages_read * 4), image.known.end(), false);
    if (places) {
        // Pages past "Pages read" are written as zeros, which the file would then take for read.
        places->at.resize(image.memory.size(), std::string_view::npos);
        std::fill(places->at.begin() + static_cast<std::ptrdiff_t>(pages_read * 4), places->at.end(),
                  std::string_view::npos);
        places->hex = true;
    }
    if (image.is_page_card()) {
        read_page_extras(image, doc, source);
        if (!hint) settle_by_version(image);
    }
    return image;
}

std::string write_flipper_nfc(const Image& image, const WriteOptions& options) {
    const bool files = is_files_family(image.family);
    const std::string device = image.is_classic()                   ? kClassic
                               : image.family == Family::Iso14443_4 ? kIso4
                               : files ? std::string(cardrules::row(image.family).flipper_device)
                                       : kPages;
    std::string out;
    line(out, "Filetype", kFileType);
    line(out, "Version", std::to_string(kCurrentVersion));
    out +=
        "# Device type can be ISO14443-3A, ISO14443-3B, ISO14443-4A, NTAG/Ultralight, Mifare Classic, Mifare DESFire\n";
    line(out, "Device type", device);
    out += "# UID is common for all formats\n";
    const auto uid = uid_to_write(image, options);
    if (!uid) throw std::invalid_argument(unknown_uid_refusal("an .nfc image"));
    line(out, "UID", to_hex(*uid, " "));
    out += "# ISO14443-3A specific data\n";
    const std::uint8_t atqa[2] = {static_cast<std::uint8_t>(image.atqa >> 8),
                                  static_cast<std::uint8_t>(image.atqa & 0xFF)};
    line(out, "ATQA", to_hex(atqa, 2, " "));
    line(out, "SAK", to_hex(&image.sak, 1));

    if (image.is_classic()) {
        out += "# Mifare Classic specific data\n";
        line(out, "Mifare Classic type", classic_type(image.family));
        line(out, "Data format version", "2");
        out +=
            "# Mifare Classic blocks, '?"
            "?' means unknown data\n";
        for (std::size_t block = 0; block < image.unit_count(); ++block) {
            line(out, "Block " + std::to_string(block), hex_or_unknown(image, block * 16, 16));
        }
        return out;
    }
    if (files) {
        out += "# ISO14443-4A specific data\n";
        line(out, "ATS", to_hex(image.ats.empty() ? default_ats(image.family) : image.ats, " "));
        const NativeApplications& apps = image.applications;
        if (!image.version.empty() || !apps.lines.empty()) out += "# Mifare DESFire specific data\n";
        if (!image.version.empty()) line(out, "PICC Version", to_hex(image.version, " "));
        for (std::size_t i = 0; i < apps.lines.size(); ++i) {
            if (i != apps.ndef_line) {
                out.append(apps.lines[i]).append("\n");
                continue;
            }
            // The NDEF file's line, as the card holds it now, of the size the file's settings give.
            const std::string& key = apps.lines[i];
            const std::string size_line = key + " Size: " + std::to_string(image.memory.size());
            const bool sized = std::all_of(apps.lines.begin(), apps.lines.end(), [&](const std::string& l) {
                return l.rfind(key + " Size: ", 0) != 0 || l == size_line;
            });
            if (!sized) throw std::invalid_argument("the NDEF file's size is not the one its application gives it");
            line(out, key, hex_or_unknown(image, 0, image.memory.size()));
        }
        const bool nothing_known =
            !image.known.empty() && std::none_of(image.known.begin(), image.known.end(), [](bool k) { return k; });
        if (nothing_known || apps.ndef_line != std::string::npos) return out;
        out +=
            "# NDEF file of the emulated card, '?"
            "?' means unknown data\n";
        for (std::size_t start = 0; start < image.memory.size(); start += 16) {
            line(out, kNdefPrefix + std::to_string(start / 16),
                 hex_or_unknown(image, start, std::min<std::size_t>(16, image.memory.size() - start)));
        }
        return out;
    }

    // Page lines carry no unknown marker; "Pages read" says where the pages that were read end,
    // as it does when Flipper's reading stops at the first page the card refuses. Known pages
    // after an unknown one are not kept (losses() says so), unless a fill byte stands in for
    // the unknown bytes.
    const std::size_t pages_read = options.fill ? last_known_page_end(image) : first_unknown_page(image);
    Image head = image;
    if (!head.known.empty())
        std::fill(head.known.begin() + static_cast<std::ptrdiff_t>(pages_read * 4), head.known.end(), true);
    const auto memory = filled_memory(head, options, "an .nfc page card");
    const auto type = page_type(image.family);
    out += "# NTAG/Ultralight specific data\n";
    line(out, "Data format version", "2");
    line(out, "NTAG/Ultralight type", type ? page_type_name(*type) : "Mifare Ultralight");
    const auto or_zeros = [](const std::vector<std::uint8_t>& bytes, std::size_t size) {
        return bytes.empty() ? std::vector<std::uint8_t>(size, 0) : bytes;
    };
    line(out, "Signature", to_hex(or_zeros(image.signature, 32), " "));
    line(out, "Mifare version", to_hex(or_zeros(image.version, 8), " "));
    for (std::size_t i = 0; i < 3; ++i) {
        const PageCounter c = i < image.counters.size() ? image.counters[i] : PageCounter{};
        line(out, "Counter " + std::to_string(i), std::to_string(c.value));
        line(out, "Tearing " + std::to_string(i), to_hex(&c.tearing, 1));
    }
    line(out, "Pages total", std::to_string(image.unit_count()));
    line(out, "Pages read", std::to_string(pages_read));
    for (std::size_t page = 0; page < image.unit_count(); ++page) {
        std::uint8_t bytes[4] = {};
        if (page < pages_read) std::copy_n(memory.begin() + static_cast<std::ptrdiff_t>(page * 4), 4, bytes);
        line(out, "Page " + std::to_string(page), to_hex(bytes, 4, " "));
    }
    // Cards that take a password count the failed attempts; the image does not keep them.
    if (type && cardrules::geometry(*type).config != 0 && *type != PageCardType::UltralightC) {
        line(out, "Failed authentication attempts", "0");
    }
    return out;
}

}  // namespace cardimage::detail
