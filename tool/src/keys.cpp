#include "keys.hpp"

#include <algorithm>
#include <stdexcept>

#include "files.hpp"
#include "hex.hpp"
#include "secrets.hpp"

namespace talvex_tool {

KeyCandidate::~KeyCandidate() { wipe(key.data(), key.size()); }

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

std::vector<KeyCandidate> default_keys() {
    std::vector<KeyCandidate> out;
    for (const auto& entry : talvex::KeyDictionary::well_known()) out.push_back(candidate_of(entry));
    return out;
}

std::vector<KeyCandidate> parse_dictionary(std::string_view text, const std::string& name) {
    std::vector<KeyCandidate> out;
    for (const auto& entry : talvex::KeyDictionary::parse(text, name)) out.push_back(candidate_of(entry));
    return out;
}

bool looks_like_key(std::string_view text) {
    const auto name =
        text.substr(text.find_last_of("/\\") == std::string_view::npos ? 0 : text.find_last_of("/\\") + 1);
    return parse_key(text).has_value() || parse_key(name).has_value();
}

std::vector<KeyCandidate> load_dictionary(const std::filesystem::path& path, const std::string& shown) {
    // Far above any real dictionary (a million keys is 13 MB).
    constexpr std::size_t largest = 64u << 20;
    std::string text = read_regular_file(path, largest, "key file", shown);
    try {
        auto keys = parse_dictionary(text, shown.empty() ? path.filename().string() : shown);
        wipe(text);
        return keys;
    } catch (...) {
        wipe(text);
        throw;
    }
}

void add_unique(std::vector<KeyCandidate>& list, const std::vector<KeyCandidate>& more) {
    for (const auto& candidate : more) {
        const bool known =
            std::any_of(list.begin(), list.end(), [&](const KeyCandidate& k) { return k.key == candidate.key; });
        if (!known) list.push_back(candidate);
    }
}

std::string shown_key(const KeyCandidate& key) { return key.secret ? "(" + key.origin + ")" : to_hex(key.key); }

talvex::KeyDictionary dictionary_of(const std::vector<KeyCandidate>& keys) {
    talvex::KeyDictionary dictionary;
    for (const auto& k : keys) dictionary.add(k.key, k.origin, k.secret);
    return dictionary;
}

KeyCandidate candidate_of(const talvex::KeyEntry& entry) { return {entry.key, entry.origin, entry.secret}; }

}  // namespace talvex_tool
