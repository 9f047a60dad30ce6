// The card rules parse and write hex; the tool adds its terminal view.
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

}  // namespace talvex_tool
