// A link that prints every frame it carries to stderr: time, direction, bytes and whether the
// check byte holds. Key bytes are masked unless asked for.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "link.hpp"

namespace pellam {

std::unique_ptr<Link> make_trace_link(std::unique_ptr<Link> inner, bool show_keys);

// PELLAM_TRACE asks for the trace on whatever link is opened: unset, empty or "0" off, "1" on
// with keys masked, "keys" on with keys shown. Any other value is refused with a sentence in error.
struct TraceRequest {
    bool on = false;
    bool show_keys = false;
};
std::optional<TraceRequest> trace_from_environment(std::string& error);

// The bytes of a frame that hold a key, as [first, end) offsets, and with them the check byte,
// which gives away the XOR of the others: what a trace or capture masks, by the card rules'
// key-masking rules (cardrules/key_frames.hpp). For a frame going out ('>') or coming in ('<');
// last_command as for trace_line.
std::vector<std::pair<std::size_t, std::size_t>> masked_ranges(char direction, std::span<const std::uint8_t> frame,
                                                               std::span<const std::uint8_t> last_command);

// One traced line without the time stamp, for a frame going out ('>') or coming in ('<').
// last_command: the last frame sent, which tells whether a reply holds a sector trailer.
std::string trace_line(char direction, std::span<const std::uint8_t> frame, bool show_keys,
                       std::span<const std::uint8_t> last_command);

}  // namespace pellam
