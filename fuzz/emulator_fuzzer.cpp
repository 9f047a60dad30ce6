// The emulated reader and the card image loaders against arbitrary input: frames of any shape
// to a reader holding the demo cards, and image files of every format, whose cards, when they
// load, then meet arbitrary frames of their own. Both face the same users' files and the same
// programs' bytes that the library does.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <cardimage/image.hpp>

#include "emulator/demo_cards.hpp"
#include "emulator/frame.hpp"
#include "emulator/image.hpp"
#include "emulator/reader.hpp"

namespace {

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "emulator_fuzzer: %s\n", what);
    std::abort();
}

// New formats go last, so that the seeds keep choosing the formats they were made for.
constexpr std::array kFormats{cardimage::Format::Raw,          cardimage::Format::Eml,
                              cardimage::Format::ProxmarkJson, cardimage::Format::FlipperNfc,
                              cardimage::Format::ProxmarkBin,  cardimage::Format::Mct};

// Frames until the input is spent. Most get a length byte and check byte that fit, so that the
// command handlers are reached, not only the parser.
void exchange_frames(FuzzedDataProvider& input, emulator::Reader& reader) {
    while (input.remaining_bytes() > 0) {
        const bool fix = input.ConsumeBool();
        auto frame = input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 70));
        if (fix && frame.size() >= 4) {
            frame[0] = 0x00;
            frame[2] = static_cast<std::uint8_t>(frame.size() - 4);
            frame.back() = emulator::bcc(std::span(frame).first(frame.size() - 1));
        }
        const auto reply = reader.exchange(frame);
        if (!reply) continue;
        // A reply is a frame the library can take: whole, at most 64 bytes, its check byte right.
        if (reply->size() < 4 || reply->size() > 64 || reply->size() != 4u + (*reply)[2])
            finding("a reply of the wrong shape");
        if (reply->back() != emulator::bcc(std::span(*reply).first(reply->size() - 1)))
            finding("a reply with a wrong check byte");
    }
}

std::optional<cardimage::Image> load(const std::string& text, cardimage::Format format,
                                     std::optional<cardimage::Family> hint) {
    // An image the loaders refuse must say so as an ImageError; any other exception escapes
    // and is a finding.
    try {
        return cardimage::from_text(text, format, "fuzzed", hint);
    } catch (const cardimage::ImageError&) {
        return std::nullopt;
    }
}

void fuzz_image(FuzzedDataProvider& input, cardimage::Format format) {
    std::optional<cardimage::Family> hint;
    if (input.ConsumeBool())
        hint =
            cardrules::card_types[input.ConsumeIntegralInRange<std::size_t>(0, cardrules::card_types.size() - 1)].type;
    const auto text = input.ConsumeRandomLengthString();
    const auto image = load(text, format, hint);
    if (!image) return;

    // What this library writes it must be able to read again, as the same card.
    std::optional<std::string> written;
    try {
        written = cardimage::to_text(*image, format);
    } catch (const std::invalid_argument&) {
        // A format that cannot hold this kind of card, said as such.
    }
    if (written) {
        const auto again = load(*written, format, image->family);
        if (!again) finding("an image written by to_text that from_text refuses");
        if (again->family != image->family || again->memory.size() != image->memory.size())
            finding("an image that does not come back as the same card");
    }

    std::shared_ptr<emulator::Card> card;
    try {
        card = emulator::make_card(*image);
    } catch (const std::invalid_argument&) {
        return;
    }
    emulator::Reader reader;
    reader.place(card);
    exchange_frames(input, reader);
    (void)card->snapshot();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const auto mode = input.ConsumeIntegralInRange<std::size_t>(0, kFormats.size());
    if (mode == 0) {
        emulator::Reader reader;
        for (auto& card : pellam::emulated::demo_cards()) reader.place(std::move(card));
        exchange_frames(input, reader);
    } else {
        fuzz_image(input, kFormats[mode - 1]);
    }
    return 0;
}
