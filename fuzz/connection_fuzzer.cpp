// Connection strings (PELLAM_LINK): every driver's option grammar, nested fault links, the
// emulator's card lists. Run in an empty folder of its own holding two small images, and kept
// away from the drivers that reach devices or the network, which the fuzzer must not touch.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <cardimage/image.hpp>

#include "fuzz_support.hpp"
#include "link.hpp"

namespace {

void check(bool holds, const char* what) {
    if (!holds) fuzz::finding("connection_fuzzer", what);
}

bool reaches_outside(std::string_view text) {
    for (const std::string_view word : {"serial", "tcp", "/", "\\", ".."})
        if (text.find(word) != std::string_view::npos) return true;
    return false;
}

void write_images() {
    cardimage::Image card;
    card.family = cardimage::Family::Classic1K;
    card.memory.assign(cardimage::memory_size(card.family), 0);
    card.memory[0] = 0x11, card.memory[1] = 0x22, card.memory[2] = 0x33, card.memory[3] = 0x44;
    card.memory[4] = 0x11 ^ 0x22 ^ 0x33 ^ 0x44;
    for (std::size_t s = 0; s < 16; ++s) {
        auto trailer = card.memory.begin() + static_cast<std::ptrdiff_t>(cardimage::trailer_of_sector(s) * 16);
        std::fill_n(trailer, 16, 0xFF);
        trailer[6] = 0xFF, trailer[7] = 0x07, trailer[8] = 0x80, trailer[9] = 0x69;
    }
    card.known.assign(card.memory.size(), true);
    card.uid = {0x11, 0x22, 0x33, 0x44};
    card.atqa = 0x0004;
    card.sak = 0x08;
    cardimage::save(card, "a.mfd", cardimage::Format::Raw);
    cardimage::save(card, "b.nfc", cardimage::Format::FlipperNfc);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::error_code error;
    const auto dir = std::filesystem::temp_directory_path() / ("talvex-connection-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir, error);
    std::filesystem::current_path(dir, error);
    if (error) fuzz::finding("connection_fuzzer", "cannot enter a folder of its own");
    ::unsetenv("PELLAM_TRACE");
    write_images();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (reaches_outside(text)) return 0;
    std::string error;
    auto link = pellam::open_link(text, error);
    if (!link) {
        check(!error.empty(), "a refused connection string without a reason");
        return 0;
    }
    if (text.find("trace") != std::string_view::npos) return 0;  // a line on stderr per frame
    // One halt through whatever was opened, with no time-out to wait for.
    const std::array<std::uint8_t, 4> halt{0x00, 0x45, 0x00, 0xBA};
    if (link->write(halt, 0) == 0) {
        std::array<std::uint8_t, 64> reply{};
        const auto n = link->read(reply, 0);
        check(n <= static_cast<std::int32_t>(reply.size()), "a read longer than its buffer");
    }
    check(link->reset() == 0 || link->reset() == -1, "a reset that is neither success nor failure");
    return 0;
}
