#include "emulator/frame.hpp"

namespace emulator {

std::uint8_t bcc(std::span<const std::uint8_t> bytes) noexcept {
    std::uint8_t x = 0;
    for (auto b : bytes) x ^= b;
    return static_cast<std::uint8_t>(~x);
}

std::optional<Command> parse_command(std::span<const std::uint8_t> frame) {
    if (frame.size() < 4) return std::nullopt;
    const std::size_t n = frame[2];
    if (frame.size() != n + 4) return std::nullopt;
    if (bcc(frame.first(n + 3)) != frame[n + 3]) return std::nullopt;
    return Command{frame[1], {frame.begin() + 3, frame.begin() + 3 + static_cast<std::ptrdiff_t>(n)}};
}

std::vector<std::uint8_t> make_frame(std::uint8_t second, std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> f;
    f.reserve(data.size() + 4);
    f.push_back(0x00);
    f.push_back(second);
    f.push_back(static_cast<std::uint8_t>(data.size()));
    f.insert(f.end(), data.begin(), data.end());
    f.push_back(bcc(f));
    return f;
}

}  // namespace emulator
