// The frames between the host and the reader, as pcapng packets of the first user link type
// (LINKTYPE_USER0, 147), for the Wireshark dissector in capture/wireshark/talvex.lua. Each packet
// is a pseudo-header (version 0, what the packet is, flags, 0), then the frame as it went.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace capture {

inline constexpr std::uint32_t linktype_talvex_link = 147;

enum class LinkEvent : std::uint8_t {
    HostToReader = 1,  // a command frame
    ReaderToHost = 2,  // a reply frame
    NoReply = 3,       // a read that timed out or failed
    Reset = 4,         // the link was opened again
};

// The frame went with its key bytes and its check byte replaced by zeros.
inline constexpr std::uint8_t link_flag_masked = 0x01;

std::vector<std::uint8_t> link_packet(LinkEvent event, std::span<const std::uint8_t> frame, bool masked);

struct LinkRecord {
    LinkEvent event;
    bool masked;
    std::vector<std::uint8_t> frame;
};
std::optional<LinkRecord> from_link_packet(std::span<const std::uint8_t> packet);

}  // namespace capture
