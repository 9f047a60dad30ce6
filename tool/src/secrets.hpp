// Keys held by the tool: kept out of core files and wiped once used.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace talvex_tool {

// Overwrites memory in a way the compiler may not drop as a dead store.
void wipe(void* data, std::size_t size) noexcept;
inline void wipe(std::string& text) noexcept {
    wipe(text.data(), text.size());
    text.clear();
}

// Marks the process as one that holds secrets: no core file, no attaching by other users of the
// machine (as ssh-agent does). Nothing on systems without such a switch.
void hold_secrets() noexcept;

// True when the process is marked so (for the tests, through a hidden option).
bool holding_secrets() noexcept;

// Where a key stands in a command line: the word, and where in it the key starts ("--key=K",
// "-kK", "-qkK"; 0 for a whole word). Found by the words alone, before any parsing, so that the
// keys can go from the process list at once: the values of the key options after the option
// (every word up to the next option for -k and --key), after '=' or glued to a group of short
// options that ends in k, and any word of hex long enough to be a key typed without its option.
struct KeyPlace {
    int word;
    std::size_t from;
};
std::vector<KeyPlace> key_places(int argc, const char* const* argv);

// Overwrites the keys in the program's own argument vector (key_places), so that they no longer
// show in the process list. Another user may still see them between the start of the process and
// this call: --keys FILE or --keys - keeps a key off the command line altogether.
void hide_key_arguments(int argc, char** argv) noexcept;

// Whether an option takes a key as its value.
bool is_key_option(std::string_view name) noexcept;

// Whether a text could hold a key, or enough of one to matter: six hex digits in a row, spaces,
// colons or dashes between them or not.
bool could_hold_key(std::string_view text) noexcept;

}  // namespace talvex_tool
