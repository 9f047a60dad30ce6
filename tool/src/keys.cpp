#include "keys.hpp"

#include <algorithm>
#include <iostream>
#include <stdexcept>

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

namespace {

// Far above any real dictionary (a million keys is 13 MB).
constexpr std::size_t largest_dictionary = 64u << 20;

// The dictionary piped in: a key then never stands on the command line, where other users of
// the machine may read it.
std::string read_stdin_dictionary() {
    std::string text;
    char chunk[4096];
    while (std::cin.read(chunk, sizeof chunk) || std::cin.gcount() > 0) {
        text.append(chunk, static_cast<std::size_t>(std::cin.gcount()));
        wipe(chunk, sizeof chunk);
        if (text.size() > largest_dictionary) {
            wipe(text);
            throw std::runtime_error("the key file on stdin is larger than 64 MiB: not a key dictionary");
        }
    }
    if (std::cin.bad()) {
        wipe(text);
        throw std::runtime_error("cannot read the key file on stdin");
    }
    return text;
}

}  // namespace

talvex::KeyDictionary load_dictionary(const std::filesystem::path& path, const std::string& shown) {
    const bool piped = path == stdin_dictionary;
    std::string text = piped ? read_stdin_dictionary() : read_regular_file(path, largest_dictionary, "key file", shown);
    try {
        auto keys = talvex::KeyDictionary::parse(text,
                                                 piped           ? std::string("stdin")
                                                 : shown.empty() ? path.filename().string()
                                                                 : shown,
                                                 talvex::key_list_format_for(path));
        wipe(text);
        return keys;
    } catch (...) {
        wipe(text);
        throw;
    }
}

std::string shown_key(const talvex::KeyEntry& key) { return key.secret ? "(" + key.origin + ")" : to_hex(key.key); }

}  // namespace talvex_tool
