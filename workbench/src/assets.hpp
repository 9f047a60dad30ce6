// The page's files, compiled into the program from web/ (EmbedFiles.cmake).
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace workbench {

struct Asset {
    std::string_view name;  // as the page names it: "app.js"
    std::string_view type;  // its media type
    std::string_view content;
};

std::span<const Asset> all_assets() noexcept;

inline std::optional<Asset> asset(std::string_view name) noexcept {
    for (const auto& a : all_assets())
        if (a.name == name) return a;
    return std::nullopt;
}

}  // namespace workbench
