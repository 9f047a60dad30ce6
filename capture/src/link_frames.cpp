#include "capture/link_frames.hpp"

#include <array>

namespace capture {

std::vector<std::uint8_t> link_packet(LinkEvent event, std::span<const std::uint8_t> frame, bool masked) {
    const std::array<std::uint8_t, 4> header{0x00, static_cast<std::uint8_t>(event),
                                             static_cast<std::uint8_t>(masked ? link_flag_masked : 0), 0x00};
    std::vector<std::uint8_t> out(header.begin(), header.end());
    out.reserve(header.size() + frame.size());
    for (const std::uint8_t b : frame) out.push_back(b);
    return out;
}

std::optional<LinkRecord> from_link_packet(std::span<const std::uint8_t> p) {
    if (p.size() < 4 || p[0] != 0x00 || p[1] < 1 || p[1] > 4) return std::nullopt;
    return LinkRecord{static_cast<LinkEvent>(p[1]), (p[2] & link_flag_masked) != 0, {p.begin() + 4, p.end()}};
}

}  // namespace capture
