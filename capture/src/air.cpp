#include "capture/air.hpp"

#include <algorithm>
#include <cmath>

namespace capture {

std::array<std::uint8_t, 2> crc_a(std::span<const std::uint8_t> bytes) noexcept {
    std::uint16_t crc = 0x6363;
    for (std::uint8_t b : bytes) {
        b = static_cast<std::uint8_t>(b ^ (crc & 0xFF));
        b = static_cast<std::uint8_t>(b ^ (b << 4));
        crc = static_cast<std::uint16_t>((crc >> 8) ^ (b << 8) ^ (b << 3) ^ (b >> 4));
    }
    return {static_cast<std::uint8_t>(crc & 0xFF), static_cast<std::uint8_t>(crc >> 8)};
}

Bytes with_crc(Bytes bytes) {
    const auto crc = crc_a(bytes);
    bytes.insert(bytes.end(), crc.begin(), crc.end());
    return bytes;
}

bool crc_holds(std::span<const std::uint8_t> bytes) noexcept {
    if (bytes.size() < 3) return false;
    const auto crc = crc_a(bytes.first(bytes.size() - 2));
    return crc[0] == bytes[bytes.size() - 2] && crc[1] == bytes.back();
}

namespace {

// The pseudo-header's events.
constexpr std::uint8_t card_to_reader = 0xFF, reader_to_card = 0xFE, field_off = 0xFD, field_on = 0xFC,
                       card_to_reader_no_crc = 0xFB, reader_to_card_no_crc = 0xFA;

std::uint8_t event_of(const AirFrame& f) {
    switch (f.kind) {
        case AirFrame::Kind::FieldOff:
            return field_off;
        case AirFrame::Kind::FieldOn:
            return field_on;
        case AirFrame::Kind::CardToReader:
            return f.check == Check::NotCaptured ? card_to_reader_no_crc : card_to_reader;
        case AirFrame::Kind::ReaderToCard:
            break;
    }
    return f.check == Check::NotCaptured ? reader_to_card_no_crc : reader_to_card;
}

std::uint32_t carrier_periods(double us) {
    const double periods = std::round(us * carrier_hz / 1e6);
    return periods <= 0 ? 0 : periods >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(periods);
}

void put16(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

std::uint32_t get16(std::span<const std::uint8_t> b, std::size_t at) { return b[at] | std::uint32_t{b[at + 1]} << 8; }

}  // namespace

Bytes iso14443_packet(const AirFrame& frame) {
    const std::size_t n = frame.data() ? frame.bytes.size() : 0;
    Bytes out{0x00, event_of(frame), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    if (frame.data()) out.insert(out.end(), frame.bytes.begin(), frame.bytes.end());
    return out;
}

std::optional<AirFrame> from_iso14443_packet(std::span<const std::uint8_t> p) {
    if (p.size() < 4 || p[0] != 0x00 || (std::size_t{p[2]} << 8 | p[3]) != p.size() - 4) return std::nullopt;
    AirFrame f;
    f.check = Check::Bare;
    switch (p[1]) {
        case field_off:
            f.kind = AirFrame::Kind::FieldOff;
            return f;
        case field_on:
            f.kind = AirFrame::Kind::FieldOn;
            return f;
        case card_to_reader:
        case card_to_reader_no_crc:
            f.kind = AirFrame::Kind::CardToReader;
            break;
        case reader_to_card:
        case reader_to_card_no_crc:
            f.kind = AirFrame::Kind::ReaderToCard;
            break;
        default:
            return std::nullopt;
    }
    f.bytes.assign(p.begin() + 4, p.end());
    const bool dropped = p[1] == card_to_reader_no_crc || p[1] == reader_to_card_no_crc;
    f.check = dropped ? Check::NotCaptured : crc_holds(f.bytes) ? Check::Crc : Check::Bare;
    return f;
}

void append_pm3_record(Bytes& out, const AirFrame& frame, double origin_us) {
    if (!frame.data()) return;
    const std::uint32_t start = carrier_periods(frame.start_us - origin_us);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(start >> (8 * i)));
    put16(out, std::min<std::uint32_t>(carrier_periods(frame.end_us - frame.start_us), 0xFFFF));
    const std::size_t n = std::min<std::size_t>(frame.bytes.size(), 0x7FFF);
    put16(out, static_cast<std::uint32_t>(n) | (frame.from_card() ? 0x8000u : 0u));
    out.insert(out.end(), frame.bytes.begin(), frame.bytes.begin() + static_cast<std::ptrdiff_t>(n));
    Bytes parity((n + 7) / 8, 0);
    for (std::size_t i = 0; i < n; ++i) {
        // A byte cut short (a short frame, an ACK) carries no parity bit.
        const bool whole = i + 1 < n || frame.last_bits == 8;
        if (whole && odd_parity(frame.bytes[i])) parity[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
    }
    out.insert(out.end(), parity.begin(), parity.end());
}

std::optional<std::vector<AirFrame>> parse_pm3_trace(std::span<const std::uint8_t> file) {
    std::vector<AirFrame> frames;
    std::size_t at = 0;
    while (at < file.size()) {
        if (file.size() - at < 8) return std::nullopt;
        const std::uint32_t start = get16(file, at) | get16(file, at + 2) << 16;
        const std::uint32_t duration = get16(file, at + 4);
        const std::uint32_t length = get16(file, at + 6);
        const std::size_t n = length & 0x7FFF, parity = (n + 7) / 8;
        if (file.size() - at - 8 < n + parity) return std::nullopt;
        AirFrame f;
        f.kind = (length & 0x8000) ? AirFrame::Kind::CardToReader : AirFrame::Kind::ReaderToCard;
        f.bytes.assign(file.begin() + static_cast<std::ptrdiff_t>(at + 8),
                       file.begin() + static_cast<std::ptrdiff_t>(at + 8 + n));
        f.check = crc_holds(f.bytes) ? Check::Crc : Check::Bare;
        f.start_us = start / carrier_hz * 1e6;
        f.end_us = (start + duration) / carrier_hz * 1e6;
        frames.push_back(std::move(f));
        at += 8 + n + parity;
    }
    return frames;
}

}  // namespace capture
