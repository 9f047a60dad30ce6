#include "context.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>

#include "errors.hpp"
#include "reader.hpp"
#include "secrets.hpp"
#include "terminal.hpp"

namespace talvex_tool {

Json document(const std::string& command, const Json& body) {
    Json j{{"schema_version", json_schema_version}};
    if (!command.empty()) j["command"] = command;
    if (body.is_object())
        for (const auto& [key, value] : body.items()) j[key] = value;
    return j;
}

std::string printed(const Json& document, bool one_line) {
    return document.dump(one_line ? -1 : 2, ' ', false, Json::error_handler_t::replace);
}

std::string iso8601_now() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    return fmt::format("{}.{:03}Z", text, millis);
}

void Context::wipe_keys() {
    for (auto& text : key_texts) wipe(text);
    key_texts.clear();
    for (auto* text : secret_texts) wipe(*text);
    stdin_keys.reset();
}

void Context::open() const {
    // The link library reads its trace switch when the link opens, so it must be set first.
    if (trace) set_environment("PELLAM_TRACE", "1");
    // The emulated reader prints its account when the link closes, as the tool ends.
    if (timing) set_environment("PELLAM_TIMING", "1");
    if (!capture.empty()) set_environment("PELLAM_CAPTURE", capture);
    if (!capture_link.empty()) set_environment("PELLAM_CAPTURE_LINK", capture_link);
    open_link(device);
}

std::optional<Bytes> Context::uid() const {
    if (uid_text.empty()) return std::nullopt;
    const auto bytes = parse_hex(uid_text);
    if (!bytes || (bytes->size() != 4 && bytes->size() != 7 && bytes->size() != 10))
        usage_error("--uid takes a UID of 4, 7 or 10 bytes in hex (8, 14 or 20 digits)");
    return bytes;
}

talvex::KeyDictionary Context::user_keys() const {
    talvex::KeyDictionary keys;
    for (std::size_t i = 0; i < key_texts.size(); ++i) {
        const auto key = parse_key(key_texts[i]);
        // The text is not repeated: it was meant to be a key.
        if (!key) usage_error(fmt::format("--key number {} is not a key of 12 hex digits", i + 1));
        keys.add(*key, fmt::format("--key {}", i + 1), true);
    }
    if (std::count(key_files.begin(), key_files.end(), stdin_dictionary) > 1)
        usage_error("--keys - is given more than once: stdin holds one key file");
    for (std::size_t i = 0; i < key_files.size(); ++i) {
        const auto& file = key_files[i];
        // A key typed where the file name goes is not repeated in the message that it is no file.
        const std::string shown =
            looks_like_key(file) ? fmt::format("given as --keys number {}", i + 1) : std::string();
        try {
            // Stdin is read once: a command may ask for its keys more than once.
            if (file == stdin_dictionary) {
                if (!stdin_keys) stdin_keys = load_dictionary(file, shown);
                keys.add(*stdin_keys);
                continue;
            }
            keys.add(load_dictionary(file, shown));
        } catch (const std::runtime_error& e) {
            usage_error(e.what());
        }
    }
    return keys;
}

talvex::KeyDictionary Context::candidates() const {
    auto keys = user_keys();
    keys.add(talvex::KeyDictionary::well_known());
    return keys;
}

bool Context::keys_on_stdin() const {
    return std::find(key_files.begin(), key_files.end(), stdin_dictionary) != key_files.end();
}

std::string Context::bold(const std::string& text) const { return colour ? "\x1b[1m" + text + "\x1b[0m" : text; }
std::string Context::red(const std::string& text) const { return colour ? "\x1b[31m" + text + "\x1b[0m" : text; }
std::string Context::green(const std::string& text) const { return colour ? "\x1b[32m" + text + "\x1b[0m" : text; }

std::string shown_if_short(const std::string& text) {
    // Too short to be a key, and safe to show.
    const bool safe =
        text.size() <= 5 && std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 127; });
    return safe ? fmt::format(", not '{}'", text) : std::string(", not the value given");
}

long long parse_number(const std::string& text, const char* what, long long min, long long max) {
    long long value = 0;
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* first = text.data() + (hex ? 2 : 0);
    const char* last = text.data() + text.size();
    const auto [end, error] = std::from_chars(first, last, value, hex ? 16 : 10);
    if (error != std::errc{} || end != last || first == last || value < min || value > max)
        usage_error(fmt::format("{} must be a number from {} to {}{}", what, min, max, shown_if_short(text)));
    return value;
}

Bytes parse_hex_argument(const std::string& text, const char* what) {
    const auto bytes = parse_hex(text);
    // The text is not repeated: a trailer or an APDU may hold a key.
    if (!bytes)
        usage_error(fmt::format("{} must be hex digits (pairs of 0-9 and A-F, spaces or colons between bytes)", what));
    return *bytes;
}

std::uint8_t parse_byte(const std::string& text, const char* what) {
    const bool prefixed = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = prefixed ? text.substr(2) : text;
    unsigned value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    if (digits.empty() || digits.size() > 2 || error != std::errc{} || end != digits.data() + digits.size())
        usage_error(fmt::format("{} takes a byte in hex, such as FF or 0xFF{}", what, shown_if_short(text)));
    return static_cast<std::uint8_t>(value);
}

std::string hex_line(std::span<const std::uint8_t> bytes) {
    return fmt::format("{}  |{}|", to_hex(bytes, ' '), to_ascii(bytes));
}

}  // namespace talvex_tool
