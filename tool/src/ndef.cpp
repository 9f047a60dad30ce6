#include "ndef.hpp"

#include <fmt/format.h>
#include <cardrules/ndef.hpp>
#include <stdexcept>

namespace talvex_tool {

namespace {

namespace rules = cardrules::ndef;

bool is_text(std::span<const std::uint8_t> bytes) {
    for (auto b : bytes)
        if (b < 0x20 && b != '\n' && b != '\r' && b != '\t') return false;
    return true;
}

[[noreturn]] void refuse(const cardrules::Error& error) {
    throw std::runtime_error(fmt::format("the NDEF message does not decode: {} (byte {})", error.reason, error.offset));
}

NdefRecord listed(const rules::Record& r) {
    NdefRecord out;
    out.tnf = static_cast<std::uint8_t>(r.tnf);
    out.type = r.type;
    out.id = r.id;
    out.payload = r.payload;
    // The card rules' names, as the client library and the bindings give them.
    const std::string kind(rules::kind_of(r));
    out.kind = kind;
    if (kind == "uri") {
        const auto uri = rules::decode_uri(r);
        if (!uri) refuse(uri.error());
        out.value = uri->full();
    } else if (kind == "text") {
        const auto text = rules::decode_text(r);
        if (!text) refuse(text.error());
        out.value = text->text;
        out.language = text->language;
    } else if (kind == "smart_poster") {
        const auto nested = rules::decode_message(r.payload);
        if (!nested) refuse(nested.error());
        for (const auto& record : *nested) out.nested.push_back(listed(record));
    } else if (kind == "mime") {
        out.mime_type = rules::as_string(r.type);
        if (is_text(r.payload)) out.value = rules::as_string(r.payload);
    } else if (kind == "absolute_uri") {
        out.value = rules::as_string(r.type);
    } else if (kind == "external") {
        out.mime_type = rules::as_string(r.type);
    }
    return out;
}

}  // namespace

std::vector<NdefRecord> parse_ndef_message(std::span<const std::uint8_t> message) {
    std::vector<NdefRecord> records;
    if (message.empty()) return records;
    const auto decoded = rules::decode_message(message);
    if (!decoded) refuse(decoded.error());
    for (const auto& record : *decoded) records.push_back(listed(record));
    return records;
}

}  // namespace talvex_tool
