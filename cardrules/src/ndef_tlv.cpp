// TLV areas and capability containers.
#include "cardrules/ndef.hpp"

#include <algorithm>

namespace cardrules::ndef {

namespace {

constexpr std::uint8_t long_length = 0xFF;
constexpr std::size_t max_tlv_length = 0xFFFE;

std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) noexcept {
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

void put_be16(Bytes& out, std::size_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

bool reserved_file_id(std::uint16_t id) noexcept {
    return id == 0x0000 || id == 0xE102 || id == 0xE103 || id == 0x3F00 || id == 0x3FFF || id == 0xFFFF;
}

}  // namespace

Result<std::vector<Tlv>> decode_tlvs(std::span<const std::uint8_t> area) {
    std::vector<Tlv> tlvs;
    std::size_t i = 0;
    while (i < area.size()) {
        const std::uint8_t type = area[i];
        if (type == static_cast<std::uint8_t>(TlvType::Null)) {
            ++i;
            continue;
        }
        if (type == static_cast<std::uint8_t>(TlvType::Terminator)) break;
        if (area.size() - i < 2) return Error{"TLV without its length", i};
        std::size_t length = area[i + 1];
        std::size_t value_at = i + 2;
        if (length == long_length) {
            if (area.size() - i < 4) return Error{"TLV without its three-byte length", i};
            length = be16(area, i + 2);
            value_at = i + 4;
        }
        if (area.size() - value_at < length) return Error{"TLV runs past the end of the area", i};
        const auto value = area.subspan(value_at, length);
        tlvs.push_back(Tlv{type, value_at, Bytes(value.begin(), value.end())});
        i = value_at + length;
    }
    return tlvs;
}

Result<Bytes> encode_tlv(std::uint8_t type, std::span<const std::uint8_t> value) {
    if (value.size() > max_tlv_length) return Error{"TLV value longer than 65534 bytes", value.size()};
    Bytes out{type};
    if (value.size() < long_length) {
        out.push_back(static_cast<std::uint8_t>(value.size()));
    } else {
        out.push_back(long_length);
        put_be16(out, value.size());
    }
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

Result<Bytes> find_message(std::span<const std::uint8_t> area) {
    auto tlvs = decode_tlvs(area);
    if (!tlvs) return tlvs.error();
    for (Tlv& tlv : *tlvs)
        if (tlv.type == static_cast<std::uint8_t>(TlvType::Message)) return std::move(tlv.value);
    return Error{"no NDEF message TLV", 0};
}

Result<Bytes> encode_message_area(std::span<const std::uint8_t> message) {
    auto area = encode_tlv(static_cast<std::uint8_t>(TlvType::Message), message);
    if (area) area->push_back(static_cast<std::uint8_t>(TlvType::Terminator));
    return area;
}

Result<ControlTlv> decode_control(std::span<const std::uint8_t> v) noexcept {
    if (v.size() != 3) return Error{"control TLV value must be 3 bytes", v.size()};
    ControlTlv c;
    c.page_address = static_cast<std::uint8_t>(v[0] >> 4);
    c.byte_offset = static_cast<std::uint8_t>(v[0] & 0x0F);
    c.size = v[1] == 0 ? 256 : v[1];
    c.bytes_locked_per_bit_log2 = static_cast<std::uint8_t>(v[2] >> 4);
    c.bytes_per_page_log2 = static_cast<std::uint8_t>(v[2] & 0x0F);
    return c;
}

Result<Type2Container> decode_type2_container(std::span<const std::uint8_t> page3) noexcept {
    if (page3.size() < 4) return Error{"capability container must be 4 bytes", page3.size()};
    if (page3[0] != type2_magic) return Error{"no NDEF magic number (E1) in the capability container", 0};
    if ((page3[1] >> 4) != 1) return Error{"unsupported NDEF mapping version", 1};
    return Type2Container{page3[1], std::size_t{page3[2]} * 8, static_cast<std::uint8_t>(page3[3] >> 4),
                          static_cast<std::uint8_t>(page3[3] & 0x0F)};
}

std::array<std::uint8_t, 4> encode_type2_container(const Type2Container& cc) noexcept {
    const std::size_t units = std::min<std::size_t>(cc.data_area_size / 8, 0xFF);
    return {type2_magic, cc.version, static_cast<std::uint8_t>(units),
            static_cast<std::uint8_t>((cc.read_access & 0x0F) << 4 | (cc.write_access & 0x0F))};
}

// CCLEN, mapping version, MLe, MLc, then the NDEF file control TLV.
Result<Type4Container> decode_type4_container(std::span<const std::uint8_t> f) noexcept {
    constexpr std::size_t header = 7;
    if (f.size() < header + 2) return Error{"capability container too short", f.size()};
    const std::uint16_t cclen = be16(f, 0);
    if (cclen < 15) return Error{"capability container length below 15", 0};
    Type4Container cc;
    cc.version = f[2];
    if ((cc.version >> 4) != 2 && (cc.version >> 4) != 3) return Error{"unsupported NDEF mapping version", 2};
    cc.max_read = be16(f, 3);
    cc.max_write = be16(f, 5);
    if (cc.max_read < 0x000F) return Error{"MLe below 15", 3};
    if (cc.max_write == 0) return Error{"MLc of zero", 5};
    const std::uint8_t type = f[header];
    const std::size_t length = f[header + 1];
    const bool extended = type == 0x06;
    if ((type != 0x04 || length != 6) && (!extended || length != 8)) return Error{"no NDEF file control TLV", header};
    if (f.size() < header + 2 + length || cclen < header + 2 + length)
        return Error{"NDEF file control TLV runs past the container", header};
    const auto v = f.subspan(header + 2, length);
    FileControl& file = cc.ndef_file;
    file.extended = extended;
    file.file_id = be16(v, 0);
    file.max_size = extended ? std::uint32_t{be16(v, 2)} << 16 | be16(v, 4) : be16(v, 2);
    file.read_access = v[length - 2];
    file.write_access = v[length - 1];
    if (reserved_file_id(file.file_id)) return Error{"reserved NDEF file identifier", header + 2};
    if (file.max_size < 5) return Error{"NDEF file size below 5", header + 4};
    return cc;
}

Bytes encode_type4_container(const Type4Container& cc) {
    const FileControl& file = cc.ndef_file;
    Bytes out;
    put_be16(out, file.extended ? 17 : 15);
    out.push_back(cc.version);
    put_be16(out, cc.max_read);
    put_be16(out, cc.max_write);
    out.push_back(file.extended ? 0x06 : 0x04);
    out.push_back(file.extended ? 8 : 6);
    put_be16(out, file.file_id);
    if (file.extended) put_be16(out, file.max_size >> 16);
    put_be16(out, file.max_size & 0xFFFF);
    out.push_back(file.read_access);
    out.push_back(file.write_access);
    return out;
}

Result<Bytes> message_of_type4_file(std::span<const std::uint8_t> file) {
    if (file.size() < 2) return Error{"NDEF file without its length", file.size()};
    const std::size_t length = be16(file, 0);
    if (file.size() - 2 < length) return Error{"NDEF message longer than the file", 0};
    return Bytes(file.begin() + 2, file.begin() + 2 + static_cast<std::ptrdiff_t>(length));
}

}  // namespace cardrules::ndef
