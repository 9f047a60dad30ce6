// Which bytes of the reader protocol's frames are key bytes, so that whatever shows frames (the
// link library's trace, the Python binding's log) can hide them: one rule a command, read by the
// C++ code here and by the bindings through their generated rows file. A frame is
// 00 CODE LENGTH DATA... BCC; a reply carries the reader's status in place of CODE.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "cardrules/classic.hpp"

namespace cardrules::key_frames {

// Where a frame's data begins.
inline constexpr std::size_t data_offset = 3;
// The SHC1102 keeps its 4-byte key in this page.
inline constexpr std::uint8_t shc1102_key_page = 3;
inline constexpr std::size_t shc1102_key_size = 4;

enum class When : std::uint8_t {
    Always,
    TrailerBlock,  // the data byte at `at` is a Classic sector trailer's number
    KeyPage,       // the data byte at `at` is the SHC1102 key page
};
enum class Hides : std::uint8_t {
    Key,          // `size` bytes from data byte `from`
    TrailerKeys,  // key A and key B of a trailer whose 16 bytes start at data byte `from`
};

struct Rule {
    std::uint8_t code;  // the command; for a reply, the command it answers
    bool reply;         // the rule is for the reply to the command, read by the command's data
    When when;
    std::size_t at;
    Hides hides;
    std::size_t from;
    std::size_t size;
};

inline constexpr std::array<Rule, 7> rules{{
    {0x46, true, When::TrailerBlock, 0, Hides::TrailerKeys, 0, 16},    // read: the trailer it returns
    {0x4C, false, When::Always, 0, Hides::Key, 2, classic::key_size},  // load key: mode, sector, key
    {0x73, false, When::Always, 0, Hides::Key, 2, classic::key_size},  // authenticate with key: mode, block, key
    {0x80, false, When::Always, 0, Hides::Key, 1, shc1102_key_size},   // SHC1102 authenticate: p1, key
    {0x82, false, When::KeyPage, 0, Hides::Key, 1, shc1102_key_size},  // SHC1102 write of the key page
    {0x47, false, When::TrailerBlock, 0, Hides::TrailerKeys, 1, 16},   // write: block, 16 bytes
    {0x53, false, When::TrailerBlock, 5, Hides::TrailerKeys, 6, 16},   // verify: serial, mode, block, 16 bytes
}};

// [first, end) offsets in a frame.
struct Range {
    std::size_t first, end;
    friend constexpr bool operator==(const Range&, const Range&) = default;
};

// The key bytes of `frame`, as offsets from its start. For a reply, `command` is the frame it
// answers; empty for a command. When any byte is hidden, so is the check byte: it is the
// complement of the XOR of the bytes before it, and shown beside the others it gives away the
// XOR of the hidden ones. The trace does not know the card, so a page card's page of a
// trailer's number is hidden too.
std::vector<Range> secret_ranges(std::span<const std::uint8_t> frame, std::span<const std::uint8_t> command = {});

}  // namespace cardrules::key_frames
