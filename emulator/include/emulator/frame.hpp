// The reader's frames: 00 CODE n DATA BCC towards the reader, 00 STATUS m DATA BCC back.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

namespace emulator {

// Bytes a frame takes around its data: start, code or status, length, and the check byte.
constexpr std::size_t frame_overhead = 4;

namespace detail {

// The n bytes at p as one word; n is a constant, so that the copy is a single load.
template <std::size_t n>
std::uint64_t word_at(const std::uint8_t* p) noexcept {
    std::uint64_t word = 0;
    std::memcpy(&word, p, n);
    return word;
}

}  // namespace detail

// Complement of the exclusive-or of every byte. Inline and a word at a time, folded into one byte
// at the end: every frame in and out is checked, and the exclusive-or does not mind the order.
inline std::uint8_t bcc(std::span<const std::uint8_t> bytes) noexcept {
    const std::uint8_t* p = bytes.data();
    const std::size_t size = bytes.size();
    std::uint64_t wide = 0;
    std::size_t at = 0;
    for (; size - at >= 8; at += 8) wide ^= detail::word_at<8>(p + at);
    const std::size_t rest = size - at;
    if (rest != 0 && size >= 8) {
        // The last word of the frame, less its bytes that were counted already: those come
        // first in memory, so they are the word's low bytes on a little-endian machine.
        const std::uint64_t last = detail::word_at<8>(p + size - 8);
        const unsigned counted = 8 * static_cast<unsigned>(8 - rest);
        wide ^= std::endian::native == std::endian::little ? last >> counted : last << counted;
    } else {
        if (size - at >= 4) wide ^= detail::word_at<4>(p + at), at += 4;
        if (size - at >= 2) wide ^= detail::word_at<2>(p + at), at += 2;
        if (size - at >= 1) wide ^= detail::word_at<1>(p + at);
    }
    wide ^= wide >> 32;
    wide ^= wide >> 16;
    wide ^= wide >> 8;
    return static_cast<std::uint8_t>(~wide);
}

// A command as it stands in the frame that carried it: data is a view into that frame.
struct Command {
    std::uint8_t code = 0;
    std::span<const std::uint8_t> data;
};

// None when the frame is too short, its length byte disagrees with the bytes received, or its
// check byte is wrong: the reader ignores such a frame as line noise.
std::optional<Command> parse_command(std::span<const std::uint8_t> frame) noexcept;

// Builds a frame into out, which must hold data.size() + frame_overhead bytes; returns its size.
std::size_t write_frame(std::uint8_t second, std::span<const std::uint8_t> data, std::span<std::uint8_t> out) noexcept;

std::vector<std::uint8_t> make_frame(std::uint8_t second, std::span<const std::uint8_t> data);

}  // namespace emulator
