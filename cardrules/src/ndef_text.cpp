#include "ndef_text.hpp"

namespace cardrules::ndef::detail {

namespace {

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// The code point at bytes[i] of valid UTF-8, advancing i past it.
char32_t next_code_point(std::span<const std::uint8_t> bytes, std::size_t& i) noexcept {
    const std::uint8_t lead = bytes[i];
    const std::size_t extra = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
    char32_t cp = extra == 0 ? lead : lead & (0x3F >> extra);
    for (std::size_t k = 1; k <= extra; ++k) cp = cp << 6 | (bytes[i + k] & 0x3F);
    i += extra + 1;
    return cp;
}

void append_utf16be(std::string& out, char32_t unit) {
    out.push_back(static_cast<char>(unit >> 8));
    out.push_back(static_cast<char>(unit & 0xFF));
}

}  // namespace

bool valid_utf8(std::span<const std::uint8_t> b) noexcept {
    std::size_t i = 0;
    while (i < b.size()) {
        const std::uint8_t lead = b[i];
        std::size_t extra = 0;
        char32_t min = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1, min = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2, min = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3, min = 0x10000;
        } else {
            return false;
        }
        if (b.size() - i <= extra) return false;
        char32_t cp = lead & (0x3F >> extra);
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((b[i + k] & 0xC0) != 0x80) return false;
            cp = cp << 6 | (b[i + k] & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

std::optional<std::string> utf16_to_utf8(std::span<const std::uint8_t> b) {
    if (b.size() % 2 != 0) return std::nullopt;
    bool little = false;
    std::size_t i = 0;
    if (b.size() >= 2 && b[0] == 0xFE && b[1] == 0xFF) {
        i = 2;
    } else if (b.size() >= 2 && b[0] == 0xFF && b[1] == 0xFE) {
        little = true;
        i = 2;
    }
    const auto unit_at = [&](std::size_t at) -> char32_t {
        return little ? char32_t(b[at] | b[at + 1] << 8) : char32_t(b[at] << 8 | b[at + 1]);
    };
    std::string out;
    while (i < b.size()) {
        const char32_t unit = unit_at(i);
        i += 2;
        if (unit >= 0xDC00 && unit <= 0xDFFF) return std::nullopt;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i >= b.size()) return std::nullopt;
            const char32_t low = unit_at(i);
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            i += 2;
            append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        } else {
            append_utf8(out, unit);
        }
    }
    return out;
}

std::string utf8_to_utf16be(std::string_view text) {
    const std::span<const std::uint8_t> b(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    std::string out;
    std::size_t i = 0;
    while (i < b.size()) {
        const char32_t cp = next_code_point(b, i);
        if (cp < 0x10000) {
            append_utf16be(out, cp);
        } else {
            append_utf16be(out, 0xD800 + ((cp - 0x10000) >> 10));
            append_utf16be(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
        }
    }
    return out;
}

}  // namespace cardrules::ndef::detail
