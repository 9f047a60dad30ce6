#include "capture/show.hpp"

#include <algorithm>
#include <cstdio>

#include <cardrules/uid.hpp>

#include "capture/pcapng.hpp"

namespace capture {

namespace {

std::string hex(std::span<const std::uint8_t> bytes, const char* separator = " ") {
    std::string out;
    char b[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(b, sizeof b, "%02X", bytes[i]);
        if (i) out += separator;
        out += b;
    }
    return out;
}

std::string number(unsigned n) { return std::to_string(n); }

std::string byte_hex(std::uint8_t b) { return hex(std::span<const std::uint8_t>(&b, 1)); }

// The frame without its CRC, when it has one.
std::span<const std::uint8_t> payload(const AirFrame& f) {
    std::span<const std::uint8_t> b(f.bytes);
    return f.check == Check::Crc && b.size() >= 2 ? b.first(b.size() - 2) : b;
}

bool is_cascade(std::uint8_t sel) {
    const auto& codes = cardrules::uid::select_codes;
    return std::find(codes.begin(), codes.end(), sel) != codes.end();
}
unsigned cascade_level(std::uint8_t sel) {
    const auto& codes = cardrules::uid::select_codes;
    return static_cast<unsigned>(std::find(codes.begin(), codes.end(), sel) - codes.begin()) + 1;
}

bool i_block(std::uint8_t pcb) { return (pcb & 0xE2) == 0x02; }
bool r_block(std::uint8_t pcb) { return (pcb & 0xE6) == 0xA2; }
bool s_block(std::uint8_t pcb) { return (pcb & 0xC7) == 0xC2; }
bool chaining(std::uint8_t pcb) { return i_block(pcb) && (pcb & 0x10); }

// A block's INF: past the PCB and the CID and NAD that the PCB announces.
std::span<const std::uint8_t> block_inf(std::span<const std::uint8_t> p) {
    std::size_t at = 1 + ((p[0] & 0x08) ? 1 : 0) + (i_block(p[0]) && (p[0] & 0x04) ? 1 : 0);
    return at <= p.size() ? p.subspan(at) : std::span<const std::uint8_t>{};
}

std::string i_block_name(std::uint8_t pcb) { return "I-block " + number(pcb & 1u); }

std::string s_block_name(std::span<const std::uint8_t> p) {
    if ((p[0] & 0x30) != 0x30) return "S-block DESELECT";
    const auto inf = block_inf(p);
    return "S-block WTX" + (inf.empty() ? std::string() : ", WTXM " + number(inf[0] & 0x3Fu));
}

// Whether a frame is an I-block whose chaining bit says more parts follow.
bool chained_block(const AirFrame* f) {
    if (!f || f->bytes.empty()) return false;
    return chaining(f->bytes[0]) && f->check == Check::Crc;
}

std::string status_word(std::span<const std::uint8_t> r) {
    if (r.size() < 2) return "";
    const unsigned sw = r[r.size() - 2] << 8 | r.back();
    std::string text = "SW " + hex(r.last(2), "");
    if (sw == 0x9000) return text + " ok";
    if (sw == 0x9100) return text + " ok (native)";
    if (sw == 0x91AF) return text + " more frames (native)";
    if (sw == 0x6A82) return text + " file not found";
    if (sw == 0x6700) return text + " wrong length";
    if (sw == 0x6B00) return text + " wrong offset";
    if (sw == 0x6D00) return text + " unknown instruction";
    if (sw == 0x6E00) return text + " unknown class";
    return text;
}

// An ISO/IEC 7816-4 command APDU, as the Type 4 mapping uses it.
std::string command_apdu(std::span<const std::uint8_t> a) {
    if (a.size() < 4) return "APDU " + hex(a);
    const std::uint8_t cla = a[0], ins = a[1], p1 = a[2], p2 = a[3];
    const std::size_t lc = a.size() > 5 ? a[4] : 0;
    const unsigned offset = p1 << 8 | p2;
    if (cla == 0x90)
        return "native command " + byte_hex(ins) + (ins == 0x60 ? " GetVersion" : ins == 0xAF ? " more" : "");
    switch (ins) {
        case 0xA4:
            if (p1 == 0x04 && a.size() >= 5 + lc) return "SELECT by name " + hex(a.subspan(5, lc), "");
            if (a.size() >= 5 + lc) return "SELECT file " + hex(a.subspan(5, lc), "");
            return "SELECT";
        case 0xB0:
            return "READ BINARY offset " + number(offset) +
                   (a.size() == 5 ? ", " + number(a[4] ? a[4] : 256) + " bytes" : "");
        case 0xD6:
            return "UPDATE BINARY offset " + number(offset) + ", " + number(static_cast<unsigned>(lc)) + " bytes";
        default:
            return "APDU INS " + byte_hex(ins);
    }
}

std::string reader_frame(const AirFrame& f, const AirFrame* previous) {
    const auto p = payload(f);
    if (p.empty()) return "";
    const std::uint8_t c = p[0];
    if (p.size() == 1 && f.last_bits == 7) return c == 0x26 ? "REQA" : c == 0x52 ? "WUPA" : "short frame";
    if (p.size() == 2 && is_cascade(c) && p[1] == 0x20) return "ANTICOLLISION CL" + number(cascade_level(c));
    if (p.size() == 7 && is_cascade(c) && p[1] == 0x70)
        return "SELECT CL" + number(cascade_level(c)) + " " + hex(p.subspan(2, 4), "");
    if (f.check == Check::NotCaptured && p.size() == 8 && !f.masked) return "nR, aR (authentication)";
    if (p.size() == 2 && c == 0x50 && p[1] == 0x00) return "HALT";
    if (p.size() == 2 && (c == 0x60 || c == 0x61))
        return std::string("AUTH-") + (c == 0x60 ? "A" : "B") + " block " + number(p[1]);
    if (p.size() == 1 && c == 0x60) return "GET_VERSION";
    if (p.size() == 2 && c == 0x30) return "READ " + number(p[1]);
    if (p.size() == 3 && c == 0x3A) return "FAST_READ pages " + number(p[1]) + " to " + number(p[2]);
    if (p.size() == 2 && c == 0x3C) return "READ_SIG";
    if (p.size() == 2 && c == 0x39) return "READ_CNT " + number(p[1]);
    if (p.size() == 5 && c == 0x1B) return "PWD_AUTH";
    if (p.size() == 2 && c == 0xA0) return "WRITE " + number(p[1]) + " (16 bytes follow)";
    if (p.size() == 6 && c == 0xA2) return "WRITE page " + number(p[1]) + ": " + hex(p.subspan(2));
    if (p.size() == 2 && (c == 0xC0 || c == 0xC1 || c == 0xC2))
        return std::string(c == 0xC0 ? "DECREMENT" : c == 0xC1 ? "INCREMENT" : "RESTORE") + " block " + number(p[1]);
    if (p.size() == 2 && c == 0xB0) return "TRANSFER to block " + number(p[1]);
    if (p.size() == 2 && c == 0xE0) return "RATS FSDI " + number(p[1] >> 4) + ", CID " + number(p[1] & 0x0F);
    if (p.size() >= 2 && c == 0x80) return "SHC1102 AUTHENTICATE";
    if (p.size() == 2 && c == 0x81) return "SHC1102 READ page " + number(p[1]);
    if (p.size() >= 2 && c == 0x82) return "SHC1102 WRITE page " + number(p[1]);
    if (i_block(c)) {
        // A chained APDU: its header is in the first part, the rest are bytes of its data.
        const auto inf = block_inf(p);
        const bool continues = chained_block(previous);
        if (chaining(c))
            return i_block_name(c) + ", chained: " +
                   (continues ? number(static_cast<unsigned>(inf.size())) + " more bytes" : command_apdu(inf));
        if (continues) return i_block_name(c) + ": last " + number(static_cast<unsigned>(inf.size())) + " bytes";
        return i_block_name(c) + ": " + command_apdu(inf);
    }
    if (r_block(c)) return std::string("R-block ") + ((c & 0x10) ? "NAK " : "ACK ") + number(c & 1);
    if (s_block(c)) return s_block_name(p);
    if ((c & 0xF0) == 0xD0 && (p.size() == 2 || p.size() == 3)) return "PPS, CID " + number(c & 0x0Fu);
    if (p.size() == 16 || p.size() == 4) return "data";
    return "";
}

std::string card_frame(const AirFrame& f, const AirFrame* request) {
    const auto p = payload(f);
    if (p.size() == 1 && f.last_bits == 4) return p[0] == 0x0A ? "ACK" : "NAK " + byte_hex(p[0]);
    const auto r = request ? payload(*request) : std::span<const std::uint8_t>{};
    if (!request || r.empty()) return "";
    const std::uint8_t c = r[0];
    if (r.size() == 1 && request->last_bits == 7 && p.size() == 2)
        return "ATQA " + hex(std::vector<std::uint8_t>{p[1], p[0]}, "");
    if (r.size() == 2 && is_cascade(c) && p.size() == 5) {
        const bool bcc = (p[0] ^ p[1] ^ p[2] ^ p[3]) == p[4];
        const bool tag = p[0] == cardrules::uid::cascade_tag;
        return std::string(tag ? "CT + UID " : "UID ") + hex(p.subspan(tag ? 1 : 0, tag ? 3 : 4), "") +
               (bcc ? ", BCC ok" : ", BCC WRONG");
    }
    if (r.size() == 7 && is_cascade(c) && p.size() == 1)
        return "SAK " + byte_hex(p[0]) + ((p[0] & 0x04) ? " (UID not complete)" : "");
    if (r.size() == 2 && (c == 0x60 || c == 0x61) && p.size() == 4) return "nT (authentication)";
    if (request->check == Check::NotCaptured && r.size() == 8 && p.size() == 4) return "aT (authentication)";
    if (r.size() == 2 && c == 0x30) return number(static_cast<unsigned>(p.size())) + " bytes";
    if (r.size() == 1 && c == 0x60) return "version " + hex(p, "");
    if (r.size() == 2 && c == 0xE0) return "ATS " + hex(p, "");
    if (r.size() == 2 && c == 0x81) return "page";
    if (p.empty()) return "";
    if (i_block(p[0]) && chaining(p[0]))
        return i_block_name(p[0]) + ", chained: " + number(static_cast<unsigned>(block_inf(p).size())) + " bytes";
    if (i_block(p[0])) return i_block_name(p[0]) + ": " + status_word(block_inf(p));
    if (r_block(p[0])) return std::string("R-block ") + ((p[0] & 0x10) ? "NAK " : "ACK ") + number(p[0] & 1u);
    if (s_block(p[0])) return s_block_name(p);
    if ((c & 0xF0) == 0xD0 && p.size() == 1 && p[0] == c) return "PPS response";
    return "";
}

std::string check_text(const AirFrame& f) {
    if (f.masked) return "masked";
    if (f.check == Check::Crc) return "crc ok";
    return "";
}

}  // namespace

std::string_view reader_command_name(std::uint8_t code) noexcept {
    switch (code) {
        case 0x3F:
            return "close";
        case 0x41:
            return "request";
        case 0x42:
            return "anticollision";
        case 0x43:
            return "select";
        case 0x44:
            return "authenticate";
        case 0x45:
            return "halt";
        case 0x46:
            return "read";
        case 0x47:
            return "write";
        case 0x4C:
            return "load key";
        case 0x4E:
            return "reset";
        case 0x4F:
            return "info";
        case 0x50:
            return "set control bit";
        case 0x51:
            return "clear control bit";
        case 0x52:
            return "config";
        case 0x53:
            return "verify";
        case 0x60:
            return "buzzer";
        case 0x61:
            return "read EEPROM";
        case 0x62:
            return "write EEPROM";
        case 0x70:
            return "value";
        case 0x71:
            return "anticollision at level";
        case 0x72:
            return "authenticate with slot";
        case 0x73:
            return "authenticate with key";
        case 0x74:
            return "cascade anticollision";
        case 0x75:
            return "cascade select";
        case 0x76:
            return "write page";
        case 0x77:
            return "value in place";
        case 0x7A:
            return "RATS";
        case 0x7B:
            return "deselect";
        case 0x7D:
            return "APDU";
        case 0x80:
            return "SHC1102 authenticate";
        case 0x81:
            return "SHC1102 read";
        case 0x82:
            return "SHC1102 write";
        default:
            return "";
    }
}

std::string describe_air(const AirFrame& f, const AirFrame* request) {
    switch (f.kind) {
        case AirFrame::Kind::FieldOff:
            return "field off";
        case AirFrame::Kind::FieldOn:
            return "field on";
        case AirFrame::Kind::ReaderToCard:
            return reader_frame(f, request);
        case AirFrame::Kind::CardToReader:
            break;
    }
    return card_frame(f, request);
}

std::string describe_link(const LinkRecord& r, std::uint8_t command) {
    const auto& f = r.frame;
    switch (r.event) {
        case LinkEvent::NoReply:
            return "no reply";
        case LinkEvent::Reset:
            return "link reset";
        case LinkEvent::HostToReader:
        case LinkEvent::ReaderToHost:
            break;
    }
    if (f.size() < 4 || f.size() != f[2] + std::size_t{4}) return "not a whole frame";
    std::uint8_t x = 0;
    for (std::size_t i = 0; i + 1 < f.size(); ++i) x ^= f[i];
    const std::string bcc = r.masked ? "masked" : static_cast<std::uint8_t>(~x) == f.back() ? "bcc ok" : "BCC WRONG";
    if (r.event == LinkEvent::HostToReader) {
        const auto name = reader_command_name(f[1]);
        return (name.empty() ? "command " + byte_hex(f[1]) : std::string(name)) + ", " + number(f[2]) +
               " data bytes, " + bcc;
    }
    const auto name = reader_command_name(command);
    return "reply to " + (name.empty() ? byte_hex(command) : std::string(name)) + ": status " + byte_hex(f[1]) +
           (f[1] == 0 ? " ok" : "") + ", " + number(f[2]) + " data bytes, " + bcc;
}

namespace {

std::vector<ShownFrame> air_frames(const std::vector<AirFrame>& frames) {
    std::vector<ShownFrame> out;
    const AirFrame* request = nullptr;
    double previous_end = frames.empty() ? 0 : frames.front().start_us;
    const double origin = previous_end;
    for (const auto& f : frames) {
        const char* from = f.kind == AirFrame::Kind::CardToReader ? "card" : f.data() ? "reader" : "";
        out.push_back(
            {f.start_us - origin, f.start_us - previous_end, from, f.bytes, check_text(f), describe_air(f, request)});
        if (f.kind == AirFrame::Kind::ReaderToCard) request = &f;
        previous_end = f.end_us > f.start_us ? f.end_us : f.start_us;
    }
    return out;
}

}  // namespace

std::string shown_line(const ShownFrame& f) {
    char head[64];
    std::snprintf(head, sizeof head, "%12.3f ms %+11.1f us  %-6s ", f.time_us / 1000, f.gap_us, f.from.c_str());
    std::string text = std::string(head) + hex(f.bytes);
    if (!f.check.empty()) text += "  [" + f.check + "]";
    if (!f.what.empty()) text += "  " + f.what;
    return text;
}

std::optional<ShownTrace> show_trace(std::span<const std::uint8_t> file, std::string& error) {
    std::string packet_error;
    if (const auto pcap = parse_packet_file(file, packet_error)) {
        const std::string layout = file[0] == 0x0A ? "pcapng" : "pcap";
        if (pcap->linktype == linktype_iso14443) {
            std::vector<AirFrame> frames;
            for (const auto& p : pcap->packets) {
                auto f = from_iso14443_packet(p.data);
                if (!f) {
                    error = "a packet that is not an ISO 14443 frame";
                    return std::nullopt;
                }
                f->start_us = f->end_us = static_cast<double>(p.time_ns) / 1000;
                if (f->data() && f->bytes.size() == 1 && (f->bytes[0] == 0x26 || f->bytes[0] == 0x52) &&
                    f->kind == AirFrame::Kind::ReaderToCard)
                    f->last_bits = 7;
                if (f->data() && f->from_card() && f->bytes.size() == 1 && f->check == Check::NotCaptured)
                    f->last_bits = 4;
                if (!p.comment.empty()) f->masked = true;
                frames.push_back(std::move(*f));
            }
            return ShownTrace{layout + ", ISO 14443 air frames", air_frames(frames)};
        }
        if (pcap->linktype == linktype_talvex_link) {
            ShownTrace shown{layout + ", frames between the host and the reader", {}};
            const std::uint64_t origin = pcap->packets.empty() ? 0 : pcap->packets.front().time_ns;
            std::uint64_t previous = origin;
            std::uint8_t command = 0;
            for (const auto& p : pcap->packets) {
                const auto r = from_link_packet(p.data);
                if (!r) {
                    error = "a packet that is not a reader frame";
                    return std::nullopt;
                }
                const char* from = r->event == LinkEvent::HostToReader   ? "host"
                                   : r->event == LinkEvent::ReaderToHost ? "reader"
                                                                         : "";
                shown.frames.push_back({static_cast<double>(p.time_ns - origin) / 1000,
                                        static_cast<double>(p.time_ns - previous) / 1000, from, r->frame,
                                        r->masked ? "masked" : "", describe_link(*r, command)});
                if (r->event == LinkEvent::HostToReader && r->frame.size() > 1) command = r->frame[1];
                previous = p.time_ns;
            }
            return shown;
        }
        error = "a capture of link type " + std::to_string(pcap->linktype) + ", not one this tool writes";
        return std::nullopt;
    }
    if (file.size() >= 4 && file[0] == 0x0A && file[1] == 0x0D && file[2] == 0x0D && file[3] == 0x0A) {
        error = packet_error;  // a pcapng file, but a broken one
        return std::nullopt;
    }
    auto frames = parse_pm3_trace(file);
    if (!frames || file.empty()) {
        error = "neither a pcapng file nor a proxmark3 trace";
        return std::nullopt;
    }
    for (auto& f : *frames) {
        if (f.bytes.size() == 1 && !f.from_card() && (f.bytes[0] == 0x26 || f.bytes[0] == 0x52)) f.last_bits = 7;
        if (f.bytes.size() == 1 && f.from_card()) f.last_bits = 4;
    }
    return ShownTrace{"proxmark3 trace", air_frames(*frames)};
}

}  // namespace capture
