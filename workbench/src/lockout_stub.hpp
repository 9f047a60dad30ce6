// TEMPORARY: stands in for cardrules::access::lockout_reason until the card rules have it.
#pragma once

#include <optional>
#include <string_view>

#include <cardrules/access.hpp>

namespace cardrules::access {

inline std::optional<std::string_view> lockout_reason(const Conditions& conditions) noexcept {
    if (effective_trailer_rights(conditions[3]).write_access_bits == Keys::Never)
        return "the access conditions could never be changed again by either key";
    return std::nullopt;
}

}  // namespace cardrules::access
