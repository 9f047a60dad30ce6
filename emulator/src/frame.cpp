#include "emulator/frame.hpp"

#include <algorithm>

namespace emulator {

std::optional<Command> parse_command(std::span<const std::uint8_t> frame) noexcept {
    if (frame.size() < frame_overhead) return std::nullopt;
    const std::size_t n = frame[2];
    if (frame.size() != n + frame_overhead) return std::nullopt;
    if (bcc(frame.first(n + 3)) != frame[n + 3]) return std::nullopt;
    return Command{frame[1], frame.subspan(3, n)};
}

std::size_t write_frame(std::uint8_t second, std::span<const std::uint8_t> data, std::span<std::uint8_t> out) noexcept {
    out[0] = 0x00;
    out[1] = second;
    out[2] = static_cast<std::uint8_t>(data.size());
    std::copy(data.begin(), data.end(), out.begin() + 3);
    const std::size_t size = data.size() + frame_overhead;
    out[size - 1] = bcc(out.first(size - 1));
    return size;
}

std::vector<std::uint8_t> make_frame(std::uint8_t second, std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> f(data.size() + frame_overhead);
    write_frame(second, data, f);
    return f;
}

}  // namespace emulator
