#include "cardrules/hex.hpp"

namespace cardrules {

namespace {

int digit_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_separator(char c) noexcept { return c == ' ' || c == '\t' || c == ':' || c == '-'; }

constexpr char upper_digits[] = "0123456789ABCDEF";

void append_byte(std::string& out, std::uint8_t b) {
    out.push_back(upper_digits[b >> 4]);
    out.push_back(upper_digits[b & 0x0F]);
}

}  // namespace

Result<std::vector<std::uint8_t>> parse_hex(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    std::size_t i = 0;
    while (i < text.size()) {
        if (is_separator(text[i])) {
            ++i;
            continue;
        }
        const int high = digit_value(text[i]);
        if (high < 0) return Error{"not a hex digit", i};
        if (i + 1 >= text.size()) return Error{"odd number of hex digits", i};
        const int low = digit_value(text[i + 1]);
        if (low < 0) return Error{is_separator(text[i + 1]) ? "a separator splits a byte" : "not a hex digit", i + 1};
        bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
        i += 2;
    }
    return bytes;
}

Result<std::vector<std::uint8_t>> parse_hex_digits(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i)
        if (digit_value(text[i]) < 0) return Error{"not a hex digit", i};
    return parse_hex(text);
}

std::optional<std::uint8_t> parse_hex_byte(char high, char low) noexcept {
    const int h = digit_value(high), l = digit_value(low);
    if (h < 0 || l < 0) return std::nullopt;
    return static_cast<std::uint8_t>(h << 4 | l);
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) append_byte(out, b);
    return out;
}

std::string to_hex_spaced(std::span<const std::uint8_t> bytes, char separator) {
    std::string out;
    out.reserve(bytes.size() * 3);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) out.push_back(separator);
        append_byte(out, bytes[i]);
    }
    return out;
}

}  // namespace cardrules
