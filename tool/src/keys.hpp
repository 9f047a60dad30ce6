// Classic keys as the tool takes them: from the command line and from key files, with the
// well-known defaults after them, all in the client library's dictionary.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <talvex/keys.hpp>

namespace talvex_tool {

using Key = talvex::ClassicKey;

// A key given on the command line: 12 hex digits, separators allowed ("A0:A1:A2:A3:A4:A5").
std::optional<Key> parse_key(std::string_view text);

// Reads a key file as the client library parses one, in the syntax its name shows (.keys MCT,
// .nfc a Flipper dictionary, .bin a proxmark3 key file, anything else a .dic): a regular file
// only (a directory, FIFO or device is refused at once), of a sane size, its text wiped once
// read. Throws std::runtime_error with the file's name (`shown`, when the path itself must not be
// repeated) and the reason, never the text of a line (it may be a key).
// The path "-" reads the dictionary from stdin, in the .dic syntax.
talvex::KeyDictionary load_dictionary(const std::filesystem::path& path, const std::string& shown = {});
inline constexpr const char* stdin_dictionary = "-";

// Whether a text given on the command line could be a key (12 hex digits, separators allowed):
// such a text is never repeated, even where a file name was expected.
bool looks_like_key(std::string_view text);

// How output shows a key: its hex when public, its origin when secret.
std::string shown_key(const talvex::KeyEntry& key);

}  // namespace talvex_tool
