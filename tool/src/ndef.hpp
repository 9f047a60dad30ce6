// NDEF messages as the tool lists them: the card rules decode, the tool names what it shows.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "hex.hpp"

namespace talvex_tool {

struct NdefRecord {
    std::uint8_t tnf = 0;  // type name format
    Bytes type, id, payload;
    // Decoded: kind is the card rules' name, "uri", "text", "mime", "smart_poster", "external",
    // "empty", "absolute_uri", "well_known" or "unknown"; value the URI, the text or the MIME payload when it is text.
    std::string kind, value, language, mime_type;
    std::vector<NdefRecord> nested;  // a smart poster's own records
};

// Decodes an NDEF message. Throws std::runtime_error with the reason and the offset of what does
// not parse.
std::vector<NdefRecord> parse_ndef_message(std::span<const std::uint8_t> message);

}  // namespace talvex_tool
