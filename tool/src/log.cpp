#include "log.hpp"

#include <cstdio>

#include <fmt/format.h>

namespace talvex_tool::log {

bool enabled = false;

void line(std::string_view text) { fmt::print(stderr, "talvex: {}\n", text); }

std::string hex_status(std::uint8_t status) {
    return status == 0xFF ? std::string("FF (no reply)") : fmt::format("{:02X}", status);
}

}  // namespace talvex_tool::log
