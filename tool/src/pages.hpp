// One page write for the block commands, until they go through the client library's page card.
#pragma once

#include <cstdint>
#include <span>

namespace talvex_tool {

std::uint8_t write_page(std::size_t page, std::span<const std::uint8_t, 4> data);

}  // namespace talvex_tool
