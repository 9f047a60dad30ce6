#include "keys.hpp"

#include <algorithm>

#include "files.hpp"
#include "hex.hpp"
#include "secrets.hpp"

namespace talvex_tool {

std::optional<Key> parse_key(std::string_view text) {
    auto bytes = parse_hex(text);
    if (!bytes) return std::nullopt;
    std::optional<Key> key;
    if (bytes->size() == 6) {
        key.emplace();
        std::copy(bytes->begin(), bytes->end(), key->begin());
    }
    wipe(bytes->data(), bytes->size());
    return key;
}

bool looks_like_key(std::string_view text) {
    const auto name =
        text.substr(text.find_last_of("/\\") == std::string_view::npos ? 0 : text.find_last_of("/\\") + 1);
    return parse_key(text).has_value() || parse_key(name).has_value();
}

talvex::KeyDictionary load_dictionary(const std::filesystem::path& path, const std::string& shown) {
    // Far above any real dictionary (a million keys is 13 MB).
    constexpr std::size_t largest = 64u << 20;
    std::string text = read_regular_file(path, largest, "key file", shown);
    try {
        auto keys = talvex::KeyDictionary::parse(text, shown.empty() ? path.filename().string() : shown);
        wipe(text);
        return keys;
    } catch (...) {
        wipe(text);
        throw;
    }
}

std::string shown_key(const talvex::KeyEntry& key) { return key.secret ? "(" + key.origin + ")" : to_hex(key.key); }

}  // namespace talvex_tool
