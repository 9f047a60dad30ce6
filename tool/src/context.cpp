#include "context.hpp"

#include <charconv>

#include "errors.hpp"
#include "reader.hpp"
#include "terminal.hpp"

namespace talvex_tool {

void Context::open() const {
    // The link library reads its trace switch when the link opens, so it must be set first.
    if (trace) set_environment("PELLAM_TRACE", "1");
    // The emulated reader prints its account when the link closes, as the tool ends.
    if (timing) set_environment("PELLAM_TIMING", "1");
    open_link(device);
}

std::optional<Bytes> Context::uid() const {
    if (uid_text.empty()) return std::nullopt;
    const auto bytes = parse_hex(uid_text);
    if (!bytes || (bytes->size() != 4 && bytes->size() != 7)) usage_error("--uid takes a UID of 4 or 7 bytes in hex (8 or 14 digits)");
    return bytes;
}

std::vector<KeyCandidate> Context::user_keys() const {
    std::vector<KeyCandidate> keys;
    for (std::size_t i = 0; i < key_texts.size(); ++i) {
        const auto key = parse_key(key_texts[i]);
        // The text is not repeated: it was meant to be a key.
        if (!key) usage_error(fmt::format("--key number {} is not a key of 12 hex digits", i + 1));
        add_unique(keys, {{*key, fmt::format("--key {}", i + 1), true}});
    }
    for (const auto& file : key_files) {
        try {
            add_unique(keys, load_dictionary(file));
        } catch (const std::runtime_error& e) {
            usage_error(e.what());
        }
    }
    return keys;
}

std::vector<KeyCandidate> Context::candidates() const {
    auto keys = user_keys();
    add_unique(keys, default_keys());
    return keys;
}

std::string Context::bold(const std::string& text) const { return colour ? "\x1b[1m" + text + "\x1b[0m" : text; }
std::string Context::red(const std::string& text) const { return colour ? "\x1b[31m" + text + "\x1b[0m" : text; }
std::string Context::green(const std::string& text) const { return colour ? "\x1b[32m" + text + "\x1b[0m" : text; }

long long parse_number(const std::string& text, const char* what, long long min, long long max) {
    long long value = 0;
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* first = text.data() + (hex ? 2 : 0);
    const char* last = text.data() + text.size();
    const auto [end, error] = std::from_chars(first, last, value, hex ? 16 : 10);
    if (error != std::errc{} || end != last || first == last || value < min || value > max)
        usage_error(fmt::format("{} must be a number from {} to {}, not '{}'", what, min, max, text));
    return value;
}

Bytes parse_hex_argument(const std::string& text, const char* what) {
    const auto bytes = parse_hex(text);
    if (!bytes) usage_error(fmt::format("{} must be hex digits, not '{}'", what, text));
    return *bytes;
}

std::string hex_line(std::span<const std::uint8_t> bytes) {
    return fmt::format("{}  |{}|", to_hex(bytes, " "), to_ascii(bytes));
}

}  // namespace talvex_tool
