// proxmark3's JSON images: "Card" with UID, ATQA (in the order it travels, least significant
// byte first) and SAK; "blocks" from "0", each the hex of a block or page; for Classic cards
// "SectorKeys" repeats the keys and access conditions of each trailer for people to read. Page
// cards ("mfu") carry their version, TBO, signature, counters and tearing flags in "Card".
#include "internal.hpp"

#include <cardrules/card_types.hpp>

#include <cardrules/access.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <set>
#include <span>

namespace cardimage::detail {

namespace {

// Written in the order proxmark3 writes its keys; read into sorted objects, where finding each
// of a dump's blocks by its key takes a look-up rather than a walk through the keys before it.
using Json = nlohmann::ordered_json;
using Parsed = nlohmann::json;

// The FileType of Classic and page card dumps, from their rows: "mfc v2" and "mfu".
std::string_view classic_file_type() { return cardrules::row(Family::Classic1K).proxmark; }
std::string_view page_file_type() { return cardrules::row(Family::Ultralight).proxmark; }

std::size_t line_of(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    return 1 +
           static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
}

// The document model keeps no positions, so a bad value is placed by finding its key after the
// object that holds it; 0 when that fails.
std::size_t line_of_key(std::string_view text, std::string_view object, const std::string& key) {
    const auto start = text.find("\"" + std::string(object) + "\"");
    if (start == std::string_view::npos) return 0;
    const auto at = text.find("\"" + key + "\"", start + object.size() + 2);
    return at == std::string_view::npos ? line_of(text, start) : line_of(text, at);
}

// The parser's sentence without its position, which the line number gives, and without its
// "last read" part: that is text of the file, and a string cut short in a trailer's line is its keys.
std::string parse_reason(std::string what) {
    if (const auto last = what.find("; last read"); last != std::string::npos) what.erase(last);
    if (const auto column = what.find("column "); column != std::string::npos) {
        if (const auto colon = what.find(": ", column); colon != std::string::npos) what.erase(0, colon + 2);
    } else if (const auto colon = what.find(": "); colon != std::string::npos) {
        what.erase(0, colon + 2);
    }
    return what;
}

// Parses the document while watching for a key given twice inside "blocks", which the document
// model would silently collapse into the last one.
Parsed parse_document(std::string_view text, const Source& source) {
    std::string top_key;
    std::set<std::string> block_keys;
    std::optional<std::string> duplicate;
    const auto watch = [&](int depth, Parsed::parse_event_t event, Parsed& parsed) {
        if (event == Parsed::parse_event_t::key) {
            const std::string key = parsed.get<std::string>();
            if (depth == 1) top_key = key;
            if (depth == 2 && top_key == "blocks" && !block_keys.insert(key).second && !duplicate) duplicate = key;
        }
        return true;
    };
    Parsed document;
    try {
        document = Parsed::parse(text.begin(), text.end(), watch);
    } catch (const Parsed::parse_error& error) {
        source.fail(line_of(text, error.byte == 0 ? 0 : error.byte - 1), "not JSON: " + parse_reason(error.what()));
    } catch (const Parsed::out_of_range&) {
        // A number beyond every type the parser has is thrown as this, not as a parse error, and
        // says nowhere where it stands.
        source.fail(0, "not JSON: a number out of range");
    }
    if (duplicate) source.fail(line_of_key(text, "blocks", *duplicate), "duplicate block " + shown_value(*duplicate));
    if (!document.is_object()) source.fail(1, "not a JSON object");
    return document;
}

// A hex string of `size` bytes (any size for 0). The line of a bad value is looked for only when
// there is one: finding it searches the text, which for every block of a dump would be quadratic.
std::vector<std::uint8_t> hex_value(const Parsed& value, const std::string& key, std::size_t size,
                                    std::string_view text, std::string_view holder, const Source& source) {
    const auto line = [&] { return line_of_key(text, holder, key); };
    if (!value.is_string()) source.fail(line(), key + " is not a string");
    const auto bytes = parse_hex(value.get<std::string>());
    if (!bytes) source.fail(line(), "bad hex in " + key);
    if (size != 0 && bytes->size() != size) {
        source.fail(line(), key + " has " + std::to_string(bytes->size()) + " bytes, not " + std::to_string(size));
    }
    return *bytes;
}

std::vector<std::uint8_t> hex_field(const Parsed& object, const char* key, std::size_t size, std::string_view text,
                                    std::string_view holder, const Source& source) {
    return hex_value(object.at(key), key, size, text, holder, source);
}

// Names for the access conditions of a data block (index C1 C2 C3), then of a trailer.
constexpr std::array<const char*, 8> kDataAccess = {
    "read AB; write AB; increment AB; decrement transfer restore AB",
    "read AB; decrement transfer restore AB",
    "read AB",
    "read B; write B",
    "read AB; write B",
    "read B",
    "read AB; write B; increment B; decrement transfer restore AB",
    "none",
};
constexpr std::array<const char*, 8> kTrailerAccess = {
    "read A by A; read ACCESS by A; read/write B by A",
    "write A by A; read/write ACCESS by A; read/write B by A",
    "read ACCESS by A; read B by A",
    "write A by B; read ACCESS by AB; write ACCESS by B; write B by B",
    "write A by B; read ACCESS by AB; write B by B",
    "read ACCESS by AB; write ACCESS by B",
    "read ACCESS by AB",
    "read ACCESS by AB",
};

Json sector_keys(const Image& image, const std::vector<std::uint8_t>& memory) {
    Json keys = Json::object();
    for (std::size_t sector = 0; sector < sector_count(image.family); ++sector) {
        const std::size_t trailer = trailer_of_sector(sector);
        const std::uint8_t* block = memory.data() + trailer * 16;
        // The text shows what the bits say, even where their inverted copies disagree.
        const auto conditions = cardrules::access::plain_conditions(std::span<const std::uint8_t, 3>(block + 6, 3));
        Json text = Json::object();
        // Each line is labelled with the block it describes counted back from the trailer, as the
        // readers of this layout expect, also in the 16-block sectors of a 4K.
        for (std::size_t group = 0; group < 4; ++group) {
            const char* name = group == 3 ? kTrailerAccess[conditions[group]] : kDataAccess[conditions[group]];
            text["block" + std::to_string(trailer - 3 + group)] = name;
        }
        text["UserData"] = to_hex(block + 9, 1);
        Json entry = Json::object();
        entry["KeyA"] = to_hex(block, 6);
        entry["KeyB"] = to_hex(block + 10, 6);
        entry["AccessConditions"] = to_hex(block + 6, 4);
        entry["AccessConditionsText"] = std::move(text);
        keys[std::to_string(sector)] = std::move(entry);
    }
    return keys;
}

// Where each string value under one top-level key of a document stands, by its path ("blocks/0",
// "SectorKeys/3/KeyA"): the offset of its first character inside the quotes, and its length. The
// document has been parsed already; this only finds places in it, and stops at anything it does
// not expect. What stands under other keys is passed over without paths made for it.
class StringPlaces {
  public:
    StringPlaces(std::string_view text, std::string_view under) : text_(text), under_(under) { value("", 0, true); }
    const std::map<std::string, std::pair<std::size_t, std::size_t>>& found() const noexcept { return found_; }

  private:
    static constexpr int kDeepest = 16;  // the layout nests three deep
    char peek() {
        while (at_ < text_.size() &&
               (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\r' || text_[at_] == '\n'))
            ++at_;
        return at_ < text_.size() ? text_[at_] : '\0';
    }
    std::pair<std::size_t, std::size_t> string() {
        const std::size_t start = ++at_;
        while (at_ < text_.size() && text_[at_] != '"') at_ += text_[at_] == '\\' ? 2 : 1;
        const std::size_t end = std::min(at_, text_.size());
        ++at_;
        return {start, end - start};
    }
    void value(const std::string& path, int depth, bool record) {
        const char c = peek();
        if (c == '"') {
            const auto place = string();
            if (record) found_[path] = place;
        } else if ((c == '{' || c == '[') && depth < kDeepest) {
            const char close = c == '{' ? '}' : ']';
            ++at_;
            for (std::size_t index = 0; peek() != close && at_ < text_.size(); ++index) {
                std::string number;
                std::string_view key;
                if (c == '{') {
                    if (peek() != '"') return;
                    const auto [start, size] = string();
                    key = text_.substr(start, size);
                    if (peek() != ':') return;
                    ++at_;
                } else {
                    number = std::to_string(index);
                    key = number;
                }
                const std::size_t before = at_;
                const bool inside = record && (depth != 0 || key == under_);
                std::string inner;
                if (inside) inner = path.empty() ? std::string(key) : path + "/" + std::string(key);
                value(inner, depth + 1, inside);
                if (at_ == before) return;
                if (peek() == ',') ++at_;
            }
            ++at_;
        } else {
            while (at_ < text_.size() && std::string_view(",}] \t\r\n").find(text_[at_]) == std::string_view::npos)
                ++at_;
        }
    }

    std::string_view text_;
    std::string_view under_;
    std::size_t at_ = 0;
    std::map<std::string, std::pair<std::size_t, std::size_t>> found_;
};

std::vector<std::uint8_t> optional_hex(const Parsed& card, const char* key, std::size_t size, std::string_view text,
                                       const Source& source) {
    if (!card.contains(key)) return {};
    return hex_field(card, key, size, text, "Card", source);
}

std::uint32_t counter_value(const std::vector<std::uint8_t>& bytes) {
    // The counter as READ_CNT answers it, least significant byte first.
    return bytes.empty() ? 0 : static_cast<std::uint32_t>(bytes[0] | bytes[1] << 8 | bytes[2] << 16);
}

PageExtras page_extras(const Parsed& card, std::string_view text, const Source& source) {
    PageExtras extras;
    extras.version = optional_hex(card, "Version", 8, text, source);
    extras.signature = optional_hex(card, "Signature", 32, text, source);
    const auto tbo0 = optional_hex(card, "TBO_0", 2, text, source);
    const auto tbo1 = optional_hex(card, "TBO_1", 1, text, source);
    if (!tbo0.empty() || !tbo1.empty()) {
        extras.tbo = {tbo0.empty() ? std::uint8_t{0} : tbo0[0], tbo0.empty() ? std::uint8_t{0} : tbo0[1],
                      tbo1.empty() ? std::uint8_t{0} : tbo1[0]};
    }
    // The older layout kept the three tearing flags in one field and no counters ("N/A").
    const auto old_tearing =
        card.contains("Counter0") ? std::vector<std::uint8_t>{} : optional_hex(card, "Tearing", 3, text, source);
    for (int i = 0; i < 3; ++i) {
        const std::string counter = "Counter" + std::to_string(i);
        const std::string tearing = "Tearing" + std::to_string(i);
        PageCounter c;
        c.value = counter_value(optional_hex(card, counter.c_str(), 3, text, source));
        const auto flag = optional_hex(card, tearing.c_str(), 1, text, source);
        c.tearing = !flag.empty()         ? flag[0]
                    : old_tearing.empty() ? std::uint8_t{0}
                                          : old_tearing[static_cast<std::size_t>(i)];
        extras.counters.push_back(c);
    }
    return extras;
}

void write_page_extras(Json& card, const Image& image) {
    const auto field = [](const std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t size) {
        std::vector<std::uint8_t> out(size, 0);
        if (bytes.size() >= from + size)
            std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(from), size, out.begin());
        return to_hex(out);
    };
    card["Version"] = field(image.version, 0, 8);
    card["TBO_0"] = field(image.tbo, 0, 2);
    card["TBO_1"] = field(image.tbo, 2, 1);
    card["Signature"] = field(image.signature, 0, 32);
    for (std::size_t i = 0; i < 3; ++i) {
        const PageCounter c = i < image.counters.size() ? image.counters[i] : PageCounter{};
        const std::uint8_t value[3] = {static_cast<std::uint8_t>(c.value), static_cast<std::uint8_t>(c.value >> 8),
                                       static_cast<std::uint8_t>(c.value >> 16)};
        card["Counter" + std::to_string(i)] = to_hex(value, 3);
        card["Tearing" + std::to_string(i)] = to_hex(&c.tearing, 1);
    }
}

// The strings of an object and of the objects in it, by path.
void string_leaves(const Json& object, const std::string& prefix, std::map<std::string, std::string>& out) {
    for (const auto& [key, value] : object.items()) {
        if (value.is_object())
            string_leaves(value, prefix + key + "/", out);
        else if (value.is_string())
            out[prefix + key] = value.get<std::string>();
    }
}

// The ISO 14443-4 type whose row names this FileType: proxmark3 keeps such a card's identity and
// ATS ("Card") beside its keys, and none of its applications' data.
std::optional<Family> files_type_of(std::string_view file_type) {
    for (const auto& r : cardrules::card_types)
        if (r.layout == cardrules::MemoryLayout::Files && !r.proxmark.empty() && r.proxmark == file_type) return r.type;
    return std::nullopt;
}

Image read_identity_file(const Parsed& document, Family family, std::string_view text, const Source& source) {
    if (!document.contains("Card") || !document["Card"].is_object()) source.fail(0, "missing key Card");
    const Parsed& card = document["Card"];
    for (const char* key : {"UID", "ATQA", "SAK"})
        if (!card.contains(key)) source.fail(line_of_key(text, "Card", "Card"), std::string("missing key Card.") + key);
    Image image;
    image.family = family;
    image.uid = hex_field(card, "UID", 0, text, "Card", source);
    if (!valid_uid_size(image.uid.size())) source.fail(line_of_key(text, "Card", "UID"), "a UID has 4, 7 or 10 bytes");
    const auto atqa = hex_field(card, "ATQA", 2, text, "Card", source);
    image.atqa = static_cast<std::uint16_t>(atqa[0] | atqa[1] << 8);
    image.sak = hex_field(card, "SAK", 1, text, "Card", source)[0];
    if (card.contains("ATS")) {
        image.ats = hex_field(card, "ATS", 0, text, "Card", source);
        if (image.ats.empty() || image.ats[0] != image.ats.size())
            source.fail(line_of_key(text, "Card", "ATS"), "the ATS length byte does not match its length");
    }
    // No byte of the application's files was kept: the NDEF file is unknown.
    image.memory.assign(2, 0);
    image.known.assign(image.memory.size(), false);
    if (document.contains("Created") && document["Created"].is_string())
        image.origin = document["Created"].get<std::string>();
    return image;
}

}  // namespace

Image read_proxmark_json(std::string_view text, const Source& source, std::optional<Family> hint, Places* places) {
    const char* const base = text.data();
    text = without_bom(text);
    const Parsed document = parse_document(text, source);
    if (!document.contains("FileType")) source.fail(0, "missing key FileType");
    const std::size_t type_line = line_of_key(text, "FileType", "FileType");
    const auto& type = document["FileType"];
    if (!type.is_string()) source.fail(type_line, "FileType is not a string");
    const std::string file_type = type.get<std::string>();
    if (const auto files_type = files_type_of(file_type)) {
        if (hint && *hint != *files_type) source.fail(type_line, std::string("not a ") + family_name(*hint));
        return read_identity_file(document, *files_type, text, source);
    }
    if (!document.contains("blocks")) source.fail(0, "missing key blocks");
    // Earlier proxmark3 versions wrote Classic dumps as "mfcard", later ones "mfc v3".
    const bool classic = file_type == classic_file_type() || file_type == "mfcard" || file_type == "mfc v3";
    if (!classic && file_type != page_file_type()) source.fail(type_line, "unknown FileType " + shown_value(file_type));
    const std::size_t unit = classic ? 16 : 4;

    const auto& blocks = document["blocks"];
    if (!blocks.is_object()) source.fail(line_of_key(text, "blocks", "blocks"), "blocks is not an object");
    std::vector<std::uint8_t> memory(blocks.size() * unit);
    // The blocks by number in one pass: the document keeps its keys in a list, where looking up
    // each block in turn would be quadratic.
    std::vector<const Parsed*> numbered(blocks.size(), nullptr);
    for (const auto& [key, value] : blocks.items()) {
        std::size_t index = 0;
        const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), index);
        if (error == std::errc() && end == key.data() + key.size() && index < numbered.size() &&
            key == std::to_string(index))
            numbered[index] = &value;
    }
    for (std::size_t index = 0; index < blocks.size(); ++index) {
        const std::string key = std::to_string(index);
        if (!numbered[index]) source.fail(line_of_key(text, "blocks", "blocks"), "missing block " + key);
        const auto bytes = hex_value(*numbered[index], key, unit, text, "blocks", source);
        std::copy(bytes.begin(), bytes.end(), memory.begin() + static_cast<std::ptrdiff_t>(index * unit));
    }
    const Parsed* card = nullptr;
    if (document.contains("Card")) {
        card = &document["Card"];
        if (!card->is_object()) source.fail(line_of_key(text, "Card", "Card"), "Card is not an object");
    }
    PageExtras extras;
    if (!classic && card) extras = page_extras(*card, text, source);

    auto family = family_for_size(memory.size(), hint);
    // A page dump that stopped early is the card its version names, its last pages unknown.
    const auto named = cardrules::type_from_version(extras.version);
    if (!family && !classic && !hint && named && cardrules::geometry(*named).memory_bytes() > memory.size()) {
        family = family_of(*named);
    }
    if (family && is_page_family(*family) == classic) family.reset();
    if (!family) {
        source.fail(line_of_key(text, "blocks", "blocks"),
                    "wrong size: " + std::to_string(blocks.size()) + (classic ? " blocks" : " pages") +
                        (hint ? std::string(" do not make a ") + family_name(*hint)
                              : std::string(" match no card; accepted: ") + accepted_sizes(classic, !classic, unit) +
                                    (classic ? " blocks" : " pages")));
    }
    refuse_iso14443_4(*family, source);

    Image image;
    image.family = *family;
    const std::size_t read = memory.size();
    memory.resize(memory_size(image.family), 0);
    image.memory = std::move(memory);
    derive_identity(image);
    std::fill(image.known.begin() + static_cast<std::ptrdiff_t>(read), image.known.end(), false);
    if (!classic) {
        apply_extras(image, std::move(extras));
        if (!hint) settle_by_version(image);
    }
    if (document.contains("Created") && document["Created"].is_string()) {
        image.origin = document["Created"].get<std::string>();
    }
    if (card) {
        if (card->contains("UID")) {
            image.uid = hex_field(*card, "UID", 0, text, "Card", source);
            if (!valid_uid_size(image.uid.size())) {
                source.fail(line_of_key(text, "Card", "UID"), "a UID has 4, 7 or 10 bytes");
            }
            // Only the UID tells an SHC1102 (4 bytes) from an Ultralight (7) of the same size.
            if (image.family == Family::Ultralight && image.uid.size() == 4 && !hint) {
                image.family = Family::Shc1102;
                image.atqa = default_atqa(image.family);
            }
        }
        if (card->contains("ATQA")) {
            const auto atqa = hex_field(*card, "ATQA", 2, text, "Card", source);
            image.atqa = static_cast<std::uint16_t>(atqa[0] | atqa[1] << 8);
        }
        if (card->contains("SAK")) image.sak = hex_field(*card, "SAK", 1, text, "Card", source)[0];
    }
    if (places) {
        const StringPlaces strings(text, "blocks");
        const std::size_t skipped = static_cast<std::size_t>(text.data() - base);
        for (std::size_t index = 0; index < blocks.size(); ++index) {
            const auto found = strings.found().find("blocks/" + std::to_string(index));
            if (found == strings.found().end() || found->second.second != 2 * unit) return image;
            for (std::size_t i = 0; i < unit; ++i) places->put(index * unit + i, skipped + found->second.first + 2 * i);
        }
        places->at.resize(image.memory.size(), std::string_view::npos);
        places->hex = true;
    }
    return image;
}

void sector_key_edits(const Image& now, const Image& was, std::string_view original, std::vector<Edit>& edits) {
    if (!now.is_classic() || now.family != was.family) return;
    const char* const base = original.data();
    original = without_bom(original);
    const std::size_t skipped = static_cast<std::size_t>(original.data() - base);
    const Json before = sector_keys(was, was.memory), after = sector_keys(now, now.memory);
    const StringPlaces strings(original, "SectorKeys");
    for (const auto& [sector, entry] : after.items()) {
        if (entry == before[sector]) continue;
        std::map<std::string, std::string> leaves;
        string_leaves(entry, "SectorKeys/" + sector + "/", leaves);
        for (const auto& [path, text] : leaves) {
            const auto found = strings.found().find(path);
            if (found == strings.found().end()) continue;  // a file that leaves it out keeps leaving it out
            if (original.substr(found->second.first, found->second.second) == text) continue;
            edits.push_back({skipped + found->second.first, found->second.second, text});
        }
    }
}

// The layout has no way to mark an unknown byte.
std::string write_proxmark_json(const Image& image, const WriteOptions& options) {
    refuse_iso14443_4(image, "a JSON image");
    const std::vector<std::uint8_t> memory = filled_memory(image, options, "a JSON image");

    Json document = Json::object();
    document["Created"] = image.origin.empty() ? std::string("talvex") : image.origin;
    document["FileType"] = image.is_classic() ? classic_file_type() : page_file_type();
    Json card = Json::object();
    const auto uid = uid_to_write(image, options);
    if (!uid) throw std::invalid_argument(unknown_uid_refusal("a JSON image"));
    card["UID"] = to_hex(*uid);
    if (image.is_page_card()) {
        write_page_extras(card, image);
    } else {
        const std::uint8_t atqa[2] = {static_cast<std::uint8_t>(image.atqa & 0xFF),
                                      static_cast<std::uint8_t>(image.atqa >> 8)};
        card["ATQA"] = to_hex(atqa, 2);
        card["SAK"] = to_hex(&image.sak, 1);
    }
    document["Card"] = std::move(card);
    Json blocks = Json::object();
    const std::size_t unit = image.unit_size();
    for (std::size_t index = 0; index * unit < memory.size(); ++index) {
        blocks[std::to_string(index)] = to_hex(memory.data() + index * unit, unit);
    }
    document["blocks"] = std::move(blocks);
    if (image.is_classic()) document["SectorKeys"] = sector_keys(image, memory);
    return document.dump(2);
}

}  // namespace cardimage::detail
