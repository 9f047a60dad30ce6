#include "capture/pcapng.hpp"

namespace capture {

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t section_header = 0x0A0D0D0A, interface_description = 1, enhanced_packet = 6;
constexpr std::uint32_t byte_order_magic = 0x1A2B3C4D;
constexpr std::uint16_t opt_end = 0, opt_comment = 1, shb_userappl = 4, if_tsresol = 9;

void put32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void pad(Bytes& b) {
    while (b.size() % 4) b.push_back(0);
}
void option(Bytes& b, std::uint16_t code, std::span<const std::uint8_t> value) {
    put16(b, code);
    put16(b, static_cast<std::uint16_t>(value.size()));
    b.insert(b.end(), value.begin(), value.end());
    pad(b);
}
void text_option(Bytes& b, std::uint16_t code, std::string_view text) {
    option(b, code, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}
void end_options(Bytes& b) {
    put16(b, opt_end);
    put16(b, 0);
}

// A block: type, total length, body (padded to 32 bits), total length again.
Bytes block(std::uint32_t type, const Bytes& body) {
    Bytes b;
    const auto length = static_cast<std::uint32_t>(12 + body.size());
    put32(b, type);
    put32(b, length);
    b.insert(b.end(), body.begin(), body.end());
    put32(b, length);
    return b;
}

constexpr std::uint32_t swapped(std::uint32_t v) { return v >> 24 | (v >> 8 & 0xFF00) | (v << 8 & 0xFF0000) | v << 24; }
constexpr std::uint16_t swapped(std::uint16_t v) { return static_cast<std::uint16_t>(v >> 8 | v << 8); }

class Reader {
  public:
    Reader(std::span<const std::uint8_t> b, bool swap) : b_(b), swap_(swap) {}
    std::uint32_t u32(std::size_t at) const {
        std::uint32_t v =
            b_[at] | std::uint32_t{b_[at + 1]} << 8 | std::uint32_t{b_[at + 2]} << 16 | std::uint32_t{b_[at + 3]} << 24;
        return swap_ ? swapped(v) : v;
    }
    std::uint16_t u16(std::size_t at) const {
        const auto v = static_cast<std::uint16_t>(b_[at] | b_[at + 1] << 8);
        return swap_ ? swapped(v) : v;
    }

  private:
    std::span<const std::uint8_t> b_;
    bool swap_;
};

}  // namespace

std::vector<std::uint8_t> pcapng_header(std::uint32_t linktype) {
    Bytes shb;
    put32(shb, byte_order_magic);
    put16(shb, 1);
    put16(shb, 0);
    put32(shb, 0xFFFFFFFF);  // section length not given
    put32(shb, 0xFFFFFFFF);
    text_option(shb, shb_userappl, "talvex");
    end_options(shb);
    Bytes idb;
    put16(idb, static_cast<std::uint16_t>(linktype));
    put16(idb, 0);
    put32(idb, 0);  // no snap length
    const std::uint8_t nanoseconds = 9;
    option(idb, if_tsresol, {&nanoseconds, 1});
    end_options(idb);
    Bytes out = block(section_header, shb);
    const Bytes interface = block(interface_description, idb);
    out.insert(out.end(), interface.begin(), interface.end());
    return out;
}

std::vector<std::uint8_t> pcapng_packet(const Packet& packet) {
    Bytes epb;
    put32(epb, 0);  // the one interface
    put32(epb, static_cast<std::uint32_t>(packet.time_ns >> 32));
    put32(epb, static_cast<std::uint32_t>(packet.time_ns));
    put32(epb, static_cast<std::uint32_t>(packet.data.size()));
    put32(epb, static_cast<std::uint32_t>(packet.data.size()));
    epb.insert(epb.end(), packet.data.begin(), packet.data.end());
    pad(epb);
    if (!packet.comment.empty()) {
        text_option(epb, opt_comment, packet.comment);
        end_options(epb);
    }
    return block(enhanced_packet, epb);
}

std::optional<PcapngFile> parse_pcapng(std::span<const std::uint8_t> file, std::string& error) {
    if (file.size() < 28 || Reader(file, false).u32(0) != section_header) {
        error = "not a pcapng file";
        return std::nullopt;
    }
    const std::uint32_t magic = Reader(file, false).u32(8);
    if (magic != byte_order_magic && magic != swapped(byte_order_magic)) {
        error = "not a pcapng file: no byte-order magic";
        return std::nullopt;
    }
    const Reader r(file, magic != byte_order_magic);
    PcapngFile out;
    bool interface = false;
    std::size_t at = 0;
    while (at < file.size()) {
        if (file.size() - at < 12) {
            error = "a block cut short at byte " + std::to_string(at);
            return std::nullopt;
        }
        const std::uint32_t type = r.u32(at), length = r.u32(at + 4);
        if (length < 12 || length % 4 || length > file.size() - at || r.u32(at + length - 4) != length) {
            error = "a block of a bad length at byte " + std::to_string(at);
            return std::nullopt;
        }
        if (type == section_header && at != 0) {
            error = "more than one section";
            return std::nullopt;
        }
        if (type == interface_description) {
            if (interface) {
                error = "more than one interface";
                return std::nullopt;
            }
            interface = true;
            out.linktype = r.u16(at + 8);
        }
        if (type == enhanced_packet) {
            if (!interface || length < 32 || r.u32(at + 8) != 0) {
                error = "a packet of no interface at byte " + std::to_string(at);
                return std::nullopt;
            }
            const std::uint32_t captured = r.u32(at + 20);
            if (captured > length - 32) {
                error = "a packet longer than its block at byte " + std::to_string(at);
                return std::nullopt;
            }
            Packet p;
            p.time_ns = std::uint64_t{r.u32(at + 12)} << 32 | r.u32(at + 16);
            p.data.assign(file.begin() + static_cast<std::ptrdiff_t>(at + 28),
                          file.begin() + static_cast<std::ptrdiff_t>(at + 28 + captured));
            out.packets.push_back(std::move(p));
        }
        at += length;
    }
    if (!interface) {
        error = "no interface";
        return std::nullopt;
    }
    return out;
}

std::optional<PcapngFile> parse_pcap(std::span<const std::uint8_t> file, std::string& error) {
    constexpr std::uint32_t micro = 0xA1B2C3D4, nano = 0xA1B23C4D;
    if (file.size() < 24) {
        error = "not a pcap file";
        return std::nullopt;
    }
    const std::uint32_t magic = Reader(file, false).u32(0);
    const bool swap = magic == swapped(micro) || magic == swapped(nano);
    const std::uint32_t m = swap ? swapped(magic) : magic;
    if (m != micro && m != nano) {
        error = "not a pcap file";
        return std::nullopt;
    }
    const Reader r(file, swap);
    PcapngFile out;
    out.linktype = r.u32(20) & 0x0FFFFFFF;  // the upper bits may carry the FCS length
    std::size_t at = 24;
    while (at < file.size()) {
        if (file.size() - at < 16 || r.u32(at + 8) > file.size() - at - 16) {
            error = "a packet cut short at byte " + std::to_string(at);
            return std::nullopt;
        }
        Packet p;
        const std::uint64_t fraction = r.u32(at + 4);
        p.time_ns = std::uint64_t{r.u32(at)} * 1'000'000'000 + (m == micro ? fraction * 1000 : fraction);
        const std::uint32_t captured = r.u32(at + 8);
        p.data.assign(file.begin() + static_cast<std::ptrdiff_t>(at + 16),
                      file.begin() + static_cast<std::ptrdiff_t>(at + 16 + captured));
        out.packets.push_back(std::move(p));
        at += 16 + captured;
    }
    return out;
}

std::optional<PcapngFile> parse_packet_file(std::span<const std::uint8_t> file, std::string& error) {
    if (file.size() >= 4 && Reader(file, false).u32(0) == section_header) return parse_pcapng(file, error);
    return parse_pcap(file, error);
}

}  // namespace capture
