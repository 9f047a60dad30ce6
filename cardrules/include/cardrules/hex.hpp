// Hexadecimal text for bytes: the one parser and formatter of the project.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cardrules/result.hpp"

namespace cardrules {

// Pairs of hex digits in either case; spaces, tabs, colons or dashes may separate bytes but not
// split one. Odd digit counts and any other character are refused with the offset of the fault.
Result<std::vector<std::uint8_t>> parse_hex(std::string_view text);
// Digit pairs only, for file formats that allow no separator: anything else is refused.
Result<std::vector<std::uint8_t>> parse_hex_digits(std::string_view text);
// One byte from two hex digits in either case.
std::optional<std::uint8_t> parse_hex_byte(char high, char low) noexcept;

// "0A1B2C": upper case, no separator.
std::string to_hex(std::span<const std::uint8_t> bytes);
// "0A 1B 2C": upper case, one separator between bytes.
std::string to_hex_spaced(std::span<const std::uint8_t> bytes, char separator = ' ');

}  // namespace cardrules
