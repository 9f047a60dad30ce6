// The reader's frames: 00 CODE n DATA BCC towards the reader, 00 STATUS m DATA BCC back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace emulator {

// Complement of the exclusive-or of every byte.
std::uint8_t bcc(std::span<const std::uint8_t> bytes) noexcept;

struct Command {
    std::uint8_t code = 0;
    std::vector<std::uint8_t> data;
};

// None when the frame is too short, its length byte disagrees with the bytes received, or its
// check byte is wrong: the reader ignores such a frame as line noise.
std::optional<Command> parse_command(std::span<const std::uint8_t> frame);

std::vector<std::uint8_t> make_frame(std::uint8_t second, std::span<const std::uint8_t> data);

}  // namespace emulator
