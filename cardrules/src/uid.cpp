#include "cardrules/uid.hpp"

namespace cardrules::uid {

std::optional<std::size_t> length_from_atqa(std::uint16_t atqa) noexcept {
    switch ((atqa & atqa_uid_size_bits) >> 6) {
        case 0:
            return 4;
        case 1:
            return 7;
        case 2:
            return 10;
        default:
            return std::nullopt;
    }
}

Result<std::array<std::uint8_t, 4>> level_bytes(std::span<const std::uint8_t> uid, std::size_t level) noexcept {
    const std::size_t levels = cascade_levels(uid.size());
    if (levels == 0) return Error{"a UID has 4, 7 or 10 bytes", uid.size()};
    if (level == 0 || level > levels) return Error{"no such cascade level for this UID", level};
    // Each level before the last carries three UID bytes after the tag; the last carries four.
    const std::size_t first = 3 * (level - 1);
    if (level < levels) return std::array<std::uint8_t, 4>{cascade_tag, uid[first], uid[first + 1], uid[first + 2]};
    return std::array<std::uint8_t, 4>{uid[first], uid[first + 1], uid[first + 2], uid[first + 3]};
}

Result<std::vector<std::uint8_t>> assemble(std::span<const std::array<std::uint8_t, 4>> levels) {
    if (levels.empty() || levels.size() > 3) return Error{"a UID takes one to three cascade levels", levels.size()};
    std::vector<std::uint8_t> uid;
    for (std::size_t i = 0; i + 1 < levels.size(); ++i) {
        if (levels[i][0] != cascade_tag) return Error{"a level before the last lacks the cascade tag", i};
        uid.insert(uid.end(), levels[i].begin() + 1, levels[i].end());
    }
    uid.insert(uid.end(), levels.back().begin(), levels.back().end());
    return uid;
}

}  // namespace cardrules::uid
