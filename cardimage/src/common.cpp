#include "internal.hpp"

#include <cardrules/hex.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <stdexcept>

namespace cardimage::detail {

void Source::fail(std::size_t line, const std::string& reason) const { throw ImageError(file, line, reason); }

std::optional<std::uint8_t> hex_byte(char high, char low) noexcept { return cardrules::parse_hex_byte(high, low); }

std::string bad_hex_digit(std::string_view digits) {
    const auto refused = cardrules::parse_hex_digits(digits).error();
    return std::string(refused.reason) + " at character " + std::to_string(refused.offset + 1);
}

std::string shown_value(std::string_view value) {
    std::size_t run = 0;
    for (const char c : value) {
        if (std::isxdigit(static_cast<unsigned char>(c)) != 0) {
            if (++run >= 8) return "(a value that may hold key bytes, not repeated)";
        } else if (c != ' ' && c != ':' && c != '-' && c != '\t') {
            run = 0;
        }
    }
    return std::string(value);
}

std::optional<std::vector<std::uint8_t>> parse_hex(std::string_view text) {
    auto bytes = cardrules::parse_hex_digits(text);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

std::string to_hex(const std::uint8_t* data, std::size_t size, std::string_view separator) {
    const std::span<const std::uint8_t> bytes(data, size);
    if (separator.empty()) return cardrules::to_hex(bytes);
    // Separators longer than one character are not used by any format.
    return cardrules::to_hex_spaced(bytes, separator.front());
}

std::string_view trim(std::string_view text) noexcept {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::optional<std::size_t> parse_decimal(std::string_view text) noexcept {
    if (text.empty() || text.size() > 9) return std::nullopt;
    std::size_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::size_t>(c - '0');
    }
    return value;
}

std::vector<std::uint8_t> uid_from_memory(Family family, const std::vector<std::uint8_t>& memory) {
    // Page 0 holds UID0..2 and their check byte, page 1 UID3..6.
    if (page_type(family)) return {memory[0], memory[1], memory[2], memory[4], memory[5], memory[6], memory[7]};
    // Its memory is the NDEF file, which says nothing about the card's UID.
    if (is_files_family(family)) return {};
    return {memory.begin(), memory.begin() + 4};
}

namespace {

// Where the UID stands in memory: pages 0 to 2 keep a check byte after the third byte.
std::vector<std::size_t> uid_offsets(const Image& image, std::size_t size) {
    if (image.is_page_card()) return {0, 1, 2, 4, 5, 6, 7};
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < size && i < image.memory.size(); ++i) out.push_back(i);
    return out;
}

const char* uid_place(const Image& image) { return image.is_classic() ? "block 0" : "pages 0 to 2"; }

}  // namespace

std::vector<std::uint8_t> known_uid_of_memory(const Image& image, std::size_t size) {
    std::vector<std::uint8_t> uid;
    for (const std::size_t at : uid_offsets(image, size)) {
        if (!byte_known(image, at)) return {};
        uid.push_back(image.memory[at]);
    }
    return uid;
}

void settle_uid(Image& image, UidFrom uid_from, const Source& source) {
    if (image.uid.empty() || is_files_family(image.family) || image.memory.size() < 16) return;
    const std::size_t size = image.family == Family::Shc1102 ? 4 : image.uid.size();
    const auto held = known_uid_of_memory(image, size);
    if (held.empty() || held == image.uid) return;
    switch (uid_from) {
        case UidFrom::Agree:
            source.fail(0, "the file names the UID " + to_hex(image.uid, " ") + ", its memory holds " +
                               to_hex(held, " ") + " (" + uid_place(image) + "): say which to take");
        case UidFrom::Memory:
            image.uid = held;
            return;
        case UidFrom::File:
            break;
    }
    const auto offsets = uid_offsets(image, size);
    if (offsets.size() != image.uid.size()) {
        source.fail(0, std::string("the file names the UID ") + to_hex(image.uid, " ") + ", of " +
                           std::to_string(image.uid.size()) + " bytes, which the " + uid_place(image) + " of a " +
                           family_name(image.family) + " cannot hold: it holds " + std::to_string(offsets.size()));
    }
    for (std::size_t i = 0; i < offsets.size(); ++i) image.memory[offsets[i]] = image.uid[i];
    if (image.is_page_card()) {
        const std::array<std::uint8_t, 7> uid{image.uid[0], image.uid[1], image.uid[2], image.uid[3],
                                              image.uid[4], image.uid[5], image.uid[6]};
        const auto check = cardrules::uid_check_bytes(uid);
        image.memory[3] = check[0];
        image.memory[8] = check[1];
    } else if (image.is_classic() && image.uid.size() == 4) {
        image.memory[4] = static_cast<std::uint8_t>(image.uid[0] ^ image.uid[1] ^ image.uid[2] ^ image.uid[3]);
    }
}

std::optional<std::vector<std::uint8_t>> uid_to_write(const Image& image, const WriteOptions& options) {
    if (!image.uid.empty()) return image.uid;
    if (!options.fill) return std::nullopt;
    Image filled = image;
    filled.memory = filled_memory(image, options, "");
    filled.known.clear();
    return uid_from_memory(filled.family, filled.memory);
}

std::string unknown_uid_refusal(const char* format) {
    return std::string("the UID is not known (block 0 was never read), and ") + format +
           " cannot mark it so: write .mct, or give a byte to fill what was never read with";
}

bool valid_uid_size(std::size_t size) noexcept { return size == 4 || size == 7 || size == 10; }

void derive_identity(Image& image) {
    image.uid = uid_from_memory(image.family, image.memory);
    image.atqa = default_atqa(image.family);
    image.sak = default_sak(image.family);
    image.known.assign(image.memory.size(), true);
}

namespace {

// Every sector trailer of a Classic image known and all zeros, keys and access bits alike: what a
// file that is not a card dump holds, never a card.
bool every_trailer_zero(const Image& image, const std::vector<std::uint8_t>& memory, const std::vector<bool>& known) {
    if (!image.is_classic()) return false;
    for (std::size_t sector = 0; sector < sector_count(image.family); ++sector) {
        const std::size_t start = trailer_of_sector(sector) * 16;
        for (std::size_t i = start; i < start + 16; ++i)
            if ((!known.empty() && !known[i]) || memory[i] != 0) return false;
    }
    return true;
}

}  // namespace

void check_card(const Image& image, const Source& source) {
    if (image.is_page_card() && image.memory.size() >= 12) {
        const bool head_known =
            std::all_of(image.known.begin(), image.known.begin() + std::min<std::size_t>(9, image.known.size()),
                        [](bool k) { return k; });
        if (head_known) {
            const std::array<std::uint8_t, 7> uid{image.memory[0], image.memory[1], image.memory[2], image.memory[4],
                                                  image.memory[5], image.memory[6], image.memory[7]};
            const auto check = cardrules::uid_check_bytes(uid);
            const auto byte = [](std::uint8_t b) { return to_hex(&b, 1); };
            if (image.memory[3] != check[0] || image.memory[8] != check[1]) {
                source.fail(0, std::string("not a card dump (") + family_name(image.family) +
                                   "): pages 0 to 2 hold the UID check bytes " + byte(image.memory[3]) + " and " +
                                   byte(image.memory[8]) + ", where the UID " + to_hex(uid.data(), uid.size(), " ") +
                                   " gives " + byte(check[0]) + " and " + byte(check[1]));
            }
            if (cardrules::type_from_version(image.version) && uid[0] != cardrules::nxp_manufacturer) {
                source.fail(0, std::string("not a card dump (") + family_name(image.family) + "): the UID " +
                                   to_hex(uid.data(), uid.size(), " ") + " does not start with " +
                                   byte(cardrules::nxp_manufacturer) +
                                   ", the maker's code of the card that the version names");
            }
        }
    }
    if (every_trailer_zero(image, image.memory, image.known)) {
        source.fail(0, std::string("not a card dump (") + family_name(image.family) +
                           "): every sector trailer is zeros, keys and access bits alike, which no card holds");
    }
}

void refuse_key_file(std::string_view bytes, const Source& source) {
    for (const Family classic : {Family::ClassicMini, Family::Classic1K, Family::Classic2K, Family::Classic4K}) {
        const std::size_t sectors = sector_count(classic);
        if (bytes.size() != sectors * 12) continue;
        source.fail(0, "a key file, not a card dump: " + std::to_string(bytes.size()) +
                           " bytes are the keys A and B of the " + std::to_string(sectors) + " sectors of a " +
                           family_name(classic) + ", as proxmark3 writes them beside a dump; give it as keys");
    }
}

void check_writable(const Image& image) {
    const bool ndef_file =
        is_files_family(image.family) && image.memory.size() >= 2 && image.memory.size() <= kMaxNdefFile;
    if (!ndef_file && image.memory.size() != memory_size(image.family)) {
        throw std::invalid_argument(std::string("a ") + family_name(image.family) + " image holds " +
                                    std::to_string(memory_size(image.family)) + " bytes, not " +
                                    std::to_string(image.memory.size()));
    }
    if (!image.known.empty() && image.known.size() != image.memory.size()) {
        throw std::invalid_argument("known flags do not match the memory size");
    }
    // An empty UID is one not known, which only an image whose memory does not hold it may have.
    if (image.uid.empty()
            ? is_files_family(image.family) || !known_uid_of_memory(image, image.is_page_card() ? 7 : 4).empty()
            : !valid_uid_size(image.uid.size())) {
        throw std::invalid_argument("a UID has 4, 7 or 10 bytes, not " + std::to_string(image.uid.size()));
    }
    const auto check_size = [](const std::vector<std::uint8_t>& field, std::size_t size, const char* what) {
        if (!field.empty() && field.size() != size) {
            throw std::invalid_argument(std::string(what) + " has " + std::to_string(size) + " bytes, not " +
                                        std::to_string(field.size()));
        }
    };
    // A page card's GET_VERSION answer, or the native GetVersion frames of a type that has them.
    const std::size_t native = cardrules::row(image.family).native_version_size;
    check_size(image.version, native != 0 ? native : 8, "a version");
    check_size(image.signature, 32, "a signature");
    check_size(image.tbo, 3, "TBO");
    if (!image.counters.empty() && image.counters.size() != 3)
        throw std::invalid_argument("a page card has 3 counters");
}

void refuse_iso14443_4(Family family, const Source& source) {
    if (is_files_family(family)) source.fail(0, "an ISO 14443-4 card is kept only in .nfc images");
}

void refuse_iso14443_4(const Image& image, const char* format) {
    if (is_files_family(image.family)) {
        throw std::invalid_argument(std::string("an ISO 14443-4 card cannot be written as ") + format);
    }
}

bool byte_known(const Image& image, std::size_t index) noexcept { return image.known.empty() || image.known[index]; }

bool all_known(const Image& image) noexcept { return all_set(image.known); }

std::size_t unknown_count(const Image& image) noexcept { return count_clear(image.known); }

bool all_zero(const std::uint8_t* data, std::size_t size) noexcept {
    std::size_t i = 0;
    for (std::uint64_t word = 0; i + sizeof word <= size; i += sizeof word) {
        std::memcpy(&word, data + i, sizeof word);
        if (word != 0) return false;
    }
    for (; i < size; ++i)
        if (data[i] != 0) return false;
    return true;
}

std::vector<std::uint8_t> filled_memory(const Image& image, const WriteOptions& options, const char* format) {
    // Every byte known, as in every dump that read the whole card: nothing to fill.
    if (all_set(image.known)) return image.memory;
    std::vector<std::uint8_t> memory = image.memory;
    std::vector<bool> known = image.known;
    // Where the image knows its UID but not the bytes of memory that hold it, they are written as
    // the UID (with its check bytes): any other byte there would make another card.
    const auto offsets = uid_offsets(image, image.uid.size());
    if (!known.empty() && !image.uid.empty() && offsets.size() == image.uid.size() && !is_files_family(image.family)) {
        const auto put = [&](std::size_t at, std::uint8_t byte) {
            if (at < memory.size() && !known[at]) memory[at] = byte, known[at] = true;
        };
        for (std::size_t i = 0; i < offsets.size(); ++i) put(offsets[i], image.uid[i]);
        if (image.is_page_card() && image.uid.size() == 7) {
            const std::array<std::uint8_t, 7> uid{image.uid[0], image.uid[1], image.uid[2], image.uid[3],
                                                  image.uid[4], image.uid[5], image.uid[6]};
            const auto check = cardrules::uid_check_bytes(uid);
            put(3, check[0]);
            put(8, check[1]);
        } else if (image.is_classic() && image.uid.size() == 4) {
            put(4, static_cast<std::uint8_t>(image.uid[0] ^ image.uid[1] ^ image.uid[2] ^ image.uid[3]));
        }
    }
    const std::size_t unknown = count_clear(known);
    if (unknown == 0) return memory;
    if (!options.fill) {
        throw std::invalid_argument(std::to_string(unknown) + " byte" + (unknown == 1 ? " was" : "s were") +
                                    " never read, and " + format +
                                    " cannot mark them: write .nfc or .mct, or give a byte to fill them with");
    }
    for (std::size_t i = 0; i < memory.size(); ++i) {
        if (!known[i]) memory[i] = *options.fill;
    }
    // Such a file is refused when it is read back, as no card holds it: it is not written either.
    if (every_trailer_zero(image, memory, {}))
        throw std::invalid_argument(
            "filled with that byte, every sector trailer would be zeros, which no card holds: "
            "give another fill byte (FF), or write .nfc or .mct");
    return memory;
}

std::string_view without_bom(std::string_view text) noexcept {
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    return text;
}

}  // namespace cardimage::detail
