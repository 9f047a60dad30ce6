// Hex text and byte strings, as the command line and the terminal view use them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talvex_tool {

using Bytes = std::vector<std::uint8_t>;

// Hex digits, optionally separated by spaces, tabs, colons or dashes ("1D35", "1d:35", "1D 35");
// nullopt for anything else, an odd number of digits included.
std::optional<Bytes> parse_hex(std::string_view text);

// Upper-case hex, `separator` between bytes (none when it is 0).
std::string to_hex(std::span<const std::uint8_t> bytes, char separator = 0);

// Printable ASCII as itself, everything else as '.'.
std::string to_ascii(std::span<const std::uint8_t> bytes);

}  // namespace talvex_tool
