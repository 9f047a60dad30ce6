// Raw images: the card's memory from byte 0, nothing else.
#include "internal.hpp"

#include <algorithm>

namespace cardimage::detail {

Image read_raw(std::string_view bytes, const Source& source, std::optional<Family> hint) {
    // Old tools padded every Classic image to the size of a 4K; a 4K-sized file whose tail is all
    // zeros is such a 1K, unless the caller says it is a 4K.
    if (bytes.size() == memory_size(Family::Classic4K) && hint != Family::Classic4K &&
        std::all_of(bytes.begin() + 1024, bytes.end(), [](char c) { return c == 0; })) {
        bytes = bytes.substr(0, memory_size(Family::Classic1K));
        if (!hint) hint = Family::Classic1K;
    }
    const auto family = family_for_size(bytes.size(), hint);
    if (!family) {
        source.fail(0, "wrong size: " + std::to_string(bytes.size()) + " bytes" +
                           (hint ? std::string(" do not make a ") + family_name(*hint)
                                 : std::string(" match no card (320, 1024, 4096, 64, 180 or 540)")));
    }
    refuse_iso14443_4(*family, source);
    Image image;
    image.family = *family;
    image.memory.assign(bytes.begin(), bytes.end());
    derive_identity(image);
    return image;
}

// Unknown bytes become zeros: the format has no way to mark them.
std::string write_raw(const Image& image) {
    refuse_iso14443_4(image, "a raw image");
    std::string out(image.memory.size(), '\0');
    for (std::size_t i = 0; i < image.memory.size(); ++i) {
        if (byte_known(image, i)) out[i] = static_cast<char>(image.memory[i]);
    }
    return out;
}

}  // namespace cardimage::detail
