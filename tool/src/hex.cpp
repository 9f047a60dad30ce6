// The card rules parse and write hex; the tool adds its terminal view and byte order helpers.
#include "hex.hpp"

#include <cardrules/hex.hpp>

namespace talvex_tool {

std::optional<Bytes> parse_hex(std::string_view text) {
    auto bytes = cardrules::parse_hex(text);
    if (!bytes) return std::nullopt;
    return std::move(bytes).value();
}

std::string to_hex(std::span<const std::uint8_t> bytes, char separator) {
    return separator ? cardrules::to_hex_spaced(bytes, separator) : cardrules::to_hex(bytes);
}

std::string to_ascii(std::span<const std::uint8_t> bytes) {
    std::string out;
    for (auto b : bytes) out += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
    return out;
}

std::uint32_t le32(std::span<const std::uint8_t> four) noexcept {
    return static_cast<std::uint32_t>(four[0]) | static_cast<std::uint32_t>(four[1]) << 8 |
           static_cast<std::uint32_t>(four[2]) << 16 | static_cast<std::uint32_t>(four[3]) << 24;
}

void put_le32(std::span<std::uint8_t> four, std::uint32_t value) noexcept {
    for (std::size_t i = 0; i < 4; ++i) four[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace talvex_tool
