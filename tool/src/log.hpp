// -v: what the tool is doing, one line on stderr for each step and each exchange with the
// reader. Keys are never in it: a key is named by where it came from.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace talvex_tool::log {

// Set once from -v; read before any line is built, so that a quiet run pays nothing.
extern bool enabled;

void line(std::string_view text);
std::string hex_status(std::uint8_t status);

// Logs an exchange and its status; `describe` is called only when logging.
template <class Describe>
std::uint8_t exchange(std::uint8_t status, Describe&& describe) {
    if (enabled) line(std::string(describe()) + (status == 0 ? ": ok" : ": status " + hex_status(status)));
    return status;
}

template <class Describe>
void step(Describe&& describe) {
    if (enabled) line(describe());
}

}  // namespace talvex_tool::log
