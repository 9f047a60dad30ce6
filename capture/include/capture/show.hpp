// What `talvex trace show` prints of a capture: each frame with its time, the gap before it, who
// sent it, its bytes and what it is, for the air (ISO/IEC 14443-3 and -4, the Classic,
// Ultralight/NTAG and Type 4 commands) and for the link between the host and the reader.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capture/air.hpp"
#include "capture/link_frames.hpp"

namespace capture {

struct ShownFrame {
    double time_us = 0;  // from the first frame
    double gap_us = 0;   // from the end of the frame before (its start where the format has no end)
    std::string from;    // "reader", "card", "host", or "" for a field or link event
    Bytes bytes;
    std::string check;  // "crc ok", "masked", ""
    std::string what;   // "READ 4", "ATQA 0004", "reply to read: status 00 ok, ..."
};

struct ShownTrace {
    std::string format;  // "pcapng, ISO 14443 air frames", "proxmark3 trace", ...
    std::vector<ShownFrame> frames;
};

// One frame as a line of text: time in ms, gap in us, who, bytes, check, what.
std::string shown_line(const ShownFrame& frame);

// Any of the formats the project writes, told apart by their content; none, with the reason in
// error, for anything else.
std::optional<ShownTrace> show_trace(std::span<const std::uint8_t> file, std::string& error);

// What one air frame is; `request` is the reader's frame that a card's answer answers, or for a
// reader's frame the reader's frame before it (which tells the parts of a chained APDU apart).
std::string describe_air(const AirFrame& frame, const AirFrame* request);
// What one frame on the link is; `command` is the code of the last command frame sent.
std::string describe_link(const LinkRecord& record, std::uint8_t command);

// The reader's command of a code: "read", "authenticate with key", ...; "" for none.
std::string_view reader_command_name(std::uint8_t code) noexcept;

}  // namespace capture
