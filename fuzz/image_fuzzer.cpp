// Card images of every format the project reads, as other programs and users leave them: what
// loads must be written again and load back as the same card.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include <cardimage/image.hpp>

#include "fuzz_support.hpp"

namespace {

void check(bool holds, const char* what) {
    if (!holds) fuzz::finding("image_fuzzer", what);
}

constexpr std::array kFormats{cardimage::Format::Raw,          cardimage::Format::Eml,
                              cardimage::Format::ProxmarkJson, cardimage::Format::FlipperNfc,
                              cardimage::Format::ProxmarkBin,  cardimage::Format::Mct};

std::optional<cardimage::Image> load(const std::string& text, cardimage::Format format,
                                     std::optional<cardimage::Family> hint) {
    try {
        return cardimage::from_text(text, format, "fuzzed", hint);
    } catch (const cardimage::ImageError& e) {
        check(e.file() == "fuzzed" && !e.reason().empty(), "a refusal without its file or reason");
        return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const auto format = kFormats[input.ConsumeIntegralInRange<std::size_t>(0, kFormats.size() - 1)];
    std::optional<cardimage::Family> hint;
    if (input.ConsumeBool())
        hint =
            cardrules::card_types[input.ConsumeIntegralInRange<std::size_t>(0, cardrules::card_types.size() - 1)].type;
    const auto other = kFormats[input.ConsumeIntegralInRange<std::size_t>(0, kFormats.size() - 1)];
    const auto text = input.ConsumeRemainingBytesAsString();
    const auto image = load(text, format, hint);
    if (!image) return 0;
    check(image->known.empty() || image->known.size() == image->memory.size(), "known flags that do not match memory");
    // Written again, in its own format or another one, it loads back as the same card.
    (void)cardimage::losses(*image, other);
    std::optional<std::string> written;
    try {
        written = cardimage::to_text(*image, other, cardimage::WriteOptions{.fill = 0x00});
    } catch (const std::invalid_argument&) {
        return 0;  // a format that cannot hold this card, and says so
    }
    const auto again = load(*written, other, image->family);
    check(again.has_value(), "an image written by to_text that from_text refuses");
    check(again->family == image->family && again->memory.size() == image->memory.size(),
          "an image that does not come back as the same card");
    if (other == format && std::all_of(image->known.begin(), image->known.end(), [](bool k) { return k; }))
        check(again->memory == image->memory, "memory changed on the way");
    return 0;
}
