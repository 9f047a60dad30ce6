// What each format cannot keep of an image, so that a conversion can say so before it writes.
#include "internal.hpp"

#include <algorithm>

namespace cardimage {

namespace {

bool holds_identity(Format format, const Image& image) {
    // Flipper files keep UID, ATQA and SAK of every card, proxmark3's JSON those of a Classic
    // card and the UID of a page card.
    if (format == Format::FlipperNfc) return true;
    return format == Format::ProxmarkJson && image.is_classic();
}

// The identity that a format without one gives the image when it is read back.
bool identity_implied(const Image& image) {
    if (detail::is_files_family(image.family)) return false;
    return image.memory.size() >= 8 &&
           (image.uid.empty() || detail::uid_from_memory(image.family, image.memory) == image.uid) &&
           image.atqa == default_atqa(image.family) && image.sak == default_sak(image.family);
}

std::string unknown_sentence(const Image& image, const char* format) {
    const std::size_t unknown = detail::unknown_count(image);
    return std::to_string(unknown) + " byte" + (unknown == 1 ? " that was" : "s that were") +
           " never read cannot be marked in " + format + ": they are written as the fill byte";
}

}  // namespace

std::vector<std::string> losses(const Image& image, Format format) {
    std::vector<std::string> out;
    const char* name = format_name(format);
    if (detail::is_files_family(image.family) && format != Format::FlipperNfc) {
        out.emplace_back("an ISO 14443-4 card is kept only in .nfc images");
        const NativeApplications& apps = image.applications;
        if (!apps.lines.empty()) {
            const std::size_t others = apps.other_applications;
            out.push_back("the card's own settings and " + std::to_string(others) + " application" +
                          (others == 1 ? "" : "s") + " besides the NDEF one, which are kept but not emulated: only " +
                          ".nfc holds them");
        }
        return out;
    }
    if (format == Format::Mct && !cardrules::row(image.family).mct) {
        out.emplace_back(std::string("MIFARE Classic Tool dumps hold only Classic cards, not a ") +
                         family_name(image.family));
        return out;
    }
    if (image.uid.empty() && (format == Format::FlipperNfc || format == Format::ProxmarkJson)) {
        out.push_back(std::string("the UID, which is not known (block 0 was never read): ") + name +
                      " cannot mark it, and writes it as the fill byte");
    }
    // A card that only its version tells from another of its size: read back without it, it is the other.
    if (const auto type = page_card_type(image.family)) {
        const auto by_size = cardrules::type_from_pages(cardrules::geometry(*type).pages);
        const bool version_kept = format != Format::Raw && cardrules::type_from_version(image.version) == *type;
        if (by_size && *by_size != *type && !version_kept) {
            out.push_back(std::string("the card type ") + family_name(image.family) + ": " + name +
                          " tells it from the " + cardrules::geometry(*by_size).name +
                          " of its size only by its version, " +
                          (format == Format::Raw ? "which raw does not hold" : "which the image does not hold"));
        }
    }
    if (!holds_identity(format, image)) {
        if (format == Format::ProxmarkJson) {
            if (image.atqa != default_atqa(image.family) || image.sak != default_sak(image.family)) {
                out.emplace_back("ATQA and SAK: page card JSON does not hold them");
            }
        } else if (!identity_implied(image)) {
            out.emplace_back("UID, ATQA and SAK that the memory does not imply: " + std::string(name) +
                             " holds the memory alone");
        }
    }
    const bool marks_unknown = format == Format::Mct || (format == Format::FlipperNfc && !image.is_page_card());
    if (format == Format::FlipperNfc && image.is_page_card()) {
        // Flipper page files end where reading stopped: known pages after an unknown one go.
        const std::size_t read = detail::first_unknown_page(image);
        if (read < detail::last_known_page_end(image)) {
            out.push_back("pages known after page " + std::to_string(read) +
                          ", which was never read: .nfc page files end at the first page not read");
        }
    } else if (!marks_unknown && detail::unknown_count(image) != 0) {
        out.push_back(unknown_sentence(image, name));
    }
    if (detail::has_page_extras(image)) {
        if (format == Format::Raw) out.emplace_back("version, signature and counters: raw holds the pages alone");
        if (format == Format::FlipperNfc && !image.tbo.empty())
            out.emplace_back("TBO bytes: .nfc has no place for them");
    }
    if (!image.ats.empty() && image.ats != default_ats(image.family) && format != Format::FlipperNfc) {
        out.emplace_back("the ATS: only .nfc holds it");
    }
    return out;
}

}  // namespace cardimage
