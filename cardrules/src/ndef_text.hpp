// Unicode checks and conversions the text records need.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace cardrules::ndef::detail {

bool valid_utf8(std::span<const std::uint8_t> bytes) noexcept;
// UTF-16 (big endian unless a byte order mark says otherwise) to UTF-8; none when malformed.
std::optional<std::string> utf16_to_utf8(std::span<const std::uint8_t> bytes);
// UTF-8 (already checked) to big-endian UTF-16 without a byte order mark.
std::string utf8_to_utf16be(std::string_view text);

}  // namespace cardrules::ndef::detail
