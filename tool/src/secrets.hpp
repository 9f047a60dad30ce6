// Keys held by the tool: kept out of core files and wiped once used.
#pragma once

#include <cstddef>
#include <string>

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

// Overwrites the values of the key options in the program's own argument vector, so that they
// no longer show in the process list once parsed.
void hide_key_arguments(int argc, char** argv) noexcept;

// Whether an option takes a key as its value.
bool is_key_option(std::string_view name) noexcept;

}  // namespace talvex_tool
