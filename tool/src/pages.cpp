#include "pages.hpp"

#include <fmt/format.h>
#include <talvex.h>

#include "log.hpp"

namespace talvex_tool {

std::uint8_t write_page(std::size_t page, std::span<const std::uint8_t, 4> data) {
    return log::exchange(TALVEX_ULwrite(static_cast<std::uint8_t>(page), data.data()),
                         [&] { return fmt::format("write page {}", page); });
}

}  // namespace talvex_tool
