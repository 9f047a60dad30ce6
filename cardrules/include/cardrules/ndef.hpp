// NDEF: the TLV area of Classic and Type 2 cards, the capability containers of Type 2 and
// Type 4 cards, and NDEF messages with the record types readers meet in the field.
// Every decoder checks each length against the bytes it was given and refuses, with a reason,
// whatever does not fit.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cardrules/result.hpp"

namespace cardrules::ndef {

using Bytes = std::vector<std::uint8_t>;

// ---- TLV area (Classic and Type 2 cards) ------------------------------------------------------

enum class TlvType : std::uint8_t {
    Null = 0x00,
    LockControl = 0x01,
    MemoryControl = 0x02,
    Message = 0x03,
    Proprietary = 0xFD,
    Terminator = 0xFE,
};

struct Tlv {
    std::uint8_t type = 0;
    std::size_t offset = 0;  // of the value in the area
    Bytes value;
    friend bool operator==(const Tlv&, const Tlv&) = default;
};

// The TLVs up to the terminator or the end of the area, NULL TLVs and the terminator left out.
// Unknown types are kept, as readers skip them by their length.
Result<std::vector<Tlv>> decode_tlvs(std::span<const std::uint8_t> area);
// One TLV: lengths up to 254 in one byte, longer ones as FF and two bytes (up to 65534).
Result<Bytes> encode_tlv(std::uint8_t type, std::span<const std::uint8_t> value);
// The value of the first NDEF message TLV, or why there is none.
Result<Bytes> find_message(std::span<const std::uint8_t> area);
// An NDEF message TLV followed by a terminator, ready to write from the area's start.
Result<Bytes> encode_message_area(std::span<const std::uint8_t> message);

// Lock and memory control TLVs: where reserved bytes or dynamic lock bits are.
struct ControlTlv {
    std::uint8_t page_address = 0;  // position byte, high nibble
    std::uint8_t byte_offset = 0;   // position byte, low nibble
    std::size_t size = 0;           // lock bits, or reserved bytes (a stored 0 means 256)
    std::uint8_t bytes_per_page_log2 = 0;
    std::uint8_t bytes_locked_per_bit_log2 = 0;  // lock control only

    std::size_t byte_address() const noexcept {
        return (std::size_t{page_address} << bytes_per_page_log2) + byte_offset;
    }
};
Result<ControlTlv> decode_control(std::span<const std::uint8_t> value) noexcept;

// ---- Type 2 capability container (page 3) -----------------------------------------------------

struct Type2Container {
    std::uint8_t version = 0x10;       // major in the high nibble
    std::size_t data_area_size = 0;    // bytes, 8 times the stored value
    std::uint8_t read_access = 0x00;   // 0x00: free
    std::uint8_t write_access = 0x00;  // 0x00: free, 0x0F: none

    bool writable() const noexcept { return write_access == 0x00; }
};
inline constexpr std::uint8_t type2_magic = 0xE1;
Result<Type2Container> decode_type2_container(std::span<const std::uint8_t> page3) noexcept;
// The data area size is rounded down to a multiple of 8 and capped at 2040.
std::array<std::uint8_t, 4> encode_type2_container(const Type2Container& cc) noexcept;

// ---- Type 4 capability container file ---------------------------------------------------------

inline constexpr std::array<std::uint8_t, 7> type4_application{0xD2, 0x76, 0x00, 0x00, 0x85, 0x01, 0x01};
inline constexpr std::uint16_t type4_container_file = 0xE103;
// The NDEF file's identifier where the card is free to choose it, as the DESFire-like card's
// mapping fixes it.
inline constexpr std::uint16_t type4_ndef_file = 0xE104;

// The Type 4 mapping on a DESFire-like card: the NDEF application's native AID (as the card sends
// it, least significant byte first: AID 000001), and the native numbers of its files, 1 the
// capability container (type4_container_file) and 2 the NDEF file (type4_ndef_file).
inline constexpr std::array<std::uint8_t, 3> desfire_ndef_application{0x01, 0x00, 0x00};
inline constexpr std::uint8_t desfire_container_file = 0x01;
inline constexpr std::uint8_t desfire_ndef_file = 0x02;

struct FileControl {
    std::uint16_t file_id = type4_ndef_file;
    std::uint32_t max_size = 0;  // of the NDEF file, its 2-byte length included
    std::uint8_t read_access = 0x00;
    std::uint8_t write_access = 0x00;  // 0xFF: read only
    bool extended = false;             // TLV 06 with a 4-byte size, mapping 3.0

    bool writable() const noexcept { return write_access == 0x00; }
};

struct Type4Container {
    std::uint8_t version = 0x20;
    std::uint16_t max_read = 0;   // MLe
    std::uint16_t max_write = 0;  // MLc
    FileControl ndef_file;
};
Result<Type4Container> decode_type4_container(std::span<const std::uint8_t> file) noexcept;
Bytes encode_type4_container(const Type4Container& cc);
// The NDEF file of a Type 4 card starts with the message length on two bytes.
Result<Bytes> message_of_type4_file(std::span<const std::uint8_t> file);

// ---- Records ----------------------------------------------------------------------------------

enum class Tnf : std::uint8_t {
    Empty = 0,
    WellKnown = 1,
    Mime = 2,
    AbsoluteUri = 3,
    External = 4,
    Unknown = 5,
    Unchanged = 6,
    Reserved = 7,
};

struct Record {
    Tnf tnf = Tnf::Empty;
    Bytes type;
    Bytes id;
    Bytes payload;
    friend bool operator==(const Record&, const Record&) = default;
};

using Message = std::vector<Record>;

// A whole message: MB on the first record, ME on the last and nothing after it. Chunked records
// are refused with a reason. A smart poster's nested message is decoded by decode_smart_poster.
Result<Message> decode_message(std::span<const std::uint8_t> bytes);
// MB, ME, SR and IL are set from the records; an empty message encodes as one empty record.
Bytes encode_message(const Message& message);

// The URI abbreviations of the well-known URI type, codes 0x00 to 0x23.
std::span<const std::string_view> uri_prefixes() noexcept;

struct Uri {
    std::uint8_t prefix_code = 0;
    std::string rest;
    // The prefix spelled out and the rest; codes beyond the table add nothing.
    std::string full() const;
};

enum class TextEncoding : std::uint8_t { Utf8, Utf16 };

struct Text {
    std::string language;  // IANA language tag, such as "en" or "de-CH"
    std::string text;      // always UTF-8 here, whatever the record's encoding
    TextEncoding encoding = TextEncoding::Utf8;
};

struct SmartPoster {
    Uri uri;
    std::vector<Text> titles;
    std::optional<std::uint8_t> action;  // 0 do, 1 save, 2 open for editing
    std::optional<std::uint32_t> size;
    std::string type;  // MIME type of what the URI points to
    Message records;   // the nested message as it was
};

// Typed views: the value, or why the record is not of that type or is malformed.
Result<Uri> decode_uri(const Record& record);
Result<Text> decode_text(const Record& record);
Result<SmartPoster> decode_smart_poster(const Record& record);

// What a record is, for listing: "uri", "text", "smart_poster", "mime", "external", "empty",
// "absolute_uri", "unknown", or "well_known" for other well-known types.
std::string_view kind_of(const Record& record) noexcept;

// Builders.
Record uri_record(std::string_view uri);  // takes the longest prefix of the table
Result<Record> text_record(std::string_view text, std::string_view language,
                           TextEncoding encoding = TextEncoding::Utf8);
Record mime_record(std::string_view mime_type, std::span<const std::uint8_t> payload);
Record external_record(std::string_view type, std::span<const std::uint8_t> payload);
Record absolute_uri_record(std::string_view uri);
Record empty_record();
// A smart poster of a URI and optional titles (language, text).
Result<Record> smart_poster_record(std::string_view uri, const std::vector<Text>& titles);

std::string as_string(std::span<const std::uint8_t> bytes);
Bytes as_bytes(std::string_view text);

}  // namespace cardrules::ndef
