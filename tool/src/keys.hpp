// Classic keys: the ones the user gives, dictionaries, and the well-known defaults.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <talvex/keys.hpp>

namespace talvex_tool {

using Key = std::array<std::uint8_t, 6>;

// A key to try, with where it came from. Keys the user supplied are secret: output names their
// origin instead of showing them. The well-known defaults are public and are shown.
struct KeyCandidate {
    Key key{};
    std::string origin;  // "--key 1", "keys.dic line 4", "default key 3", "image sector 2"
    bool secret = true;

    KeyCandidate() = default;
    KeyCandidate(const Key& k, std::string from, bool is_secret) : key(k), origin(std::move(from)), secret(is_secret) {}
    KeyCandidate(const KeyCandidate&) = default;
    KeyCandidate(KeyCandidate&&) = default;
    KeyCandidate& operator=(const KeyCandidate&) = default;
    KeyCandidate& operator=(KeyCandidate&&) = default;
    // Every copy of a key is wiped when it goes.
    ~KeyCandidate();
};

std::optional<Key> parse_key(std::string_view text);

// The well-known default keys, in the order worth trying them.
std::vector<KeyCandidate> default_keys();

// A dictionary as the client library reads one: one 12-hex-digit key a line; '#' starts a
// comment; blank lines are ignored. Throws talvex::KeyFileError (a std::runtime_error) naming
// the file and line, never the line's text (it may be a key).
std::vector<KeyCandidate> parse_dictionary(std::string_view text, const std::string& name);
// Reads a dictionary file: a regular file only (a directory, FIFO or device is refused at once),
// of a sane size. Throws std::runtime_error with the file's name (`shown`, when the path itself
// must not be repeated) and the reason.
std::vector<KeyCandidate> load_dictionary(const std::filesystem::path& path, const std::string& shown = {});

// Whether a text given on the command line could be a key (12 hex digits, separators allowed):
// such a text is never repeated, even where a file name was expected.
bool looks_like_key(std::string_view text);

// Appends the candidates of `more` whose key is not yet in `list`.
void add_unique(std::vector<KeyCandidate>& list, const std::vector<KeyCandidate>& more);

// The candidates as the client library's dictionary, in their order; and a key it found, back.
talvex::KeyDictionary dictionary_of(const std::vector<KeyCandidate>& keys);
KeyCandidate candidate_of(const talvex::KeyEntry& entry);

// How output shows a key: its hex when public, its origin when secret.
std::string shown_key(const KeyCandidate& key);

}  // namespace talvex_tool
