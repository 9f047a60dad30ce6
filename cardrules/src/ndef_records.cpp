// NDEF messages and the record types of the well-known, MIME, external and URI kinds.
#include <algorithm>
#include <array>

#include "cardrules/ndef.hpp"
#include "ndef_text.hpp"

namespace cardrules::ndef {

namespace {

constexpr std::uint8_t flag_mb = 0x80, flag_me = 0x40, flag_cf = 0x20, flag_sr = 0x10, flag_il = 0x08;
constexpr std::uint8_t tnf_mask = 0x07;

constexpr std::array<std::string_view, 0x24> prefix_table{
    "",
    "http://www.",
    "https://www.",
    "http://",
    "https://",
    "tel:",
    "mailto:",
    "ftp://anonymous:anonymous@",
    "ftp://ftp.",
    "ftps://",
    "sftp://",
    "smb://",
    "nfs://",
    "ftp://",
    "dav://",
    "news:",
    "telnet://",
    "imap:",
    "rtsp://",
    "urn:",
    "pop:",
    "sip:",
    "sips:",
    "tftp:",
    "btspp://",
    "btl2cap://",
    "btgoep://",
    "tcpobex://",
    "irdaobex://",
    "file://",
    "urn:epc:id:",
    "urn:epc:tag:",
    "urn:epc:pat:",
    "urn:epc:raw:",
    "urn:epc:",
    "urn:nfc:",
};

bool has_type(const Record& r, Tnf tnf, std::string_view type) noexcept {
    return r.tnf == tnf && std::equal(r.type.begin(), r.type.end(), type.begin(), type.end());
}

Record well_known(std::string_view type, Bytes payload) {
    return Record{Tnf::WellKnown, as_bytes(type), {}, std::move(payload)};
}

// What the header's TNF allows of the lengths that follow it.
std::optional<std::string_view> check_lengths(Tnf tnf, std::size_t type_length, std::size_t id_length,
                                              std::size_t payload_length) noexcept {
    switch (tnf) {
        case Tnf::Empty:
            if (type_length || id_length || payload_length) return "an empty record with a type, an ID or a payload";
            return std::nullopt;
        case Tnf::Unknown:
            if (type_length) return "a record of unknown type that names a type";
            return std::nullopt;
        case Tnf::Unchanged:
            return "a record continuing a chunk outside any chunk";
        case Tnf::Reserved:
            return "a record with the reserved TNF 7";
        default:
            if (!type_length) return "a record without the type its TNF needs";
            return std::nullopt;
    }
}

struct Cursor {
    std::span<const std::uint8_t> bytes;
    std::size_t at = 0;

    std::size_t left() const noexcept { return bytes.size() - at; }
    std::optional<std::size_t> number(std::size_t width) noexcept {
        if (left() < width) return std::nullopt;
        std::size_t v = 0;
        for (std::size_t k = 0; k < width; ++k) v = v << 8 | bytes[at + k];
        at += width;
        return v;
    }
    std::optional<Bytes> take(std::size_t n) {
        if (left() < n) return std::nullopt;
        Bytes out(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
        return out;
    }
};

Result<Record> decode_record(Cursor& c, bool first, bool& last) {
    const std::size_t start = c.at;
    const auto header = c.number(1);
    if (!header) return Error{"message ends without a last record", start};
    if (((*header & flag_mb) != 0) != first)
        return Error{first ? "first record without the message-begin flag" : "message-begin flag inside the message",
                     start};
    if (*header & flag_cf) return Error{"chunked records are not supported", start};
    last = (*header & flag_me) != 0;
    const auto tnf = static_cast<Tnf>(*header & tnf_mask);
    const auto type_length = c.number(1);
    const auto payload_length = c.number((*header & flag_sr) ? 1 : 4);
    const auto id_length = (*header & flag_il) ? c.number(1) : std::optional<std::size_t>{0};
    if (!type_length || !payload_length || !id_length) return Error{"record header cut short", start};
    if (const auto fault = check_lengths(tnf, *type_length, *id_length, *payload_length)) return Error{*fault, start};
    auto type = c.take(*type_length);
    auto id = c.take(*id_length);
    if (!type || !id) return Error{"record type or ID runs past the message", start};
    auto payload = c.take(*payload_length);
    if (!payload) return Error{"record payload runs past the message", start};
    return Record{tnf, std::move(*type), std::move(*id), std::move(*payload)};
}

Result<std::string> utf8_field(std::span<const std::uint8_t> bytes, std::string_view fault) {
    if (!detail::valid_utf8(bytes)) return Error{fault, 0};
    return as_string(bytes);
}

}  // namespace

std::string as_string(std::span<const std::uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

Bytes as_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::span<const std::string_view> uri_prefixes() noexcept { return prefix_table; }

std::string Uri::full() const {
    return std::string(prefix_code < prefix_table.size() ? prefix_table[prefix_code] : "") + rest;
}

Result<Message> decode_message(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return Error{"no records", 0};
    Message message;
    Cursor c{bytes};
    bool last = false;
    while (!last) {
        auto record = decode_record(c, message.empty(), last);
        if (!record) return record.error();
        message.push_back(std::move(record).value());
    }
    if (c.left() != 0) return Error{"bytes after the last record", c.at};
    return message;
}

Bytes encode_message(const Message& message) {
    if (message.empty()) return {flag_mb | flag_me | flag_sr, 0x00, 0x00};
    Bytes out;
    for (std::size_t i = 0; i < message.size(); ++i) {
        const Record& r = message[i];
        const bool short_record = r.payload.size() <= 0xFF;
        std::uint8_t header = static_cast<std::uint8_t>(r.tnf) & tnf_mask;
        if (i == 0) header |= flag_mb;
        if (i + 1 == message.size()) header |= flag_me;
        if (short_record) header |= flag_sr;
        if (!r.id.empty()) header |= flag_il;
        out.push_back(header);
        out.push_back(static_cast<std::uint8_t>(r.type.size()));
        const std::size_t length_bytes = short_record ? 1 : 4;
        for (std::size_t k = length_bytes; k-- > 0;)
            out.push_back(static_cast<std::uint8_t>(r.payload.size() >> (8 * k)));
        if (!r.id.empty()) out.push_back(static_cast<std::uint8_t>(r.id.size()));
        out.insert(out.end(), r.type.begin(), r.type.end());
        out.insert(out.end(), r.id.begin(), r.id.end());
        out.insert(out.end(), r.payload.begin(), r.payload.end());
    }
    return out;
}

Result<Uri> decode_uri(const Record& r) {
    if (!has_type(r, Tnf::WellKnown, "U")) return Error{"not a URI record", 0};
    if (r.payload.empty()) return Error{"URI record without its identifier code", 0};
    auto rest = utf8_field(std::span(r.payload).subspan(1), "URI is not valid UTF-8");
    if (!rest) return rest.error();
    return Uri{r.payload[0], std::move(rest).value()};
}

Result<Text> decode_text(const Record& r) {
    if (!has_type(r, Tnf::WellKnown, "T")) return Error{"not a text record", 0};
    if (r.payload.empty()) return Error{"text record without its status byte", 0};
    const std::uint8_t status = r.payload[0];
    const std::size_t language_length = status & 0x3F;
    if (r.payload.size() - 1 < language_length) return Error{"language code runs past the record", 0};
    const auto payload = std::span<const std::uint8_t>(r.payload);
    Text t;
    t.language = as_string(payload.subspan(1, language_length));
    const auto body = payload.subspan(1 + language_length);
    if (status & 0x80) {
        auto text = detail::utf16_to_utf8(body);
        if (!text) return Error{"text is not valid UTF-16", 1 + language_length};
        t.text = std::move(*text);
        t.encoding = TextEncoding::Utf16;
    } else {
        if (!detail::valid_utf8(body)) return Error{"text is not valid UTF-8", 1 + language_length};
        t.text = as_string(body);
    }
    return t;
}

Result<SmartPoster> decode_smart_poster(const Record& r) {
    if (!has_type(r, Tnf::WellKnown, "Sp")) return Error{"not a smart poster", 0};
    auto nested = decode_message(r.payload);
    if (!nested) return nested.error();
    SmartPoster poster;
    bool has_uri = false;
    for (const Record& inner : *nested) {
        if (has_type(inner, Tnf::WellKnown, "U")) {
            if (has_uri) return Error{"smart poster with more than one URI", 0};
            auto uri = decode_uri(inner);
            if (!uri) return uri.error();
            poster.uri = std::move(uri).value();
            has_uri = true;
        } else if (has_type(inner, Tnf::WellKnown, "T")) {
            auto title = decode_text(inner);
            if (!title) return title.error();
            poster.titles.push_back(std::move(title).value());
        } else if (has_type(inner, Tnf::WellKnown, "act") && inner.payload.size() == 1) {
            poster.action = inner.payload[0];
        } else if (has_type(inner, Tnf::WellKnown, "s") && inner.payload.size() == 4) {
            poster.size = std::uint32_t{inner.payload[0]} << 24 | std::uint32_t{inner.payload[1]} << 16 |
                          std::uint32_t{inner.payload[2]} << 8 | inner.payload[3];
        } else if (has_type(inner, Tnf::WellKnown, "t")) {
            poster.type = as_string(inner.payload);
        }
    }
    if (!has_uri) return Error{"smart poster without a URI", 0};
    poster.records = std::move(nested).value();
    return poster;
}

std::string_view kind_of(const Record& r) noexcept {
    switch (r.tnf) {
        case Tnf::Empty:
            return "empty";
        case Tnf::WellKnown:
            if (has_type(r, Tnf::WellKnown, "U")) return "uri";
            if (has_type(r, Tnf::WellKnown, "T")) return "text";
            if (has_type(r, Tnf::WellKnown, "Sp")) return "smart_poster";
            return "well_known";
        case Tnf::Mime:
            return "mime";
        case Tnf::AbsoluteUri:
            return "absolute_uri";
        case Tnf::External:
            return "external";
        case Tnf::Unknown:
            return "unknown";
        case Tnf::Unchanged:
        case Tnf::Reserved:
            break;
    }
    return "unknown";
}

Record uri_record(std::string_view uri) {
    std::uint8_t best = 0;
    for (std::size_t code = 1; code < prefix_table.size(); ++code)
        if (uri.starts_with(prefix_table[code]) && prefix_table[code].size() > prefix_table[best].size())
            best = static_cast<std::uint8_t>(code);
    Bytes payload{best};
    const auto rest = uri.substr(prefix_table[best].size());
    payload.insert(payload.end(), rest.begin(), rest.end());
    return well_known("U", std::move(payload));
}

Result<Record> text_record(std::string_view text, std::string_view language, TextEncoding encoding) {
    if (language.size() > 0x3F) return Error{"language code longer than 63 bytes", 0};
    if (!std::all_of(language.begin(), language.end(), [](char c) { return c > 0x20 && c < 0x7F; }))
        return Error{"language code is not printable ASCII", 0};
    const auto text_bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (!detail::valid_utf8(text_bytes)) return Error{"text is not valid UTF-8", 0};
    Bytes payload{static_cast<std::uint8_t>((encoding == TextEncoding::Utf16 ? 0x80 : 0x00) | language.size())};
    payload.insert(payload.end(), language.begin(), language.end());
    const std::string body = encoding == TextEncoding::Utf16 ? detail::utf8_to_utf16be(text) : std::string(text);
    payload.insert(payload.end(), body.begin(), body.end());
    return well_known("T", std::move(payload));
}

Record mime_record(std::string_view mime_type, std::span<const std::uint8_t> payload) {
    return Record{Tnf::Mime, as_bytes(mime_type), {}, Bytes(payload.begin(), payload.end())};
}

Record external_record(std::string_view type, std::span<const std::uint8_t> payload) {
    return Record{Tnf::External, as_bytes(type), {}, Bytes(payload.begin(), payload.end())};
}

Record absolute_uri_record(std::string_view uri) { return Record{Tnf::AbsoluteUri, as_bytes(uri), {}, {}}; }

Record empty_record() { return Record{}; }

Result<Record> smart_poster_record(std::string_view uri, const std::vector<Text>& titles) {
    Message nested{uri_record(uri)};
    for (const Text& title : titles) {
        auto record = text_record(title.text, title.language, title.encoding);
        if (!record) return record.error();
        nested.push_back(std::move(record).value());
    }
    return well_known("Sp", encode_message(nested));
}

}  // namespace cardrules::ndef
