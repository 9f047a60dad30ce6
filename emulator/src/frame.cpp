#include "emulator/frame.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace emulator {

namespace {

// The n bytes at p as one word; n is a constant, so that the copy is a single load.
template <std::size_t n>
std::uint64_t word_at(const std::uint8_t* p) noexcept {
    std::uint64_t word = 0;
    std::memcpy(&word, p, n);
    return word;
}

}  // namespace

std::uint8_t bcc(std::span<const std::uint8_t> bytes) noexcept {
    // A word at a time, folded into one byte at the end: every frame in and out is checked, and
    // the exclusive-or of bytes does not depend on their order.
    const std::uint8_t* p = bytes.data();
    const std::size_t size = bytes.size();
    std::uint64_t wide = 0;
    std::size_t at = 0;
    for (; size - at >= 8; at += 8) wide ^= word_at<8>(p + at);
    const std::size_t rest = size - at;
    if (rest != 0 && size >= 8) {
        // The last word of the frame, less its bytes that were counted already: those come
        // first in memory, so they are the word's low bytes on a little-endian machine.
        const std::uint64_t last = word_at<8>(p + size - 8);
        const unsigned counted = 8 * static_cast<unsigned>(8 - rest);
        wide ^= std::endian::native == std::endian::little ? last >> counted : last << counted;
    } else {
        if (size - at >= 4) wide ^= word_at<4>(p + at), at += 4;
        if (size - at >= 2) wide ^= word_at<2>(p + at), at += 2;
        if (size - at >= 1) wide ^= word_at<1>(p + at);
    }
    wide ^= wide >> 32;
    wide ^= wide >> 16;
    wide ^= wide >> 8;
    return static_cast<std::uint8_t>(~wide);
}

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
