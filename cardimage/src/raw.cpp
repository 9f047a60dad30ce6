// Raw images: the card's memory from byte 0 (libnfc's .mfd, most .bin files), and proxmark3's
// page dumps, which put a header with the card's version, signature and counters before it.
#include "internal.hpp"

#include <algorithm>

namespace cardimage::detail {

namespace {

constexpr std::size_t kHeader = 56;     // version 8, TBO 2, TBO1 1, last page 1, signature 32, counters 3 x 4
constexpr std::size_t kOldHeader = 48;  // version 8, TBO 2, tearing 3, PACK 2, TBO1 1, signature 32
// Pages 0 to 2 of a page card hold the UID with two check bytes, which tells where its memory starts.
bool uid_checks_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    if (bytes.size() < at + 12 || (bytes.size() - at) % 4 != 0) return false;
    const std::uint8_t* p = bytes.data() + at;
    const auto check =
        cardrules::uid_check_bytes(std::array<std::uint8_t, 7>{p[0], p[1], p[2], p[4], p[5], p[6], p[7]});
    return check[0] == p[3] && check[1] == p[8];
}

std::vector<std::uint8_t> slice(const std::vector<std::uint8_t>& bytes, std::size_t at, std::size_t size) {
    return {bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + size)};
}

bool known_page_size(std::size_t bytes) { return bytes % 4 == 0 && cardrules::type_from_pages(bytes / 4).has_value(); }

// The one-way counters a Chameleon keeps in pages after a page card's memory.
std::size_t chameleon_counter_pages(cardrules::PageCardType type) {
    using cardrules::PageCardType;
    switch (type) {
        case PageCardType::UltralightEv1_11:
        case PageCardType::UltralightEv1_21:
            return 3;
        case PageCardType::Ntag210:
        case PageCardType::Ntag212:
        case PageCardType::Ntag213:
        case PageCardType::Ntag215:
        case PageCardType::Ntag216:
            return 1;
        default:
            return 0;
    }
}

// The Chameleon's layout of a page card: the memory, then the pages it keeps of what the card
// answers besides: its counters, its version (8 bytes) and its signature (32), of which older
// firmware kept fewer. The layout is known by its size and the UID check bytes in front.
std::optional<std::pair<Family, PageExtras>> chameleon_layout(const std::vector<std::uint8_t>& bytes,
                                                              std::optional<Family> hint) {
    if (!uid_checks_at(bytes, 0)) return std::nullopt;
    std::optional<std::pair<Family, PageExtras>> unnamed;  // a layout of the size without a version that names it
    for (const auto& card : cardrules::page_cards) {
        const Family family = family_of(card.type);
        if ((hint && *hint != family) || bytes.size() <= card.memory_bytes()) continue;
        const std::size_t tail = bytes.size() - card.memory_bytes();
        const std::size_t counters = chameleon_counter_pages(card.type);
        for (const auto& [counter_pages, version] :
             {std::pair{counters, true}, std::pair{std::size_t{0}, true}, std::pair{counters, false}}) {
            if (tail != counter_pages * 4 + (version ? 8 : 0) + 32) continue;
            PageExtras extras;
            extras.counters.assign(3, PageCounter{});
            std::size_t at = card.memory_bytes();
            // The NTAG's one counter is the third of an Ultralight EV1's.
            const std::size_t first_counter = 3 - counter_pages;
            for (std::size_t c = 0; c < counter_pages; ++c, at += 4) {
                extras.counters[first_counter + c].value =
                    static_cast<std::uint32_t>(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16);
            }
            if (version) {
                extras.version = slice(bytes, at, 8);
                at += 8;
            }
            extras.signature = slice(bytes, at, 32);
            if (cardrules::type_from_version(extras.version) == card.type) return std::pair{family, std::move(extras)};
            if (!unnamed && !cardrules::type_from_version(extras.version))
                unnamed = std::pair{family, std::move(extras)};
        }
    }
    return unnamed;
}

}  // namespace

void apply_extras(Image& image, PageExtras extras) {
    // The formats always carry these fields and fill them with zeros when the card was not asked;
    // zeros throughout are taken as not known, which a real card never answers.
    if (all_zero(extras.version)) extras.version.clear();
    if (all_zero(extras.signature)) extras.signature.clear();
    if (all_zero(extras.tbo)) extras.tbo.clear();
    if (std::all_of(extras.counters.begin(), extras.counters.end(),
                    [](const PageCounter& c) { return c == PageCounter{}; })) {
        extras.counters.clear();
    }
    image.version = std::move(extras.version);
    image.signature = std::move(extras.signature);
    image.tbo = std::move(extras.tbo);
    image.counters = std::move(extras.counters);
}

bool has_page_extras(const Image& image) noexcept {
    return image.is_page_card() &&
           (!image.version.empty() || !image.signature.empty() || !image.counters.empty() || !image.tbo.empty());
}

std::optional<PageExtras> take_page_header(std::vector<std::uint8_t>& bytes) {
    // A dump that is already a whole card with its UID in place has no header.
    if (uid_checks_at(bytes, 0) && known_page_size(bytes.size())) return std::nullopt;
    PageExtras extras;
    if (uid_checks_at(bytes, kHeader)) {
        extras.version = slice(bytes, 0, 8);
        extras.tbo = slice(bytes, 8, 3);
        extras.signature = slice(bytes, 12, 32);
        for (std::size_t i = 0; i < 3; ++i) {
            const std::uint8_t* c = bytes.data() + 44 + i * 4;
            extras.counters.push_back({static_cast<std::uint32_t>(c[0] | c[1] << 8 | c[2] << 16), c[3]});
        }
        bytes.erase(bytes.begin(), bytes.begin() + kHeader);
        return extras;
    }
    if (uid_checks_at(bytes, kOldHeader)) {
        extras.version = slice(bytes, 0, 8);
        extras.tbo = {bytes[8], bytes[9], bytes[15]};
        extras.signature = slice(bytes, 16, 32);
        for (std::size_t i = 0; i < 3; ++i) extras.counters.push_back({0, bytes[10 + i]});
        bytes.erase(bytes.begin(), bytes.begin() + kOldHeader);
        return extras;
    }
    return std::nullopt;
}

std::vector<std::uint8_t> page_header(const Image& image, std::size_t pages) {
    std::vector<std::uint8_t> out(kHeader, 0);
    std::copy(image.version.begin(), image.version.end(), out.begin());
    std::copy(image.tbo.begin(), image.tbo.end(), out.begin() + 8);
    out[11] = static_cast<std::uint8_t>(pages - 1);
    std::copy(image.signature.begin(), image.signature.end(), out.begin() + 12);
    for (std::size_t i = 0; i < image.counters.size() && i < 3; ++i) {
        std::uint8_t* c = out.data() + 44 + i * 4;
        const std::uint32_t value = image.counters[i].value;
        c[0] = static_cast<std::uint8_t>(value);
        c[1] = static_cast<std::uint8_t>(value >> 8);
        c[2] = static_cast<std::uint8_t>(value >> 16);
        c[3] = image.counters[i].tearing;
    }
    return out;
}

Image read_raw(std::string_view text, const Source& source, std::optional<Family> hint, Places* places) {
    std::vector<std::uint8_t> bytes = as_bytes(text);
    if (!uid_checks_at(bytes, 0)) refuse_key_file(text, source);
    // Old tools padded every Classic image to the size of a 4K; a 4K-sized file whose tail is all
    // zeros is such a 1K, unless the caller says it is a 4K.
    const std::size_t one_k = memory_size(Family::Classic1K);
    if (bytes.size() == memory_size(Family::Classic4K) && hint != Family::Classic4K &&
        all_zero(bytes.data() + one_k, bytes.size() - one_k)) {
        bytes.resize(one_k);
        if (!hint) hint = Family::Classic1K;
    }
    Image image;
    const bool page_hint = hint && page_type(*hint);
    std::optional<PageExtras> extras;
    auto family = family_for_size(bytes.size(), hint);
    std::size_t header = 0;
    if (!family && (!hint || page_hint)) {
        if (auto chameleon = chameleon_layout(bytes, hint)) {
            family = chameleon->first;
            extras = std::move(chameleon->second);
            bytes.resize(memory_size(*family));
        }
    }
    if (!family && (!hint || page_hint)) {
        extras = take_page_header(bytes);
        if (extras) {
            header = text.size() - bytes.size();
            image.version = extras->version;
            family = family_for_size(bytes.size(), hint);
            // proxmark3's header stands before page memory alone: a Classic size behind it is no
            // card (and would not be taken back as one once the file names its card).
            if (family && !page_type(*family)) family.reset();
            // A dump that stopped early (pages behind a password) is the card its version names,
            // its last pages unknown.
            const auto named = cardrules::type_from_version(extras->version);
            if (!family && !hint && named && cardrules::geometry(*named).memory_bytes() > bytes.size()) {
                family = family_of(*named);
            }
        }
    }
    if (!family) {
        source.fail(0, "wrong size: " + std::to_string(text.size()) + " bytes" +
                           (hint ? std::string(" do not make a ") + family_name(*hint) + " (" +
                                       std::to_string(memory_size(*hint)) + " bytes)"
                                 : " match no card; accepted: " + accepted_sizes(true, true, 1) +
                                       " bytes, or a page dump after proxmark3's 48- or 56-byte header"));
    }
    refuse_iso14443_4(*family, source);
    image.family = *family;
    const std::size_t read = bytes.size();
    bytes.resize(memory_size(image.family), 0);
    image.memory = std::move(bytes);
    derive_identity(image);
    std::fill(image.known.begin() + static_cast<std::ptrdiff_t>(read), image.known.end(), false);
    // The memory follows the header, if any; what the file ends before is not in it.
    if (places) places->put_run(header, read);
    if (extras) {
        apply_extras(image, std::move(*extras));
        if (!hint) settle_by_version(image);
    }
    return image;
}

std::string write_raw(const Image& image, const WriteOptions& options) {
    refuse_iso14443_4(image, "a raw image");
    return as_text(filled_memory(image, options, "a raw image"));
}

// proxmark3 writes Classic dumps as raw memory and page dumps after their header.
std::string write_proxmark_bin(const Image& image, const WriteOptions& options) {
    refuse_iso14443_4(image, "a .bin image");
    const auto memory = filled_memory(image, options, "a .bin image");
    std::string out;
    if (has_page_extras(image)) {
        const auto header = page_header(image, image.unit_count());
        out.assign(header.begin(), header.end());
    }
    out.append(reinterpret_cast<const char*>(memory.data()), memory.size());
    return out;
}

}  // namespace cardimage::detail
