// The reader's frames: 00 CODE n DATA BCC towards the reader, 00 STATUS m DATA BCC back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace emulator {

// Bytes a frame takes around its data: start, code or status, length, and the check byte.
constexpr std::size_t frame_overhead = 4;

// Complement of the exclusive-or of every byte.
std::uint8_t bcc(std::span<const std::uint8_t> bytes) noexcept;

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
