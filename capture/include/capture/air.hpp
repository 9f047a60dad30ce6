// Frames on the air between a reader and a card (ISO/IEC 14443-3 type A), as a sniffer records
// them, and the two file layouts people open them with: pcapng packets of LINKTYPE_ISO_14443 and
// the records of a proxmark3 trace file.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace capture {

using Bytes = std::vector<std::uint8_t>;

// What a frame ends with. ISO/IEC 14443-3 sends REQA, WUPA, ATQA, anticollision frames and UID
// parts without a CRC_A, and Wireshark knows them so; any other frame without one (a Classic
// nonce, a four-bit ACK, a frame whose key bytes were masked) is written as "CRC not captured",
// so that no dissector looks for a CRC in its last two bytes.
enum class Check : std::uint8_t { Crc, Bare, NotCaptured };

struct AirFrame {
    enum class Kind : std::uint8_t { ReaderToCard, CardToReader, FieldOff, FieldOn };
    Kind kind = Kind::ReaderToCard;
    Bytes bytes;  // as sent, the CRC_A last when check is Crc
    Check check = Check::Crc;
    std::uint8_t last_bits = 8;  // bits sent of the last byte: 7 for REQA and WUPA, 4 for ACK and NAK
    bool masked = false;         // key bytes replaced by zeros; the CRC, which would tell their XOR, left out
    double start_us = 0;         // from the start of the session
    double end_us = 0;

    bool from_card() const noexcept { return kind == Kind::CardToReader; }
    bool data() const noexcept { return kind == Kind::ReaderToCard || kind == Kind::CardToReader; }
};

// CRC_A of ISO/IEC 14443-3 (initial value 6363), least significant byte first as it is sent.
std::array<std::uint8_t, 2> crc_a(std::span<const std::uint8_t> bytes) noexcept;
// The bytes with their CRC_A appended.
Bytes with_crc(Bytes bytes);
// Whether the last two bytes are the CRC_A of the ones before them.
bool crc_holds(std::span<const std::uint8_t> bytes) noexcept;

// LINKTYPE_ISO_14443 (264): a pseudo-header (version 0, the event, a big-endian length), then the
// frame.
inline constexpr std::uint32_t linktype_iso14443 = 264;
Bytes iso14443_packet(const AirFrame& frame);
// The frame of such a packet; none for a packet that is not one.
std::optional<AirFrame> from_iso14443_packet(std::span<const std::uint8_t> packet);

// proxmark3's trace file: records of a u32 start and a u16 duration in carrier periods
// (13.56 MHz), a u16 holding the length in bytes with bit 15 set for a card's answer, all
// little-endian; the bytes; one parity bit a byte, packed most significant bit first. Field
// events have no record.
inline constexpr double carrier_hz = 13.56e6;
void append_pm3_record(Bytes& out, const AirFrame& frame, double origin_us);
// The frames of a whole trace file; none when a record runs past the end.
std::optional<std::vector<AirFrame>> parse_pm3_trace(std::span<const std::uint8_t> file);
// The odd parity bit of ISO/IEC 14443-3 for one byte.
constexpr bool odd_parity(std::uint8_t byte) noexcept { return (__builtin_popcount(byte) & 1) == 0; }

}  // namespace capture
