// NDEF messages: finding one in a Type 2 tag's memory and decoding its records.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "hex.hpp"

namespace talvex_tool {

struct NdefRecord {
    std::uint8_t tnf = 0;  // type name format
    Bytes type, id, payload;
    // Decoded: kind is "uri", "text", "mime", "smart-poster", "external", "empty" or "unknown";
    // value the URI, the text or the MIME payload when it is text.
    std::string kind, value, language, mime_type;
    std::vector<NdefRecord> nested;  // a smart poster's own records
};

// Decodes an NDEF message. Throws std::runtime_error naming the offset of what does not parse.
std::vector<NdefRecord> parse_ndef_message(std::span<const std::uint8_t> message);

// The NDEF message of the first NDEF TLV in a Type 2 tag's data area (the bytes from page 4);
// nullopt when the area holds none. Throws std::runtime_error on a TLV that runs off the end.
std::optional<Bytes> find_ndef_tlv(std::span<const std::uint8_t> data_area);

// The URI an identifier code and the rest of the payload stand for.
std::string expand_uri(std::uint8_t code, std::span<const std::uint8_t> rest);

}  // namespace talvex_tool
