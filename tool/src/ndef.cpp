#include "ndef.hpp"

#include <stdexcept>
#include <string_view>

namespace talvex_tool {

namespace {

// The URI identifier codes of the NFC Forum URI record type.
constexpr std::string_view uri_prefixes[] = {
    "", "http://www.", "https://www.", "http://", "https://", "tel:", "mailto:",
    "ftp://anonymous:anonymous@", "ftp://ftp.", "ftps://", "sftp://", "smb://", "nfs://", "ftp://",
    "dav://", "news:", "telnet://", "imap:", "rtsp://", "urn:", "pop:", "sip:", "sips:", "tftp:",
    "btspp://", "btl2cap://", "btgoep://", "tcpobex://", "irdaobex://", "file://", "urn:epc:id:",
    "urn:epc:tag:", "urn:epc:pat:", "urn:epc:raw:", "urn:epc:", "urn:nfc:",
};

std::string as_string(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

bool is_text(std::span<const std::uint8_t> bytes) {
    for (auto b : bytes)
        if (b < 0x20 && b != '\n' && b != '\r' && b != '\t') return false;
    return true;
}

std::string from_utf16(std::span<const std::uint8_t> bytes) {
    // A byte order mark decides; big-endian without one. Only the Basic Multilingual Plane is
    // kept, which is what text records hold in practice.
    bool little = false;
    std::size_t i = 0;
    if (bytes.size() >= 2 && ((bytes[0] == 0xFF && bytes[1] == 0xFE) || (bytes[0] == 0xFE && bytes[1] == 0xFF))) {
        little = bytes[0] == 0xFF;
        i = 2;
    }
    std::string out;
    for (; i + 1 < bytes.size(); i += 2) {
        const unsigned c = little ? (bytes[i] | bytes[i + 1] << 8) : (bytes[i] << 8 | bytes[i + 1]);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | c >> 12);
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

void decode(NdefRecord& r) {
    const std::string type = as_string(r.type);
    switch (r.tnf) {
        case 0: r.kind = "empty"; return;
        case 1:
            if (type == "U" && !r.payload.empty()) {
                r.kind = "uri";
                r.value = expand_uri(r.payload[0], std::span(r.payload).subspan(1));
            } else if (type == "T" && !r.payload.empty()) {
                const std::size_t language = r.payload[0] & 0x3F;
                if (1 + language > r.payload.size()) throw std::runtime_error("a text record's language runs past its payload");
                r.kind = "text";
                r.language = as_string(std::span(r.payload).subspan(1, language));
                const auto text = std::span(r.payload).subspan(1 + language);
                r.value = (r.payload[0] & 0x80) ? from_utf16(text) : as_string(text);
            } else if (type == "Sp") {
                r.kind = "smart-poster";
                r.nested = parse_ndef_message(r.payload);
            } else {
                r.kind = "unknown";
            }
            return;
        case 2:
            r.kind = "mime";
            r.mime_type = type;
            if (is_text(r.payload)) r.value = as_string(r.payload);
            return;
        case 3:
            r.kind = "uri";
            r.value = type;
            return;
        case 4:
            r.kind = "external";
            r.mime_type = type;
            return;
        default: r.kind = "unknown"; return;
    }
}

}  // namespace

std::string expand_uri(std::uint8_t code, std::span<const std::uint8_t> rest) {
    const std::string_view prefix = code < std::size(uri_prefixes) ? uri_prefixes[code] : "";
    return std::string(prefix) + as_string(rest);
}

std::vector<NdefRecord> parse_ndef_message(std::span<const std::uint8_t> m) {
    std::vector<NdefRecord> records;
    std::size_t at = 0;
    auto need = [&](std::size_t n, const char* what) {
        if (m.size() - at < n)
            throw std::runtime_error("NDEF message ends inside a record's " + std::string(what) + " at byte " + std::to_string(at));
    };
    bool last = m.empty();
    while (!last) {
        need(2, "header");
        const std::uint8_t header = m[at];
        last = header & 0x40;
        if (header & 0x20) throw std::runtime_error("chunked NDEF records are not supported (byte " + std::to_string(at) + ")");
        const bool short_record = header & 0x10, has_id = header & 0x08;
        NdefRecord r;
        r.tnf = header & 0x07;
        const std::size_t type_length = m[at + 1];
        at += 2;
        std::size_t payload_length = 0;
        if (short_record) {
            need(1, "payload length");
            payload_length = m[at++];
        } else {
            need(4, "payload length");
            payload_length = static_cast<std::size_t>(m[at]) << 24 | static_cast<std::size_t>(m[at + 1]) << 16 |
                             static_cast<std::size_t>(m[at + 2]) << 8 | m[at + 3];
            at += 4;
        }
        std::size_t id_length = 0;
        if (has_id) {
            need(1, "ID length");
            id_length = m[at++];
        }
        need(type_length, "type");
        r.type.assign(m.begin() + static_cast<std::ptrdiff_t>(at), m.begin() + static_cast<std::ptrdiff_t>(at + type_length));
        at += type_length;
        need(id_length, "ID");
        r.id.assign(m.begin() + static_cast<std::ptrdiff_t>(at), m.begin() + static_cast<std::ptrdiff_t>(at + id_length));
        at += id_length;
        need(payload_length, "payload");
        r.payload.assign(m.begin() + static_cast<std::ptrdiff_t>(at), m.begin() + static_cast<std::ptrdiff_t>(at + payload_length));
        at += payload_length;
        decode(r);
        records.push_back(std::move(r));
    }
    return records;
}

std::optional<Bytes> find_ndef_tlv(std::span<const std::uint8_t> area) {
    std::size_t at = 0;
    while (at < area.size()) {
        const std::uint8_t tag = area[at++];
        if (tag == 0x00) continue;           // NULL TLV: padding
        if (tag == 0xFE) return std::nullopt;  // terminator
        if (at >= area.size()) break;
        std::size_t length = area[at++];
        if (length == 0xFF) {
            if (area.size() - at < 2) break;
            length = static_cast<std::size_t>(area[at]) << 8 | area[at + 1];
            at += 2;
        }
        if (area.size() - at < length) throw std::runtime_error("the NDEF TLV claims more bytes than the tag holds");
        if (tag == 0x03) return Bytes(area.begin() + static_cast<std::ptrdiff_t>(at), area.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
    }
    return std::nullopt;
}

}  // namespace talvex_tool
